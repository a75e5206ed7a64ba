#!/usr/bin/env python3
"""Takes the packages through Secure Boot as a user meets it: installs them
on a Debian machine of this machine's release booted with Secure Boot
enforced, enrolls DKMS's signing key through MokManager, and checks the
driver and the boot unit once the key is enrolled.

The machine is QEMU's q35 with SMM under TCG, running OVMF's Secure Boot
firmware with a fresh copy of the variables that hold Microsoft's keys,
which boots Debian's signed shim, signed grub and signed kernel from a GPT
disk: an EFI system partition made with mtools and an ext4 root made with
mkfs.ext4 -d, both written into the disk image without a loop mount.  The
root comes from debootstrap with the kernel, its headers, DKMS, openssl
and mokutil installed from the mirror (the kernel of the same version as
the headers on this machine), and is kept in the downloads directory as a
tar file named by a hash of how it was made, so that only the first run
pays for debootstrap.

Three boots of the same disk and variables:
  A  Secure Boot is on and lockdown is integrity; apt installs the two
     .debs offline, DKMS builds and signs the driver; modprobe is refused
     with a key rejection, and so is systemd-modules-load, as its status
     shows; `uartmode debug` as root says why, with the driver's reason;
     mokutil --import asks for the key's enrollment, with a password.
  B  MokManager, driven over the serial console as a person would, with
     VT100 keys, reading the screen through a terminal emulator: a key
     within the countdown, Enroll MOK, Continue, Yes, the password,
     Reboot.  Each key waits until the screen has been quiet for a while.
  C  The key is enrolled, the driver was loaded at boot and its device is
     root:uartmode 0660; uartmode.service applied /etc/default/uartmode,
     and a member of the group sets a UART, with the exact bytes on debug
     consoles at 0x1E9-0x1EB; a non-member is refused.
A unit of the test's own runs each boot's steps and writes what it found
to the second serial port, then powers off.  Runs as root (debootstrap,
chroot); a missing firmware file, package, tool or mirror fails it.
"""

import collections
import glob
import importlib
import os
import shutil
import subprocess
import sys
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import machine  # noqa: E402
from suite import Result, guarded, verdict_lines  # noqa: E402
import roots  # noqa: E402
from harness import fail, run  # noqa: E402
from kernels import image_release  # noqa: E402
from machine import GUEST_ARGS, Machine  # noqa: E402
from porttrace import (accesses_of, compare_exactly,  # noqa: E402
                       trace_failures)
from reports import PRELUDE, properties  # noqa: E402
from roots import chroot  # noqa: E402

# The release of this machine: the root installs the .debs built here, and
# the kernel of this machine's headers.
SUITE = roots.host_release()
INCLUDE = roots.SYSTEMD_INCLUDE
# Changes whenever the way the root is made changes; the cache's name holds
# a hash of it, of the lists here and of the headers' version.
SB_RECIPE = 1
# What the user installs besides the two .debs, as the README says.
INSTALL = ["linux-image-amd64", "linux-headers-amd64", "dkms", "openssl",
           "mokutil"]
# Signed boot programs: unpacked into the root, not installed, since their
# maintainer scripts would set up a boot loader on this machine's ESP.
BOOT_PACKAGES = ["shim-signed", "shim-helpers-amd64-signed",
                 "grub-efi-amd64-signed"]
ESP_FILES = {
    "usr/lib/shim/shimx64.efi.signed": "EFI/BOOT/BOOTX64.EFI",
    "usr/lib/shim/mmx64.efi.signed": "EFI/BOOT/mmx64.efi",
    "usr/lib/grub/x86_64-efi-signed/grubx64.efi.signed":
        "EFI/BOOT/grubx64.efi",
}
# The initramfs needs only what mounts the root.
INITRAMFS_MODULES = ["virtio_pci", "virtio_blk", "ext4"]
# What no boot reads; apt's lists and cache stay, for the offline install.
STRIP_DIRS = [p for p in roots.ROOT_STRIP if not p.startswith("var/")]

