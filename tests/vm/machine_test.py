"""The VM tests' own readers, on recorded logs: QEMU's trace, the guest's
report, the kernel's faults, and the choice and release of the kernel."""

import importlib
import inspect
import os
import shutil
import subprocess
import sys
from types import SimpleNamespace

import pytest

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import kernels  # noqa: E402
import machine  # noqa: E402
import porttrace  # noqa: E402
import reports  # noqa: E402
import roots  # noqa: E402
import suite  # noqa: E402

FIXTURES = os.path.join(HERE, "fixtures")


def test_trace_keeps_the_watched_ports_in_order_and_masks_unanswered_reads():
    seen = porttrace.read_accesses(os.path.join(FIXTURES, "trace.log"))
    assert seen == [("in", 0x1E9, 0x00, 1), ("out", 0x1E9, 0x10, 1),
                    ("in", 0x1E9, 0x10, 1), ("out", 0x1E9, 0x10, 1),
                    ("in", 0x1EA, 0x40, 1), ("out", 0x1EA, 0x41, 1),
                    # No device at 0x1EC: all ones, one byte of it read.
                    ("in", 0x1EC, 0xFF, 1), ("out", 0xE0, 0x5A, 1)]
    assert porttrace.show(seen[:2]) == "in 1E9 00 out 1E9 10"
    assert porttrace.show([("in", 0x1EA, 0x1234, 2)]) == "in/2 1EA 1234"


def test_accesses_of_reads_the_tables_words_and_refuses_the_unwatched():
    assert porttrace.accesses_of(b"in 1E9 23 out 1EA FB".split(), "t") == [
        ("in", 0x1E9, 0x23, 1), ("out", 0x1EA, 0xFB, 1)]
    for bad in (b"in 1E9", b"get 1E9 23", b"in 3F8 00", b"out 1E9 100", b""):
        with pytest.raises(porttrace.TableError):
            porttrace.accesses_of(bad.split(), "t")


A = (("in", 0x1E9, 0x23, 1), ("out", 0x1E9, 0x20, 1))
B = (("in", 0x1EA, 0xFC, 1), ("out", 0x1EA, 0xFA, 1))


def runs(copies_a, copies_b, merge=False):
    return [SimpleNamespace(copies=copies_a, times=1, blocks=[A],
                            merge=False),
            SimpleNamespace(copies=copies_b, times=1, blocks=[B],
                            merge=merge)]


@pytest.mark.parametrize("seen,batch,end,reached", [
    # Whole blocks in any order split, and the split ends after them.
    (list(A + B + A), runs(2, 1), 6, None),
    (list(B + A + A + B), runs(2, 2), 8, None),
    # A block cut in two by another run's does not.
    (list(A[:1] + B + A[1:]), runs(1, 1), None, 0),
    # One block too few: the split goes as far as it can.
    (list(A + B), runs(2, 1), None, 4),
    # Merged copies may leave fewer blocks, but at least one.
    (list(A + B), runs(1, 3, merge=True), 4, None),
    (list(A), runs(1, 3, merge=True), None, 2),
])
def test_match_blocks(seen, batch, end, reached):
    got, furthest = porttrace.match_blocks(seen, 0, batch)
    assert got == end
    if end is None:
        assert furthest[0] == reached


def test_report_sections_steps_and_kernel_log():
    report = fixture("report.log")
    assert list(report.sections) == ["run 1", "run 2", "run 1.1", "kernel"]
    assert report.step("run 1") == (0, b"Selected device 2\n", b"")
    assert report.step("run 1.1")[1].endswith(b"Set flow to RTS\n")
    assert report.step("run 9") == (None, b"", b"")
    # After the end marker, nothing is the report's.
    assert report.kernel[-1].endswith("tainting kernel")
    assert reports.kernel_faults(report.kernel) == []


def test_step_with_bad_hex_has_no_result():
    report = reports.parse_report("@@s\nstatus 0\nout 4g\n@@end-of-report\n")
    assert report.step("s") == (None, b"", b"")


FAULT_LINES = [
    "[   12.1] WARNING: CPU: 0 PID: 77 at uartmode.c:120 probe+0x10/0x20",
    "[   12.1] BUG: kernel NULL pointer dereference, address: 0000000000000008",
    "[   12.1] Oops: 0002 [#1] PREEMPT SMP NOPTI",
    "[   12.1] general protection fault, probably for non-canonical address",
    "[   12.1] Call Trace:",
    "[   12.1] WARNING: possible circular locking dependency detected",
    "[   12.1] WARNING: possible recursive locking detected",
    "[   12.1] WARNING: inconsistent lock state",
    "[   12.1] BUG: sleeping function called from invalid context at x.c:1",
    "[   12.1] DEBUG_LOCKS_WARN_ON(1)",
    "[   12.1] BUG: KASAN: slab-out-of-bounds in uartmode_write+0x2a/0x90",
    "[   12.1] UBSAN: shift-out-of-bounds in uartmode.c:200:12",
    "[  242.0] INFO: task insmod:88 blocked for more than 120 seconds.",
    "[   30.0] watchdog: BUG: soft lockup - CPU#0 stuck for 22s! [sh:1]",
    "[    0.1] Kernel panic - not syncing: IO-APIC + timer doesn't work!",
]
QUIET_LINES = [
    "[    2.9] uartmode: loading out-of-tree module taints kernel.",
    "[    0.0] Command line: console=ttyS0 quiet no_timer_check",
    "[    0.2] kasan: KernelAddressSanitizer initialized",
    "[    1.0] Warning: unable to open an initial console.",
]


