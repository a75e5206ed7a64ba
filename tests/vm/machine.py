"""The one virtual machine of every VM test: kernels, roots, QEMU, the
guest's report and QEMU's trace of the guest's port accesses.

Kernel
    debian_compare(a, b)        Debian's version order (as dpkg's)
    newest_kernel_deb(dir)      the newest linux-image-*-amd64 .deb of dir
    Kernel(deb, work)           .image (an ELF vmlinux that QEMU boots
                                through PVH), .release, .deb, .name;
                                Kernel.of_image(path) takes any bzImage or
                                vmlinux, such as a self-built kernel's
    image_release(path)         uname -r of a bzImage or vmlinux
    kernel_modules_of(deb, root, release)
                                the kernel package's lists of built-in
                                modules into a root, for depmod

Roots
    host_release()              bookworm or trixie, from /etc/os-release
    other_release(release)      the other one of the two
    cached_root(...)            a debootstrap root of a release, kept as a
                                tar file named by a hash of its recipe
    mounted(root, ...)          /proc (and more) mounted in a root for a
                                chroot, unmounted again whatever happens
    unmount_below(path)         what a killed run left mounted in path
    mounts_below(path, mounts)  which of /proc/self/mounts that is
    chroot(root, argv, what), run(argv, what)
    cpio(root, archive), join(parts, archive)

Machine
    Machine(kernel=..., initrd=..., append=[...], smp=1, memory=256,
            firmware=None, disk=None, debugcons={}, trace=True,
            serials=[...], devices=[...], pnp=False)  .command(work)
    GUEST_ARGS                  what a starved TCG guest needs on its
                                kernel command line
    boot(machine, work, timeout, report="report.log",
         again_unless_started=False, stop_after_fault=None,
         console_faults=False, fault_filter=None)
         -> (Report, failures, seconds)
                                once more if the guest's /init, which
                                writes section STARTED first, never ran;
                                stopped soon after a fault on the console
    run_qemu(argv, console, stop_after_fault, fault_filter)
    qemu_failure(...)           the text of a boot without its report:
                                why it ended, QEMU's words, the console's
                                first fault (first_fault) and its tail
    boot_many(jobs, fn)         fn(job) for every job, as many at once as
                                this process may use CPUs

Report
    PRELUDE                     the guest's shell functions: step NAME
                                CMD..., section NAME, result NAME STATUS
                                OUT ERR, kernel_log, end_report
    parse_report(text) -> Report   .sections, .step(name), .damage(name),
                                   .kernel, .complete, .last
    reached(text)               how far a report without its end came
    FAULTS, kernel_faults(lines)   the kernel's reports of a fault

Trace
    WATCHED, accesses_of(words, where), read_accesses(path), show(seen)
    shared_keyword(item, keyword, words, where), check_shared(item)
                                the keywords debugcon, bytes and access,
                                which every table shares
    match_blocks(seen, at, runs), debugcon_failures(...), watch_arguments
"""

import argparse
import concurrent.futures
import contextlib
import glob
import hashlib
import json
import lzma
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.parse

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                ".."))
from run_cases import TableError  # noqa: E402


def fail(text):
    print(f"error: {text}")
    sys.exit(1)


def run(argv, what, **kwargs):
    """Runs a step of making a root or a disk; a failure names the step."""
    result = subprocess.run(argv, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, **kwargs)
    if result.returncode != 0:
        said = result.stdout.decode(errors="replace").strip()
        fail(f"{what} failed with status {result.returncode}:\n"
             f"    {said[-2000:]}")
    return result.stdout.decode(errors="replace")


def tool_deb(deb_dir):
    """The tool's .deb that the package check built in deb_dir."""
    debs = glob.glob(os.path.join(deb_dir, "uartmode_*.deb"))
    if len(debs) != 1:
        fail(f"not one uartmode_*.deb in {deb_dir}: {debs}; the "
             "debian-package test builds it")
    return debs[0]


# --- Kernel -----------------------------------------------------------------

def _order(c):
    # dpkg's order of a character in the non-digit parts: ~ before the
    # end, the end before letters, letters before everything else.
    if c == "~":
        return -1
    if c.isalpha():
        return ord(c)
    return ord(c) + 256


def _compare_part(a, b):
    """dpkg's verrevcmp: alternate runs of non-digits and of digits."""
    i = j = 0
    while i < len(a) or j < len(b):
        while (i < len(a) and not a[i].isdigit()) or \
                (j < len(b) and not b[j].isdigit()):
            ca = _order(a[i]) if i < len(a) and not a[i].isdigit() else 0
            cb = _order(b[j]) if j < len(b) and not b[j].isdigit() else 0
            if ca != cb:
                return -1 if ca < cb else 1
            i += 1
            j += 1
        na = nb = ""
        while i < len(a) and a[i].isdigit():
            na += a[i]
            i += 1
        while j < len(b) and b[j].isdigit():
            nb += b[j]
            j += 1
        if int(na or 0) != int(nb or 0):
            return -1 if int(na or 0) < int(nb or 0) else 1
    return 0


