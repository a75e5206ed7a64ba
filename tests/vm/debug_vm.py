#!/usr/bin/env python3
"""The uartmode driver under the kernel's own debugging checks: lockdep,
spinlock and atomic-sleep debugging, KASAN, UBSAN, debug objects and
lists, the hung-task detector.  The kernel is Debian's kernel source built
by debug_kernel.py (cached); the module is built against it with kbuild,
as DKMS builds it.

Each phase of the table below is a boot of its own, so that a first
report, after which lockdep switches itself off, cannot hide a later
phase's.  In each one both UARTs are mapped (UART 1 on ttyS2, UART 2 on
ttyS1), the registers are debug consoles, and the guest runs several
loads at once (stress.cc, the uartmode tool, shell loops) while it
unloads the driver, suspends, or unbinds ttyS1's device.  The kernel's
console is ttyS0, which the driver never maps, so that its reports get
out even while a mapped port's lock is held; the report has ttyS3.  A
phase fails on any report of those checks on the console, through the
power-off, on a hang (a boot whose console shows a fault is stopped
STOP_AFTER_FAULT seconds later, and its failure names the console's first
fault line with its first frames), on a step that did not succeed, on a
load that never reached the driver, or when lockdep is off at its end.
With --scenarios, the driver's scenarios that load the module boot this
kernel too, each with the checks of the vm test.

With --variant kcsan the kernel is the same with KASAN off and KCSAN on:
a data race that KCSAN reports in a uartmode function fails the boot,
and those it reports in the kernel's own code alone are listed.

    debug_vm.py --deb-dir DIR --kmod DIR --probe PROBE --stress STRESS
                --downloads DIR --work DIR [--scenarios TABLE]
                [--phase NAME] [--variant kasan|kcsan]
"""

import argparse
import collections
import os
import re
import shutil
import subprocess
import sys
import time
import types

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import debug_kernel  # noqa: E402
import machine  # noqa: E402
from suite import Result, run_suite  # noqa: E402
import roots  # noqa: E402
from harness import fail, tool_deb  # noqa: E402
from kernels import image_release  # noqa: E402
from machine import Machine  # noqa: E402
from porttrace import debugcon_arguments  # noqa: E402
from reports import (PRELUDE, REPORT_END, STARTED, report_to,  # noqa: E402
                     result_of, together)
import run_vm  # noqa: E402
from run_cases import TableError  # noqa: E402
from run_vm import device_rule, make_base  # noqa: E402

MODULE_ARGS = "uart1=ttyS2 uart2=ttyS1"
# A boot whose console shows a fault has this long to finish its report.
STOP_AFTER_FAULT = 20
# Short enough that a deadlock of sleeping locks is reported well inside
# a phase's time; long enough for a starved TCG guest's legitimate waits.
HUNG_TASK_SECONDS = 30
# What the registers read: UART 2 selected, its 0x1EA in loopback mode.
DEBUGCONS = {0x1E9: 0x23, 0x1EA: 0xFC, 0x1EB: 0x42}
SECONDS = 30
OPERATOR = ("/usr/bin/setpriv --reuid=1000 --regid=1000 --groups=990 "
            "--inh-caps=-all --bounding-set=-all --no-new-privs")
# The loops that take the driver's ports away start once the loads have
# set RS-485 and are under way.
SETTLE = "sleep 4; "
TOOL_LOOP = ("for i in $(seq 15); do /usr/sbin/uartmode -d 2 -m 1 && "
             "/usr/sbin/uartmode debug || exit 1; done")
# ttyS1's PnP device and its driver.  The tty's own device is that one on
# 6.1 and, from 6.5 on, a serial core port device below it, which cannot
# be unbound: walk up to the PnP device.
UNBIND_LOOP = (
    "d=$(readlink -f /sys/class/tty/ttyS1/device); "
    "while [ \"$(readlink -f $d/subsystem)\" != /sys/bus/pnp ]; do "
    "d=${d%/*}; [ ${#d} -gt 12 ] || exit 1; done; "
    "n=$(basename $d); drv=$(readlink -f $d/driver); "
    "test -e $drv/unbind || exit 1; " + SETTLE +
    "for i in $(seq 60); do echo $n >$drv/unbind || exit 1; "
    "echo $n >$drv/bind || exit 1; sleep 0.1; done")
