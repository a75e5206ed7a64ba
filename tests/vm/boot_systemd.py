#!/usr/bin/env python3
"""Boots a Debian userland of this machine's release under systemd with the
package installed, and checks what its boot unit, uartmode.service, did.

The root is made by debootstrap (minbase with systemd and udev), stripped
of what a boot does not read, and kept as a tar file in the downloads
directory, named by a hash of how it was made, so that a second run skips
debootstrap.  Each run unpacks it, installs the built .deb with dpkg -i in
a chroot, adds a report unit, and packs it as an initramfs; each row of the
table adds its own /etc/default/uartmode (or none) as a second archive, and
boots Debian's kernel with rdinit=/sbin/init under QEMU's TCG.  The rows
boot at the same time, one QEMU each.

The report unit runs after uartmode.service and the serial getty, first
runs the row's clients of the kernel's RS-485 interface (pyserial and
libmodbus, on a third UART that the module hooks), writes the units'
states, the unit's journal, the devices it finds, the clients' output and
the kernel log to the second serial port, and powers off.  The rows compare that, and QEMU's own
trace of the guest's accesses to the watched ports over the whole boot,
with the table.  A missing debootstrap, mirror, kernel, QEMU or kernel
module fails the test.
"""

import collections
import glob
import os
import shlex
import shutil
import sys
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kernels  # noqa: E402
import machine  # noqa: E402
from suite import Result, run_suite  # noqa: E402
import roots  # noqa: E402
from harness import fail, run, tool_deb  # noqa: E402
from kernels import Kernel, newest_kernel_deb  # noqa: E402
from machine import Machine  # noqa: E402
from porttrace import (check_shared, compare_exactly,  # noqa: E402
                       shared_keyword, trace_failures)
from reports import PRELUDE, properties  # noqa: E402
from roots import chroot, cpio  # noqa: E402
from run_cases import Quoted, TableError, table_lines, tokenize  # noqa: E402

CONFFILE = "etc/default/uartmode"
# The units whose ordering before uartmode.service a row may check.
ORDERED = ["local-fs.target", "systemd-modules-load.service",
           "systemd-tmpfiles-setup.service"]
REPORT_TTY = "/dev/ttyS1"
BOOT_ARGS = ["rdinit=/sbin/init", "systemd.show_status=false"]
# The clients' program in every root, and the commands of a row's clients.
CLIENT = "/usr/local/sbin/uartmode-vm-client"
CLIENTS_SCRIPT = "/usr/local/lib/uartmode-vm/clients"

REPORT_UNIT = """\
[Unit]
Description=Report the boot to the test that made this root
DefaultDependencies=no
After=uartmode.service serial-getty@ttyS0.service sysinit.target

[Service]
Type=oneshot
ExecStart=/usr/local/sbin/uartmode-vm-report

[Install]
WantedBy=multi-user.target
"""

# The report: sections that boot_systemd.py reads back.  The unit's own
# processes' output is given in hex, so that it compares byte for byte.
REPORT_SCRIPT = "#!/bin/sh\n" + PRELUDE + f"""\
# Reports the boot to the test that made this root, then powers off.
# A row's clients run first: they set the line mode the way applications
# do, and the report shows what they got.  A client that hangs still
# leaves a report.
if [ -x {CLIENTS_SCRIPT} ]; then
  timeout -k 5 60 {CLIENTS_SCRIPT} >/run/uartmode-vm-clients 2>&1 ||
    echo "clients stopped: status $?" >>/run/uartmode-vm-clients
fi
journalctl --sync
{{
  echo @@uartmode
  systemctl show -p ActiveState,SubState,Result,ExecMainStatus \\
    -p ActiveEnterTimestampMonotonic,InactiveExitTimestampMonotonic \\
    -p After,Before uartmode.service
  echo @@before
  systemctl show -p Id,ActiveEnterTimestampMonotonic {" ".join(ORDERED)}
  echo @@getty
  systemctl show -p After,InactiveExitTimestampMonotonic \\
    serial-getty@ttyS0.service
  echo @@failed
  systemctl list-units --failed --plain --no-legend --full
  echo @@output
  journalctl -b --no-pager -o cat _SYSTEMD_UNIT=uartmode.service |
    od -An -v -tx1 | tr -d ' \\n'
  echo
  echo @@journal
  journalctl -b --no-pager -o cat -u uartmode.service
  echo @@device
  if [ -e /dev/uartmode ]; then stat -c '%U %G %a %F' /dev/uartmode; fi
  echo @@lock
  if [ -e /run/lock/uartmode.lock ]; then
    stat -c '%U %G %a %F' /run/lock/uartmode.lock
  fi
  echo @@modules
  cut -d' ' -f1 /proc/modules
  echo @@lockdown
  cat /sys/kernel/security/lockdown
  echo @@clients
  if [ -e /run/uartmode-vm-clients ]; then
    od -An -v -tx1 /run/uartmode-vm-clients | tr -d ' \\n'
  fi
  echo
  kernel_log
  end_report
}} >/run/uartmode-vm-report 2>&1
# The tty's last close waits for what it holds to go out.
cat /run/uartmode-vm-report >{REPORT_TTY}
systemctl poweroff -ff
"""