def _split_version(version):
    epoch, _, rest = version.rpartition(":") if ":" in version \
        else ("0", "", version)
    upstream, _, revision = rest.rpartition("-") if "-" in rest \
        else (rest, "", "")
    return int(epoch or 0), upstream, revision


def debian_compare(a, b):
    """-1, 0 or 1 as Debian orders the versions a and b."""
    ea, ua, ra = _split_version(a)
    eb, ub, rb = _split_version(b)
    if ea != eb:
        return -1 if ea < eb else 1
    return _compare_part(ua, ub) or _compare_part(ra, rb)


def deb_name_version(path):
    """(package, version) of a .deb named as apt names them."""
    parts = os.path.basename(path).split("_")
    if len(parts) != 3 or not parts[2].endswith(".deb"):
        fail(f"{path} is not named PACKAGE_VERSION_ARCH.deb")
    return parts[0], urllib.parse.unquote(parts[1])


def newest_kernel_deb(downloads):
    """Debian's generic kernel package of highest version in downloads: a
    kernel of ABI -100 is newer than one of -99, whatever the text says."""
    import functools
    debs = [d for d in glob.glob(os.path.join(downloads,
                                              "linux-image-*-amd64_*.deb"))
            if "cloud" not in os.path.basename(d)
            and "-unsigned" not in os.path.basename(d)]
    if not debs:
        fail(f"no Debian kernel package in {downloads}: sh tools/deps.sh "
             "fetches it")

    def order(a, b):
        (pa, va), (pb, vb) = deb_name_version(a), deb_name_version(b)
        return debian_compare(va, vb) or debian_compare(pa, pb)

    return max(debs, key=functools.cmp_to_key(order))


def image_release(path):
    """The release (uname -r) of a kernel image: from a bzImage's setup
    header, or from the version banner of an uncompressed kernel."""
    data = open(path, "rb").read()
    if data[0x202:0x206] == b"HdrS":
        pointer = int.from_bytes(data[0x20E:0x210], "little")
        if pointer:
            text = data[pointer + 0x200:pointer + 0x300]
            return text.split(b" ", 1)[0].decode(errors="replace")
    m = re.search(rb"Linux version (\S+) \(", data)
    if not m:
        fail(f"{path} says no Linux version")
    return m.group(1).decode()