RELOAD_LOOP = (SETTLE + "for i in $(seq 8); do rmmod uartmode || exit 1; "
               f"insmod /uartmode.ko {MODULE_ARGS} || exit 1; "
               "sleep 0.5; done")
SUSPEND_LOOP = (SETTLE + "echo 0 >/sys/module/suspend/parameters/"
                "pm_test_delay && echo devices >/sys/power/pm_test && "
                "for i in 1 2 3 4; do echo freeze >/sys/power/state || "
                "exit 1; sleep 1; done")


def stress(*args):
    return "/stress " + " ".join(args + (str(SECONDS),))


# Each phase: its name and the loads that run at once, (name, command);
# a name that starts with "stress" is a stress.cc load.
Phase = collections.namedtuple("Phase", "name loads")
PHASES = [Phase(*p) for p in [
    ("ioctls, tool runs and register accesses at once", [
        ("stress-rs485-s1-a", stress("rs485", "/dev/ttyS1")),
        ("stress-rs485-s1-b", stress("rs485", "/dev/ttyS1")),
        ("stress-rs485-s2", stress("rs485", "/dev/ttyS2")),
        ("stress-dev-root", stress("dev")),
        ("stress-dev-member", f"{OPERATOR} {stress('dev')}"),
        ("tool-root", f"sh -c '{TOOL_LOOP}'"),
        ("tool-member", f"{OPERATOR} sh -c '{TOOL_LOOP}'"),
    ]),
    ("unload and reload with the ttys held in RS-485", [
        ("stress-hold-s2", stress("hold", "/dev/ttyS2")),
        ("stress-hold-s1", stress("hold", "/dev/ttyS1")),
        ("stress-rs485-s1", stress("rs485", "/dev/ttyS1")),
        ("stress-rs485-s2", stress("rs485", "/dev/ttyS2")),
        ("reload", f"sh -c '{RELOAD_LOOP}'"),
    ]),
    ("suspend and resume under load", [
        ("stress-hold-s1", stress("hold", "/dev/ttyS1")),
        ("stress-rs485-s1", stress("rs485", "/dev/ttyS1")),
        ("stress-rs485-s2", stress("rs485", "/dev/ttyS2")),
        ("stress-dev", stress("dev")),
        ("suspend", f"sh -c '{SUSPEND_LOOP}'"),
    ]),
    # Without ioctls, which the driver keeps for the last close while the
    # register device is open: every read of 0x1EA then resyncs the core.
    ("unbind and bind of ttyS1's device while UART 2 is read", [
        ("stress-dev-a", stress("dev")),
        ("stress-dev-b", stress("dev")),
        ("stress-dev-c", f"{OPERATOR} {stress('dev')}"),
        ("stress-dev-d", f"{OPERATOR} {stress('dev')}"),
        ("unbind", f"sh -c '{UNBIND_LOOP}'"),
    ]),
    ("unbind and bind of ttyS1's device under ioctls and tool runs", [
        ("stress-hold-s1", stress("hold", "/dev/ttyS1")),
        ("stress-rs485-s1-a", stress("rs485", "/dev/ttyS1")),
        ("stress-rs485-s1-b", stress("rs485", "/dev/ttyS1")),
        ("tool-member", f"{OPERATOR} sh -c '{TOOL_LOOP}'"),
        ("unbind", f"sh -c '{UNBIND_LOOP}'"),
    ]),
]]

# Lockdep's own state: 0 once it has switched itself off.
DEBUG_LOCKS = re.compile(r"^\s*debug_locks:\s+(\d+)\s*$", re.M)
STRESS_LINE = re.compile(rb"^stress \w+: ([0-9]+) good [0-9]+ failed\n$")
# What each variant's kernel log says when its sanitizer is on.
SANITIZER_ON = {"kasan": "KernelAddressSanitizer initialized",
                "kcsan": "kcsan: enabled early"}