@pytest.mark.parametrize("line", FAULT_LINES)
def test_every_kind_of_fault_is_one(line):
    assert reports.kernel_faults(QUIET_LINES + [line]) == [line]


@pytest.mark.parametrize("older,newer", [
    ("6.1.0-99", "6.1.0-100"),
    ("6.1.158-1", "6.1.158-1+deb12u1"),
    ("1.0~rc1-1", "1.0-1"),
    ("1.0-1", "1.0a-1"),
    ("2.0-1", "1:0.1-1"),
    ("6.12.9-1", "6.12.10-1"),
])
def test_debian_version_order(older, newer):
    assert kernels.debian_compare(older, newer) == -1
    assert kernels.debian_compare(newer, older) == 1
    assert kernels.debian_compare(newer, newer) == 0
    dpkg = shutil.which("dpkg")
    assert dpkg, "dpkg is not installed: the order is checked against it"
    assert subprocess.run([dpkg, "--compare-versions", older, "lt",
                           newer]).returncode == 0


def test_newest_kernel_deb_follows_debian_order_not_text(tmp_path):
    names = ["linux-image-6.1.0-99-amd64_6.1.150-1_amd64.deb",
             "linux-image-6.1.0-100-amd64_6.1.160-1_amd64.deb",
             "linux-image-6.1.0-100-cloud-amd64_6.1.160-1_amd64.deb",
             "linux-image-6.1.0-98-amd64_6.1.149-1_amd64.deb"]
    for name in names:
        (tmp_path / name).write_bytes(b"")
    newest = os.path.basename(kernels.newest_kernel_deb(str(tmp_path)))
    assert newest == names[1]
    # As text, -99 would win: the case shows what the order is for.
    plain = sorted(n for n in names if "cloud" not in n)
    assert plain[-1] == names[0]


def bzimage(release):
    data = bytearray(0x1000)
    data[0x202:0x206] = b"HdrS"
    data[0x20E:0x210] = (0x600).to_bytes(2, "little")
    banner = f"{release} (builder@host) #1 SMP".encode()
    data[0x800:0x800 + len(banner)] = banner
    return bytes(data)


def test_release_of_a_bzimage_and_of_a_vmlinux(tmp_path):
    image = tmp_path / "bzImage"
    image.write_bytes(bzimage("6.12.9-debug"))
    assert kernels.image_release(str(image)) == "6.12.9-debug"
    vmlinux = tmp_path / "vmlinux"
    vmlinux.write_bytes(b"\x7fELF" + b"\0" * 60 + b"Linux version "
                        b"6.1.0-59-amd64 (debian-kernel@lists.debian.org)")
    assert kernels.image_release(str(vmlinux)) == "6.1.0-59-amd64"


def kernel_package(tmp_path, name, version, files):
    """A .deb of name and version that holds files {path: bytes}."""
    tree = tmp_path / f"{name}-tree"
    (tree / "DEBIAN").mkdir(parents=True)
    (tree / "DEBIAN" / "control").write_text(
        f"Package: {name}\nVersion: {version}\nArchitecture: amd64\n"
        "Maintainer: t <t@example.org>\nDescription: t\n")
    for path, data in files.items():
        (tree / path).parent.mkdir(parents=True, exist_ok=True)
        (tree / path).write_bytes(data)
    deb = tmp_path / f"{name}_{version.replace(':', '%3a')}_amd64.deb"
    subprocess.run(["dpkg-deb", "--root-owner-group", "-Zgzip", "--build",
                    str(tree), str(deb)], check=True,
                   stdout=subprocess.DEVNULL)
    shutil.rmtree(tree)
    return str(deb)


def test_a_kernels_image_is_found_in_its_package_or_the_one_beside_it(
        tmp_path):
    release = "7.3.11+deb13-amd64"
    image = (b"\x7fELF" + b"\0" * 60 + b"Linux version " + release.encode()
             + b" (debian-kernel@lists.debian.org)")
    # Debian 12's and 13's kernels: the image in /boot of linux-image-R.
    old = kernel_package(tmp_path, "linux-image-6.1.0-61-amd64", "6.1.197-1",
                         {"boot/config-6.1.0-61-amd64": b"x",
                          "boot/vmlinuz-6.1.0-61-amd64": image})
    assert kernels.image_deb(old, [old]) == old
    # trixie-backports' 7.3: linux-image-R is empty, linux-binary-R holds
    # the image in /usr/lib/modules; another version's is not its own.
    version = "7.3.11-1~bpo13+1"
    meta = kernel_package(tmp_path, f"linux-image-{release}", version,
                          {"usr/share/doc/x/y": b"x"})
    binary = kernel_package(tmp_path, f"linux-binary-{release}", version,
                            {f"usr/lib/modules/{release}/vmlinuz": image})
    modules = kernel_package(tmp_path, f"linux-modules-{release}", version,
                             {f"usr/lib/modules/{release}/kernel/a.ko": b""})
    stale = kernel_package(tmp_path, "linux-binary-7.3.10+deb13-amd64",
                           "7.3.10-1~bpo13+1",
                           {"usr/lib/modules/7.3.10+deb13-amd64/vmlinuz":
                            image})
    assert kernels.image_of(meta) is None
    assert kernels.image_deb(meta, [stale, modules, meta, binary]) == binary
    kernel = kernels.Kernel(binary, str(tmp_path / "work"))
    assert kernel.release == release
    assert open(kernel.image, "rb").read() == image
    with pytest.raises(SystemExit):
        kernels.image_deb(meta, [stale, modules, meta])