FIRMWARE = machine.OVMF_CODE
MS_VARS = "/usr/share/OVMF/OVMF_VARS_4M.ms.fd"
ROOT_UUID = "5ec0b007-0a27-4d0e-9e1a-000000001e90"
ESP_START, ESP_SECTORS = 2048, 131072           # 64 MiB at 1 MiB
ROOT_START, ROOT_BYTES = ESP_START + ESP_SECTORS, 3 << 30
PASSWORD = "uartmode"
DONE_A = "/var/lib/uartmode-vm/boot-a-done"

# The service options, and the group member's run; the debug consoles read
# back 0x23 (device 2, function 3) and 0xF8, so each option starts from
# the same registers.
OPTIONS = "-d 2 -m 3 -f 0"
DEBUGCONS = {0x1E9: 0x23, 0x1EA: 0xF8, 0x1EB: 0x00}
EXPECTED = {
    "service-output": b"Selected device 2\nSelected RS422 mode\n"
                      b"Set flow to Auto\n",
    "member-output": b"Selected device 2\nSelected RS485 mode\n"
                     b"Set flow to RTS\n",
    "bytes": {0x1E9: bytes([0x23, 0x20, 0x20, 0x20, 0x20,
                            0x23, 0x20, 0x20, 0x20, 0x20]),
              0x1EA: bytes([0xFB, 0xF8, 0xFA, 0xFC])},
    # As vm-systemd's table writes them: the unit's -d 2 -m 3 -f 0, then
    # the member's -d 2 -m 2 -f 1, one option to a line.  Under lockdown
    # root has the group's rights, and the driver checks each write of
    # 0x1EA against the registers as they are: it reads 0x1E9, which reads
    # 0x23 here, selects the run's function again and reads 0x1EA.
    "accesses": accesses_of(b"""
        in 1E9 23 out 1E9 23
        in 1E9 23 out 1E9 20 in 1EA F8 in 1E9 23 out 1E9 20 in 1EA F8
          out 1EA FB
        in 1E9 23 out 1E9 20 in 1EA F8 in 1E9 23 out 1E9 20 in 1EA F8
          out 1EA F8
        in 1E9 23 out 1E9 23
        in 1E9 23 out 1E9 20 in 1EA F8 in 1E9 23 out 1E9 20 in 1EA F8
          out 1EA FA
        in 1E9 23 out 1E9 20 in 1EA F8 in 1E9 23 out 1E9 20 in 1EA F8
          out 1EA FC
        """.split(), "boot C's accesses"),
}

TEST_UNIT = """\
[Unit]
Description=Take uartmode through Secure Boot for the test that made this root
After=multi-user.target uartmode.service systemd-modules-load.service
After=systemd-udev-trigger.service

[Service]
Type=oneshot
ExecStart=/usr/local/sbin/uartmode-vm-secureboot
StandardOutput=journal+console

[Install]
WantedBy=multi-user.target
"""