# Raises the kernel's lockdown once the modules are loaded and before the
# unit runs, as a kernel locked down from the start would be with a signed
# module.
LOCKDOWN_UNIT = """\
[Unit]
Description=Lock the kernel down after the modules are loaded
DefaultDependencies=no
After=systemd-modules-load.service
Before=uartmode.service

[Service]
Type=oneshot
ExecStart=/bin/sh -c 'echo {mode} >/sys/kernel/security/lockdown'
"""
LOCKDOWN_MODES = (b"none", b"integrity", b"confidentiality")


class Scenario:
    """A scenario of units.txt: one boot under systemd."""

    def __init__(self, name, where):
        self.name, self.where = name, where
        self.conffile = None
        self.kernel_args = []
        self.module = False
        self.debugcons = {}
        self.unit = None
        self.output = None
        self.output_has, self.journal_has = [], []
        self.failed = None
        self.getty_after = False
        self.ordered_after = []
        self.device = None
        self.lock = None
        # The lockdown that a unit raises after the modules are loaded, and
        # the one that the report must show.
        self.lockdown = None
        self.lockdown_after = "none"
        self.bytes, self.accesses = {}, []
        self.files = {}
        self.third_uart = False
        self.clients, self.client_output = [], None
        self.kernel_has = []


def quoted_text(words, where, keyword):
    if not words or not all(isinstance(w, Quoted) for w in words):
        raise TableError(f"{where}: {keyword} takes quoted text")
    return b"".join(bytes(w) for w in words)


def set_conffile(row, words, where):
    if words in ([b"installed"], [b"absent"]):
        row.conffile = words[0].decode()
    else:
        row.conffile = quoted_text(words, where, "conffile")


def add_kernel_args(row, words, where):
    row.kernel_args += [w.decode() for w in words]


def set_flag(name):
    def handler(row, words, where):
        setattr(row, name, True)
    return handler


def add_file(row, words, where):
    if len(words) < 2 or isinstance(words[0], Quoted) or \
            not words[0].startswith(b"/"):
        raise TableError(f"{where}: file /PATH \"TEXT\"")
    row.files[words[0].decode()] = quoted_text(words[1:], where, "file")


def add_client(row, words, where):
    if len(words) != 2 or any(isinstance(w, Quoted) for w in words):
        raise TableError(f"{where}: client NAME TTY")
    row.clients.append([w.decode() for w in words])


def add_text(keyword, name):
    """A keyword whose quoted text adds to one text of the row."""
    def handler(row, words, where):
        setattr(row, name, (getattr(row, name) or b"")
                + quoted_text(words, where, keyword))
    return handler


def add_item(keyword, name):
    """A keyword whose quoted text is one more item of a list."""
    def handler(row, words, where):
        getattr(row, name).append(quoted_text(words, where, keyword))
    return handler


def set_lockdown(keyword, name):
    def handler(row, words, where):
        if len(words) != 1 or words[0] not in LOCKDOWN_MODES:
            raise TableError(f"{where}: {keyword} none|integrity|"
                             "confidentiality")
        setattr(row, name, words[0].decode())
    return handler


def set_unit(row, words, where):
    if len(words) != 4:
        raise TableError(f"{where}: unit ACTIVE SUB RESULT STATUS")
    row.unit = [w.decode() for w in words]


def set_failed(row, words, where):
    row.failed = sorted(w.decode() for w in words if w != b"none")