def test_host_release_reads_the_codename(tmp_path):
    for codename in ("bookworm", "trixie"):
        path = tmp_path / codename
        path.write_text(f'PRETTY_NAME="Debian"\nVERSION_CODENAME={codename}\n')
        assert roots.host_release(str(path)) == codename
    assert roots.other_release("bookworm") == "trixie"
    assert roots.other_release("trixie") == "bookworm"


def test_boot_many_is_bounded_by_the_cpus_of_this_process():
    assert machine.cores() == len(os.sched_getaffinity(0)) >= 1
    assert machine.boot_many(range(5), lambda n: n * n) == [0, 1, 4, 9, 16]


def test_machine_command_line():
    pc = machine.Machine(kernel="/k", initrd="/i", append=["x=1"],
                         debugcons={0x1E9: 0x23}).command("/w")
    append = pc[pc.index("-append") + 1].split()
    assert append[:2] == ["console=ttyS0", "quiet"] and append[-1] == "x=1"
    for needed in ("no_timer_check", "nowatchdog", "pnpacpi=off"):
        assert needed in append
    pnp = machine.Machine(kernel="/k", pnp=True).command("/w")
    assert [a for a in pnp[pnp.index("-append") + 1].split()
            if "pnpacpi" in a] == []
    assert pc[pc.index("-machine") + 1] == "pc"
    assert "isa-debugcon,iobase=0x1e9,chardev=debugcon1e9,readback=0x23" in pc
    assert "/w/trace.log" in pc
    secure = machine.Machine(firmware="/v", disk="/d", trace=False,
                             serials=["stdio", "report"]).command("/w")
    assert secure[secure.index("-machine") + 1] == "q35,smm=on"
    assert "-kernel" not in secure and "-trace" not in secure
    assert secure[secure.index("-serial") + 1] == "stdio"
    assert pc[pc.index("-nic") + 1] == "none" and "-no-reboot" in pc
    # A networked guest that reboots on one disk image of many, watched
    # by debug consoles only.
    guest = machine.Machine(kernel="/k", disk="/d", trace=False,
                            nic="user,restrict=on", reboot=True,
                            snapshot=True, debugcons={0x1EA: 0}).command("/w")
    assert guest[guest.index("-nic") + 1] == "user,restrict=on"
    assert "-no-reboot" not in guest and "-trace" not in guest
    assert "if=virtio,format=raw,file=/d,snapshot=on" in guest
    assert "isa-debugcon,iobase=0x1ea,chardev=debugcon1ea,readback=0x0" \
        in guest
    assert "file,id=debugcon1ea,path=/w/debugcon1ea.bin" in guest


# Where a vm scenario's report goes: the last serial port, which the
# serial driver takes (8250.nr_uarts), never the kernel's console on
# ttyS0; serial2's UART 2 keeps ttyS1, and the scratch UART stays past
# the driver's ports.
@pytest.mark.parametrize("flags,tty,scratch_index", [
    ((), "/dev/ttyS1", None),
    (("serial2",), "/dev/ttyS2", None),
    (("scratch",), "/dev/ttyS1", 2),
])
def test_a_scenarios_report_has_a_serial_port_of_its_own(flags, tty,
                                                          scratch_index):
    import run_vm
    scenario = run_vm.Scenario("t", "t:1")
    for flag in flags:
        setattr(scenario, flag, True)
    command = run_vm.vm_of(scenario, "/k", "/i").command("/w")
    serials = [command[n + 1] for n, a in enumerate(command)
               if a == "-serial"]
    number = int(tty[len("/dev/ttyS"):])
    assert len(serials) == number + 1
    assert serials[0] == "chardev:console" and serials[-1] == "chardev:report"
    append = command[command.index("-append") + 1].split()
    assert "console=ttyS0" in append
    assert f"8250.nr_uarts={number + 1}" in append
    devices = [a for a in command if a.startswith("isa-serial,")]
    if scratch_index is None:
        assert devices == []
    else:
        assert devices[0].startswith(f"isa-serial,index={scratch_index},"
                                     "iobase=0x1e2,")
        assert scratch_index >= number + 1
    lines = run_vm.init_script(scenario, "/lib", "g", "0660").splitlines()
    assert lines.index(reports.report_to(tty)) < lines.index(
        f"section {reports.STARTED}")
    assert lines[-len(reports.REPORT_END):] == reports.REPORT_END
    assert not any(line.startswith("dmesg -n") for line in lines)


# out-on RELEASE holds on that release and every later one, by the
# release's numbers, not its text: 7.3 is past 6.12, 6.1 is not.
@pytest.mark.parametrize("out_on,release,out", [
    ({}, "7.3.11+deb13-amd64", b"default"),
    ({"6.12": b"a"}, "6.1.0-61-amd64", b"default"),
    ({"6.12": b"a"}, "6.12.124+deb13-amd64", b"a"),
    ({"6.12": b"a"}, "7.3.11+deb13-amd64", b"a"),
    ({"6.12": b"a"}, "6.2.0", b"default"),
    ({"6.12": b"a", "7.3": b"b"}, "7.2.1-amd64", b"a"),
    ({"6.12": b"a", "7.3": b"b"}, "7.3.11+deb13-amd64", b"b"),
    ({"6.12": b"a", "7": b"b"}, "10.1", b"b"),
])
def test_out_on_holds_from_its_release_on(out_on, release, out):
    import run_vm
    run = SimpleNamespace(out=b"default", out_on=out_on)
    assert run_vm.expected_output(run, release) == out


