#!/usr/bin/env python3
"""Runs the installed package on a real Linux kernel in a virtual machine.

Each scenario of the table is one boot of QEMU, under TCG, of Debian's
generic kernel with an initramfs made from the built .deb: the tool, both
port-I/O libraries, the C library, busybox, util-linux's setpriv, the
probe and, for the scenarios that load it, the uartmode kernel module.
The scenario's devices sit at the ports under test: debug consoles, which
keep every byte written to them and answer every read with a fixed value,
and a 16550 UART whose scratch register at 0x1E9 reads back what was last
written.  The guest's /init sets the scenario up (the module, whose device
it gives the group and mode of the package's udev rule, as the initramfs
has no udev; kernel lockdown), runs the scenario's commands, one after the
other or a batch at once, and prints their output and statuses on the
serial console, with an end marker.  Then standard output, standard error
and statuses are compared byte for byte,
each debug console's bytes in order, and the ordered accesses of the guest
to the watched ports, from QEMU's own trace; a batch's accesses must split
into whole runs, one run's accesses after another's.

The kernel and QEMU run unprivileged; nothing of the host's ports is
touched.  The rights inside the guest are the guest's own.
"""

import argparse
import glob
import lzma
import os
import re
import shlex
import shutil
import subprocess
import sys
import time

# The source tree gets no bytecode cache.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                ".."))
from run_cases import Quoted, TableError, table_lines, tokenize  # noqa: E402

# The ports whose accesses are compared: the configuration register block,
# pc-testdev's ports and a port where no device answers.
WATCHED = set(range(0x1E9, 0x1EC)) | set(range(0xE0, 0xE4)) | {0x1EC}
# The group of the module's device, with the id that the guest's /etc/group
# gives it, and the device's mode where no uartmode-dkms package says
# otherwise in its udev rule.
GROUP, GROUP_ID, DEVICE_MODE = "uartmode", 990, "0660"
OPERATOR_ID = 1000
DROP = "--inh-caps=-all --bounding-set=-all --no-new-privs"
USERS = {
    "root": "",
    "nobody": ("/usr/bin/setpriv --reuid=65534 --regid=65534 "
               f"--clear-groups {DROP} "),
    "operator": (f"/usr/bin/setpriv --reuid={OPERATOR_ID} "
                 f"--regid={OPERATOR_ID} --groups={GROUP_ID} {DROP} "),
    # The capability without being root, and root without it.
    "rawio": ("/usr/bin/setpriv --reuid=1001 --regid=1001 --clear-groups "
              "--inh-caps=-all,+sys_rawio --ambient-caps=+sys_rawio "
              "--no-new-privs "),
    "unraw": ("/usr/bin/setpriv --inh-caps=-sys_rawio "
              "--bounding-set=-sys_rawio --no-new-privs "),
}
END_MARKER = "@@end-of-scenario"
PROGRAMS = {"uartmode": "/usr/sbin/uartmode", "probe": "/probe",
            "sh": "/bin/sh"}
LOCKDOWN_MODES = ("integrity", "confidentiality")


class Run:
    """A run of the table; copies is None for a run on its own, else the
    number of its copies in its batch.  batch numbers the batch."""

    def __init__(self, words, where, copies=None, batch=None):
        self.where, self.copies, self.batch = where, copies, batch
        self.user = "root"
        if words and words[0].decode() in USERS:
            self.user = words[0].decode()
            words = words[1:]
        if not words or words[0].decode() not in PROGRAMS:
            raise TableError(f"{where}: takes [{'|'.join(USERS)}] "
                             "uartmode|probe ...")
        self.program = words[0].decode()
        self.args = [bytes(w) for w in words[1:]]
        self.out, self.err, self.exit = b"", b"", None
        self.blocks = []
        # times: each copy runs the command that many times, one block
        # each.  merge: the copies may take fewer blocks, at least one, as when
        # the driver sets the last of several requests at once.  agrees:
        # the output is the RS-485 flags that the last write to 0x1EA
        # stands for.
        self.merge, self.agrees = False, False
        self.times = 1
        # Standard output on kernels whose release starts with the key.
        self.out_on = {}


class Scenario:
    def __init__(self, name, where):
        self.name, self.where = name, where
        self.debugcons, self.scratch, self.testdev = {}, False, False
        self.module, self.lockdown, self.unmount, self.smp = False, None, \
            False, 1
        self.nodevport, self.serial2 = False, False
        self.pnp = False
        self.module_args = []
        self.runs, self.bytes, self.accesses = [], {}, []
        self.batches = 0
        self.log = []