def add_ordered_after(row, words, where):
    names = [w.decode() for w in words]
    if not names or any(n not in ORDERED for n in names):
        raise TableError(f"{where}: ordered-after takes units of "
                         f"{' '.join(ORDERED)}")
    row.ordered_after += names


def set_file_state(keyword, allow_none):
    def handler(row, words, where):
        if not (allow_none and words == [b"none"]) and len(words) < 4:
            raise TableError(f"{where}: {keyword} OWNER GROUP MODE TYPE"
                             f"{'|none' if allow_none else ''}")
        setattr(row, keyword, " ".join(w.decode() for w in words))
    return handler


# Each keyword of units.txt after "scenario NAME" (and the shared debugcon,
# bytes and access), and what reads it; the table's header says what each
# one means.
KEYWORDS = {
    "conffile": set_conffile,
    "kernel": add_kernel_args,
    "module": set_flag("module"),
    "file": add_file,
    "ttyS2": set_flag("third_uart"),
    "client": add_client,
    "client-output": add_text("client-output", "client_output"),
    "kernel-has": add_item("kernel-has", "kernel_has"),
    "lockdown": set_lockdown("lockdown", "lockdown"),
    "lockdown-after": set_lockdown("lockdown-after", "lockdown_after"),
    "unit": set_unit,
    "output": add_text("output", "output"),
    "output-has": add_item("output-has", "output_has"),
    "journal-has": add_item("journal-has", "journal_has"),
    "failed": set_failed,
    "ordered-after": add_ordered_after,
    "getty-after": set_flag("getty_after"),
    "device": set_file_state("device", False),
    "lock": set_file_state("lock", True),
}


def parse(path):
    rows, row = [], None
    for where, keyword, rest in table_lines(path):
        if keyword == "scenario":
            row = Scenario(rest, where)
            rows.append(row)
            continue
        if row is None:
            raise TableError(f"{where}: '{keyword}' before any scenario")
        words = tokenize(rest, where)
        if keyword in KEYWORDS:
            KEYWORDS[keyword](row, words, where)
        elif not shared_keyword(row, keyword, words, where):
            raise TableError(f"{where}: unknown keyword '{keyword}'")
    for r in rows:
        for need in ("conffile", "unit", "failed"):
            if getattr(r, need) is None:
                raise TableError(f"{r.where}: scenario '{r.name}' has no "
                                 f"{need}")
        if r.output is None and not r.output_has:
            raise TableError(f"{r.where}: scenario '{r.name}' has neither "
                             "output nor output-has")
        if bool(r.clients) != (r.client_output is not None):
            raise TableError(f"{r.where}: scenario '{r.name}' needs client "
                             "and client-output together")
        check_shared(r)
    return rows




def install_module(root, kmod, dkms_debs, kernel):
    """The module in updates/, with the kernel's lists of what is built in,
    and uartmode-dkms's files without its sources, as DKMS would leave
    them after building the module."""
    if not kmod or not os.path.exists(kmod):
        fail(f"a row needs the kernel module, and there is none at {kmod}: "
             "the kernel-module test builds it")
    if len(dkms_debs) != 1:
        fail(f"a row needs one uartmode-dkms_*.deb, found {dkms_debs}: the "
             "debian-package test builds it")
    modules = os.path.join(root, "lib/modules", kernel.release)
    os.makedirs(os.path.join(modules, "updates"), exist_ok=True)
    shutil.copy(kmod, os.path.join(modules, "updates", "uartmode.ko"))
    kernels.kernel_modules_of(kernel.deb, root, kernel.release)
    chroot(root, ["depmod", kernel.release], "depmod in the root")
    # The root's /lib is a link to usr/lib, which the package's /lib joins.
    run(f"dpkg-deb --fsys-tarfile {shlex.quote(dkms_debs[0])} | tar -x -C "
        f"{shlex.quote(root)} --keep-directory-symlink --exclude=./usr/src",
        "unpacking uartmode-dkms's files without its sources", shell=True)
    sysusers = glob.glob(os.path.join(root,
                                      "usr/lib/sysusers.d/uartmode*.conf"))
    if sysusers:
        chroot(root, ["systemd-sysusers"] + ["/" + os.path.relpath(s, root)
                                             for s in sysusers],
               "systemd-sysusers in the root")
    else:
        chroot(root, ["groupadd", "--system", "-f", "uartmode"],
               "groupadd uartmode in the root")


