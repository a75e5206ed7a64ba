#!/usr/bin/env python3
"""Runs the installed package on a real Linux kernel in a virtual machine.

Each scenario of the table is one boot of QEMU, under TCG, of Debian's
generic kernel with an initramfs made from the built .deb: the tool, both
port-I/O libraries, the C library, busybox, util-linux's setpriv and the
probe.  The scenario's devices sit at the ports under test: debug consoles,
which keep every byte written to them and answer every read with a fixed
value, and a 16550 UART whose scratch register at 0x1E9 reads back what was
last written.  The guest's /init runs the scenario's commands and prints
their output and statuses on the serial console, with an end marker.  Then
standard output, standard error and statuses are compared byte for byte,
each debug console's bytes in order, and the ordered accesses of the guest
to the watched ports, from QEMU's own trace.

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
NOBODY = ("/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups "
          "--inh-caps=-all --bounding-set=-all --no-new-privs")
END_MARKER = "@@end-of-scenario"
PROGRAMS = {"uartmode": "/usr/sbin/uartmode", "probe": "/probe"}


class Run:
    def __init__(self, words, where):
        self.where = where
        self.nobody = bool(words) and words[0] == b"nobody"
        if self.nobody:
            words = words[1:]
        if not words or words[0].decode() not in PROGRAMS:
            raise TableError(f"{where}: run takes [nobody] uartmode|probe ...")
        self.program = words[0].decode()
        self.args = [bytes(w) for w in words[1:]]
        self.out, self.err, self.exit = b"", b"", None


class Scenario:
    def __init__(self, name, where):
        self.name, self.where = name, where
        self.debugcons, self.scratch, self.testdev = {}, False, False
        self.runs, self.bytes, self.accesses = [], {}, []


def hexnum(word, where, limit=0xFFFF):
    try:
        value = int(word, 16)
    except ValueError:
        raise TableError(f"{where}: not a hex number: {word!r}")
    if not 0 <= value <= limit:
        raise TableError(f"{where}: out of range: {word!r}")
    return value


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
        if keyword == "debugcon":
            if len(words) != 2:
                raise TableError(f"{where}: debugcon PORT READBACK")
            port = hexnum(words[0], where)
            scenario.debugcons[port] = hexnum(words[1], where, 0xFF)
        elif keyword == "scratch":
            scenario.scratch = True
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
            scenario.bytes[port] = bytes(hexnum(w, where, 0xFF)
                                         for w in words[1:])
        elif keyword == "access":
            if len(words) % 3:
                raise TableError(f"{where}: access in|out PORT VALUE ...")
            for k in range(0, len(words), 3):
                kind = words[k].decode()
                if kind not in ("in", "out"):
                    raise TableError(f"{where}: bad access {kind}")
                port = hexnum(words[k + 1], where)
                if port not in WATCHED:
                    raise TableError(f"{where}: port {port:X} is not "
                                     "watched")
                scenario.accesses.append(
                    (kind, port, hexnum(words[k + 2], where), 1))
        else:
            raise TableError(f"{where}: unknown keyword '{keyword}'")
    for s in scenarios:
        if not s.runs:
            raise TableError(f"{s.where}: scenario '{s.name}' has no run")
        for port in s.bytes:
            if port not in s.debugcons:
                raise TableError(f"{s.where}: bytes for {port:X}, which "
                                 "has no debugcon")
        for r in s.runs:
            if r.exit is None:
                raise TableError(f"{r.where}: the run has no exit")
    return scenarios


def fail(text):
    print(f"error: {text}")
    sys.exit(1)


def kernel_image(downloads, work):
    """Debian's generic kernel, uncompressed, so that QEMU can boot it
    directly through its PVH entry point."""
    debs = sorted(glob.glob(os.path.join(downloads, "linux-image-*-amd64_*.deb")))
    debs = [d for d in debs if "cloud" not in os.path.basename(d)]
    if not debs:
        fail(f"no Debian kernel package in {downloads}: sh tools/deps.sh "
             "fetches it")
    deb = debs[-1]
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
    if start < 0:
        fail(f"{images[0]} is not an xz-compressed kernel")
    image = lzma.LZMADecompressor().decompress(data[start:])
    if not image.startswith(b"\x7fELF"):
        fail(f"{images[0]} holds no ELF kernel")
    with open(vmlinux, "wb") as f:
        f.write(image)
    return os.path.basename(deb), vmlinux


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


def make_base(deb, probe, work):
    """The initramfs that every scenario shares, as a newc cpio archive."""
    root = os.path.join(work, "root")
    shutil.rmtree(root, ignore_errors=True)
    subprocess.run(["dpkg-deb", "-x", deb, root], check=True)
    for d in ("bin", "proc", "sys", "dev", "tmp"):
        os.makedirs(os.path.join(root, d), exist_ok=True)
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


def init_script(scenario, private_libdir):
    lines = [
        "#!/bin/busybox sh",
        "/bin/busybox --install -s /bin",
        "export PATH=/bin",
        "mount -t proc proc /proc",
        "mount -t sysfs sys /sys",
        "mount -t devtmpfs dev /dev",
        "hexof() { od -An -v -tx1 \"$1\" | tr -d ' \\n'; }",
    ]
    for number, run in enumerate(scenario.runs, 1):
        argv = [PROGRAMS[run.program]] + [a.decode("latin-1")
                                          for a in run.args]
        command = " ".join(shlex.quote(a) for a in argv)
        if run.program == "probe":
            # The probe binds the /dev/port library by name, as the tool
            # does, from the package's private directory.
            command = f"env LD_LIBRARY_PATH={private_libdir} {command}"
        if run.nobody:
            command = f"{NOBODY} {command}"
        lines += [
            f"{command} >/tmp/out 2>/tmp/err </dev/null; status=$?",
            f"echo \"@@run {number} $status $(hexof /tmp/out) "
            "$(hexof /tmp/err)\"",
        ]
    lines += [f"echo {END_MARKER}", "poweroff -f"]
    return "\n".join(lines) + "\n"


def qemu_command(scenario, vmlinux, initrd, work):
    command = ["qemu-system-x86_64", "-machine", "pc", "-accel", "tcg",
               "-m", "256", "-display", "none", "-nodefaults", "-nic", "none",
               "-no-reboot", "-kernel", vmlinux, "-initrd", initrd,
               "-append", "console=ttyS0 quiet panic=-1 pnpacpi=off 8250.nr_uarts=1",
               "-chardev", f"file,id=console,path={work}/console.log",
               "-serial", "chardev:console",
               "-trace", "memory_region_ops_read",
               "-trace", "memory_region_ops_write",
               "-D", f"{work}/trace.log"]
    for port, readback in sorted(scenario.debugcons.items()):
        name = f"debugcon{port:x}"
        command += ["-chardev", f"file,id={name},path={work}/{name}.bin",
                    "-device", f"isa-debugcon,iobase=0x{port:x},"
                    f"chardev={name},readback=0x{readback:x}"]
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


def boot(scenario, base, vmlinux, private_libdir, work, timeout):
    """Boots once; returns (failures, seconds)."""
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(os.path.join(work, "root"))
    init = os.path.join(work, "root", "init")
    with open(init, "w") as f:
        f.write(init_script(scenario, private_libdir))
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
    results = {}
    for line in console.splitlines():
        m = re.match(r"@@run (\d+) (\d+) ([0-9a-f]*) ([0-9a-f]*)\s*$", line)
        if m:
            results[int(m.group(1))] = (int(m.group(2)),
                                        bytes.fromhex(m.group(3)),
                                        bytes.fromhex(m.group(4)))
    for number, run in enumerate(scenario.runs, 1):
        label = f"run {number} ({run.program} {b' '.join(run.args)!r})"
        if number not in results:
            failures.append(f"{label}: no result on the console")
            continue
        status, out, err = results[number]
        if out != run.out:
            failures.append(f"{label}: stdout\n    expected {run.out!r}\n"
                            f"    got      {out!r}")
        if err != run.err:
            failures.append(f"{label}: stderr\n    expected {run.err!r}\n"
                            f"    got      {err!r}")
        if status != run.exit % 256:
            failures.append(f"{label}: exit {status}, expected "
                            f"{run.exit % 256}")
    for port in sorted(scenario.debugcons):
        path = os.path.join(work, f"debugcon{port:x}.bin")
        got = open(path, "rb").read() if os.path.exists(path) else b""
        expected = scenario.bytes.get(port, b"")
        if got != expected:
            failures.append(f"bytes on {port:X}: expected {expected.hex(' ')}"
                            f" got {got.hex(' ') or '(none)'}")
    seen = read_accesses(os.path.join(work, "trace.log"))
    if seen != scenario.accesses:
        failures.append(f"accesses\n    expected {show(scenario.accesses)}\n"
                        f"    got      {show(seen)}")
    return failures, seconds


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--deb-dir", required=True,
                        help="where the package check built the .deb")
    parser.add_argument("--probe", required=True, help="the probe program")
    parser.add_argument("--downloads", required=True,
                        help="where tools/deps.sh put the kernel package")
    parser.add_argument("--work", required=True, help="a scratch directory")
    parser.add_argument("--scenario", help="run only this scenario")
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
    if not chosen:
        fail("no scenario to run")
    for tool in ("qemu-system-x86_64", "cpio", "dpkg-deb", "timeout"):
        if not shutil.which(tool):
            fail(f"{tool} is not installed (see tools/packages.txt)")
    debs = glob.glob(os.path.join(options.deb_dir, "uartmode_*.deb"))
    if len(debs) != 1:
        fail(f"not one uartmode_*.deb in {options.deb_dir}: {debs}; the "
             "debian-package test builds it")
    options.deb = debs[0]

    began = time.monotonic()
    shutil.rmtree(options.work, ignore_errors=True)
    os.makedirs(options.work)
    kernel, vmlinux = kernel_image(options.downloads, options.work)
    base, private_libdir = make_base(options.deb, options.probe, options.work)
    print(f"kernel {kernel}; initramfs {os.path.getsize(base)} bytes from "
          f"{os.path.basename(options.deb)} "
          f"({os.path.getsize(options.deb)} bytes)")
    failed = 0
    for number, scenario in enumerate(chosen, 1):
        work = os.path.join(options.work, f"scenario-{number}")
        failures, seconds = boot(scenario, base, vmlinux, private_libdir,
                                 work, options.timeout)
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