def hexnum(word, where, limit=0xFFFF):
    try:
        value = int(word, 16)
    except ValueError:
        raise TableError(f"{where}: not a hex number: {word!r}")
    if not 0 <= value <= limit:
        raise TableError(f"{where}: out of range: {word!r}")
    return value


def accesses_of(words, where):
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


def parse(path):
    scenarios, scenario = [], None
    for where, keyword, rest in table_lines(path):
        if keyword == "scenario":
            scenario = Scenario(rest, where)
            scenarios.append(scenario)
            continue
        if scenario is None:
            raise TableError(f"{where}: '{keyword}' before any scenario")
        words = tokenize(rest, where)
        run = scenario.runs[-1] if scenario.runs else None
        if keyword in ("out", "err", "exit") and run is None:
            raise TableError(f"{where}: '{keyword}' before any run")
        if keyword == "module":
            scenario.module = True
            scenario.module_args = [w.decode() for w in words]
            if not all(re.fullmatch(r"[a-z0-9_]+=[A-Za-z0-9/._-]*", a)
                       for a in scenario.module_args):
                raise TableError(f"{where}: module [NAME=VALUE ...]")
        elif keyword == "serial2":
            scenario.serial2 = True
        elif keyword == "pnp":
            # The UARTs as ACPI lists them, each its own device of the
            # 8250 PNP driver, which can be unbound alone.
            scenario.pnp = True
        elif keyword == "log":
            if not all(isinstance(w, Quoted) for w in words) or not words:
                raise TableError(f"{where}: log takes quoted text")
            scenario.log.append(b"".join(bytes(w) for w in words).decode())
        elif keyword == "out-on":
            if (run is None or len(words) < 2 or isinstance(words[0], Quoted)
                    or not all(isinstance(w, Quoted) for w in words[1:])):
                raise TableError(f'{where}: out-on RELEASE "TEXT"...')
            release = words[0].decode()
            run.out_on[release] = run.out_on.get(release, b"") + b"".join(
                bytes(w) for w in words[1:])
        elif keyword == "times":
            if run is None or run.copies is None or not rest.isdigit() \
                    or int(rest) < 1:
                raise TableError(f"{where}: times K after a together line")
            run.times = int(rest)
        elif keyword in ("merge", "agrees"):
            if run is None or (keyword == "merge") != (run.copies is not None):
                raise TableError(f"{where}: '{keyword}' after a "
                                 f"{'together' if keyword == 'merge' else 'run'}"
                                 " line")
            setattr(run, keyword, True)
        elif keyword == "nodevport":
            scenario.nodevport = True
        elif keyword == "lockdown":
            if (not words or words[0].decode() not in LOCKDOWN_MODES
                    or words[1:] not in ([], [b"unmount"])):
                raise TableError(f"{where}: lockdown integrity|"
                                 "confidentiality [unmount]")
            scenario.lockdown = words[0].decode()
            scenario.unmount = len(words) == 2
        elif keyword == "smp":
            scenario.smp = int(rest) if rest.isdigit() else 0
            if not 1 <= scenario.smp <= 8:
                raise TableError(f"{where}: smp takes 1 to 8")
        elif keyword == "together":
            if not words or not words[0].isdigit() or int(words[0]) < 1:
                raise TableError(f"{where}: together N [USER] PROGRAM ...")
            if run is None or run.copies is None:
                scenario.batches += 1
            scenario.runs.append(Run(words[1:], where, int(words[0]),
                                     scenario.batches))
        elif keyword == "block":
            if run is None or run.copies is None:
                raise TableError(f"{where}: block after a run that is not "
                                 "together")
            run.blocks.append(tuple(accesses_of(words, where)))
        elif keyword == "blocks":
            number = sum(1 for a in scenario.accesses if a[0] == "blocks")
            scenario.accesses.append(("blocks", number + 1))
        elif keyword == "debugcon":
            if len(words) != 2:
                raise TableError(f"{where}: debugcon PORT READBACK")
            port = hexnum(words[0], where)
            scenario.debugcons[port] = hexnum(words[1], where, 0xFF)
        elif keyword == "scratch":
            scenario.scratch = True
            if scenario.serial2:
                raise TableError(f"{where}: scratch takes the second UART")
        elif keyword == "testdev":
            scenario.testdev = True
        elif keyword == "run":
            scenario.runs.append(Run(words, where))
        elif keyword in ("out", "err"):
            if not all(isinstance(w, Quoted) for w in words):
                raise TableError(f"{where}: {keyword} takes quoted text")
            text = b"".join(bytes(w) for w in words)
            setattr(run, keyword, getattr(run, keyword) + text)
        elif keyword == "exit":
            run.exit = int(rest)
        elif keyword == "bytes":
            if not words:
                raise TableError(f"{where}: bytes PORT HEX...")
            port = hexnum(words[0], where)
            if words[1:] == [b"traced"]:
                scenario.bytes[port] = "traced"
            else:
                scenario.bytes[port] = bytes(hexnum(w, where, 0xFF)
                                             for w in words[1:])
        elif keyword == "access":
            scenario.accesses += accesses_of(words, where)
        else:
            raise TableError(f"{where}: unknown keyword '{keyword}'")
    for s in scenarios:
        if not s.runs:
            raise TableError(f"{s.where}: scenario '{s.name}' has no run")
        for port in s.bytes:
            if port not in s.debugcons:
                raise TableError(f"{s.where}: bytes for {port:X}, which "
                                 "has no debugcon")
        if s.scratch and s.serial2:
            raise TableError(f"{s.where}: scratch and serial2 both take "
                             "the second UART")
        for r in s.runs:
            if r.agrees and r.out:
                raise TableError(f"{r.where}: agrees stands for the output")
            if r.exit is None:
                raise TableError(f"{r.where}: the run has no exit")
            if r.copies is not None and not r.blocks:
                raise TableError(f"{r.where}: together without a block")
        marks = sum(1 for a in s.accesses if a[0] == "blocks")
        if marks != s.batches:
            raise TableError(f"{s.where}: {s.batches} batches of together "
                             f"runs but {marks} 'blocks' in the accesses")
    return scenarios