def _unzstd_payload(path, data):
    """The kernel inside a bzImage that Debian 13 compresses with zstd.
    Python has no zstd of its own, and the zstd program wants the frame
    alone: the setup header's payload fields give it, less the 4 bytes of
    uncompressed size that the build appends."""
    if data[0x248:0x24C] == b"\0" * 4:
        fail(f"{path} is no bzImage with a payload field")
    setup = (data[0x1F1] or 4) + 1
    offset = 512 * setup + int.from_bytes(data[0x248:0x24C], "little")
    length = int.from_bytes(data[0x24C:0x250], "little")
    frame = data[offset:offset + length - 4]
    if not frame.startswith(b"\x28\xb5\x2f\xfd"):
        fail(f"{path} is compressed neither with xz nor with zstd")
    if not shutil.which("zstd"):
        fail("zstd is not installed (see tools/packages.txt)")
    result = subprocess.run(["zstd", "-d", "-c", "-q"], input=frame,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if result.returncode != 0:
        fail(f"zstd could not unpack {path}: {result.stderr.decode()}")
    return result.stdout


def uncompressed(bzimage, vmlinux):
    """Writes the ELF kernel inside bzimage to vmlinux: QEMU boots it
    through PVH, and the guest under TCG does not spend seconds unpacking
    itself."""
    data = open(bzimage, "rb").read()
    if data.startswith(b"\x7fELF"):
        shutil.copy(bzimage, vmlinux)
        return
    if data[0x202:0x206] != b"HdrS":
        fail(f"{bzimage} is neither a bzImage nor an ELF kernel")
    start = data.find(b"\xfd7zXZ\x00")
    image = (lzma.LZMADecompressor().decompress(data[start:]) if start >= 0
             else _unzstd_payload(bzimage, data))
    if not image.startswith(b"\x7fELF"):
        fail(f"{bzimage} holds no ELF kernel")
    with open(vmlinux, "wb") as f:
        f.write(image)


class Kernel:
    """A kernel to boot: .image (ELF), .release, .deb (None for a kernel
    of no package) and .name, what the tests print."""

    def __init__(self, deb, work):
        if not os.path.isfile(deb):
            fail(f"no kernel package {deb}")
        self.deb = deb
        self.name = os.path.basename(os.path.realpath(deb))
        boot = os.path.join(work, "kernel")
        shutil.rmtree(boot, ignore_errors=True)
        os.makedirs(boot)
        tar = subprocess.run(f"dpkg-deb --fsys-tarfile {shlex.quote(deb)} | "
                             f"tar -x -C {shlex.quote(boot)} --wildcards "
                             "'./boot/vmlinuz-*'", shell=True)
        images = glob.glob(os.path.join(boot, "boot", "vmlinuz-*"))
        if tar.returncode != 0 or len(images) != 1:
            fail(f"no kernel image in {deb}")
        self.release = image_release(images[0])
        self.image = os.path.join(work, "vmlinux")
        uncompressed(images[0], self.image)
        shutil.rmtree(boot)

    @classmethod
    def of_image(cls, path, work):
        """A kernel of no package, such as a self-built bzImage."""
        kernel = cls.__new__(cls)
        kernel.deb, kernel.name = None, os.path.basename(path)
        kernel.release = image_release(path)
        kernel.image = os.path.join(work, "vmlinux")
        uncompressed(path, kernel.image)
        return kernel


def kernel_modules_of(deb, root, release):
    """The kernel package's lists of what is built in, into root's
    /lib/modules/RELEASE, so that depmod there knows the kernel."""
    # Debian 12's kernel packages ship /lib/modules, Debian 13's
    # /usr/lib/modules; a merged-/usr root takes either through its /lib.
    listing = run(["dpkg-deb", "-c", deb], "listing " +
                  os.path.basename(deb))
    prefixes = {row.split()[-1].split("/modules/")[0]
                for row in listing.splitlines()
                if row.endswith("/modules.order")}
    if len(prefixes) != 1:
        fail(f"{os.path.basename(deb)} has no one modules.order "
             f"(found under {sorted(prefixes) or 'nothing'})")
    prefix = prefixes.pop()
    run(f"dpkg-deb --fsys-tarfile {shlex.quote(deb)} | tar -x -C "
        f"{shlex.quote(root)} --keep-directory-symlink --wildcards "
        f"'{prefix}/modules/*/modules.builtin*' "
        f"'{prefix}/modules/*/modules.order'",
        f"the module lists of {os.path.basename(deb)}", shell=True)
    if not os.path.isdir(os.path.join(root, "lib/modules", release)):
        fail(f"{os.path.basename(deb)} has no /lib/modules/{release}")


# --- Roots ------------------------------------------------------------------

RELEASES = ("bookworm", "trixie")


def host_release(path="/etc/os-release"):
    """The Debian release of this machine, which the roots that install
    the .debs built here must share: a .deb built on 13 needs 13's libc."""
    fields = {}
    for line in open(path, encoding="utf-8"):
        key, _, value = line.strip().partition("=")
        fields[key] = value.strip('"')
    release = fields.get("VERSION_CODENAME", "")
    if release not in RELEASES:
        fail(f"this machine is Debian {release or '(unknown)'}, not one of "
             f"{', '.join(RELEASES)}")
    return release


def other_release(release):
    return RELEASES[1 - RELEASES.index(release)]


def strip_root(root, strip):
    for path in strip:
        target = os.path.join(root, path)
        if os.path.isdir(target) and not os.path.islink(target):
            shutil.rmtree(target)
        elif os.path.lexists(target):
            os.remove(target)


# What no boot reads; an initramfs is unpacked by the guest under TCG, so
# every megabyte counts.
ROOT_STRIP = ["usr/share/doc", "usr/share/man", "usr/share/info",
              "usr/share/locale", "usr/share/lintian", "usr/share/zsh",
              "usr/share/bash-completion", "usr/share/common-licenses",
              "usr/lib/udev/hwdb.bin", "usr/lib/udev/hwdb.d",
              "var/cache/apt", "var/lib/apt/lists"]
# The clients of the driver's RS-485 interface, programs that set the line
# mode themselves: vm-systemd's rows run them.
RS485_CLIENTS = ["python3-serial", "libmodbus5"]
SYSTEMD_INCLUDE = ["systemd", "systemd-sysv", "udev", "kmod"]
# Changes whenever the way the systemd root is made changes, with the lists
# above: the cache's name holds a hash of all of them.
SYSTEMD_RECIPE = 2


def systemd_root(downloads, mirror, work):
    """The stripped root with systemd, of this machine's release, that
    vm-systemd boots and the README line check installs the package in:
    one debootstrap for both."""
    return cached_root(downloads, mirror, work, "systemd-root",
                       host_release(),
                       include=SYSTEMD_INCLUDE + RS485_CLIENTS,
                       strip=ROOT_STRIP, recipe=[SYSTEMD_RECIPE])


def root_arguments(description, timeout):
    """The options of the tests that boot or fill a Debian root."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--deb-dir", required=True,
                        help="where the package check built the .debs")
    parser.add_argument("--downloads", required=True,
                        help="the kernel package, and the cached base root")
    parser.add_argument("--work", required=True, help="a scratch directory")
    parser.add_argument("--mirror", default="http://deb.debian.org/debian")
    parser.add_argument("--timeout", type=int, default=timeout,
                        help="seconds a boot may take")
    parser.add_argument("--keep", action="store_true",
                        help="keep the work directory")
    return parser


def cached_root(downloads, mirror, work, name, release, variant="minbase",
                include=(), strip=(), finish=None, recipe=()):
    """The debootstrap root of release as a tar file in downloads, made
    when missing.  finish(root), when given, completes the root before it
    is stripped of strip; recipe names what finish does.  The cache's name
    holds a hash of the whole recipe; roots of other hashes go."""
    text = json.dumps([name, release, variant, mirror, list(include),
                       list(strip)] + list(recipe))
    key = hashlib.sha256(text.encode()).hexdigest()[:16]
    cached = os.path.join(downloads, f"{name}-{release}-{key}.tar")
    if os.path.exists(cached):
        print(f"root {name}: {os.path.basename(cached)} (cached)")
        return cached, 0.0
    if not shutil.which("debootstrap"):
        fail("debootstrap is not installed (see tools/packages.txt)")
    began = time.monotonic()
    root = os.path.join(work, f"debootstrap-{name}")
    unmount_below(root)
    shutil.rmtree(root, ignore_errors=True)
    argv = ["debootstrap", f"--variant={variant}"]
    if include:
        argv.append(f"--include={','.join(include)}")
    try:
        run(argv + [release, root, mirror],
            f"debootstrap of {release} from {mirror}")
        if finish:
            finish(root)
    finally:
        # debootstrap leaves its /proc and /sys mounted when it fails.
        unmount_below(root)
    strip_root(root, strip)
    os.makedirs(downloads, exist_ok=True)
    partial = f"{cached}.{os.getpid()}.partial"
    run(["tar", "-C", root, "--numeric-owner", "-cf", partial, "."],
        f"packing the root {name}")
    os.replace(partial, cached)
    shutil.rmtree(root)
    for old in glob.glob(os.path.join(downloads, f"{name}-{release}-*.tar")):
        if old != cached:
            os.remove(old)
    seconds = time.monotonic() - began
    print(f"root {name}: debootstrap and packing took {seconds:.1f} s "
          f"({os.path.getsize(cached)} bytes)")
    return cached, seconds


def unpack_root(tar, root):
    unmount_below(root)
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(root)
    run(["tar", "-C", root, "--numeric-owner", "-xf", tar],
        f"unpacking {os.path.basename(tar)}")


def mounts_below(path, mounts):
    """The mount points of mounts (the text of /proc/self/mounts) that
    are path or below it, deepest first."""
    top = os.path.realpath(path)
    points = [line.split()[1].replace("\\040", " ")
              for line in mounts.splitlines() if line.strip()]
    return sorted((p for p in points
                   if p == top or p.startswith(top + os.sep)),
                  key=len, reverse=True)


def unmount_below(path):
    """Unmounts what a run that was killed left mounted in path or below
    it, so that removing path removes only files of its own and never,
    through a bind mount, the files of this machine."""
    with open("/proc/self/mounts", encoding="utf-8") as f:
        points = mounts_below(path, f.read())
    for point in points:
        subprocess.run(["umount", "-l", point])


def _private_dev(target):
    """A small /dev of the root's own: no /dev/port, so that nothing run
    in the root can reach this machine's ports."""
    for name, major, minor in (("null", 1, 3), ("zero", 1, 5),
                               ("full", 1, 7), ("random", 1, 8),
                               ("urandom", 1, 9), ("tty", 5, 0)):
        node = os.path.join(target, name)
        os.mknod(node, 0o20666, os.makedev(major, minor))
        os.chmod(node, 0o666)
    os.symlink("/proc/self/fd", os.path.join(target, "fd"))


def _lock_dir(target):
    os.makedirs(os.path.join(target, "lock"), mode=0o1777)
    os.chmod(os.path.join(target, "lock"), 0o1777)


@contextlib.contextmanager
def mounted(root, what=("proc",)):
    """The kernel file systems a chroot's programs want, mounted in root
    for the block and unmounted after it, in reverse order.  "self" makes
    the root a mount point of its own, so that unshare can make its mounts
    private in there, as on a booted system; "private-dev" is a /dev of
    the root's own without /dev/port; "run" a /run with a /run/lock that
    anyone may make a lock file in."""
    kinds = {"proc": (["-t", "proc", "proc"], None),
             "sys": (["-t", "sysfs", "sysfs"], None),
             "dev": (["--bind", "/dev"], None),
             "dev/pts": (["-t", "devpts", "devpts"], None),
             "self": (["--bind", root], None),
             "private-dev": (["-t", "tmpfs", "-o", "mode=755",
                              "uartmode-dev"], _private_dev),
             "dev/shm": (["-t", "tmpfs", "-o", "mode=1777",
                          "uartmode-shm"], None),
             "run": (["-t", "tmpfs", "-o", "mode=755", "uartmode-run"],
                     _lock_dir)}
    done = []
    try:
        for name in what:
            argv, then = kinds[name]
            where = {"self": "", "private-dev": "dev"}.get(name, name)
            target = os.path.join(root, where)
            os.makedirs(target, exist_ok=True)
            run(["mount"] + argv + [target],
                f"mounting /{where} in the root")
            done.append(target)
            if then:
                then(target)
        yield root
    finally:
        for target in reversed(done):
            subprocess.run(["umount", "-l", target])


def chroot(root, argv, what):
    return run(["chroot", root] + argv, what,
               env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C",
                    "DEBIAN_FRONTEND": "noninteractive"})


