"""One QEMU machine and its boot, which every VM test uses.  The kernels
are kernels.py's, the roots roots.py's, the report reports.py's and the
access trace porttrace.py's.

    Machine(kernel=..., initrd=..., append=[...], smp=1, memory=256,
            firmware=None, disk=None, debugcons={}, trace=True,
            serials=[...], devices=[...], pnp=False, nic=None,
            reboot=False, snapshot=False)  .command(work)
    GUEST_ARGS                  what a starved TCG guest needs on its
                                kernel command line
    boot(machine, work, timeout, report="report.log",
         again_unless_started=False, stop_after_fault=None,
         fault_filter=None) -> (Report, failures, seconds)
                                once more if the guest's /init, which
                                writes section STARTED first, never ran;
                                stopped soon after a fault on the console;
                                the report's damage, the kernel log's and
                                the console's faults are failures
    run_qemu(argv, console, stop_after_fault, fault_filter)
    qemu_failure(...)           the text of a boot without its report:
                                why it ended, QEMU's words, the console's
                                first fault and its tail
    boot_many(jobs, fn)         fn(job) for every job, as many at once as
                                this process may use CPUs
    read_text(path)             a file's text, "" when it is missing
"""

import concurrent.futures
import os
import signal
import subprocess
import tempfile
import time

from reports import (console_failures, first_fault, kernel_faults,
                     read_report)
from porttrace import debugcon_arguments, watch_arguments


# A guest under TCG on a loaded host gets its time slices late: the
# kernel's boot-time check that the IO-APIC timer ticks can lose its race
# and panic, the clocksource watchdog can throw out the TSC, and the
# soft-lockup and RCU-stall detectors report a host's delay as the guest's
# fault.  None of them is what these tests check.
# Past "quiet", the console shows warnings too (lockdep's reports and
# WARN_ON's among them), so that the console read after the boot shows
# every fault through the power-off.
GUEST_ARGS = ["no_timer_check", "tsc=reliable", "nowatchdog",
              "rcupdate.rcu_cpu_stall_suppress=1", "panic=-1", "pnpacpi=off",
              "loglevel=5"]
OVMF_CODE = "/usr/share/OVMF/OVMF_CODE_4M.secboot.fd"


class Machine:
    """One QEMU machine.  serials: chardev specs, ttyS0 first; None for a
    file WORK/console.log and "report" for WORK/report.log.  nic: QEMU's
    -nic for a network, none without.  reboot: a reboot of the guest
    boots it again instead of ending QEMU.  snapshot: the disk's writes go
    to a file of QEMU's own, kept across the guest's reboots and dropped
    when QEMU ends, so that one disk image serves many machines."""

    def __init__(self, kernel=None, initrd=None, append=(), smp=1,
                 memory=256, firmware=None, disk=None, debugcons=None,
                 trace=True, serials=(None,), devices=(), pnp=False,
                 nic=None, reboot=False, snapshot=False):
        self.kernel, self.initrd, self.append = kernel, initrd, list(append)
        # With pnp, the UARTs are ACPI's PnP devices, each of which can be
        # unbound alone; without, all are the legacy platform device's.
        self.pnp = pnp
        self.smp, self.memory, self.firmware = smp, memory, firmware
        self.disk, self.debugcons = disk, dict(debugcons or {})
        self.trace, self.serials = trace, list(serials)
        self.devices = list(devices)
        self.nic, self.reboot, self.snapshot = nic, reboot, snapshot

    def command(self, work):
        command = ["qemu-system-x86_64", "-accel", "tcg",
                   "-smp", str(self.smp), "-m", str(self.memory),
                   "-display", "none", "-nodefaults",
                   "-nic", self.nic or "none"]
        if not self.reboot:
            command.append("-no-reboot")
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
            command += ["-drive", f"if=virtio,format=raw,file={self.disk}"
                        + (",snapshot=on" if self.snapshot else "")]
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
        else:
            command += debugcon_arguments(self.debugcons, work)
        return command + self.devices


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
         fault_filter=None):
    """Boots the machine in work.  Returns (report, failures, seconds):
    the guest's report as read_report gives it, or None when it did not
    reach its end marker; failures, the standard text of that, or what
    the report shows wrong as a whole (Report.broken: a section twice, a
    control character), the faults that the report's kernel log shows (a
    report without a kernel log fails when kernel_log) or, when it shows
    none, those that the console shows through the power-off
    (reports.console_failures).

    again_unless_started is for guests whose own /init writes STARTED
    first, before it loads anything: a boot that never got that far hung
    in the kernel's own early boot, where a starved host can leave it
    waiting for good, and is booted once more.  Its text is printed.

    stop_after_fault: see run_qemu.  fault_filter(lines) gives the fault lines that fail a boot, from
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
        parsed = read_report(os.path.join(work, report))
        console = read_text(console_path)
        if parsed.complete or not again_unless_started \
                or parsed.started or attempt == 2:
            break
        print(qemu_failure(f"{work}: the guest's /init never started; "
                           "booting it once more", result, timeout,
                           console))
    seconds = time.monotonic() - began
    # QEMU's status is 0 on power-off and on SIGTERM alike: only the
    # guest's end marker says that it ran to its end.
    if not parsed.complete:
        return None, [qemu_failure(
            f"no report from the guest in {work}; {parsed.reached()}", result,
            timeout, console, stopped)], seconds
    failures = []
    broken = parsed.broken()
    if broken:
        failures.append("the report is damaged:\n    "
                        + "\n    ".join(broken[:20]))
    faults = []
    if parsed.kernel is None:
        if kernel_log:
            failures.append("the report has no kernel log")
    else:
        faults = fault_filter(kernel_faults(parsed.kernel))
        if faults:
            failures.append("the kernel log shows a fault:\n    "
                            + "\n    ".join(faults[:20]))
    if not faults:
        failures += console_failures(console_path, fault_filter)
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