def test_both_tables_read_with_the_shared_keywords(tmp_path):
    import boot_systemd
    import run_vm
    scenarios = run_vm.parse(os.path.join(HERE, "scenarios.txt"))
    units = boot_systemd.parse(os.path.join(HERE, "units.txt"))
    assert scenarios and units
    assert any(s.debugcons and s.bytes for s in scenarios)
    assert any(u.debugcons and u.accesses for u in units)
    for parse, head in ((run_vm.parse, "  run uartmode -d 2\n  exit 0\n"),
                        (boot_systemd.parse, "  conffile absent\n  unit a b c 0"
                         "\n  output \"\"\n  failed none\n")):
        table = tmp_path / "table.txt"
        table.write_text("scenario bytes without a console\n" + head
                         + "  bytes 1E9 23\n")
        with pytest.raises(porttrace.TableError, match="no debugcon"):
            parse(str(table))


@pytest.mark.parametrize("name", ["run_vm", "debug_vm", "boot_systemd",
                                  "boot_secureboot", "ansible_vm"])
def test_every_suite_has_one_boot_of_a_job_in_a_work_directory(name):
    suite_module = importlib.import_module(name)
    assert list(inspect.signature(suite_module.boot).parameters) == [
        "job", "work"]
    # What differs between a suite's boots is the job's; what they share,
    # its setup.
    assert suite_module.Job._fields[-1] == "setup"
    assert "timeout" in suite_module.Setup._fields


def test_mounts_below_takes_the_path_and_below_deepest_first_and_no_sibling():
    mounts = ("/dev/vda / ext4 rw 0 0\n"
              "/dev/vda /w/root ext4 rw 0 0\n"
              "proc /w/root/proc proc rw 0 0\n"
              "udev /w/root/dev devtmpfs rw 0 0\n"
              "devpts /w/root/dev/pts devpts rw 0 0\n"
              "proc /w/root2/proc proc rw 0 0\n"
              "proc /w/my\\040root/proc proc rw 0 0\n")
    assert roots.mounts_below("/w/root", mounts) == [
        "/w/root/dev/pts", "/w/root/proc", "/w/root/dev", "/w/root"]
    assert roots.mounts_below("/w/root/", mounts)[-1] == "/w/root"
    assert roots.mounts_below("/w/my root", mounts) == ["/w/my root/proc"]
    assert roots.mounts_below("/w/none", mounts) == []


class Scripted:
    """A machine whose boots are shell commands: boot N runs the Nth."""

    def __init__(self, *boots):
        self.boots = boots

    def command(self, work):
        count = os.path.join(work, "boots")
        cases = " ".join(f"{n}) {b};;" for n, b in enumerate(self.boots, 1))
        return ["sh", "-c", f"n=$(( $(cat {count} 2>/dev/null || echo 0) + 1"
                f" )); echo $n >{count}; case $n in {cases} esac",
                "sh"]


HUNG_EARLY = "echo 'Running RCU-tasks wait API self tests' >console.log"
REPORTED = (f"printf '@@{reports.STARTED}\\n@@kernel\\n[ 1.0] ok\\n"
            f"{reports.END_MARKER}\\n' >report.log; "
            "echo '[ 1.1] reboot: Power down' >console.log")
HUNG_LATER = f"printf '@@{reports.STARTED}\\n' >report.log"


@pytest.mark.parametrize("boots,again,reported,count", [
    # A kernel that hung before the guest's /init ran is booted again...
    ((HUNG_EARLY, REPORTED), True, True, 2),
    # ... but only once, only when asked, ...
    ((HUNG_EARLY, HUNG_EARLY, REPORTED), True, False, 2),
    ((HUNG_EARLY, REPORTED), False, False, 1),
    # ... and never once /init has started: what hangs then is ours.
    ((HUNG_LATER, REPORTED), True, False, 1),
    ((REPORTED, HUNG_EARLY), True, True, 1),
])
def test_boot_again_only_when_the_guest_never_started(tmp_path, capsys, boots,
                                                       again, reported, count):
    work = str(tmp_path)
    report, failures, _ = machine.boot(
        Scripted(*(f"cd {work}; {b}" for b in boots)), work, 10,
        again_unless_started=again)
    assert (report is not None) == reported
    assert failures == [] if reported else \
        failures[0].startswith("no report from the guest")
    assert open(os.path.join(work, "boots")).read().strip() == str(count)
    said = capsys.readouterr().out
    assert ("never started; booting it once more" in said) == (count == 2)
    if count == 2:
        assert "RCU-tasks" in said