# Each boot's steps; the sections are read back by this script.  Command
# output that is compared byte for byte is given in hex.
TEST_SCRIPT = "#!/bin/sh\n" + PRELUDE + f"""\
{{
  # The firmware writes to this port too: the report starts a line.
  echo
  echo @@secureboot
  mokutil --sb-state 2>&1
  echo @@lockdown
  cat /sys/kernel/security/lockdown
  if [ ! -e {DONE_A} ]; then
    echo @@boot
    echo A
    step install apt-get install -y /root/debs/uartmode-dkms_*.deb /root/debs/uartmode_*.deb
    echo @@dkms
    dkms status uartmode 2>&1
    echo @@signer
    modinfo -F signer uartmode 2>&1
    step modprobe modprobe uartmode
    step debug /usr/sbin/uartmode debug
    # As at the next boot, before the key is enrolled.  It fails, which
    # the step after it checks; its words stay off the report's channel.
    systemctl restart systemd-modules-load.service >/dev/null 2>&1
    step modules-load systemctl status --no-pager -l systemd-modules-load.service
    # mokutil asks for the password twice.
    printf '%s\\n%s\\n' {PASSWORD} {PASSWORD} >/run/password
    step import sh -c 'mokutil --import /var/lib/dkms/mok.pub </run/password'
    step new mokutil --list-new
    usermod -a -G uartmode member
    echo 'UARTMODE_OPTIONS="{OPTIONS}"' >/etc/default/uartmode
    mkdir -p "$(dirname {DONE_A})" && touch {DONE_A}
  else
    echo @@boot
    echo C
    udevadm settle
    step testkey mokutil --test-key /var/lib/dkms/mok.pub
    echo @@modules
    cut -d' ' -f1 /proc/modules
    echo @@modules-load
    systemctl show -p ActiveState,Result systemd-modules-load.service
    echo @@device
    stat -c '%U %G %a %F' /dev/uartmode 2>&1
    echo @@uartmode
    systemctl show -p ActiveState,SubState,Result,ExecMainStatus \\
      uartmode.service
    echo @@service-output
    journalctl -b --no-pager -o cat _SYSTEMD_UNIT=uartmode.service |
      od -An -v -tx1 | tr -d ' \\n'
    echo
    step member setpriv --reuid=member --regid=member --init-groups \\
      /usr/sbin/uartmode -d 2 -m 2 -f 1
    step outsider setpriv --reuid=outsider --regid=outsider --init-groups \\
      /usr/sbin/uartmode -d 2 -m 2 -f 1
  fi
  kernel_log
  end_report
}} >/run/uartmode-vm-report 2>&1
cat /run/uartmode-vm-report >/dev/ttyS1
sync
systemctl poweroff -ff
"""

GRUB_CFG = f"""\
set timeout=0
search --no-floppy --fs-uuid --set=root {ROOT_UUID}
linux /boot/vmlinuz root=UUID={ROOT_UUID} rw console=ttyS0 quiet \
{" ".join(GUEST_ARGS)} systemd.show_status=false 8250.nr_uarts=2
initrd /boot/initrd.img
boot
"""


def need_files():
    for path, package in ((FIRMWARE, "ovmf"), (MS_VARS, "ovmf")):
        if not os.path.exists(path):
            fail(f"{path} is missing: install {package} (tools/packages.txt)")
    for tool, package in (("debootstrap", "debootstrap"),
                          ("qemu-system-x86_64", "qemu-system-x86"),
                          ("mkfs.ext4", "e2fsprogs"), ("mkfs.fat", "dosfstools"),
                          ("mcopy", "mtools"), ("sfdisk", "fdisk"),
                          ("dpkg-deb", "dpkg"), ("chroot", "coreutils")):
        if not shutil.which(tool):
            fail(f"{tool} is not installed: install {package} "
                 "(tools/packages.txt)")