def fail(text):
    print(f"error: {text}")
    sys.exit(1)


def unzstd_payload(path, data):
    """The kernel inside a bzImage that Debian 13 compresses with zstd.
    Python has no zstd of its own, and the zstd program wants the frame
    alone: the setup header's payload fields give it, less the 4 bytes of
    uncompressed size that the build appends."""
    if data[0x202:0x206] != b"HdrS" or data[0x248:0x24C] == b"\0" * 4:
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


def kernel_image(downloads, work, deb=None):
    """Debian's generic kernel, uncompressed, so that QEMU can boot it
    directly through its PVH entry point: the package DEB, or else the
    newest in DOWNLOADS."""
    if deb is None:
        debs = sorted(glob.glob(os.path.join(downloads,
                                             "linux-image-*-amd64_*.deb")))
        debs = [d for d in debs if "cloud" not in os.path.basename(d)]
        if not debs:
            fail(f"no Debian kernel package in {downloads}: sh tools/deps.sh "
                 "fetches it")
        deb = debs[-1]
    elif not os.path.isfile(deb):
        fail(f"no kernel package {deb}")
    vmlinux = os.path.join(work, "vmlinux")
    boot = os.path.join(work, "kernel")
    shutil.rmtree(boot, ignore_errors=True)
    os.makedirs(boot)
    tar = subprocess.run(f"dpkg-deb --fsys-tarfile {shlex.quote(deb)} | "
                         f"tar -x -C {shlex.quote(boot)} --wildcards "
                         "'./boot/vmlinuz-*'", shell=True)
    images = glob.glob(os.path.join(boot, "boot", "vmlinuz-*"))
    if tar.returncode != 0 or len(images) != 1:
        fail(f"no kernel image in {deb}")
    data = open(images[0], "rb").read()
    start = data.find(b"\xfd7zXZ\x00")
    if start >= 0:
        image = lzma.LZMADecompressor().decompress(data[start:])
    else:
        image = unzstd_payload(images[0], data)
    if not image.startswith(b"\x7fELF"):
        fail(f"{images[0]} holds no ELF kernel")
    with open(vmlinux, "wb") as f:
        f.write(image)
    return os.path.basename(os.path.realpath(deb)), vmlinux