def make_root(name, tar, deb, module, options, kernel, work):
    """One root as an initramfs: the base, the package, the report unit;
    with the module when asked.  Returns the archive and the conffile as
    the package installed it."""
    root = os.path.join(work, f"root-{name}")
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(root)
    run(["tar", "-C", root, "--numeric-owner", "-xf", tar],
        "unpacking the base root")
    shutil.copy(deb, os.path.join(root, "tmp", "uartmode.deb"))
    chroot(root, ["dpkg", "-i", "/tmp/uartmode.deb"], "dpkg -i of the package")
    os.remove(os.path.join(root, "tmp", "uartmode.deb"))
    wants = os.path.join(root, "etc/systemd/system/sysinit.target.wants/"
                         "uartmode.service")
    if not os.path.lexists(wants):
        fail("dpkg -i did not enable uartmode.service for sysinit.target")
    if module:
        install_module(root, options.kmod,
                       glob.glob(os.path.join(options.deb_dir,
                                              "uartmode-dkms_*.deb")),
                       kernel)
    units = os.path.join(root, "etc/systemd/system")
    with open(os.path.join(units, "uartmode-vm-report.service"), "w") as f:
        f.write(REPORT_UNIT)
    script = os.path.join(root, "usr/local/sbin/uartmode-vm-report")
    os.makedirs(os.path.dirname(script), exist_ok=True)
    with open(script, "w") as f:
        f.write(REPORT_SCRIPT)
    os.chmod(script, 0o755)
    client = os.path.join(root, CLIENT.lstrip("/"))
    shutil.copy(os.path.join(os.path.dirname(os.path.abspath(__file__)),
                             "rs485_client.py"), client)
    os.chmod(client, 0o755)
    chroot(root, ["systemctl", "enable", "uartmode-vm-report.service"],
           "enabling the report unit")
    # The conffile comes with each row.
    conffile = os.path.join(root, CONFFILE)
    installed = open(conffile, "rb").read()
    os.remove(conffile)
    # /usr is not newer than /etc and /var: no update services at boot.
    usr = os.stat(os.path.join(root, "usr")).st_mtime
    for d in ("etc", "var"):
        done = os.path.join(root, d, ".updated")
        open(done, "w").close()
        os.utime(done, (usr + 2, usr + 2))
    archive = os.path.join(work, f"root-{name}.cpio")
    cpio(root, archive)
    shutil.rmtree(root)
    return archive, installed





# The report's sections as the check reads them: each a free-form
# section of lines, or one line of hex.
SECTIONS = {"uartmode": "lines", "before": "lines", "getty": "lines",
            "failed": "lines", "output": "hex", "journal": "lines",
            "device": "lines", "lock": "lines", "modules": "lines",
            "lockdown": "lines", "clients": "hex", "kernel": "lines"}


def microseconds(shown, name):
    """A property's monotonic time, 0 when it is empty; None when it is
    no number."""
    value = shown.get(name, "0") or "0"
    return int(value) if value.isdigit() else None


def check(row, report, work):
    """What the row's report and the trace in work show wrong.  A section
    that is missing, twice, cut off or not of its form is named, and the
    checks of the sections are not made."""
    read, damaged = report.read(SECTIONS)
    seen, traced = trace_failures(work, row.debugcons, row.bytes)
    different = seen is not None and compare_exactly(seen, row.accesses)
    traced += [different] if different else []
    if damaged:
        return damaged + traced
    failures = content_failures(row, read)
    return failures + traced


def order_failures(row, unit, getty, moments):
    """Whether uartmode.service ran after the units and before the getty
    that the row names, by the units' properties and times (moments)."""
    failures = []
    started = moments["uartmode.service", "InactiveExitTimestampMonotonic"]
    for name in row.ordered_after:
        if name not in unit.get("After", "").split():
            failures.append(f"uartmode.service is not ordered after {name}")
        done = moments.get((name, "ActiveEnterTimestampMonotonic"))
        if done is None or not 0 < done <= started:
            failures.append(f"uartmode.service started at {started} us, "
                            f"{name} was done at {done} us")
    if row.getty_after:
        if "getty-pre.target" not in unit.get("Before", "").split():
            failures.append("uartmode.service is not before getty-pre.target")
        if "getty-pre.target" not in getty.get("After", "").split():
            failures.append("serial-getty@ttyS0.service is not after "
                            "getty-pre.target")
        done = moments["uartmode.service", "ActiveEnterTimestampMonotonic"]
        began = moments["serial-getty@ttyS0.service",
                        "InactiveExitTimestampMonotonic"]
        if not (0 < done <= began):
            failures.append(f"serial-getty@ttyS0.service started at {began} "
                            f"us, uartmode.service was done at {done} us")
    return failures