def host_headers_version():
    result = subprocess.run(["dpkg-query", "-W", "-f=${Version}",
                             "linux-headers-amd64"], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    if result.returncode != 0 or not result.stdout:
        fail("linux-headers-amd64 is not installed here (tools/packages.txt)")
    return result.stdout


def make_base(downloads, mirror, security, work):
    """The root as a tar file, made when missing; returns its path and the
    seconds it took to make."""
    headers = host_headers_version()

    def finish(root):
        with open(os.path.join(root, "etc/apt/sources.list"), "w") as f:
            f.write(f"deb {mirror} {SUITE} main\n"
                    f"deb {mirror} {SUITE}-updates main\n"
                    f"deb {security} {SUITE}-security main\n")
        shutil.copy("/etc/resolv.conf", os.path.join(root, "etc/resolv.conf"))
        conf = os.path.join(root, "etc/initramfs-tools/conf.d")
        os.makedirs(conf, exist_ok=True)
        with open(os.path.join(conf, "uartmode-vm"), "w") as f:
            f.write("MODULES=list\nCOMPRESS=zstd\n")
        listed = os.path.join(root, "usr/share/initramfs-tools/modules.d")
        os.makedirs(listed, exist_ok=True)
        with open(os.path.join(listed, "uartmode-vm"), "w") as f:
            f.write("\n".join(INITRAMFS_MODULES) + "\n")
        with roots.mounted(root):
            install(root, headers)
        os.remove(os.path.join(root, "etc/resolv.conf"))
        for path in ESP_FILES:
            if not os.path.exists(os.path.join(root, path)):
                fail(f"{' '.join(BOOT_PACKAGES)} brought no {path}")

    return roots.cached_root(downloads, mirror, work, "secureboot-root",
                               SUITE, include=INCLUDE,
                               strip=STRIP_DIRS, finish=finish,
                               recipe=[SB_RECIPE, security, INSTALL,
                                       BOOT_PACKAGES, INITRAMFS_MODULES,
                                       headers])


def install(root, headers):
    """What the user installs from the mirror, the signed boot programs
    unpacked, and the users of the test."""
    chroot(root, ["apt-get", "update"], "apt-get update in the root")
    # The kernel of this machine's headers, from whichever suite has it: a
    # machine without the security suite has the point release's.
    wanted = [f"{p}={headers}" if p.startswith("linux-") else p
              for p in INSTALL]
    chroot(root, ["apt-get", "install", "-y", "--no-install-recommends"]
           + wanted, f"apt-get install {' '.join(wanted)} in the root")
    got = chroot(root, ["dpkg-query", "-W", "-f=${Version}",
                        "linux-headers-amd64", "linux-image-amd64"],
                 "the root's kernel version")
    if got != headers + headers:
        fail(f"the mirror's kernel packages are {got}, not {headers} as "
             "linux-headers-amd64 here: update this machine or the mirror")
    os.makedirs(os.path.join(root, "tmp/boot"))
    chroot(root, ["sh", "-c", "cd /tmp/boot && apt-get download "
                  + " ".join(BOOT_PACKAGES)], "apt-get download of "
           + " ".join(BOOT_PACKAGES))
    for deb in glob.glob(os.path.join(root, "tmp/boot/*.deb")):
        run(["dpkg-deb", "-x", deb, root], f"unpacking {deb}")
    shutil.rmtree(os.path.join(root, "tmp/boot"))
    for user in ("member", "outsider"):
        chroot(root, ["useradd", "-M", "-s", "/bin/sh", user],
               f"useradd {user}")
    chroot(root, ["apt-get", "clean"], "apt-get clean")


def write(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def make_disk(tar, debs, work):
    """WORK/disk.img, the GPT disk: the ESP with shim, MokManager and grub,
    and the root with the .debs to install and the test's unit.  Returns
    the root's kernel release."""
    root = os.path.join(work, "root")
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(root)
    run(["tar", "-C", root, "--numeric-owner", "-xf", tar],
        "unpacking the base root")
    os.makedirs(os.path.join(root, "root/debs"))
    for deb in debs:
        shutil.copy(deb, os.path.join(root, "root/debs"))
    images = glob.glob(os.path.join(root, "boot/vmlinuz-*"))
    if len(images) != 1:
        fail(f"not one kernel in the root's /boot: {images}")
    release = [image_release(images[0])]
    for link, name in (("vmlinuz", "vmlinuz-"), ("initrd.img", "initrd.img-")):
        target = os.path.join(root, "boot", link)
        if os.path.lexists(target):
            os.remove(target)
        os.symlink(name + release[0], target)
    write(os.path.join(root, "etc/systemd/system/uartmode-vm-secureboot."
                       "service"), TEST_UNIT)
    write(os.path.join(root, "usr/local/sbin/uartmode-vm-secureboot"),
          TEST_SCRIPT, 0o755)
    chroot(root, ["systemctl", "enable", "uartmode-vm-secureboot.service"],
           "enabling the test's unit")
    write(os.path.join(root, "etc/fstab"),
          f"UUID={ROOT_UUID} / ext4 defaults 0 1\n")

    disk = os.path.join(work, "disk.img")
    total = (ROOT_START * 512 + ROOT_BYTES + (1 << 20))
    with open(disk, "wb") as f:
        f.truncate(total)
    run(["sfdisk", "--quiet", disk], "partitioning the disk",
        input=(f"label: gpt\n"
               f"start={ESP_START}, size={ESP_SECTORS}, "
               "type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B\n"
               f"start={ROOT_START}, size={ROOT_BYTES // 512}, "
               "type=0FC63DAF-8483-4772-8E79-3D69D8477DE4\n").encode())
    run(["mkfs.fat", "-F", "32", "-s", "1", f"--offset={ESP_START}", disk,
         str(ESP_SECTORS // 2)], "making the ESP")
    esp = f"{disk}@@{ESP_START * 512}"
    for d in ("::/EFI", "::/EFI/BOOT", "::/EFI/debian"):
        run(["mmd", "-i", esp, d], f"making {d} on the ESP")
    for source, target in ESP_FILES.items():
        run(["mcopy", "-i", esp, os.path.join(root, source), "::/" + target],
            f"copying {source} onto the ESP")
    write(os.path.join(work, "grub.cfg"), GRUB_CFG)
    for where in ("::/EFI/BOOT/grub.cfg", "::/EFI/debian/grub.cfg"):
        run(["mcopy", "-i", esp, os.path.join(work, "grub.cfg"), where],
            f"copying grub.cfg to {where}")
    run(["mkfs.ext4", "-q", "-F", "-U", ROOT_UUID, "-L", "root",
         "-E", f"offset={ROOT_START * 512}", "-d", root, disk,
         str(ROOT_BYTES // 1024) + "k"], "making the root file system")
    shutil.rmtree(root)
    return release[0]


def secure_machine(disk, vars_file, console, debugcons=None):
    return Machine(firmware=vars_file, disk=disk, smp=2, memory=2048,
                   serials=[console, "report"], debugcons=debugcons,
                   trace=bool(debugcons))


# What every boot of the disk shares: the disk, the firmware's variables
# and the seconds a boot may take.
Setup = collections.namedtuple("Setup", "disk vars_file timeout")
# One boot: to the test's unit, whose report check(report, work) reads,
# with debug consoles at debugcons; or, with check None, through
# MokManager's screens, which enroll the key.
Job = collections.namedtuple("Job", "check debugcons setup")


def boot(job, work):
    """Boots the disk once, in work; returns its Result."""
    check, debugcons, setup = job
    if check is None:
        import mokmanager
        os.makedirs(work)
        failures, seconds = mokmanager.enroll(
            secure_machine(setup.disk, setup.vars_file, "stdio").command(
                work), PASSWORD, os.path.join(work, "screens.log"),
            setup.timeout)
        return Result(failures, seconds)
    report, failures, seconds = machine.boot(
        secure_machine(setup.disk, setup.vars_file, None, debugcons), work,
        setup.timeout)
    if report is not None:
        failures += check(report, work)
    return Result(failures, seconds)


# The sections that each boot's report holds, and their forms.
COMMON = {"secureboot": "lines", "lockdown": "lines", "boot": "lines"}
SECTIONS_A = {**COMMON, "install": "step", "dkms": "lines",
              "signer": "lines", "modprobe": "step", "debug": "step",
              "modules-load": "step", "import": "step", "new": "step"}
SECTIONS_C = {**COMMON, "testkey": "step", "modules": "lines",
              "modules-load": "lines", "device": "lines",
              "uartmode": "lines", "service-output": "hex",
              "member": "step", "outsider": "step"}


def read_boot(report, boot, forms):
    """The sections of boot's report ({name: value}) and the failures of
    what every boot shows: the boot it ran, Secure Boot, the lockdown.
    A section that is missing, twice, cut off or not of its form is named,
    and its value is None."""
    read, failures = report.read(forms)
    if read["boot"] not in (None, [boot]):
        failures.append(f"the guest ran boot {read['boot']}, not {boot}")
    if read["secureboot"] is not None and \
            "SecureBoot enabled" not in read["secureboot"]:
        failures.append(f"Secure Boot is not on: {read['secureboot']}")
    if read["lockdown"] is not None and \
            "[integrity]" not in " ".join(read["lockdown"]).split():
        failures.append(f"lockdown is not integrity: {read['lockdown']}")
    return read, failures


def unloaded_reason(release):
    return (
        "uartmode: /dev/uartmode: No such file or directory (the uartmode "
        f"module is installed for kernel {release} but not loaded: run "
        "modprobe uartmode; if it says \"Key was rejected by service\", "
        "enroll its Secure Boot signing key once: mokutil --import "
        "/var/lib/dkms/mok.pub, reboot, press a key at the blue screen "
        "within 10 seconds, then choose Enroll MOK)\n").encode()


def check_a(report, release):
    read, failures = read_boot(report, "A", SECTIONS_A)
    if None in read.values():
        return failures
    status, out, err = read["install"]
    if status != 0:
        failures.append(f"apt-get install of the .debs: status {status}:\n"
                        f"    {(out + err).decode(errors='replace')[-2000:]}")
    dkms = " ".join(read["dkms"])
    if f"{release}, x86_64: installed" not in dkms:
        failures.append(f"dkms status: {dkms or 'nothing'}")
    if read["signer"] != ["DKMS module signing key"]:
        failures.append(f"the module's signer: {read['signer']}")
    status, out, err = read["modprobe"]
    if status == 0 or b"Key was rejected by service" not in err:
        failures.append(f"modprobe uartmode: status {status}, {err!r}")
    status, out, err = read["debug"]
    if (status, out, err) != (255, b"Unable to open InpOut32 Driver!\n",
                              unloaded_reason(release)):
        failures.append(f"uartmode debug as root: status {status}\n"
                        f"    out {out!r}\n    err {err!r}\n"
                        f"    expected err {unloaded_reason(release)!r}")
    status, out, err = read["modules-load"]
    if b"Key was rejected by service" not in out:
        failures.append("systemctl status systemd-modules-load shows no key "
                        f"rejection: status {status}, {out + err!r}")
    status, out, err = read["import"]
    if status != 0:
        failures.append(f"mokutil --import: status {status}, {out + err!r}")
    status, out, err = read["new"]
    if (status != 0 or out.count(b"[key ") != 1
            or b"CN=DKMS module signing key" not in out):
        failures.append(f"mokutil --list-new: the key is not pending: "
                        f"status {status}, {out + err!r}")
    return failures


def check_c(report, work):
    read, failures = read_boot(report, "C", SECTIONS_C)
    seen, said = trace_failures(work, DEBUGCONS, EXPECTED["bytes"])
    failures += said
    if seen is not None:
        different = compare_exactly(seen, EXPECTED["accesses"])
        failures += [different] if different else []
    if None in read.values():
        return failures
    status, out, err = read["testkey"]
    if status != 1 or b"is already enrolled" not in out + err:
        failures.append(f"mokutil --test-key: status {status}, "
                        f"{out + err!r}")
    if "uartmode" not in read["modules"]:
        failures.append("the driver was not loaded at boot")
    loaded = properties(read["modules-load"])
    if loaded != {"ActiveState": "active", "Result": "success"}:
        failures.append(f"systemd-modules-load.service: {loaded}")
    if read["device"] != ["root uartmode 660 character special file"]:
        failures.append(f"/dev/uartmode: {read['device']}")
    unit = properties(read["uartmode"])
    got = [unit.get(k) for k in ("ActiveState", "SubState", "Result",
                                 "ExecMainStatus")]
    if got != ["active", "exited", "success", "0"]:
        failures.append(f"uartmode.service: {got}")
    output = read["service-output"]
    if output != EXPECTED["service-output"]:
        failures.append(f"uartmode.service's output: {output!r}, expected "
                        f"{EXPECTED['service-output']!r}")
    member = read["member"]
    if member != (0, EXPECTED["member-output"], b""):
        failures.append(f"the group member's run: {member}")
    outsider = read["outsider"]
    refused = (255, b"Unable to open InpOut32 Driver!\n",
               b"uartmode: /dev/uartmode: Permission denied (run as root or "
               b"as a member of group uartmode)\n")
    if outsider != refused:
        failures.append(f"the non-member's run: {outsider}, expected "
                        f"{refused}")
    return failures


def say(what, result, work):
    """Prints a boot's result as every suite does; True when it failed.
    The boots share one disk, so the work directory stays until the
    end."""
    print("\n".join(verdict_lines(what, result, work)))
    return bool(result.failures)


def main():
    parser = roots.root_arguments(__doc__.splitlines()[0], 900)
    parser.add_argument("--security-mirror",
                        default="http://deb.debian.org/debian-security")
    parser.add_argument("--from-b", action="store_true",
                        help="boot B and C again, from a kept work "
                        "directory's disk and its variables after boot A")
    options = parser.parse_args()
    # ctest shows the progress of the boots as they end.
    sys.stdout.reconfigure(line_buffering=True)

    if os.geteuid() != 0:
        fail("making the root (debootstrap, chroot) needs root")
    need_files()
    try:
        # Boot B's MokManager driver, which boot() imports.
        importlib.import_module("mokmanager")
    except ImportError as error:
        fail(f"{error}: install python3-pexpect and python3-pyte "
             "(tools/packages.txt), and run this with Debian's python3")
    debs = sorted(glob.glob(os.path.join(options.deb_dir, "uartmode_*.deb"))
                  + glob.glob(os.path.join(options.deb_dir,
                                           "uartmode-dkms_*.deb")))
    if len(debs) != 2:
        fail(f"not one uartmode_*.deb and one uartmode-dkms_*.deb in "
             f"{options.deb_dir}: {debs}; the debian-package test builds them")

    began = time.monotonic()
    disk = os.path.join(options.work, "disk.img")
    vars_file = os.path.join(options.work, "vars.fd")
    setup = Setup(disk, vars_file, options.timeout)
    after_a = os.path.join(options.work, "vars-after-a.fd")
    # A boot whose check raises fails, naming it, as in every suite.
    checked_boot = guarded(boot)
    times = {"A": 0.0}
    if options.from_b:
        if not os.path.exists(after_a):
            fail(f"no {after_a}: run once with --keep")
        for d in ("b", "c"):
            shutil.rmtree(os.path.join(options.work, d), ignore_errors=True)
        shutil.copy(after_a, vars_file)
        made = time.monotonic()
    else:
        roots.unmount_below(options.work)
        shutil.rmtree(options.work, ignore_errors=True)
        os.makedirs(options.work)
        tar, _ = make_base(options.downloads, options.mirror,
                           options.security_mirror, options.work)
        release = make_disk(tar, debs, options.work)
        shutil.copy(MS_VARS, vars_file)
        made = time.monotonic()
        print(f"disk made in {made - began:.1f} s")
        work_a = os.path.join(options.work, "a")
        result = checked_boot(
            Job(lambda report, _: check_a(report, release), None, setup),
            work_a)
        times["A"] = result.seconds
        if say("boot A: install, a refused modprobe, the reason, the import",
               result, work_a):
            return 1
        shutil.copy(vars_file, after_a)

    work_b = os.path.join(options.work, "b")
    result = checked_boot(Job(None, None, setup), work_b)
    times["B"] = result.seconds
    if say("boot B: MokManager enrolls the key", result, work_b):
        return 1

    work_c = os.path.join(options.work, "c")
    result = checked_boot(Job(check_c, DEBUGCONS, setup), work_c)
    times["C"] = result.seconds
    failed = say("boot C: the driver at boot, the unit, the group", result,
                 work_c)
    print(f"vm-secureboot: {'failed' if failed else 'passed'}; disk made in "
          f"{made - began:.1f} s, boots A {times['A']:.1f} s, B "
          f"{times['B']:.1f} s, C {times['C']:.1f} s; whole test "
          f"{time.monotonic() - began:.1f} s")
    if not options.keep and not failed:
        shutil.rmtree(options.work)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