def cpio(root, archive):
    """root as a newc archive, owned by root, in a stable order."""
    with open(archive, "wb") as out:
        listing = subprocess.run("find . | LC_ALL=C sort", shell=True,
                                 cwd=root, stdout=subprocess.PIPE, check=True)
        subprocess.run(["cpio", "-o", "-H", "newc", "--quiet",
                        "--owner=0:0"], cwd=root, input=listing.stdout,
                       stdout=out, check=True)


def join(parts, archive):
    """The archives one after the other, which the kernel unpacks in turn:
    a later one adds to and replaces files of an earlier one."""
    with open(archive, "wb") as out:
        for part in parts:
            with open(part, "rb") as f:
                shutil.copyfileobj(f, out)


# --- Machine ----------------------------------------------------------------

# A guest under TCG on a loaded host gets its time slices late: the
# kernel's boot-time check that the IO-APIC timer ticks can lose its race
# and panic, the clocksource watchdog can throw out the TSC, and the
# soft-lockup and RCU-stall detectors report a host's delay as the guest's
# fault.  None of them is what these tests check.
GUEST_ARGS = ["no_timer_check", "tsc=reliable", "nowatchdog",
              "rcupdate.rcu_cpu_stall_suppress=1", "panic=-1", "pnpacpi=off"]