KCSAN_REPORT = re.compile(r"BUG: KCSAN: .*")


def kcsan_filter(lines):
    """The fault lines that fail a KCSAN boot: every fault but KCSAN's
    reports of races in the kernel's own code alone."""
    return [line for line in lines if not KCSAN_REPORT.search(line)
            or "uartmode" in line]


def kcsan_core_reports(lines):
    """KCSAN's reports that name no uartmode function, each once."""
    found = []
    for line in lines:
        m = KCSAN_REPORT.search(line)
        if m and "uartmode" not in line and m.group(0) not in found:
            found.append(m.group(0))
    return found


def build_module(tree, kmod, work):
    """uartmode.ko built against the debug kernel, as DKMS builds it."""
    source = os.path.join(work, "kmod")
    shutil.rmtree(source, ignore_errors=True)
    shutil.copytree(kmod, source)
    out = subprocess.run(["make", "-C", tree.src, f"O={tree.obj}",
                          f"M={source}", "modules"],
                         capture_output=True, text=True)
    module = os.path.join(source, "uartmode.ko")
    if out.returncode != 0 or not os.path.isfile(module):
        fail(f"the module's build against the debug kernel failed:\n"
             f"{out.stdout[-1500:]}{out.stderr[-1500:]}")
    warnings = [line for line in (out.stdout + out.stderr).splitlines()
                if "warning:" in line.lower()]
    if warnings:
        fail("the module's build against the debug kernel warns:\n    "
             + "\n    ".join(warnings[:20]))
    return module


def init_script(loads, group, mode):
    lines = [
        "#!/bin/busybox sh",
        "/bin/busybox --install -s /bin",
        "export PATH=/bin",
        "for fs in proc:/proc sysfs:/sys devtmpfs:/dev; do "
        "mount -t ${fs%:*} none ${fs#*:}; done",
        # The report has ttyS3 to itself; the console keeps the kernel's
        # messages, which show where a hang is.
        report_to("/dev/ttyS3"),
        PRELUDE,
        f"section {STARTED}",
        f"step insmod insmod /uartmode.ko {MODULE_ARGS}",
        f"step device sh -c 'chgrp {group} /dev/uartmode && "
        f"chmod {mode} /dev/uartmode'",
    ]
    lines += together([(f"/tmp/{name}", command) for name, command in loads],
                      [name for name, _ in loads])
    lines += [result_of(name, f"/tmp/{name}") for name, _ in loads]
    # The driver is still there and still answers after the phase.
    lines += ["step loaded grep -q '^uartmode ' /proc/modules",
              "step lockdep cat /proc/lockdep_stats"] + REPORT_END
    return "\n".join(lines) + "\n"


def machine_of(image, initrd, work):
    devices = debugcon_arguments(DEBUGCONS)
    # ttyS0 the console (0x3F8, IRQ 4), ttyS1 UART 2's port (0x2F8, IRQ
    # 3), ttyS2 UART 1's (0x3E8) and ttyS3 the report (0x2E8), each of
    # those two on an IRQ of its own rather than the one it would share
    # with the console or UART 2.  The cpu model has no 5-level paging,
    # with which debug boots failed before the module loaded.
    devices += ["-chardev", "null,id=uart1",
                "-device", "isa-serial,index=2,iobase=0x3e8,irq=5,"
                "chardev=uart1",
                "-chardev", f"file,id=report,path={work}/report.log",
                "-device", "isa-serial,index=3,iobase=0x2e8,irq=7,"
                "chardev=report"]
    # QEMU boots the bzImage itself, which needs no PVH entry in it.
    # ACPI's PnP devices: the unbind phases unbind ttyS1's alone.
    return Machine(kernel=image, initrd=initrd, smp=2, pnp=True,
                   memory=768, trace=False, serials=[None, "null"],
                   append=["loglevel=7",
                           f"hung_task_timeout_secs={HUNG_TASK_SECONDS}"],
                   devices=devices + ["-cpu", "max,la57=off"])