# Consoles recorded from debug-kernel boots with a fault planted in the
# driver: the ports' locks taken in the other order, a sleep under the
# driver's lock, an unlocked counter (on the KCSAN kernel).
@pytest.mark.parametrize("log,head,shown", [
    ("console-lock-order.log",
     "WARNING: possible circular locking dependency detected",
     ["uartmode_rs485_resync", "Call Trace:"]),
    ("console-sleep-under-lock.log",
     "BUG: scheduling while atomic: stress/62/0x00000002",
     ["Call Trace:", "dump_stack_lvl"]),
    ("console-kcsan-race.log",
     "BUG: KCSAN: data-race in uartmode_access [uartmode] / "
     "uartmode_access [uartmode]", ["uartmode_read"]),
    # A vm scenario's console, which has the kernel's lines alone, when a
    # run crashed the kernel through sysrq.
    ("console-panic.log", "Kernel panic - not syncing: sysrq triggered crash",
     ["Call Trace:", "dump_stack_lvl"]),
])
def test_first_fault_names_the_console_fault_and_its_frames(log, head, shown):
    console = open(os.path.join(FIXTURES, log), newline="").read()
    fault = reports.first_fault(console)
    first = fault.splitlines()[0]
    assert first.endswith(head) and "\r" not in fault
    assert [s for s in shown if s not in fault] == []
    result = subprocess.CompletedProcess([], 124, b"")
    text = machine.qemu_failure("no report from the guest", result, 420,
                                console)
    assert text.startswith("no report from the guest (timed out after 420 s)")
    assert first in text
    assert reports.first_fault("[ 1.0] Run /init as init process\n") == ""


def test_a_boot_is_stopped_soon_after_its_console_shows_a_fault(tmp_path):
    console = tmp_path / "console.log"
    guest = ["sh", "-c", f"echo '[ 1.0] BUG: scheduling while atomic' "
             f">>{console}; sleep 60"]
    result, stopped = machine.run_qemu(guest, str(console), 1,
                                       lambda lines: lines)
    assert stopped == "stopped 1 s after the console showed a fault"
    assert result.returncode != 0
    # A fault that the filter passes by stops nothing.
    console.write_text("")
    quiet = ["sh", "-c", f"echo '[ 1.0] BUG: KCSAN: data-race in a / b' "
             f">>{console}; sleep 2; echo done"]
    result, stopped = machine.run_qemu(quiet, str(console), 1,
                                       lambda lines: [])
    assert stopped is None and result.returncode == 0
    assert result.stdout == b"done\n"


def fixture(name):
    """A recorded report as every suite reads it (reports.read_report)."""
    return reports.read_report(os.path.join(FIXTURES, name))


# The report reader on recorded consoles and reports: each row a log, a
# step, and what the reader must say of it (None: a whole result).
@pytest.mark.parametrize("log,name,damage,status", [
    ("console-scenario.log", "run 2", None, 0),
    ("console-scenario.log", "run 6", None, 255),
    ("console-scenario.log", "run 99", "left no result", None),
    ("console-spliced.log", "run 2",
     "has a damaged out line: 'out 53656c6563746564[    3.101234] serial "
     "00:04: ttyS1", None),
    ("console-spliced.log", "run 3", None, 0),
    ("console-step-cut.log", "run 2", "was cut off after its status line",
     None),
    ("console-kernel-line.log", "setup device", None, 0),
    ("console-kernel-line.log", "run 1.1", None, 0),
    # A debug phase's report, stopped after its last step's whole result
    # (recorded before the steps wrote their names first).
    ("report-cut-off.log", "insmod", None, 0),
    ("report-cut-off.log", "device", None, 0),
    # A vm scenario's own report port when the kernel panicked in run 2,
    # when run 2 wrote bytes of its own to that port, and when run 2
    # never ended and the boot timed out: run 2 had written its name.
    ("report-panic.log", "run 1", None, 0),
    ("report-panic.log", "run 2",
     "was running when the report ended: no line of its result came", None),
    ("report-panic.log", "run 3", "left no result", None),
    ("report-garbage.log", "run 1", None, 0),
    ("report-garbage.log", "run 2",
     "holds a control character: '\\x01\xff noise \\x1b[0mstatus 0'",
     None),
    ("report-garbage.log", "run 3", None, 0),
    ("report-timeout.log", "run 1", None, 0),
    ("report-timeout.log", "run 2",
     "was running when the report ended: no line of its result came", None),
    ("report-whole.log", "run 2", None, 0),
    ("report-whole.log", "run 3", None, 3),
    # Edits of that whole report: run 2's section twice, first with status
    # 1; the report cut off inside run 2's out line.
    ("report-repeated.log", "run 2", "comes 2 times in the report", None),
    ("report-repeated.log", "run 1", None, 0),
    ("report-cut-line.log", "run 2",
     "was cut off: the report ends inside its line 'out 7365'", None),
    ("report-cut-line.log", "run 1", None, 0),
])
def test_report_reader_on_recorded_logs(log, name, damage, status):
    report = fixture(log)
    said = report.damage(name)
    assert (said is None) if damage is None else said.startswith(damage)
    assert report.step(name)[0] == status