OVMF_CODE = "/usr/share/OVMF/OVMF_CODE_4M.secboot.fd"


class Machine:
    """One QEMU machine.  serials: chardev specs, ttyS0 first; None for a
    file WORK/console.log and "report" for WORK/report.log."""

    def __init__(self, kernel=None, initrd=None, append=(), smp=1,
                 memory=256, firmware=None, disk=None, debugcons=None,
                 trace=True, serials=(None,), devices=(), pnp=False):
        self.kernel, self.initrd, self.append = kernel, initrd, list(append)
        # With pnp, the UARTs are ACPI's PnP devices, each of which can be
        # unbound alone; without, all are the legacy platform device's.
        self.pnp = pnp
        self.smp, self.memory, self.firmware = smp, memory, firmware
        self.disk, self.debugcons = disk, dict(debugcons or {})
        self.trace, self.serials = trace, list(serials)
        self.devices = list(devices)

    def command(self, work):
        command = ["qemu-system-x86_64", "-accel", "tcg",
                   "-smp", str(self.smp), "-m", str(self.memory),
                   "-display", "none", "-nodefaults", "-nic", "none",
                   "-no-reboot"]
        if self.firmware:
            # Secure Boot's variables live in SMM's protected flash.
            command += ["-machine", "q35,smm=on",
                        "-global", "driver=cfi.pflash01,property=secure,"
                                   "value=on",
                        "-global", "ICH9-LPC.disable_s3=1",
                        "-drive", f"if=pflash,format=raw,unit=0,readonly=on,"
                                  f"file={OVMF_CODE}",
                        "-drive", f"if=pflash,format=raw,unit=1,"
                                  f"file={self.firmware}"]
        else:
            command += ["-machine", "pc"]
        if self.disk:
            command += ["-drive", f"if=virtio,format=raw,file={self.disk}"]
        if self.kernel:
            command += ["-kernel", self.kernel, "-append",
                        " ".join(["console=ttyS0", "quiet"]
                                 + [a for a in GUEST_ARGS if not self.pnp
                                    or a != "pnpacpi=off"] + self.append)]
            if self.initrd:
                command += ["-initrd", self.initrd]
        for number, serial in enumerate(self.serials):
            if serial is None or serial == "report":
                name = "console" if serial is None else "report"
                command += ["-chardev",
                            f"file,id={name},path={work}/{name}.log",
                            "-serial", f"chardev:{name}"]
            else:
                command += ["-serial", serial]
        if self.trace:
            command += watch_arguments(self.debugcons, work)
        return command + self.devices


# What a fault's text shows of the console: the lines from its first
# one, and the first frames of the stack that the report prints after
# them (lockdep's comes after its dependency chain).
FAULT_HEAD, FAULT_FRAMES, FAULT_REACH = 6, 8, 150
STACK_START = re.compile(r"Call Trace:|stack backtrace:")


def first_fault(console):
    """The first line of the console that reports a fault, with the lines
    that follow it and its stack's first frames; "" when there is none."""
    lines = console.replace("\r", "").splitlines()
    for number, line in enumerate(lines):
        if FAULTS.search(line):
            shown = lines[number:number + FAULT_HEAD]
            for at in range(number + FAULT_HEAD,
                            min(len(lines), number + FAULT_REACH)):
                if STACK_START.search(lines[at]):
                    shown += ["..."] + lines[at:at + FAULT_FRAMES]
                    break
            return "\n".join(shown)
    return ""


def qemu_failure(what, result, timeout, console, why=None):
    """The one text of a boot that did not report: why it ended, QEMU's
    words, the console's first fault, the console's tail."""
    if why is None:
        why = (f"timed out after {timeout} s" if result.returncode == 124
               else f"QEMU exited with {result.returncode}")
    said = result.stdout.decode(errors="replace").strip()
    fault = first_fault(console)
    text = (f"{what} ({why})\n"
            f"    QEMU said: {said[-800:] or '(nothing)'}\n")
    if fault:
        text += ("    first fault on the console:\n        "
                 + fault.replace("\n", "\n        ") + "\n")
    return text + f"    console: {console[-2500:] or '(nothing)'}"