def content_failures(row, read):
    """What the report's sections, read, show wrong against the row."""
    failures = []
    unit = properties(read["uartmode"])
    got = [unit.get(k) for k in ("ActiveState", "SubState", "Result",
                                 "ExecMainStatus")]
    if got != row.unit:
        failures.append(f"uartmode.service: expected {' '.join(row.unit)}, "
                        f"got {' '.join(str(g) for g in got)}")
    output = read["output"]
    if row.output is not None and output != row.output:
        failures.append(f"the unit's output\n    expected {row.output!r}\n"
                        f"    got      {output!r}")
    for fragment in row.output_has:
        if fragment not in output:
            failures.append(f"the unit's output {output!r} lacks {fragment!r}")
    journal = "\n".join(read["journal"]).encode()
    for fragment in row.journal_has:
        if fragment not in journal:
            failures.append(f"the unit's journal lacks {fragment!r}:\n    "
                            + journal.decode(errors="replace")
                            .replace("\n", "\n    "))
    failed = sorted(line.split()[0] for line in read["failed"]
                    if line.strip())
    if failed != row.failed:
        failures.append(f"failed units: expected {row.failed or 'none'}, "
                        f"got {failed or 'none'}")
    times = {"uartmode.service": unit}
    for block in "\n".join(read["before"]).split("\n\n"):
        shown = properties(block.splitlines())
        times[shown.get("Id")] = shown
    times["serial-getty@ttyS0.service"] = getty = properties(read["getty"])
    moments, unread = {}, []
    for name, shown in times.items():
        for key in ("ActiveEnterTimestampMonotonic",
                    "InactiveExitTimestampMonotonic"):
            moments[name, key] = microseconds(shown, key)
            if moments[name, key] is None:
                unread.append(f"{name}'s {key} is no number: "
                              f"{shown.get(key)!r}")
    failures += unread or order_failures(row, unit, getty, moments)
    device = " ".join(read["device"]).strip() or None
    if device != row.device:
        failures.append(f"/dev/uartmode: expected {row.device or 'none'}, "
                        f"got {device or 'none'}")
    lock = " ".join(read["lock"]).strip() or "none"
    if row.lock is not None and lock != row.lock:
        failures.append(f"/run/lock/uartmode.lock: expected {row.lock}, "
                        f"got {lock}")
    lockdown = " ".join(read["lockdown"])
    if f"[{row.lockdown_after}]" not in lockdown.split():
        failures.append(f"kernel lockdown: expected [{row.lockdown_after}], "
                        f"got {lockdown or 'nothing'}")
    modules = read["modules"]
    if row.module != ("uartmode" in modules):
        failures.append(f"module uartmode loaded: expected {row.module}, "
                        f"modules: {' '.join(modules) or 'none'}")
    clients = read["clients"]
    if row.client_output is not None and clients != row.client_output:
        failures.append(f"the clients' output\n    expected "
                        f"{row.client_output!r}\n    got      {clients!r}")
    kernel = read["kernel"]
    for fragment in row.kernel_has:
        if not any(fragment.decode() in line for line in kernel):
            failures.append(f"the kernel log lacks {fragment!r}:\n    "
                            + "\n    ".join(line for line in kernel
                                             if "uartmode" in line))
    return failures


# What every row's boot shares: the roots, {module: (initramfs, the
# package's installed /etc/default/uartmode)}, the kernel's image and the
# seconds a boot may take.
Setup = collections.namedtuple("Setup", "bases vmlinux timeout")
Job = collections.namedtuple("Job", "row setup")