def libraries_of(path):
    """The shared libraries that a program or library needs, from ldd."""
    result = subprocess.run(["ldd", path], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    found = []
    for line in result.stdout.splitlines():
        m = re.search(r"(/\S+) \(0x", line)
        if m:
            found.append(m.group(1))
    return found


def copy_into(root, path):
    target = os.path.join(root, path.lstrip("/"))
    os.makedirs(os.path.dirname(target), exist_ok=True)
    shutil.copy(os.path.realpath(path), target)


def tool_deb(deb_dir):
    """The tool's .deb that the package check built in deb_dir."""
    debs = glob.glob(os.path.join(deb_dir, "uartmode_*.deb"))
    if len(debs) != 1:
        fail(f"not one uartmode_*.deb in {deb_dir}: {debs}; the "
             "debian-package test builds it")
    return debs[0]


def device_rule(deb_dir, work):
    """The group and mode that the udev rule of the uartmode-dkms package
    gives the module's device, and where they come from."""
    debs = glob.glob(os.path.join(deb_dir, "uartmode-dkms_*.deb"))
    if len(debs) != 1:
        return (GROUP, DEVICE_MODE,
                "no uartmode-dkms package beside the tool's")
    root = os.path.join(work, "dkms")
    shutil.rmtree(root, ignore_errors=True)
    subprocess.run(["dpkg-deb", "-x", debs[0], root], check=True)
    rules = sorted(glob.glob(os.path.join(root, "**", "rules.d", "*.rules"),
                             recursive=True))
    for rule in rules:
        for line in open(rule, errors="replace"):
            if line.lstrip().startswith("#") or "uartmode" not in line:
                continue
            group = re.search(r'\bGROUP\s*:?=\s*"([^"]+)"', line)
            mode = re.search(r'\bMODE\s*:?=\s*"([0-7]+)"', line)
            if group and mode:
                shutil.rmtree(root)
                return (group.group(1), mode.group(1),
                        os.path.relpath(rule, root))
    shutil.rmtree(root)
    fail(f"{os.path.basename(debs[0])} has no udev rule that gives the "
         "uartmode device a GROUP and a MODE")


def make_base(deb, probe, module, work):
    """The initramfs that every scenario shares, as a newc cpio archive."""
    root = os.path.join(work, "root")
    shutil.rmtree(root, ignore_errors=True)
    subprocess.run(["dpkg-deb", "-x", deb, root], check=True)
    for d in ("bin", "proc", "sys", "dev", "tmp", "etc", "run/lock"):
        os.makedirs(os.path.join(root, d), exist_ok=True)
    # The users that the runs take; the group is the one of the device.
    with open(os.path.join(root, "etc", "passwd"), "w") as f:
        f.write("root:x:0:0:root:/:/bin/sh\n"
                f"operator:x:{OPERATOR_ID}:{OPERATOR_ID}:operator:/:/bin/sh\n"
                "nobody:x:65534:65534:nobody:/:/bin/sh\n")
    with open(os.path.join(root, "etc", "group"), "w") as f:
        f.write(f"root:x:0:\n{GROUP}:x:{GROUP_ID}:operator\n"
                f"operator:x:{OPERATOR_ID}:\nnogroup:x:65534:\n")
    if module:
        shutil.copy(module, os.path.join(root, "uartmode.ko"))
    busybox = shutil.which("busybox") or "/bin/busybox"
    if not os.path.exists(busybox):
        fail("no busybox: install busybox-static")
    shutil.copy(busybox, os.path.join(root, "bin", "busybox"))
    setpriv = "/usr/bin/setpriv"
    if not os.path.exists(setpriv):
        fail("no /usr/bin/setpriv: install util-linux")
    copy_into(root, setpriv)
    shutil.copy(probe, os.path.join(root, "probe"))
    libdir = glob.glob(os.path.join(root, "usr/lib/*/uartmode"))
    if len(libdir) != 1:
        fail(f"{deb} holds no private library directory")
    needed = set()
    for f in [os.path.join(root, "usr/sbin/uartmode"), setpriv, probe,
              os.path.join(libdir[0], "libinpout32.so"),
              os.path.join(libdir[0], "sim", "libinpout32.so")]:
        needed.update(libraries_of(f))
    if not any(os.path.basename(n) == "libc.so.6" for n in needed):
        fail("ldd found no C library")
    for lib in sorted(needed):
        copy_into(root, lib)
    # Every user runs the package's files, so nothing may be closed to them.
    subprocess.run(["chmod", "-R", "u+rwX,go+rX,go-w", root], check=True)
    os.chmod(root, 0o755)
    # As on Debian, anybody may make a lock file there: the tool's run lock.
    os.chmod(os.path.join(root, "run", "lock"), 0o1777)
    archive = os.path.join(work, "base.cpio")
    cpio(root, archive)
    return archive, "/" + os.path.relpath(libdir[0], root)


def cpio(root, archive):
    with open(archive, "wb") as out:
        listing = subprocess.run("find . | LC_ALL=C sort", shell=True,
                                 cwd=root, stdout=subprocess.PIPE, check=True)
        subprocess.run(["cpio", "-o", "-H", "newc", "--quiet",
                        "--owner=0:0"], cwd=root, input=listing.stdout,
                       stdout=out, check=True)


def setup_steps(scenario, group, mode):
    """The scenario's set-up, as (name, shell command); each must succeed."""
    steps = []
    if scenario.module:
        # What udev would do with the package's rule when the device
        # appears; the boot test of the package's systemd unit has udev.
        steps += [("insmod", " ".join(["insmod /uartmode.ko"]
                                      + scenario.module_args)),
                  ("device", f"chgrp {group} /dev/uartmode && "
                             f"chmod {mode} /dev/uartmode")]
    if scenario.nodevport:
        steps.append(("nodevport", "rm /dev/port"))
    if scenario.lockdown:
        # Lockdown refuses unsigned modules, so it comes after the module.
        steps += [("securityfs", "mount -t securityfs securityfs "
                                 "/sys/kernel/security"),
                  ("lockdown", f"echo {scenario.lockdown} "
                               ">/sys/kernel/security/lockdown && "
                               f"grep -qF '[{scenario.lockdown}]' "
                               "/sys/kernel/security/lockdown")]
        if scenario.unmount:
            steps.append(("unmount",
                          "umount /sys/kernel/security && "
                          "! test -e /sys/kernel/security/lockdown"))
    return steps


def command_of(run, private_libdir):
    argv = [PROGRAMS[run.program]] + [a.decode("latin-1") for a in run.args]
    command = " ".join(shlex.quote(a) for a in argv)
    if run.program == "probe":
        # The probe binds the /dev/port library by name, as the tool
        # does, from the package's private directory.
        command = f"env LD_LIBRARY_PATH={private_libdir} {command}"
    return USERS[run.user] + command


def init_script(scenario, private_libdir, group, mode):
    lines = [
        "#!/bin/busybox sh",
        "/bin/busybox --install -s /bin",
        "export PATH=/bin",
        "mount -t proc proc /proc",
        "mount -t sysfs sys /sys",
        "mount -t devtmpfs dev /dev",
        # Kernel messages would break the console's result lines.
        "dmesg -n 1",
        "hexof() { od -An -v -tx1 \"$1\" | tr -d ' \\n'; }",
    ]
    for name, command in setup_steps(scenario, group, mode):
        lines += [f"( {command} ) >/tmp/out 2>&1 </dev/null; status=$?",
                  f"echo \"@@setup {name} $status $(hexof /tmp/out)\""]
    number = 0
    while number < len(scenario.runs):
        run = scenario.runs[number]
        if run.copies is None:
            number += 1
            lines += [
                f"{command_of(run, private_libdir)} >/tmp/out 2>/tmp/err "
                "</dev/null; status=$?",
                f"echo \"@@run {number} $status $(hexof /tmp/out) "
                "$(hexof /tmp/err)\"",
            ]
            continue
        # A batch: every copy of its runs waits at a pipe for its line,
        # and once all are started each gets one, so that they start
        # together rather than in the order of their forks.  The copies
        # are started in turn, one of each run, so that copies of
        # different runs meet.
        batch = [r for r in scenario.runs if r.batch == run.batch]
        lines += ["rm -f /tmp/gate; mkfifo /tmp/gate; exec 3<>/tmp/gate"]
        total = 0
        for copy in range(1, max(m.copies for m in batch) + 1):
            for offset, member in enumerate(batch):
                if copy > member.copies:
                    continue
                name = f"/tmp/{number + offset + 1}.{copy}"
                lines.append(f"( read -r _ <&3; "
                             f"{command_of(member, private_libdir)}"
                             f" >{name}.out 2>{name}.err </dev/null; "
                             f"echo $? >{name}.status ) &")
                total += 1
        lines += ["sleep 1",
                  f"for i in $(seq {total}); do echo; done >&3",
                  "wait", "exec 3>&-"]
        for offset, member in enumerate(batch):
            for copy in range(1, member.copies + 1):
                name = f"/tmp/{number + offset + 1}.{copy}"
                lines.append(f"echo \"@@run {number + offset + 1}.{copy} "
                             f"$(cat {name}.status) $(hexof {name}.out) "
                             f"$(hexof {name}.err)\"")
        number += len(batch)
    lines += ["dmesg >/tmp/dmesg", "echo \"@@dmesg $(hexof /tmp/dmesg)\"",
              f"echo {END_MARKER}", "poweroff -f"]
    return "\n".join(lines) + "\n"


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


def qemu_command(scenario, vmlinux, initrd, work):
    command = ["qemu-system-x86_64", "-machine", "pc", "-accel", "tcg",
               "-smp", str(scenario.smp), "-m", "256", "-display", "none",
               "-nodefaults", "-nic", "none",
               "-no-reboot", "-kernel", vmlinux, "-initrd", initrd,
               "-append", "console=ttyS0 quiet panic=-1 "
               + ("" if scenario.pnp else "pnpacpi=off ")
               + f"8250.nr_uarts={2 if scenario.serial2 else 1}",
               "-chardev", f"file,id=console,path={work}/console.log",
               "-serial", "chardev:console"]
    if scenario.serial2:
        # ttyS1, where the legacy probe finds it: 0x2F8, IRQ 3.
        command += ["-chardev", "null,id=uart2",
                    "-device", "isa-serial,index=1,chardev=uart2"]
    command += watch_arguments(scenario.debugcons, work)
    if scenario.scratch:
        # The UART's eight registers from 0x1E2 put its scratch register at
        # 0x1E9; the guest's serial driver is kept to the console's UART.
        command += ["-chardev", "null,id=scratchuart",
                    "-device", "isa-serial,index=1,iobase=0x1e2,irq=5,"
                    "chardev=scratchuart"]
    if scenario.testdev:
        command += ["-device", "pc-testdev"]
    return command


def read_accesses(path):
    accesses = []
    pattern = re.compile(r"memory_region_ops_(read|write) cpu (\d+) mr \S+ "
                         r"addr (0x[0-9a-f]+) value (0x[0-9a-f]+) size (\d+)")
    with open(path, errors="replace") as trace:
        for line in trace:
            m = pattern.match(line)
            if not m or int(m.group(3), 16) not in WATCHED:
                continue
            kind = "in" if m.group(1) == "read" else "out"
            size = int(m.group(5))
            # A read where no device answers is traced as all ones, 64 bits
            # wide; the guest sees as many bytes of it as it read.
            value = int(m.group(4), 16) & ((1 << 8 * size) - 1)
            accesses.append((kind, int(m.group(3), 16), value, size))
    return accesses


def show(accesses):
    return " ".join(f"{k}{'' if s == 1 else '/' + str(s)} {p:X} {v:02X}"
                    for k, p, v, s in accesses) or "(none)"


def match_blocks(seen, at, runs):
    """Splits seen from at into whole blocks of the batch's runs, each run
    taking as many blocks as it has copies.  Returns the end, or None with
    how far the split went."""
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
        for k, run in enumerate(runs):
            if not left[k]:
                continue
            for block in run.blocks:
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


def compare_accesses(seen, scenario):
    """A failure's text, or None when the trace is as the table says."""
    position = 0
    for item in scenario.accesses:
        if item[0] == "blocks":
            runs = [r for r in scenario.runs if r.batch == item[1]]
            end, (reached, done) = match_blocks(seen, position, runs)
            if end is None:
                total = sum(r.copies * r.times for r in runs)
                return (f"the accesses of batch {item[1]} do not split into "
                        f"whole runs: {done} of {total} runs split off, "
                        f"then no run's block starts at access "
                        f"{reached + 1}:\n"
                        f"    {show(seen[reached:reached + 24])}"
                        f"{' ...' if len(seen) > reached + 24 else ''}")
            position = end
            continue
        if position >= len(seen) or seen[position] != item:
            break
        position += 1
    else:
        if position == len(seen):
            return None
    expected = " ".join("[the runs of batch %d]" % a[1] if a[0] == "blocks"
                        else show([a]) for a in scenario.accesses)
    return (f"accesses differ at access {position + 1}\n"
            f"    expected {expected or '(none)'}\n"
            f"    got      {show(seen)}")


# What the kernel says when a module that is not part of it is loaded: not
# the module's own lines.
KERNEL_NOTES = ("loading out-of-tree module taints kernel",
                "module verification failed")
# A kernel log with one of these has met a fault, whatever the runs said.
FAULTS = re.compile(r"\bBUG:|\bOops\b|\bWARNING:|general protection fault|"
                    r"Call Trace:")


def log_failures(dmesg, expected):
    """What the kernel log shows that the table does not say: a fault, or
    other lines of the module's own than expected, in order."""
    if dmesg is None:
        return ["no kernel log on the console"]
    failures = []
    lines = [re.sub(r"^\[[ 0-9.]+\] ", "", line)
             for line in dmesg.splitlines()]
    faults = [line for line in lines if FAULTS.search(line)]
    if faults:
        failures.append("the kernel log shows a fault:\n    " +
                        "\n    ".join(faults[:8]))
    own = [line for line in lines if line.startswith("uartmode: ")
           and not any(note in line for note in KERNEL_NOTES)]
    if own != expected:
        failures.append("the module's kernel log\n    expected "
                        + ("\n             ".join(expected) or "(none)")
                        + "\n    got      "
                        + ("\n             ".join(own) or "(none)"))
    return failures


def agreed_flags(seen):
    """TIOCGRS485's flags, as the probe prints them, for the mode of the
    last write to 0x1EA: RS-485 on for RS-485; off for loopback and
    RS-232.  (RS-422's flags depend on the kernel.)"""
    written = [v for k, p, v, _ in seen if k == "out" and p == 0x1EA]
    mode = written[-1] & 3 if written else None
    if mode == 3:
        return b"(RS-422, which agrees does not cover)\n"
    return b"0x0003\n" if mode == 2 else b"0x0000\n"


def kernel_release(vmlinux):
    """The release of the kernel image, as uname -r gives it."""
    with open(vmlinux, "rb") as f:
        m = re.search(rb"Linux version (\S+) \(", f.read())
    if not m:
        fail(f"{vmlinux} says no Linux version")
    return m.group(1).decode()


def expected_output(run, release):
    """The run's standard output on the kernel of that release."""
    prefixes = sorted((p for p in run.out_on if release.startswith(p)),
                      key=len)
    return run.out_on[prefixes[-1]] if prefixes else run.out


def boot(scenario, base, vmlinux, private_libdir, rule, work, timeout,
         release):
    """Boots once; returns (failures, seconds)."""
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(os.path.join(work, "root"))
    init = os.path.join(work, "root", "init")
    with open(init, "w") as f:
        f.write(init_script(scenario, private_libdir, rule[0], rule[1]))
    os.chmod(init, 0o755)
    os.chmod(os.path.join(work, "root"), 0o755)
    # The kernel unpacks the archives one after the other, so the
    # scenario's /init joins the shared files.
    initrd = os.path.join(work, "initrd.cpio")
    cpio(os.path.join(work, "root"), os.path.join(work, "init.cpio"))
    with open(initrd, "wb") as out:
        for part in (base, os.path.join(work, "init.cpio")):
            with open(part, "rb") as f:
                shutil.copyfileobj(f, out)
    began = time.monotonic()
    command = ["timeout", "--kill-after=5", str(timeout)] + qemu_command(
        scenario, vmlinux, initrd, work)
    result = subprocess.run(command, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    seconds = time.monotonic() - began
    console_path = os.path.join(work, "console.log")
    console = open(console_path, errors="replace").read() \
        if os.path.exists(console_path) else ""
    # QEMU's status is 0 on power-off and on SIGTERM alike: only the guest's
    # end marker says that the scenario ran to its end.
    if END_MARKER not in console:
        why = (f"timed out after {timeout} s" if result.returncode == 124
               else f"QEMU exited with {result.returncode}")
        said = result.stdout.decode(errors="replace").strip()
        return [f"the boot did not reach the end marker ({why})\n"
                f"    QEMU said: {said[-800:] or '(nothing)'}\n"
                f"    console: {console[-1500:] or '(nothing)'}"], seconds

    failures = []
    results, setups, dmesg = {}, {}, None
    for line in console.splitlines():
        m = re.match(r"@@dmesg ([0-9a-f]*)\s*$", line)
        if m:
            dmesg = bytes.fromhex(m.group(1)).decode(errors="replace")
        m = re.match(r"@@run (\d+(?:\.\d+)?) (\d+) ([0-9a-f]*) ([0-9a-f]*)"
                     r"\s*$", line)
        if m:
            results[m.group(1)] = (int(m.group(2)),
                                   bytes.fromhex(m.group(3)),
                                   bytes.fromhex(m.group(4)))
        m = re.match(r"@@setup (\S+) (\d+) ([0-9a-f]*)\s*$", line)
        if m:
            setups[m.group(1)] = (int(m.group(2)), bytes.fromhex(m.group(3)))
    for name, _ in setup_steps(scenario, rule[0], rule[1]):
        status, said = setups.get(name, (None, b""))
        if status is None:
            failures.append(f"set-up step {name} gave no result")
        elif status != 0:
            failures.append(f"set-up step {name} failed with {status}: "
                            f"{said.decode(errors='replace').strip()!r}")
    seen = read_accesses(os.path.join(work, "trace.log"))
    failures += log_failures(dmesg, scenario.log)
    for number, run in enumerate(scenario.runs, 1):
        expected_out = (agreed_flags(seen) if run.agrees
                        else expected_output(run, release))
        keys = ([str(number)] if run.copies is None else
                [f"{number}.{c}" for c in range(1, run.copies + 1)])
        for key in keys:
            label = (f"run {key} ({run.user} {run.program} "
                     f"{b' '.join(run.args)!r})")
            if key not in results:
                failures.append(f"{label}: no result on the console")
                continue
            status, out, err = results[key]
            if out != expected_out:
                failures.append(f"{label}: stdout\n    expected "
                                f"{expected_out!r}\n    got      {out!r}")
            if err != run.err:
                failures.append(f"{label}: stderr\n    expected {run.err!r}\n"
                                f"    got      {err!r}")
            if status != run.exit % 256:
                failures.append(f"{label}: exit {status}, expected "
                                f"{run.exit % 256}")
    failures += debugcon_failures(scenario.debugcons, scenario.bytes, seen,
                                  work)
    different = compare_accesses(seen, scenario)
    if different:
        failures.append(different)
    return failures, seconds


def list_names(path, scenarios):
    """The scenario names of a list, each of which the table must hold: a
    list that names a scenario no more there would check less than it says."""
    known = {s.name for s in scenarios}
    named = set()
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            name = line.split("#", 1)[0].strip()
            if not name:
                continue
            if name not in known:
                raise TableError(f"{path}:{number}: no scenario '{name}' in "
                                 "the table")
            named.add(name)
    if not named:
        raise TableError(f"{path}: names no scenario")
    return named


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--deb-dir", required=True,
                        help="where the package check built the .deb")
    parser.add_argument("--probe", required=True, help="the probe program")
    parser.add_argument("--module", help="the uartmode kernel module, built "
                        "for the kernel that the machine boots")
    parser.add_argument("--downloads", required=True,
                        help="where tools/deps.sh put the kernel package")
    parser.add_argument("--work", required=True, help="a scratch directory")
    parser.add_argument("--scenario", help="run only this scenario")
    parser.add_argument("--kernel-deb", help="boot this kernel package, not "
                        "the newest in --downloads")
    parser.add_argument("--scenarios", help="run only the scenarios that "
                        "this file names, one a line ('#' starts a comment)")
    parser.add_argument("--timeout", type=int, default=60,
                        help="seconds a boot may take")
    parser.add_argument("table")
    options = parser.parse_args()

    try:
        scenarios = parse(options.table)
    except TableError as error:
        print(f"error: {error}")
        return 2
    chosen = [s for s in scenarios
              if options.scenario in (None, s.name)]
    if options.scenarios:
        try:
            named = list_names(options.scenarios, scenarios)
        except TableError as error:
            print(f"error: {error}")
            return 2
        chosen = [s for s in chosen if s.name in named]
    if not chosen:
        fail("no scenario to run")
    for tool in ("qemu-system-x86_64", "cpio", "dpkg-deb", "timeout"):
        if not shutil.which(tool):
            fail(f"{tool} is not installed (see tools/packages.txt)")
    options.deb = tool_deb(options.deb_dir)
    if any(s.module for s in chosen):
        if not options.module:
            fail("a scenario loads the module, and no --module was given")
        if not os.path.isfile(options.module):
            fail(f"no kernel module {options.module}: the kernel-module "
                 "test builds it")

    began = time.monotonic()
    shutil.rmtree(options.work, ignore_errors=True)
    os.makedirs(options.work)
    kernel, vmlinux = kernel_image(options.downloads, options.work,
                                   options.kernel_deb)
    release = kernel_release(vmlinux)
    module = options.module if any(s.module for s in chosen) else None
    base, private_libdir = make_base(options.deb, options.probe, module,
                                     options.work)
    rule = device_rule(options.deb_dir, options.work)
    print(f"kernel {kernel} ({release}); initramfs {os.path.getsize(base)} bytes from "
          f"{os.path.basename(options.deb)} "
          f"({os.path.getsize(options.deb)} bytes)")
    if module:
        print(f"module {module}; its device gets group {rule[0]}, mode "
              f"{rule[1]} ({rule[2]})")
    failed = 0
    for number, scenario in enumerate(chosen, 1):
        work = os.path.join(options.work, f"scenario-{number}")
        failures, seconds = boot(scenario, base, vmlinux, private_libdir,
                                 rule, work, options.timeout, release)
        print(f"{'FAIL' if failures else 'ok  '} {scenario.name} "
              f"({len(scenario.runs)} runs, boot {seconds:.1f} s)")
        for failure in failures:
            print("     " + failure.replace("\n", "\n     "))
        failed += bool(failures)
    print(f"vm: {len(chosen) - failed} of {len(chosen)} scenarios passed in "
          f"{time.monotonic() - began:.1f} s")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