def run_qemu(argv, console_path, stop_after_fault, fault_filter):
    """Runs QEMU to its end, as subprocess.run does; with stop_after_fault,
    a boot whose console shows a fault is stopped that many seconds later
    unless it ends by itself first, so that a hang after a kernel report
    costs seconds, not the boot's time-out.  Returns the result and the
    reason it was stopped, or None."""
    if stop_after_fault is None:
        return subprocess.run(argv, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT), None
    with tempfile.TemporaryFile() as said:
        child = subprocess.Popen(argv, stdout=said, stderr=subprocess.STDOUT,
                                 start_new_session=True)
        seen, stopped = None, None
        while child.poll() is None:
            time.sleep(0.5)
            if seen is None and fault_filter(kernel_faults(
                    read_text(console_path).splitlines())):
                seen = time.monotonic()
            if seen is not None and \
                    time.monotonic() - seen > stop_after_fault:
                stopped = (f"stopped {stop_after_fault} s after the "
                           "console showed a fault")
                os.killpg(child.pid, signal.SIGKILL)
                child.wait()
        said.seek(0)
        return subprocess.CompletedProcess(argv, child.returncode,
                                           said.read()), stopped


def read_text(path):
    return open(path, errors="replace").read() if os.path.exists(path) \
        else ""


def boot(machine, work, timeout, report="report.log", kernel_log=True,
         again_unless_started=False, stop_after_fault=None,
         console_faults=False, fault_filter=None):
    """Boots the machine in work.  Returns (report, failures, seconds):
    the guest's report as parse_report gives it, or None when it did not
    reach its end marker; failures, the standard text of that, or the
    faults that the report's kernel log shows (a report without a kernel
    log fails when kernel_log).

    again_unless_started is for guests whose own /init writes STARTED
    first, before it loads anything: a boot that never got that far hung
    in the kernel's own early boot, where a starved host can leave it
    waiting for good, and is booted once more.  Its text is printed.

    stop_after_fault: see run_qemu.  console_faults: the console holds the
    kernel's messages, and a fault on it fails the boot too, even one
    printed after the report's kernel log (through the power-off).
    fault_filter(lines) gives the fault lines that fail a boot, from
    those that FAULTS matches (a kernel whose sanitizer reports races in
    the kernel's own code too passes those by)."""
    fault_filter = fault_filter or (lambda lines: lines)
    os.makedirs(work, exist_ok=True)
    began = time.monotonic()
    console_path = os.path.join(work, "console.log")
    for attempt in (1, 2):
        result, stopped = run_qemu(
            ["timeout", "--kill-after=5", str(timeout)]
            + machine.command(work), console_path, stop_after_fault,
            fault_filter)
        text = read_text(os.path.join(work, report))
        console = read_text(console_path)
        if parse_report(text).complete or not again_unless_started \
                or started(text) or attempt == 2:
            break
        print(qemu_failure(f"{work}: the guest's /init never started; "
                           "booting it once more", result, timeout,
                           console))
    seconds = time.monotonic() - began
    # QEMU's status is 0 on power-off and on SIGTERM alike: only the
    # guest's end marker says that it ran to its end.
    parsed = parse_report(text)
    if not parsed.complete:
        return None, [qemu_failure(
            f"no report from the guest in {work}; {reached(text)}", result,
            timeout, console, stopped)], seconds
    failures = []
    if parsed.kernel is None:
        if kernel_log:
            failures.append("the report has no kernel log")
    else:
        faults = fault_filter(kernel_faults(parsed.kernel))
        if faults:
            failures.append("the kernel log shows a fault:\n    "
                            + "\n    ".join(faults[:20]))
    if console_faults and not failures:
        lines = console.replace("\r", "").splitlines()
        faults = fault_filter(kernel_faults(lines))
        if faults:
            failures.append("the console shows a fault:\n    "
                            + "\n    ".join(faults[:20]))
    if stopped and not failures:
        failures.append(qemu_failure("the guest's report ended", result,
                                     timeout, console, stopped))
    return parsed, failures, seconds


def cores():
    """The CPUs this process may run on: taskset and cgroups narrow it."""
    return len(os.sched_getaffinity(0))


def boot_many(jobs, fn):
    """fn(job) for each job, in threads, as many at once as there are
    CPUs to run them (one TCG guest keeps one busy); results in order."""
    jobs = list(jobs)
    if not jobs:
        return []
    with concurrent.futures.ThreadPoolExecutor(min(len(jobs),
                                                   cores())) as pool:
        return list(pool.map(fn, jobs))


# --- Report -----------------------------------------------------------------

END_MARKER = "@@end-of-report"
# The section that an /init of this harness writes before anything else.
STARTED = "started"


def started(text):
    return f"@@{STARTED}" in text.replace("\r", "").splitlines()

# The guest's side of the report, for sh and busybox sh alike: sections
# start with a line @@NAME; a step's section holds its status and its
# standard output and error in hex, so that they compare byte for byte.
PRELUDE = """\
hexof() { od -An -v -tx1 "$1" | tr -d ' \\n'; echo; }
section() { echo "@@$1"; }
result() {
  echo "@@$1"; echo "status $2"; echo "out $(hexof "$3")"
  echo "err $(hexof "$4")"
}
step() {
  name=$1; shift
  "$@" >/tmp/.step-out 2>/tmp/.step-err </dev/null
  result "$name" $? /tmp/.step-out /tmp/.step-err
}
kernel_log() { echo @@kernel; dmesg; }
end_report() { echo """ + END_MARKER + """; }
"""