# What the reader says of a report as a whole: whether it reached its
# end, what is wrong with it as a whole, and how far one without its end
# came.  The lone CR and the form feed before the end marker are edits of
# report-whole.log: in text mode (universal newlines) or by splitlines()
# the marker would be a line of its own there.
@pytest.mark.parametrize("log,complete,broken,reached", [
    ("report-whole.log", True, [], None),
    ("report-repeated.log", True, ["@@run 2 comes 2 times"], None),
    ("report-garbage.log", True,
     ["@@run 2 holds a control character: '\\x01\xff noise \\x1b[0m"
      "status 0'"], None),
    ("report-lone-cr.log", False,
     ["@@kernel holds a control character: '[    1.040299]     TERM=linux"
      "\\r@@end-of-report'"], "the report ends inside @@kernel"),
    ("report-form-feed.log", False,
     ["@@kernel holds a control character: '[    1.040299]     TERM=linux"
      "\\x0c@@end-of-report'"], "the report ends inside @@kernel"),
    ("report-panic.log", False, [],
     "the report ends inside step @@run 2, which was running when the "
     "report ended: no line of its result came"),
    ("report-cut-line.log", False, [],
     "the report ends inside step @@run 2, which was cut off: the report "
     "ends inside its line 'out 7365'"),
    ("report-cut-off.log", False, [],
     "the report ends after @@device, which is whole"),
    # A debug phase's recorded report, cut off after the line that names
    # the loads that it starts together.
    ("report-debug-cut.log", False, [],
     "the report ends inside @@together stress-rs485-s1-a, "
     "stress-rs485-s1-b, stress-rs485-s2, stress-dev-root, "
     "stress-dev-member, tool-root, tool-member"),
])
def test_the_report_as_a_whole(log, complete, broken, reached):
    report = fixture(log)
    assert report.complete == complete
    assert report.broken() == broken
    if not complete:
        assert report.reached() == reached
    if log in ("report-lone-cr.log", "report-form-feed.log"):
        text = open(os.path.join(FIXTURES, log), errors="replace").read()
        assert reports.END_MARKER in text.splitlines()


def test_a_report_without_its_end_is_read_as_far_as_it_came():
    data = open(os.path.join(FIXTURES, "report-cut-off.log"), "rb").read()
    report = reports.parse_report(data)
    assert not report.complete and list(report.sections) == [
        "started", "insmod", "device"]
    # The end marker counts only as a whole line, ended by LF alone (the
    # tty's CR before it aside).
    for end in (b"[ 9.0] x @@end-of-report\n", b"@@end-of-report",
                b"\r@@end-of-report\n", b"@@end-of-report\r\r\n"):
        assert not reports.parse_report(data + end).complete, end
    assert reports.parse_report(data + b"@@end-of-report\r\n").complete
    # The last section is the last that came, even when its name came
    # before: the report ends inside the second insmod.
    again = reports.parse_report(data + b"@@insmod\r\nstatus 0\r\n")
    assert again.last == "insmod" and again.reached() == (
        "the report ends inside step @@insmod, which comes 2 times in the "
        "report")
    # A section's name cut off: the report ends inside that section.
    assert reports.parse_report(data + b"@@loa").reached() == (
        "the report ends inside step @@loa, which was cut off: the report "
        "ends inside its line '@@loa'")
    # Lines after a whole step that are not the protocol's are damage.
    bad = reports.parse_report("@@s\nstatus 0\nout \nerr \n"
                               "See \"systemctl status x\" for details.\n"
                               "@@end-of-report\n")
    assert bad.damage("s") == ("holds a line that is not the report's: "
                               "'See \"systemctl status x\" for details.'")


# The strict readers of free-form sections: each section there once and
# whole, hex one line of hex; never an exception.
@pytest.mark.parametrize("text,form,value,damage", [
    ("@@a\nx\ny\n", "lines", ["x", "y"], None),
    ("@@a\n", "lines", [], None),
    ("@@b\nx\n", "lines", None, "left no section"),
    ("@@a\nx\n@@a\ny\n", "lines", None, "comes 2 times in the report"),
    ("@@a\nx\ry\n", "lines", None, "holds a control character: 'x\\ry'"),
    ("@@a\nx\ty\r\n", "lines", ["x\ty"], None),
    ("@@a\n41420a\n", "hex", b"AB\n", None),
    ("@@a\n\n", "hex", b"", None),
    ("@@a\n", "hex", None, "is not one line of hex: ''"),
    ("@@a\n4142Failed to\n", "hex", None,
     "is not one line of hex: '4142Failed to'"),
    ("@@a\n4142\n43\n", "hex", None, "is not one line of hex: '4142\\n43'"),
    ("@@a\n414\n", "hex", None, "is not one line of hex: '414'"),
])
def test_free_form_sections_are_read_strictly(text, form, value, damage):
    report = reports.parse_report(text + reports.END_MARKER + "\n")
    assert getattr(report, form)("a") == (value, damage)
    values, failures = report.read({"a": form})
    assert values == {"a": value}
    assert failures == ([] if damage is None else
                        [f"the report's section @@a {damage}"])


def recorded_work(name, work):
    """The files that a recorded boot left in its work directory besides
    its report, into work: the debug consoles' bytes and QEMU's trace
    (reduced to the watched ports' lines)."""
    shutil.copytree(os.path.join(FIXTURES, name), work, dirs_exist_ok=True)


def vm_check(name):
    """run_vm's check of a scenario of faults.txt, the table of the
    recorded report-whole.log, report-garbage.log and others, whose boots
    had no watched access."""
    def check(report, work):
        import run_vm
        scenario, = [s for s in run_vm.parse(os.path.join(FIXTURES,
                                                           "faults.txt"))
                     if s.name == name]
        open(os.path.join(work, "trace.log"), "w").close()
        setup = SimpleNamespace(
            rule=run_vm.DeviceRule("uartmode", "0660", ""),
            kernel=SimpleNamespace(release="6.1.0-61-amd64"))
        return run_vm.check(scenario, setup, report, work)
    return check


