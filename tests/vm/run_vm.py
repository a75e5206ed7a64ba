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
other or a batch at once, and prints their output and statuses on a
serial port of its own, away from the kernel's console, with an end
marker.  Then standard output, standard error
and statuses are compared byte for byte,
each debug console's bytes in order, and the ordered accesses of the guest
to the watched ports, from QEMU's own trace; a batch's accesses must split
into whole runs, one run's accesses after another's.

The kernel and QEMU run unprivileged; nothing of the host's ports is
touched.  The rights inside the guest are the guest's own.
"""

import argparse
import collections
import glob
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
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_cases import Quoted, TableError, table_lines, tokenize  # noqa: E402
from harness import fail, tool_deb  # noqa: E402
from kernels import Kernel, newest_kernel_deb  # noqa: E402
from machine import Machine  # noqa: E402
from porttrace import (accesses_of, check_shared,  # noqa: E402
                       debugcon_failures, differ_text, match_blocks,
                       read_accesses, shared_keyword, show)
from reports import (PRELUDE, REPORT_END, STARTED, report_to,  # noqa: E402
                     result_of, together)
import machine  # noqa: E402
from suite import Result, run_suite  # noqa: E402
import roots  # noqa: E402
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
PROGRAMS = {"uartmode": "/usr/sbin/uartmode",
            "uartmode-status": "/usr/sbin/uartmode-status",
            "probe": "/probe", "sh": "/bin/sh"}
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




def quoted_text(words, where, keyword):
    if not all(isinstance(w, Quoted) for w in words):
        raise TableError(f"{where}: {keyword} takes quoted text")
    return b"".join(bytes(w) for w in words)


def set_module(scenario, run, words, rest, where):
    scenario.module = True
    scenario.module_args = [w.decode() for w in words]
    if not all(re.fullmatch(r"[a-z0-9_]+=[A-Za-z0-9/._-]*", a)
               for a in scenario.module_args):
        raise TableError(f"{where}: module [NAME=VALUE ...]")


def set_flag(name):
    def handler(scenario, run, words, rest, where):
        setattr(scenario, name, True)
    return handler


def add_log(scenario, run, words, rest, where):
    if not words:
        raise TableError(f"{where}: log takes quoted text")
    scenario.log.append(quoted_text(words, where, "log").decode())


def add_out_on(scenario, run, words, rest, where):
    if (run is None or len(words) < 2 or isinstance(words[0], Quoted)
            or not all(isinstance(w, Quoted) for w in words[1:])):
        raise TableError(f'{where}: out-on RELEASE "TEXT"...')
    release = words[0].decode()
    run.out_on[release] = run.out_on.get(release, b"") + b"".join(
        bytes(w) for w in words[1:])


def set_times(scenario, run, words, rest, where):
    if run is None or run.copies is None or not rest.isdigit() \
            or int(rest) < 1:
        raise TableError(f"{where}: times K after a together line")
    run.times = int(rest)


def set_run_flag(keyword, together):
    def handler(scenario, run, words, rest, where):
        if run is None or together != (run.copies is not None):
            raise TableError(f"{where}: '{keyword}' after a "
                             f"{'together' if together else 'run'} line")
        setattr(run, keyword, True)
    return handler


def set_lockdown(scenario, run, words, rest, where):
    if (not words or words[0].decode() not in LOCKDOWN_MODES
            or words[1:] not in ([], [b"unmount"])):
        raise TableError(f"{where}: lockdown integrity|"
                         "confidentiality [unmount]")
    scenario.lockdown = words[0].decode()
    scenario.unmount = len(words) == 2


def set_smp(scenario, run, words, rest, where):
    scenario.smp = int(rest) if rest.isdigit() else 0
    if not 1 <= scenario.smp <= 8:
        raise TableError(f"{where}: smp takes 1 to 8")


def add_together(scenario, run, words, rest, where):
    if not words or not words[0].isdigit() or int(words[0]) < 1:
        raise TableError(f"{where}: together N [USER] PROGRAM ...")
    if run is None or run.copies is None:
        scenario.batches += 1
    scenario.runs.append(Run(words[1:], where, int(words[0]),
                             scenario.batches))


def add_block(scenario, run, words, rest, where):
    if run is None or run.copies is None:
        raise TableError(f"{where}: block after a run that is not "
                         "together")
    run.blocks.append(tuple(accesses_of(words, where)))


def add_blocks(scenario, run, words, rest, where):
    number = sum(1 for a in scenario.accesses if a[0] == "blocks")
    scenario.accesses.append(("blocks", number + 1))


def set_scratch(scenario, run, words, rest, where):
    scenario.scratch = True
    if scenario.serial2:
        raise TableError(f"{where}: scratch takes the port of "
                         "serial2's report")


def add_run(scenario, run, words, rest, where):
    scenario.runs.append(Run(words, where))


def add_output(keyword):
    def handler(scenario, run, words, rest, where):
        setattr(run, keyword, getattr(run, keyword)
                + quoted_text(words, where, keyword))
    return handler


def set_exit(scenario, run, words, rest, where):
    run.exit = int(rest)


# Each keyword of scenarios.txt after "scenario NAME" (and the shared
# debugcon, bytes and access): what reads it, and whether it needs a run
# before it.  The table's header says what each one means.
KEYWORDS = {
    "module": (set_module, False),
    "serial2": (set_flag("serial2"), False),
    # The UARTs as ACPI lists them, each its own device of the 8250 PNP
    # driver, which can be unbound alone.
    "pnp": (set_flag("pnp"), False),
    "nodevport": (set_flag("nodevport"), False),
    "testdev": (set_flag("testdev"), False),
    "scratch": (set_scratch, False),
    "lockdown": (set_lockdown, False),
    "smp": (set_smp, False),
    "log": (add_log, False),
    "run": (add_run, False),
    "together": (add_together, False),
    "block": (add_block, False),
    "times": (set_times, False),
    "merge": (set_run_flag("merge", True), False),
    "agrees": (set_run_flag("agrees", False), False),
    "out": (add_output("out"), True),
    "err": (add_output("err"), True),
    "out-on": (add_out_on, False),
    "exit": (set_exit, True),
    "blocks": (add_blocks, False),
}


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
        if keyword in KEYWORDS:
            handler, needs_run = KEYWORDS[keyword]
            if needs_run and run is None:
                raise TableError(f"{where}: '{keyword}' before any run")
            handler(scenario, run, words, rest, where)
        elif not shared_keyword(scenario, keyword, words, where):
            raise TableError(f"{where}: unknown keyword '{keyword}'")
    for s in scenarios:
        if not s.runs:
            raise TableError(f"{s.where}: scenario '{s.name}' has no run")
        check_shared(s)
        if s.scratch and s.serial2:
            raise TableError(f"{s.where}: scratch takes the port of "
                             "serial2's report")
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



# The module's device as the package's udev rule makes it: its group, its
# mode, and the rule's file (or why there is none).
DeviceRule = collections.namedtuple("DeviceRule", "group mode source")


def device_rule(deb_dir, work):
    """The group and mode that the udev rule of the uartmode-dkms package
    gives the module's device, and where they come from."""
    debs = glob.glob(os.path.join(deb_dir, "uartmode-dkms_*.deb"))
    if len(debs) != 1:
        return DeviceRule(GROUP, DEVICE_MODE,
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
                return DeviceRule(group.group(1), mode.group(1),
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
    for f in [os.path.join(root, "usr/sbin/uartmode"),
              os.path.join(root, "usr/sbin/uartmode-status"), setpriv, probe,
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
    roots.cpio(root, archive)
    return archive, "/" + os.path.relpath(libdir[0], root)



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
        # The report has a port of its own; the console keeps the
        # kernel's messages, and /init's standard input keeps it open.
        report_to(report_tty(scenario)),
        PRELUDE,
        f"section {STARTED}",
    ]
    for name, command in setup_steps(scenario, group, mode):
        lines.append(f"step 'setup {name}' sh -c {shlex.quote(command)}")
    number = 0
    while number < len(scenario.runs):
        run = scenario.runs[number]
        if run.copies is None:
            number += 1
            lines.append(f"step 'run {number}' "
                         f"{command_of(run, private_libdir)}")
            continue
        # A batch, started together.  The copies are started in turn, one
        # of each run, so that copies of different runs meet.
        batch = [r for r in scenario.runs if r.batch == run.batch]
        jobs = []
        for copy in range(1, max(m.copies for m in batch) + 1):
            for offset, member in enumerate(batch):
                if copy <= member.copies:
                    jobs.append((f"/tmp/{number + offset + 1}.{copy}",
                                 command_of(member, private_libdir)))
        lines += together(jobs)
        for offset, member in enumerate(batch):
            for copy in range(1, member.copies + 1):
                key = f"{number + offset + 1}.{copy}"
                lines.append(result_of(f"run {key}", f"/tmp/{key}"))
        number += len(batch)
    lines += REPORT_END
    return "\n".join(lines) + "\n"


def serials_of(scenario):
    """The scenario's serial ports, ttyS0 first, where the legacy probe
    finds them: the kernel's console (0x3F8, IRQ 4); with serial2, UART
    2's port (0x2F8, IRQ 3); last the report's, on 0x2F8 (IRQ 3) or,
    with serial2, 0x3E8, whose IRQ 4 it shares with the console, which
    only the kernel's polled writes use.  The serial driver takes these
    ports and no more."""
    return [None] + (["null"] if scenario.serial2 else []) + ["report"]


def report_tty(scenario):
    return f"/dev/ttyS{len(serials_of(scenario)) - 1}"


def vm_of(scenario, kernel, initrd):
    devices = []
    if scenario.scratch:
        # The UART's eight registers from 0x1E2 put its scratch register at
        # 0x1E9; it is past the ports that the serial driver takes.
        devices += ["-chardev", "null,id=scratchuart",
                    "-device", "isa-serial,index=2,iobase=0x1e2,irq=5,"
                    "chardev=scratchuart"]
    if scenario.testdev:
        devices += ["-device", "pc-testdev"]
    serials = serials_of(scenario)
    return Machine(kernel=kernel, initrd=initrd, smp=scenario.smp,
                   append=[f"8250.nr_uarts={len(serials)}"],
                   serials=serials, debugcons=scenario.debugcons,
                   devices=devices, pnp=scenario.pnp)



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
    return differ_text(position, expected, seen)


# What the kernel says when a module that is not part of it is loaded: not
# the module's own lines.
KERNEL_NOTES = ("loading out-of-tree module taints kernel",
                "module verification failed")


def log_failures(dmesg, expected):
    """Other lines of the module's own in the kernel log than expected, in
    order; the log's faults are boot()'s."""
    failures = []
    lines = [re.sub(r"^\[[ 0-9.]+\] ", "", line) for line in dmesg]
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



def expected_output(run, release):
    """The run's standard output on the kernel of that release."""
    prefixes = sorted((p for p in run.out_on if release.startswith(p)),
                      key=len)
    return run.out_on[prefixes[-1]] if prefixes else run.out


# What every scenario's boot shares: the initramfs, the kernel (its image
# and release), the package's private library directory, the device's
# rule, the seconds a boot may take, and what machine.boot checks beyond
# the report (the debug suite's stop after a fault, its filter).
Setup = collections.namedtuple(
    "Setup", "base kernel private_libdir rule timeout checks")
Job = collections.namedtuple("Job", "scenario setup")


def boot(job, work):
    """Boots the job's scenario once, in work; returns its Result."""
    scenario, setup = job
    rule = setup.rule
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(os.path.join(work, "root"))
    init = os.path.join(work, "root", "init")
    with open(init, "w") as f:
        f.write(init_script(scenario, setup.private_libdir, rule.group,
                            rule.mode))
    os.chmod(init, 0o755)
    os.chmod(os.path.join(work, "root"), 0o755)
    # The kernel unpacks the archives one after the other, so the
    # scenario's /init joins the shared files.
    initrd = os.path.join(work, "initrd.cpio")
    roots.cpio(os.path.join(work, "root"), os.path.join(work, "init.cpio"))
    roots.join([setup.base, os.path.join(work, "init.cpio")], initrd)
    report, failures, seconds = machine.boot(
        vm_of(scenario, setup.kernel.image, initrd), work, setup.timeout,
        again_unless_started=True, **setup.checks)
    detail = f"{len(scenario.runs)} runs"
    if report is None:
        return Result(failures, seconds, detail)
    notes = [f"the kernel's line on the report's channel: {line}"
             for line in report.stray()]
    for name, _ in setup_steps(scenario, rule.group, rule.mode):
        status, out, err = report.step(f"setup {name}")
        if status is None:
            failures.append(f"set-up step {name} "
                            f"{report.damage(f'setup {name}')}")
        elif status != 0:
            failures.append(f"set-up step {name} failed with {status}: "
                            f"{(out + err).decode(errors='replace').strip()!r}")
    seen = read_accesses(os.path.join(work, "trace.log"))
    failures += log_failures(report.kernel or [], scenario.log)
    for number, run in enumerate(scenario.runs, 1):
        expected_out = (agreed_flags(seen) if run.agrees
                        else expected_output(run, setup.kernel.release))
        keys = ([str(number)] if run.copies is None else
                [f"{number}.{c}" for c in range(1, run.copies + 1)])
        for key in keys:
            label = (f"run {key} ({run.user} {run.program} "
                     f"{b' '.join(run.args)!r})")
            status, out, err = report.step(f"run {key}")
            if status is None:
                failures.append(f"{label} {report.damage(f'run {key}')}")
                continue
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
    return Result(failures, seconds, detail, notes)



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
    parser.add_argument("--keep", action="store_true",
                        help="keep every scenario's work directory, not "
                        "only those that failed")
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
    kernel = Kernel(options.kernel_deb or newest_kernel_deb(options.downloads),
                    options.work)
    module = options.module if any(s.module for s in chosen) else None
    base, private_libdir = make_base(options.deb, options.probe, module,
                                     options.work)
    rule = device_rule(options.deb_dir, options.work)
    print(f"kernel {kernel.name} ({kernel.release}); initramfs "
          f"{os.path.getsize(base)} bytes from "
          f"{os.path.basename(options.deb)} "
          f"({os.path.getsize(options.deb)} bytes)")
    if module:
        print(f"module {module}; its device gets group {rule.group}, mode "
              f"{rule.mode} ({rule.source})")
    made = time.monotonic()

    setup = Setup(base, kernel, private_libdir, rule, options.timeout, {})
    jobs = [(s.name, os.path.join(options.work, f"scenario-{number}"),
             Job(s, setup)) for number, s in enumerate(chosen, 1)]
    return run_suite("vm", jobs, boot, began, made, options.keep)



if __name__ == "__main__":
    sys.exit(main())