# A step's section: exactly these lines, in this order.
STEP_FIELDS = ("status", "out", "err")
FIELD_VALUE = {"status": re.compile(r"[0-9]{1,3}"),
               "out": re.compile(r"(?:[0-9a-f]{2})*"),
               "err": re.compile(r"(?:[0-9a-f]{2})*")}


class Report:
    """The guest's report.  complete: it reached its end marker; without
    it, the sections that arrived, the last of which may be cut off."""

    def __init__(self, sections, complete=True):
        self.sections = sections
        self.kernel = sections.get("kernel")
        self.complete = complete
        self.last = list(sections)[-1] if sections else None

    def get(self, name, default=None):
        return self.sections.get(name, default)

    def damage(self, name):
        """Why the step's section is no result, or None when it is whole
        and well formed: every line of the protocol whole, all of its
        parts there, and its end (the next section or the end marker)."""
        if name not in self.sections:
            return "left no result"
        lines = self.sections[name]
        if not self.complete and name == self.last:
            return "was cut off: the report ends inside it"
        for number, field in enumerate(STEP_FIELDS):
            if number == len(lines):
                return (f"was cut off after its {STEP_FIELDS[number - 1]} "
                        "line" if number else "is empty")
            key, _, value = lines[number].partition(" ")
            if key != field or not FIELD_VALUE[field].fullmatch(value):
                return (f"has a damaged {field} line: "
                        f"{lines[number][:200]!r}")
        if len(lines) > len(STEP_FIELDS):
            return ("holds a line that is not the report's: "
                    f"{lines[len(STEP_FIELDS)][:200]!r}")
        return None

    def step(self, name):
        """(status, stdout, stderr) of a step; status None when the step
        left no whole result, which damage(name) explains."""
        if self.damage(name):
            return None, b"", b""
        values = [line.partition(" ")[2] for line in self.sections[name]]
        return int(values[0]), bytes.fromhex(values[1]), \
            bytes.fromhex(values[2])


def sections(lines):
    """{name: [lines]} of the report's @@NAME sections; what comes before
    the first one is not the report's."""
    found, name = {}, None
    for line in lines:
        if line.startswith("@@"):
            name = line[2:]
            found[name] = []
        elif name:
            found[name].append(line)
    return found


def parse_report(text):
    """The report up to its end marker, a whole line of its own; without
    one, what arrived."""
    lines = text.replace("\r", "").splitlines()
    complete = END_MARKER in lines
    if complete:
        lines = lines[:lines.index(END_MARKER)]
    return Report(sections(lines), complete)


def reached(text):
    """What a report without its end marker says of how far the guest
    got."""
    report = parse_report(text)
    if report.last is None:
        return "the report has no section"
    return f"the report's last section: @@{report.last}"


def properties(lines):
    return dict(line.partition("=")[::2] for line in lines if "=" in line)


# What the kernel prints when it catches a fault, its own or a driver's:
# oopses, warnings, lockdep's, KASAN's and UBSAN's reports, hung tasks and
# lockups, and panics.
FAULTS = re.compile(
    r"\bBUG:|\bOops\b|\bWARNING:|general protection fault|Call Trace:|"
    r"possible circular locking dependency|possible recursive locking|"
    r"inconsistent lock state|sleeping function called from invalid "
    r"context|DEBUG_LOCKS_WARN_ON|BUG: KASAN|UBSAN:|blocked for more than|"
    r"soft lockup|hard LOCKUP|Kernel panic")


def kernel_faults(lines):
    """The lines of a kernel log that report a fault."""
    return [line for line in lines if FAULTS.search(line)]


# --- Trace ------------------------------------------------------------------

# The ports whose accesses are compared: the configuration register block,
# pc-testdev's ports and a port where no device answers.
WATCHED = set(range(0x1E9, 0x1EC)) | set(range(0xE0, 0xE4)) | {0x1EC}


def hexnum(word, where, limit=0xFFFF):
    try:
        value = int(word, 16)
    except ValueError:
        raise TableError(f"{where}: not a hex number: {word!r}")
    if not 0 <= value <= limit:
        raise TableError(f"{where}: out of range: {word!r}")
    return value


def accesses_of(words, where):
    """in|out PORT VALUE ... as (kind, port, value, size) accesses."""
    if len(words) % 3 or not words:
        raise TableError(f"{where}: in|out PORT VALUE ...")
    found = []
    for k in range(0, len(words), 3):
        kind = words[k].decode()
        if kind not in ("in", "out"):
            raise TableError(f"{where}: bad access {kind}")
        port = hexnum(words[k + 1], where)
        if port not in WATCHED:
            raise TableError(f"{where}: port {port:X} is not watched")
        found.append((kind, port, hexnum(words[k + 2], where, 0xFF), 1))
    return found



# The keywords that every VM table shares, with the same meaning; each
# table's header lists them with its own.
SHARED_KEYWORDS = ("debugcon", "bytes", "access")