def phase_failures(report, loads, variant="kasan"):
    """What the report shows wrong, and how many calls the stress loads
    made that reached the driver."""
    failures, calls = [], 0
    for name in ["insmod", "device"] + [n for n, _ in loads] + ["loaded"]:
        status, out, err = report.step(name)
        said = (out + err).decode(errors="replace").strip()[-600:]
        if status is None:
            failures.append(f"{name}: {report.damage(name)}")
        elif status != 0:
            failures.append(f"{name}: exit {status}: {said!r}")
        elif name.startswith("stress"):
            m = STRESS_LINE.match(out)
            if not m or int(m.group(1)) == 0:
                failures.append(f"{name}: no call reached the driver: "
                                f"{said!r}")
            else:
                calls += int(m.group(1))
    status, out, err = report.step("lockdep")
    m = DEBUG_LOCKS.search(out.decode(errors="replace"))
    if status is None:
        failures.append(f"lockdep: {report.damage('lockdep')}")
    elif status != 0 or not m:
        failures.append("no lockdep state in /proc/lockdep_stats: exit "
                        f"{status}: {(out + err)[-300:]!r}")
    elif m.group(1) != "1":
        failures.append("lockdep switched itself off during the phase")
    if not any(SANITIZER_ON[variant] in line for line in report.kernel or []):
        failures.append("the kernel log does not say "
                        f"{SANITIZER_ON[variant]!r}")
    return failures, calls


def checks_of(variant):
    """What machine.boot checks on every boot of the variant's kernel."""
    return {"stop_after_fault": STOP_AFTER_FAULT,
            "fault_filter": kcsan_filter if variant == "kcsan" else None}


# What every boot of the debug kernel shares: the initramfs, the kernel's
# image, the device's rule, the seconds a boot may take, the kernel's
# variant.  A job is a phase of PHASES or a driver's scenario as run_vm
# boots it (a run_vm.Job, with the variant's checks).
Setup = collections.namedtuple("Setup", "base image rule timeout variant")
Job = collections.namedtuple("Job", "load setup")


def core_races(variant, work):
    """KCSAN's reports of races in the kernel's own code alone."""
    if variant != "kcsan":
        return []
    console = machine.read_text(os.path.join(work, "console.log"))
    return [f"in the kernel's own code, not failed: {race}"
            for race in kcsan_core_reports(console.splitlines())]


def boot(job, work):
    """Boots the job's phase or scenario once, in work; returns its
    Result."""
    load, setup = job
    if isinstance(load, run_vm.Job):
        result = run_vm.boot(load, work)
    else:
        result = boot_phase(load, setup, work)
    return result._replace(notes=list(result.notes)
                           + core_races(setup.variant, work))