def boot(job, work):
    """Boots the job's row once, in work; returns its Result."""
    row, setup = job
    base, installed = setup.bases[row.module]
    shutil.rmtree(work, ignore_errors=True)
    extra = os.path.join(work, "root")
    os.makedirs(os.path.join(extra, "etc/default"))
    if row.conffile != "absent":
        text = installed if row.conffile == "installed" else row.conffile
        with open(os.path.join(extra, CONFFILE), "wb") as f:
            f.write(text)
        os.chmod(os.path.join(extra, CONFFILE), 0o644)
    if row.lockdown:
        units = os.path.join(extra, "etc/systemd/system")
        os.makedirs(os.path.join(units, "sysinit.target.wants"))
        with open(os.path.join(units, "uartmode-vm-lockdown.service"),
                  "w") as f:
            f.write(LOCKDOWN_UNIT.format(mode=row.lockdown))
        os.symlink("../uartmode-vm-lockdown.service",
                   os.path.join(units, "sysinit.target.wants",
                                "uartmode-vm-lockdown.service"))
    for path, text in row.files.items():
        target = os.path.join(extra, path.lstrip("/"))
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "wb") as f:
            f.write(text)
    if row.clients:
        script = os.path.join(extra, CLIENTS_SCRIPT.lstrip("/"))
        os.makedirs(os.path.dirname(script), exist_ok=True)
        with open(script, "w") as f:
            f.write("#!/bin/sh\n")
            for client in row.clients:
                f.write(f"{CLIENT} {shlex.join(client)}\n"
                        'echo "status $?"\n')
    run(["chmod", "-R", "u+rwX,go+rX,go-w", extra], "opening the row's files")
    if row.clients:
        os.chmod(script, 0o755)
    initrd = os.path.join(work, "initrd.cpio")
    cpio(extra, os.path.join(work, "row.cpio"))
    roots.join([base, os.path.join(work, "row.cpio")], initrd)
    serials = [None, "report"]
    if row.third_uart:
        # Index 2 is where the kernel's table of legacy ports looks for the
        # third one: 0x3E8, irq 4, which the 8250 driver shares with the
        # console's.
        serials.append("null")
    vm = Machine(kernel=setup.vmlinux, initrd=initrd, memory=1024,
                 append=BOOT_ARGS + [f"8250.nr_uarts={len(serials)}"]
                 + row.kernel_args,
                 serials=serials, debugcons=row.debugcons)
    report, failures, seconds = machine.boot(vm, work, setup.timeout)
    os.remove(initrd)
    if report is not None:
        failures += check(row, report, work)
    return Result(failures, seconds)


def main():
    parser = roots.root_arguments(__doc__.splitlines()[0], 300)
    parser.add_argument("--kmod", help="the built uartmode.ko")
    parser.add_argument("--scenario", help="boot only this scenario")
    parser.add_argument("table")
    options = parser.parse_args()

    try:
        rows = parse(options.table)
    except TableError as error:
        print(f"error: {error}")
        return 2
    chosen = [r for r in rows if options.scenario in (None, r.name)]
    if not chosen:
        fail("no row to boot")
    if os.geteuid() != 0:
        fail("making the root (debootstrap, chroot, dpkg -i) needs root")
    for tool in ("debootstrap", "qemu-system-x86_64", "cpio", "dpkg-deb",
                 "chroot", "tar", "timeout"):
        if not shutil.which(tool):
            fail(f"{tool} is not installed (see tools/packages.txt)")
    deb = tool_deb(options.deb_dir)

    began = time.monotonic()
    shutil.rmtree(options.work, ignore_errors=True)
    os.makedirs(options.work)
    kernel = Kernel(newest_kernel_deb(options.downloads), options.work)
    tar, _ = roots.systemd_root(options.downloads, options.mirror,
                                  options.work)
    bases = {}
    for module in sorted({r.module for r in chosen}):
        name = "module" if module else "plain"
        bases[module] = make_root(name, tar, deb, module, options,
                                  kernel, options.work)
        print(f"root {name}: {os.path.getsize(bases[module][0])} bytes, "
              f"with {os.path.basename(deb)}")
    made = time.monotonic()

    setup = Setup(bases, kernel.image, options.timeout)
    jobs = [(r.name, os.path.join(options.work, f"row-{number}"),
             Job(r, setup)) for number, r in enumerate(chosen, 1)]
    status = run_suite("vm-systemd", jobs, boot, began, made, options.keep)
    if status == 0 and not options.keep:
        shutil.rmtree(options.work)
    return status


if __name__ == "__main__":
    sys.exit(main())