def debug_check(report, work):
    """debug_vm's verdict on the report of its first phase, whose
    report-debug.log was recorded."""
    import debug_vm
    return debug_vm.phase_failures(report, debug_vm.PHASES[0].loads)[0]


def systemd_check(report, work):
    """boot_systemd's check of units.txt's first row, whose
    report-systemd.log and work-systemd were recorded."""
    import boot_systemd
    row = boot_systemd.parse(os.path.join(HERE, "units.txt"))[0]
    recorded_work("work-systemd", work)
    return boot_systemd.check(row, report, work)


def secureboot_a(report, work):
    import boot_secureboot
    return boot_secureboot.check_a(report, "6.1.0-61-amd64")


def secureboot_c(report, work):
    import boot_secureboot
    recorded_work("work-secureboot-c", work)
    return boot_secureboot.check_c(report, work)


# Each suite's own check on its recorded report, which passes, and on
# edits of it that damage it: a section twice, the first time with a
# failure; a step cut off after its status line; a section missing or
# merged into the one before; foreign text in a section of hex.
@pytest.mark.parametrize("check,log,failures", [
    (vm_check("whole"), "report-whole.log", []),
    (vm_check("whole"), "report-repeated.log",
     ["run 2 (root sh b'-c echo second; echo to-err >&2') comes 2 times in "
      "the report"]),
    (vm_check("fault garbage"), "report-garbage.log",
     ["run 2 (root sh b\"-c printf '\\x01\\xff noise \\x1b[0m' "
      ">/dev/ttyS1; echo second\") holds a control character: "
      "'\\x01\xff noise \\x1b[0mstatus 0'"]),
    (debug_check, "report-debug.log", []),
    (debug_check, "report-debug-repeated.log",
     ["insmod: comes 2 times in the report"]),
    (debug_check, "report-debug-lockdep-cut.log",
     ["lockdep: was cut off after its status line"]),
    (systemd_check, "report-systemd.log", []),
    (systemd_check, "report-systemd-repeated.log",
     ["the report's section @@uartmode comes 2 times in the report"]),
    (systemd_check, "report-systemd-merged.log",
     ["the report's section @@failed left no section"]),
    (systemd_check, "report-systemd-foreign-hex.log",
     ["the report's section @@output is not one line of hex: "
      "'53656c65637465642064657669636520320a53656c6563746564205253343835"
      "206d6f64650a53657420666c6f7720746f205254530a\\nFailed to iterate "
      "through journal: Bad message'"]),
    (secureboot_a, "report-secureboot-a.log", []),
    (secureboot_a, "report-secureboot-a-modprobe-cut.log",
     ["step @@modprobe was cut off after its status line"]),
    (secureboot_c, "report-secureboot-c.log", []),
    (secureboot_c, "report-secureboot-c-merged.log",
     ["the report's section @@device left no section"]),
])
def test_each_suites_check_names_the_damage(tmp_path, check, log, failures):
    assert check(fixture(log), str(tmp_path)) == failures


def test_foreign_text_in_a_section_of_hex_is_named_not_raised(tmp_path):
    said = secureboot_c(fixture("report-secureboot-c-foreign-hex.log"),
                        str(tmp_path))
    assert len(said) == 1 and said[0].startswith(
        "the report's section @@service-output is not one line of hex: "
        "'53656c65637465642064Failed to iterate6576")


def test_the_kernels_whole_lines_on_a_shared_channel_are_named_not_damage():
    report = fixture("console-kernel-line.log")
    assert report.stray() == [
        "@@setup device: [   10.413633] __common_interrupt: 1.35 No irq "
        "handler for vector"]
    # Spliced into a line of the protocol, the kernel's text is damage.
    assert fixture("console-spliced.log").stray() == []


def replayed(tmp_path, report_log, console_log, then="sleep 60"):
    """A boot whose guest leaves recorded logs as its report and console,
    then runs then: hangs, as a debug boot after a kernel report or a
    step that never ends does, or ends."""
    work = str(tmp_path / "work")
    os.makedirs(work)
    copy = "true"
    if console_log:
        copy += f"; cp {os.path.join(FIXTURES, console_log)} console.log"
    if report_log:
        copy += f"; cp {os.path.join(FIXTURES, report_log)} report.log"
    return work, Scripted(f"cd {work}; {copy}; {then}")


# What the developer is told of a boot without its report, on recorded
# logs: a hang after a lockdep report, stopped soon after it; a kernel
# panic in the middle of the runs, after which QEMU ends by itself; a run
# that never ends, which the boot's time-out stops.
@pytest.mark.parametrize("logs,then,timeout,checks,said,unsaid", [
    (("report-cut-off.log", "console-lock-order.log"), "sleep 60", 30,
     {"stop_after_fault": 1},
     ["the report ends after @@device, which is whole (stopped 1 s after "
      "the console showed a fault)", "first fault on the console:",
      "WARNING: possible circular locking dependency detected"], []),
    (("report-panic.log", "console-panic.log"), "true", 30, {},
     ["the report ends inside step @@run 2, which was running when the "
      "report ended: no line of its result came (QEMU exited with 0)",
      "first fault on the console:\n"
      "             [    1.298626] Kernel panic - not syncing: sysrq "
      "triggered crash",
      "[    1.298233] sysrq: Trigger a crash"], []),
    (("report-timeout.log", "console-timeout.log"), "sleep 60", 2, {},
     ["the report ends inside step @@run 2, which was running when the "
      "report ended: no line of its result came (timed out after 2 s)",
      "console: [    0.623784] acpi PNP0A03:00: fail to add MMCONFIG"],
     ["first fault"]),
])
def test_the_suites_failure_text_on_a_boot_without_its_report(
        tmp_path, logs, then, timeout, checks, said, unsaid):
    work, guest = replayed(tmp_path, *logs, then=then)
    report, failures, seconds = machine.boot(guest, work, timeout, **checks)
    assert report is None and len(failures) == 1 and seconds < 20
    lines = suite.verdict_lines("a job", suite.Result(
        failures, seconds, "5 runs"), work)
    text = "\n".join(lines)
    shown = text.splitlines()
    assert shown[0].startswith("FAIL a job (5 runs, boot ")
    assert shown[1] == f"     no report from the guest in {work}; " + said[0]
    assert shown[-1] == f"     its console, report and trace: {work}"
    assert [s for s in said if s not in text] == []
    assert [s for s in unsaid if s in text] == []
    assert os.path.isdir(work)