def boot_phase(phase, setup, work):
    loads = phase.loads
    shutil.rmtree(work, ignore_errors=True)
    root = os.path.join(work, "root")
    os.makedirs(root)
    init = os.path.join(root, "init")
    with open(init, "w") as f:
        f.write(init_script(loads, setup.rule.group, setup.rule.mode))
    os.chmod(init, 0o755)
    os.chmod(root, 0o755)
    initrd = os.path.join(work, "initrd.cpio")
    roots.cpio(root, os.path.join(work, "init.cpio"))
    roots.join([setup.base, os.path.join(work, "init.cpio")], initrd)
    report, failures, seconds = machine.boot(
        machine_of(setup.image, initrd, work), work, setup.timeout,
        again_unless_started=True, **checks_of(setup.variant))
    calls = 0
    if report is not None:
        more, calls = phase_failures(report, loads, setup.variant)
        failures += more
    return Result(failures, seconds,
                  f"{len(loads)} loads, {calls} stress calls done")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--deb-dir", required=True,
                        help="where the package check built the .deb")
    parser.add_argument("--kmod", required=True, help="the module's source")
    parser.add_argument("--probe", required=True, help="the probe program")
    parser.add_argument("--stress", required=True,
                        help="the stress program, linked statically")
    parser.add_argument("--downloads", required=True,
                        help="the cache of the built debug kernel")
    parser.add_argument("--work", required=True, help="a scratch directory")
    parser.add_argument("--phase", help="run only the phase of this name")
    parser.add_argument("--scenarios", help="the driver's scenario table "
                        "(vm/scenarios.txt), whose scenarios that load the "
                        "module boot this kernel too")
    parser.add_argument("--timeout", type=int, default=420,
                        help="seconds a boot may take")
    parser.add_argument("--variant", choices=sorted(SANITIZER_ON),
                        default="kasan", help="the debug kernel's sanitizer")
    parser.add_argument("--keep", action="store_true",
                        help="keep every boot's work directory, not only "
                        "those that failed")
    options = parser.parse_args()
    chosen = [p for p in PHASES if options.phase in (None, p.name)]
    if not chosen:
        fail(f"no phase {options.phase!r}")
    scenarios = []
    if options.scenarios and not options.phase:
        try:
            table = run_vm.parse(options.scenarios)
        except TableError as error:
            fail(str(error))
        # Lockdown needs an LSM and module signing that this kernel
        # leaves out; the driver's lockdown check is not a locking matter.
        scenarios = [s for s in table if s.module and not s.lockdown]
        if not scenarios:
            fail(f"{options.scenarios} has no scenario that loads the module")
    for tool in ("qemu-system-x86_64", "cpio", "dpkg-deb", "timeout",
                 "make"):
        if not shutil.which(tool):
            fail(f"{tool} is not installed (see tools/packages.txt)")
    for path in (options.probe, options.stress):
        if not os.path.isfile(path):
            fail(f"no {path}")

    began = time.monotonic()
    shutil.rmtree(options.work, ignore_errors=True)
    os.makedirs(options.work)
    jobs = debug_kernel.default_jobs()
    tree, built = debug_kernel.debug_kernel(options.downloads, jobs,
                                            options.variant)
    print(f"debug kernel {tree.top}: "
          + ("cached" if built is None else
             f"built in {built:.0f} s with {jobs} jobs"))
    module = build_module(tree, options.kmod, options.work)
    base, private_libdir = make_base(tool_deb(options.deb_dir), options.probe,
                                     module, options.work)
    # The stress program joins the shared files.
    extra = os.path.join(options.work, "stress-root")
    os.makedirs(extra)
    os.chmod(extra, 0o755)
    shutil.copy(options.stress, os.path.join(extra, "stress"))
    os.chmod(os.path.join(extra, "stress"), 0o755)
    roots.cpio(extra, os.path.join(options.work, "stress.cpio"))
    shared = os.path.join(options.work, "shared.cpio")
    roots.join([base, os.path.join(options.work, "stress.cpio")], shared)
    rule = device_rule(options.deb_dir, options.work)
    made = time.monotonic()
    print(f"kernel {image_release(tree.image)}; module built against it; "
          f"set up in {made - began:.0f} s")

    kernel = types.SimpleNamespace(image=tree.image,
                                   release=image_release(tree.image))
    setup = Setup(shared, tree.image, rule, options.timeout, options.variant)
    scenario_setup = run_vm.Setup(shared, kernel, private_libdir, rule,
                                  options.timeout,
                                  checks_of(options.variant))
    jobs = [(p.name, os.path.join(options.work, f"phase-{n}"),
             Job(p, setup)) for n, p in enumerate(chosen, 1)]
    jobs += [(f"scenario {s.name}",
              os.path.join(options.work, f"scenario-{n}"),
              Job(run_vm.Job(s, scenario_setup), setup))
             for n, s in enumerate(scenarios, len(chosen) + 1)]
    print(f"{len(chosen)} phases, {len(scenarios)} of the driver's "
          "scenarios")
    return run_suite(f"debug vm ({options.variant})", jobs, boot, began,
                     made, options.keep)


if __name__ == "__main__":
    sys.exit(main())