def shared_keyword(item, keyword, words, where):
    """Reads a line of a shared keyword into item (with .debugcons,
    .bytes and .accesses); False for a keyword of the table's own."""
    if keyword == "debugcon":
        if len(words) != 2:
            raise TableError(f"{where}: debugcon PORT READBACK")
        item.debugcons[hexnum(words[0], where)] = hexnum(words[1], where,
                                                         0xFF)
    elif keyword == "bytes":
        if not words:
            raise TableError(f"{where}: bytes PORT HEX...|traced")
        port = hexnum(words[0], where)
        if words[1:] == [b"traced"]:
            item.bytes[port] = "traced"
        else:
            item.bytes[port] = bytes(hexnum(w, where, 0xFF)
                                     for w in words[1:])
    elif keyword == "access":
        item.accesses += accesses_of(words, where)
    else:
        return False
    return True


def check_shared(item):
    for port in item.bytes:
        if port not in item.debugcons:
            raise TableError(f"{item.where}: bytes for {port:X}, which has "
                             "no debugcon")

TRACE_LINE = re.compile(r"memory_region_ops_(read|write) cpu (\d+) mr \S+ "
                        r"addr (0x[0-9a-f]+) value (0x[0-9a-f]+) size (\d+)")


def read_accesses(path):
    """The guest's accesses to the watched ports, in order, from QEMU's
    trace."""
    accesses = []
    with open(path, errors="replace") as trace:
        for line in trace:
            m = TRACE_LINE.match(line)
            if not m or int(m.group(3), 16) not in WATCHED:
                continue
            kind = "in" if m.group(1) == "read" else "out"
            size = int(m.group(5))
            # A read where no device answers is traced as all ones, 64
            # bits wide; the guest sees as many bytes of it as it read.
            value = int(m.group(4), 16) & ((1 << 8 * size) - 1)
            accesses.append((kind, int(m.group(3), 16), value, size))
    return accesses


def show(accesses):
    return " ".join(f"{k}{'' if s == 1 else '/' + str(s)} {p:X} {v:02X}"
                    for k, p, v, s in accesses) or "(none)"


def match_blocks(seen, at, runs):
    """Splits seen from at into whole blocks of the runs (each with
    .copies, .times, .blocks and .merge), each run taking copies * times
    blocks, or fewer, at least one, when it merges.  Returns the end, or
    None, with how far the split went: [position, blocks split off]."""
    left = [r.copies * r.times for r in runs]
    furthest = [at, 0]

    def finished():
        return all(n == 0 or (r.merge and n < r.copies * r.times)
                   for n, r in zip(left, runs))

    def split(position, done):
        if position > furthest[0]:
            furthest[:] = [position, done]
        if not any(left):
            return position
        for k, run_ in enumerate(runs):
            if not left[k]:
                continue
            for block in run_.blocks:
                if tuple(seen[position:position + len(block)]) == block:
                    left[k] -= 1
                    end = split(position + len(block), done + 1)
                    left[k] += 1
                    if end is not None:
                        return end
        # Merged copies leave no block of their own.
        return position if finished() else None

    end = split(at, 0)
    return end, furthest


def compare_exactly(seen, expected):
    """A failure's text, or None when the accesses are the expected ones."""
    if seen == expected:
        return None
    return (f"accesses\n    expected {show(expected)}\n"
            f"    got      {show(seen)}")


def watch_arguments(debugcons, work):
    """QEMU's options for its trace of the guest's accesses, into
    WORK/trace.log, and for a debug console at each port of debugcons
    (port: readback), keeping its bytes in WORK/debugconPORT.bin."""
    command = ["-trace", "memory_region_ops_read",
               "-trace", "memory_region_ops_write",
               "-D", f"{work}/trace.log"]
    for port, readback in sorted(debugcons.items()):
        name = f"debugcon{port:x}"
        command += ["-chardev", f"file,id={name},path={work}/{name}.bin",
                    "-device", f"isa-debugcon,iobase=0x{port:x},"
                    f"chardev={name},readback=0x{readback:x}"]
    return command


def debugcon_failures(debugcons, expected_bytes, seen, work):
    """What the debug consoles received that expected_bytes (port: bytes,
    or "traced" for the bytes of the traced writes to it) does not say."""
    failures = []
    for port in sorted(debugcons):
        path = os.path.join(work, f"debugcon{port:x}.bin")
        got = open(path, "rb").read() if os.path.exists(path) else b""
        expected = expected_bytes.get(port, b"")
        if expected == "traced":
            expected = bytes(v for k, p, v, _ in seen
                             if k == "out" and p == port)
        if got != expected:
            failures.append(f"bytes on {port:X}: expected {expected.hex(' ')}"
                            f" got {got.hex(' ') or '(none)'}")
    return failures


def trace_failures(work, debugcons, expected_bytes):
    """The accesses of the boot in work, and what its debug consoles
    received against expected_bytes; a missing trace is a failure."""
    path = os.path.join(work, "trace.log")
    if not os.path.exists(path):
        return None, [f"QEMU left no trace of the accesses: {path}"]
    seen = read_accesses(path)
    return seen, debugcon_failures(debugcons, expected_bytes, seen, work)