# What machine.boot, every suite's boot, makes of a whole report that is
# damaged, of an end marker that is no line of its own, and of a console
# that shows a fault after the report's kernel log, before the power-off.
@pytest.mark.parametrize("logs,failure", [
    (("report-whole.log", "console-whole.log"), None),
    (("report-repeated.log", "console-whole.log"),
     "the report is damaged:\n    @@run 2 comes 2 times"),
    (("report-garbage.log", "console-garbage.log"),
     "the report is damaged:\n    @@run 2 holds a control character: "
     "'\\x01\xff noise \\x1b[0mstatus 0'"),
    (("report-lone-cr.log", "console-whole.log"),
     "no report from the guest in {work}; the report ends inside @@kernel "
     "(QEMU exited with 0)"),
    (("report-form-feed.log", "console-whole.log"),
     "no report from the guest in {work}; the report ends inside @@kernel "
     "(QEMU exited with 0)"),
    (("report-late-warning.log", "console-late-warning.log"),
     "the console shows a fault:\n    [    1.587787] WARNING: planted after "
     "the report"),
    (("report-whole.log", None), "no console at {work}/console.log"),
])
def test_every_boot_fails_on_a_damaged_report_and_a_consoles_fault(
        tmp_path, logs, failure):
    work, guest = replayed(tmp_path, *logs, then="true")
    report, failures, _ = machine.boot(guest, work, 30)
    if failure is None:
        assert failures == [] and report.complete
    else:
        assert failures[0].split("\n    QEMU said")[0] == \
            failure.format(work=work)
        assert len(failures) == 1


def test_a_job_whose_check_raises_fails_alone_and_keeps_its_directory(
        tmp_path, capsys):
    works = [str(tmp_path / name) for name in ("a", "b", "c")]
    for work in works:
        os.makedirs(work)

    def boot(job, work):
        if job == "b":
            bytes.fromhex("4142Failed")
        return suite.Result([], 1.0)
    status = suite.run_suite("t", [(n, w, n) for n, w in zip("abc", works)],
                             boot, 0.0, 0.0)
    said = capsys.readouterr().out.splitlines()
    assert status == 1
    assert said[0].startswith("ok   a (boot ")
    assert said[1].startswith("FAIL b (boot ")
    assert said[2] == ("     the suite's check raised ValueError: non-hexadecimal"
                       " number found in fromhex() arg at position 6")
    assert f"     its console, report and trace: {works[1]}" in said
    assert any(line.startswith("ok   c (boot ") for line in said)
    assert said[-1].startswith("t: 2 of 3 passed")
    assert [os.path.isdir(w) for w in works] == [False, True, False]


def test_the_suites_failure_text_on_a_step_cut_off(tmp_path):
    work, guest = replayed(tmp_path, None, "console-step-cut.log", "true")
    report, failures, seconds = machine.boot(guest, work, 30,
                                             report="console.log")
    assert failures == [] and report.complete
    assert report.step("run 2") == (None, b"", b"")
    assert report.damage("run 2") == "was cut off after its status line"
    assert report.step("run 3")[0] == 0
    lines = suite.verdict_lines("a scenario", suite.Result(
        [f"run 2 {report.damage('run 2')}"], seconds), work)
    assert lines[1] == "     run 2 was cut off after its status line"
    # A job that passed leaves nothing behind.
    status = suite.run_suite("t", [("a scenario", work, None)],
                             lambda job, where: suite.Result([], seconds),
                             0.0, 0.0)
    assert status == 0 and not os.path.exists(work)


def test_the_ansible_suites_traces_name_every_guest_and_phase(tmp_path):
    import ansible_vm
    path = os.path.join(HERE, "ansible", "traces.txt")
    traces = ansible_vm.read_traces(path)
    assert sorted(traces) == sorted((g, p) for g in ansible_vm.SIMULATED
                                    for p in ansible_vm.PHASES)
    assert all(traces.values())
    text = open(path).read()
    cut = tmp_path / "traces.txt"
    cut.write_text(text[:text.index("pc2 boot")])
    with pytest.raises(porttrace.TableError, match="no accesses for pc2 boot"):
        ansible_vm.read_traces(str(cut))
    cut.write_text("pc1 later\n  in 1E9 00\n")
    with pytest.raises(porttrace.TableError, match="PHASE one of"):
        ansible_vm.read_traces(str(cut))
