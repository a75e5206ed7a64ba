#!/usr/bin/env python3
"""vm-ansible: the Ansible role on three guests booted side by side, driven
by Debian's ansible-playbook on this machine over ssh.

Each guest boots this machine's release (the systemd root with
openssh-server and python3) from one disk image, its writes its own, and
is reached only through QEMU's user network restricted to the guest, with
its ssh forwarded from a port of 127.0.0.1.  pc1 and pc2 run the tool
against the package's simulator, whose registers follow their writes and
whose trace gives every access; pc2 also has the driver, which the role
maps to the console's tty, and a user it adds to group uartmode; pc3 has
neither driver nor /dev/port, so the tool refuses there.  The board's own
ports are debug consoles on every guest, which must receive nothing but,
on pc2, the driver's own writes when it loads.

The phases (ansible/traces.txt gives each one's accesses):
  first   the play: pc1 and pc2 changed, pc3 failed with the tool's reason
  again   the play again: no change, no write of 0x1EA or 0x1EB
  check   --check --diff with another mode and no tty for the driver: the
          change shown, nothing written, and the driver not reloaded,
          since agetty has the console's tty open
  boot    pc1 and pc2 rebooted: the boot unit applies the same settings,
          from power-on values, to the registers that "again" read
Then every guest powers off.  Its console, the kernel's messages down to
warnings, must show no fault (reports.FAULTS) in any phase, and must show
each reboot and the power-off, which it does when read to its end.

    ansible_vm.py --deb-dir DIR --kmod uartmode.ko --downloads DIR --work DIR
"""

import collections
import glob
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

import kernels
import roots
from boot_systemd import install_module
from harness import fail, run, tool_deb
from kernels import Kernel, newest_kernel_deb
from machine import Machine, qemu_failure, read_text
from reports import first_fault, kernel_faults
from suite import Result, run_suite
from porttrace import accesses_of, compare_exactly
from run_cases import TableError

HERE = os.path.dirname(os.path.abspath(__file__))
PLAYS = os.path.join(HERE, "ansible")
# The checkout as a collections path, which holds uartmode.uartmode.
COLLECTIONS = os.path.join(HERE, "..", "..", "ansible")
GUESTS = ("pc1", "pc2", "pc3")
SIMULATED = ("pc1", "pc2")
PHASES = ("first", "again", "check", "boot")
FAILING = "pc3"
# How long the guests have to power off at the end.
POWER_OFF = 120
DRIVER = "pc2"
MEMBER = "technician"
BOARD = (0x1E9, 0x1EA, 0x1EB)
TRACE = "/run/lock/uartmode-sim.trace"
ANSIBLE_INCLUDE = roots.SYSTEMD_INCLUDE + ["openssh-server", "python3",
                                          "python3-apt"]
# Changes whenever the way the root is made changes.
ANSIBLE_RECIPE = 1
# What mounts the root from the virtio disk, loaded by the initramfs, and
# the network's driver, which udev loads from the root: each with what it
# needs, as the kernel package's modules.dep says, and none that the
# kernel has built in (Debian 13's has virtio and virtio_pci).
# ext4 asks the crypto API for crc32c by name, which modules.dep does not
# say.
BOOT_MODULES = ["drivers/virtio/virtio_pci", "drivers/block/virtio_blk",
                "crypto/crc32c_generic", "fs/ext4/ext4"]
NET_MODULES = ["drivers/net/virtio_net"]
INIT = """#!/bin/busybox sh
export PATH=/bin
busybox mkdir -p /proc /sys /dev /newroot
busybox mount -t devtmpfs devtmpfs /dev
for m in $(busybox cat /modules); do busybox insmod /$m || echo "init: insmod $m failed"; done
n=0
while [ ! -b /dev/vda ] && [ $n -lt 300 ]; do busybox usleep 100000; n=$((n+1)); done
busybox mount -t ext4 -o rw /dev/vda /newroot || { echo "init: no root on /dev/vda"; busybox poweroff -f; }
busybox mount --move /dev /newroot/dev
exec busybox switch_root /newroot /sbin/init
"""
NETWORK = """[Match]
Type=ether

[Network]
Address=10.0.2.15/24
Gateway=10.0.2.2
"""
# The guest of uartmode_vm.noport loses /dev/port before anything runs.
NOPORT_UNIT = """[Unit]
Description=Take /dev/port away, for the guest without it
DefaultDependencies=no
ConditionKernelCommandLine=uartmode_vm.noport
After=systemd-udev-trigger.service
Before=sysinit.target uartmode.service ssh.service

[Service]
Type=oneshot
ExecStart=/bin/rm -f /dev/port

[Install]
WantedBy=sysinit.target
"""


def read_traces(path):
    """{(guest, phase): accesses} of traces.txt."""
    traces, key = {}, None
    with open(path, "rb") as f:
        for number, line in enumerate(f, 1):
            where = f"{path}:{number}"
            text = line.split(b"#", 1)[0].rstrip()
            if not text:
                continue
            if not line[:1].isspace():
                words = text.decode().split()
                if len(words) != 2 or words[0] not in SIMULATED \
                        or words[1] not in PHASES:
                    raise TableError(f"{where}: GUEST PHASE, GUEST one of "
                                     f"{', '.join(SIMULATED)}, PHASE one of "
                                     f"{', '.join(PHASES)}")
                key = tuple(words)
                if key in traces:
                    raise TableError(f"{where}: {' '.join(key)} again")
                traces[key] = []
            elif key is None:
                raise TableError(f"{where}: accesses before GUEST PHASE")
            else:
                traces[key] += accesses_of(text.split(), where)
    missing = [f"{g} {p}" for g in SIMULATED for p in PHASES
               if (g, p) not in traces]
    if missing:
        raise TableError(f"{path}: no accesses for {', '.join(missing)}")
    return traces


def simulator_accesses(text):
    """The simulator's trace ("in 0x01E9 0x0010") as accesses."""
    seen = []
    for line in text.splitlines():
        kind, port, value = line.split()
        value = int(value, 16)
        seen.append((kind, int(port, 16), value, 1 if value <= 0xFF else 2))
    return seen


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_disk(tar, kernel, options, key, work):
    """The guests' disk image, and the initramfs that mounts it."""
    root = os.path.join(work, "root")
    roots.unpack_root(tar, root)
    # The driver as DKMS leaves it, which systemd-modules-load loads at
    # boot where the kernel's command line does not forbid it.
    install_module(root, options.kmod, glob.glob(os.path.join(
        options.deb_dir, "uartmode-dkms_*.deb")), kernel)
    roots.chroot(root, ["useradd", "--no-create-home", MEMBER],
                 f"adding the user {MEMBER}")
    kernels.kernel_modules_of(kernel.deb, root, kernel.release)
    builtin, dep = kernels.package_module_lists(kernel.deb, root,
                                                kernel.release)
    boot, _ = kernels.boot_modules(builtin, dep, BOOT_MODULES)
    net, _ = kernels.boot_modules(builtin, dep, NET_MODULES)
    found = kernels.modules_into(kernel.deb, root, kernel.release,
                                 boot + [m for m in net if m not in boot])
    roots.chroot(root, ["depmod", kernel.release], "depmod in the root")
    network = os.path.join(root, "etc/systemd/network/10-guest.network")
    os.makedirs(os.path.dirname(network), exist_ok=True)
    with open(network, "w") as f:
        f.write(NETWORK)
    with open(os.path.join(root, "etc/systemd/system/"
                           "uartmode-vm-noport.service"), "w") as f:
        f.write(NOPORT_UNIT)
    roots.chroot(root, ["systemctl", "enable", "systemd-networkd.service",
                        "uartmode-vm-noport.service"],
                 "enabling the network and the unit of the guest without "
                 "/dev/port")
    ssh = os.path.join(root, "root/.ssh")
    os.makedirs(ssh, mode=0o700, exist_ok=True)
    shutil.copy(key + ".pub", os.path.join(ssh, "authorized_keys"))
    os.chmod(os.path.join(ssh, "authorized_keys"), 0o600)
    # /usr is not newer than /etc and /var: no update services at boot.
    usr = os.stat(os.path.join(root, "usr")).st_mtime
    for d in ("etc", "var"):
        done = os.path.join(root, d, ".updated")
        open(done, "w").close()
        os.utime(done, (usr + 2, usr + 2))

    initramfs = os.path.join(work, "initramfs")
    os.makedirs(os.path.join(initramfs, "bin"))
    busybox = shutil.which("busybox") or "/bin/busybox"
    if not os.path.exists(busybox):
        fail("no busybox: install busybox-static")
    shutil.copy(busybox, os.path.join(initramfs, "bin", "busybox"))
    order = []
    for path in found[:len(boot)]:
        module = os.path.relpath(path, os.path.join(root, "lib/modules",
                                                    kernel.release))
        target = os.path.join(initramfs, module)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy(path, target)
        order.append(module)
    with open(os.path.join(initramfs, "modules"), "w") as f:
        f.write("".join(m + "\n" for m in order))
    with open(os.path.join(initramfs, "init"), "w") as f:
        f.write(INIT)
    os.chmod(os.path.join(initramfs, "init"), 0o755)
    initrd = os.path.join(work, "initramfs.cpio")
    roots.cpio(initramfs, initrd)
    shutil.rmtree(initramfs)

    image = os.path.join(work, "disk.img")
    size = int(run(["du", "-sm", root], "measuring the root").split()[0])
    with open(image, "wb") as f:
        f.truncate((size + 768) << 20)
    run(["mkfs.ext4", "-q", "-F", "-L", "root", "-d", root, image],
        "making the guests' disk")
    shutil.rmtree(root)
    return image, initrd


class Stop(Exception):
    """A guest or a play that the phases cannot go on with."""


class Guest:
    """One running guest and its ssh."""

    def __init__(self, name, kernel, initrd, image, key, work, timeout):
        self.name, self.key, self.timeout = name, key, timeout
        self.work = os.path.join(work, name)
        os.makedirs(self.work)
        self.port = free_port()
        # machine.GUEST_ARGS's loglevel=5 has the console show the
        # kernel's warnings too.
        append = [f"systemd.hostname={name}", "systemd.show_status=0"]
        if name == FAILING:
            append.append("uartmode_vm.noport")
        if name != DRIVER:
            append.append("module_blacklist=uartmode")
        self.machine = Machine(
            kernel=kernel.image, initrd=initrd, append=append, memory=512,
            disk=image, snapshot=True, reboot=True, trace=False,
            debugcons={port: 0 for port in BOARD},
            nic="user,model=virtio-net-pci,restrict=on,"
                f"hostfwd=tcp:127.0.0.1:{self.port}-:22")
        self.said = open(os.path.join(self.work, "qemu.log"), "wb")
        self.qemu = subprocess.Popen(
            ["timeout", "--kill-after=5", str(timeout)]
            + self.machine.command(self.work),
            stdout=self.said, stderr=subprocess.STDOUT,
            start_new_session=True)
        self.began = time.monotonic()

    def ssh(self, command, check=True):
        result = subprocess.run(
            ["ssh", "-i", self.key, "-p", str(self.port),
             "-o", "StrictHostKeyChecking=no",
             "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR",
             "-o", "ConnectTimeout=10", "-o", "BatchMode=yes",
             "root@127.0.0.1", command],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            timeout=120)
        if check and result.returncode != 0:
            raise Stop(f"{self.name}: ssh {command!r} failed "
                       f"({result.returncode}): {result.stderr.strip()}")
        return result

    def failure(self, what):
        self.said.flush()
        said = open(os.path.join(self.work, "qemu.log"), "rb").read()
        result = subprocess.CompletedProcess([], self.qemu.returncode, said)
        return qemu_failure(f"{self.name}: {what} (in {self.work})", result,
                            self.timeout, self.console())

    def wait(self, deadline, boot_id=None):
        """Until ssh answers with another boot than boot_id; the boot's
        id."""
        while time.monotonic() < deadline:
            if self.qemu.poll() is not None:
                raise Stop(self.failure("QEMU ended before ssh answered"))
            answer = self.ssh("cat /proc/sys/kernel/random/boot_id",
                              check=False)
            if answer.returncode == 0 and answer.stdout.strip() != boot_id:
                return answer.stdout.strip()
            time.sleep(1)
        raise Stop(self.failure("ssh did not answer in time"))

    def power_off(self):
        self.ssh("systemctl poweroff", check=False)

    def ended(self, deadline):
        """Whether QEMU ends before the deadline."""
        try:
            self.qemu.wait(max(0, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            return False
        return True

    def console(self):
        return read_text(os.path.join(self.work, "console.log"))

    def stop(self):
        if self.qemu.poll() is None:
            os.killpg(self.qemu.pid, signal.SIGTERM)
            try:
                self.qemu.wait(30)
            except subprocess.TimeoutExpired:
                os.killpg(self.qemu.pid, signal.SIGKILL)
                self.qemu.wait()
        self.said.close()

    def hardware_writes(self):
        """What the board's ports received, by port."""
        got = {}
        for port in BOARD:
            path = os.path.join(self.work, f"debugcon{port:x}.bin")
            if not os.path.exists(path):
                raise Stop(f"{self.name}: QEMU kept no {path}")
            data = open(path, "rb").read()
            if data:
                got[port] = data.hex(" ")
        return got


# What the kernel prints on its console last before a restart and a power
# off, whatever its log level.
SHUTDOWN = re.compile(r"reboot: (Restarting system|Power down)$")


def console_failures(name, console, reboots):
    """What a guest's console says against it: the kernel's faults; and,
    with reboots (None for a guest that did not get as far as its power
    off), a console that does not show that many restarts and then the
    power off, which a console read to its end does."""
    failures = []
    lines = console.replace("\r", "").splitlines()
    if kernel_faults(lines):
        failures.append(f"{name}: the console shows a fault:\n    "
                        + first_fault(console).replace("\n", "\n    "))
    if reboots is not None:
        shown = [m.group(1) for m in map(SHUTDOWN.search, lines) if m]
        expected = ["Restarting system"] * reboots + ["Power down"]
        if shown != expected:
            failures.append(f"{name}: the console shows {shown or 'nothing'} "
                            f"of the kernel's shutdowns, not {expected}")
    return failures


ROLE = "uartmode.uartmode.uartmode"
MODULE_TASK = f"{ROLE} : Set the UARTs' modes and flow control"
HANDLER = f"{ROLE} : Reload the uartmode driver"


class Play:
    """A play's exit status, its output for people, and what its
    callback results_log recorded: each task's status per host (a loop's
    items count as one), the failures' messages, the warnings, the
    recap."""

    def __init__(self, status, out, results):
        self.status, self.out = status, out
        self.tasks, self.failed, self.warnings = {}, {}, []
        self.recap = {}
        for line in results.splitlines():
            entry = json.loads(line)
            if "recap" in entry:
                self.recap = entry["recap"]
                continue
            statuses = self.tasks.setdefault(entry["task"], {})
            if statuses.get(entry["host"]) not in ("fatal", "changed"):
                statuses[entry["host"]] = entry["status"]
            if entry["status"] == "fatal":
                self.failed[entry["host"]] = entry
            self.warnings += entry["warnings"]

    def module(self, guest):
        return self.tasks.get(MODULE_TASK, {}).get(guest)


def ansible_environment(work):
    home = os.path.join(work, "home")
    os.makedirs(home, exist_ok=True)
    control = tempfile.mkdtemp(prefix="uartmode-ssh-")
    return dict(os.environ, HOME=home,
                ANSIBLE_COLLECTIONS_PATH=COLLECTIONS,
                ANSIBLE_CALLBACKS_ENABLED="results_log",
                ANSIBLE_NOCOLOR="1", ANSIBLE_HOST_KEY_CHECKING="False",
                ANSIBLE_PIPELINING="True", ANSIBLE_FORKS="3",
                ANSIBLE_TIMEOUT="60", ANSIBLE_RETRY_FILES_ENABLED="False",
                ANSIBLE_LOCAL_TEMP=os.path.join(home, "tmp"),
                ANSIBLE_SSH_CONTROL_PATH_DIR=control,
                ANSIBLE_PYTHON_INTERPRETER="/usr/bin/python3"), control


def write_inventory(guests, deb, key, work):
    inventory = os.path.join(work, "hosts.yml")
    hosts = {g.name: {"ansible_port": g.port} for g in guests}
    with open(inventory, "w") as f:
        json.dump({"uarts": {"hosts": hosts, "vars": {
            "ansible_host": "127.0.0.1", "ansible_user": "root",
            "ansible_ssh_private_key_file": key,
            "ansible_ssh_common_args": "-o StrictHostKeyChecking=no "
                                       "-o UserKnownHostsFile=/dev/null",
            "uartmode_debs": [deb]}}}, f, indent=1)
    return inventory


def play(name, inventory, env, work, *options):
    began = time.monotonic()
    results = os.path.join(work, f"play-{name}.json")
    result = subprocess.run(
        ["ansible-playbook", "-i", inventory,
         os.path.join(PLAYS, "site.yml")] + list(options),
        env=dict(env, UARTMODE_VM_RESULTS=results),
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
        timeout=900)
    with open(os.path.join(work, f"play-{name}.log"), "w") as f:
        f.write(result.stdout)
    print(f"play {name}: {time.monotonic() - began:.1f} s, exit status "
          f"{result.returncode}")
    if not os.path.exists(results):
        raise Stop(f"play {name}: the callback results_log recorded "
                   "nothing:\n" + result.stdout[-3000:])
    return Play(result.returncode, result.stdout, read_text(results))


class Checks:
    def __init__(self, traces):
        self.traces, self.failures = traces, []

    def driver(self, by_name, result, phase, handler):
        """pc2's driver maps UART 1 to ttyS0, as the role set it up; the
        handler that reloads it did as handler says (None: it did not
        run) in the play's result, if any, and no other guest has the
        driver."""
        mapped = by_name[DRIVER].ssh(
            "cat /sys/module/uartmode/parameters/uart1").stdout.strip()
        self.expect(mapped == "ttyS0", f"{phase}: {DRIVER}'s driver has "
                    f"uart1={mapped or '(none)'}, not ttyS0")
        if result is not None:
            ran = result.tasks.get(HANDLER, {}).get(DRIVER)
            self.expect(ran == handler, f"{phase}: the driver's reload on "
                        f"{DRIVER}: expected {handler}, got {ran}")
        for name in GUESTS:
            if name != DRIVER:
                loaded = by_name[name].ssh("test -e /sys/module/uartmode",
                                           check=False).returncode == 0
                self.expect(not loaded, f"{phase}: {name} has the driver")

    def expect(self, ok, text):
        if not ok:
            self.failures.append(text)

    def trace(self, guest, phase):
        """The phase's accesses on the guest, which then start anew."""
        text = guest.ssh(f"cat {TRACE} 2>/dev/null; : > {TRACE}").stdout
        different = compare_exactly(simulator_accesses(text),
                                    self.traces[(guest.name, phase)])
        self.expect(different is None,
                    f"{guest.name}, {phase}: the simulator's {different}")

    def play(self, phase, result, changed, status=2):
        """The play's exit status, and the module's result on each guest:
        changed on those of changed, ok on the others, failed on pc3."""
        self.expect(result.status == status,
                    f"{phase}: ansible-playbook exited with {result.status}, "
                    f"not {status}")
        for name in SIMULATED:
            want = "changed" if name in changed else "ok"
            self.expect(result.module(name) == want,
                        f"{phase}: the module on {name}: expected {want}, "
                        f"got {result.module(name)}")
            recap = result.recap.get(name, {})
            self.expect(recap.get("failures") == 0
                        and recap.get("unreachable") == 0,
                        f"{phase}: {name} did not come through: {recap}")
            if not changed:
                self.expect(recap.get("changed") == 0,
                            f"{phase}: {name} changed something: {recap}")
        self.expect(result.module(FAILING) == "fatal",
                    f"{phase}: the module on {FAILING}: expected fatal, got "
                    f"{result.module(FAILING)}")


# What the guests share: the kernel, the disk and its initramfs, the ssh
# key, the tool's .deb, the expected traces and the time-out of a boot.
Setup = collections.namedtuple(
    "Setup", "kernel image initrd key deb traces timeout")
# The suite's one job: the guests, booted side by side.
Job = collections.namedtuple("Job", "guests setup")


def boot(job, work):
    """The guests, the phases and their checks."""
    fleet = job.setup
    began = time.monotonic()
    os.makedirs(work)
    guests, control, up, powered_off = [], None, "not up", False
    checks = Checks(fleet.traces)
    try:
        booted = time.monotonic()
        guests = [Guest(name, fleet.kernel, fleet.initrd, fleet.image,
                        fleet.key, work, fleet.timeout)
                  for name in job.guests]
        for g in guests:
            g.boot_id = g.wait(booted + fleet.timeout / 2)
        up = f"up in {time.monotonic() - booted:.1f} s"
        env, control = ansible_environment(work)
        inventory = write_inventory(guests, fleet.deb, fleet.key, work)
        by_name = {g.name: g for g in guests}

        first = play("first", inventory, env, work)
        checks.play("first", first, SIMULATED)
        failure = first.failed.get(FAILING, {}).get("msg") or ""
        refusal = by_name[FAILING].ssh("uartmode debug", check=False)
        for said in (refusal.stdout.strip(), refusal.stderr.strip()):
            checks.expect(said and said in failure,
                          f"first: {FAILING}'s failure lacks the tool's "
                          f"{said!r}: {failure!r}")
        for name, options_line in (
                ("pc1", 'UARTMODE_OPTIONS="-d 1 -m 2 -f 0 -d 2 -m 1 -f 1"'),
                ("pc2", 'UARTMODE_OPTIONS="-d 1 -m 3 -d 2 -f 1"')):
            conffile = by_name[name].ssh("cat /etc/default/uartmode").stdout
            checks.expect(options_line in conffile.splitlines(),
                          f"first: {name}'s /etc/default/uartmode lacks "
                          f"{options_line}:\n{conffile}")
        for name in SIMULATED:
            checks.trace(by_name[name], "first")
        checks.driver(by_name, first, "first", "changed")
        groups = by_name[DRIVER].ssh(f"id -nG {MEMBER}").stdout.split()
        checks.expect("uartmode" in groups,
                      f"first: {MEMBER} is not in group uartmode: {groups}")

        again = play("again", inventory, env, work)
        checks.play("again", again, ())
        checks.driver(by_name, again, "again", None)
        for name in SIMULATED:
            checks.trace(by_name[name], "again")

        before = {n: by_name[n].ssh("cat /etc/default/uartmode").stdout
                  for n in SIMULATED}
        check = play("check", inventory, env, work, "--check", "--diff",
                     "-e", json.dumps({"uartmode_uarts": [
                         {"device": 1, "mode": "rs232"}],
                         "uartmode_uart1_tty": ""}))
        checks.play("check", check, SIMULATED)
        checks.driver(by_name, check, "check", "ok")
        checks.expect(any("(agetty) has /dev/ttyS0 open: the new ttys take "
                          "effect at the next boot (reboot the host)" in w
                          for w in check.warnings),
                      "check: no warning that agetty holds the driver's "
                      f"tty: {check.warnings}")
        # Only UART 1's mode changes, in the boot settings too: what the
        # list leaves out keeps its setting.
        for line in ("-UART 1: 0x1EA 0x02 (rs485, auto flow)",
                     "+UART 1: 0x1EA 0x01 (rs232, auto flow)",
                     "-UART 1: 0x1EA 0x03 (rs422, auto flow)",
                     '-UARTMODE_OPTIONS="-d 1 -m 2 -f 0 -d 2 -m 1 -f 1"',
                     '+UARTMODE_OPTIONS="-d 1 -m 1 -f 0 -d 2 -m 1 -f 1"',
                     '-UARTMODE_OPTIONS="-d 1 -m 3 -d 2 -f 1"',
                     '+UARTMODE_OPTIONS="-d 1 -m 1 -d 2 -f 1"'):
            checks.expect(line in check.out.splitlines(),
                          f"check: --diff did not show {line}")
        for name in SIMULATED:
            checks.trace(by_name[name], "check")
            now = by_name[name].ssh("cat /etc/default/uartmode").stdout
            checks.expect(now == before[name],
                          f"check: {name}'s /etc/default/uartmode changed")

        rebooted = time.monotonic()
        for name in SIMULATED:
            by_name[name].ssh("systemctl reboot", check=False)
        for name in SIMULATED:
            g = by_name[name]
            g.boot_id = g.wait(rebooted + fleet.timeout / 2, g.boot_id)
        print(f"reboot: {time.monotonic() - rebooted:.1f} s")
        for name in SIMULATED:
            unit = by_name[name].ssh("systemctl show -p ActiveState,Result "
                                     "uartmode.service").stdout.split()
            checks.expect(sorted(unit) == ["ActiveState=active",
                                           "Result=success"],
                          f"boot: {name}'s uartmode.service: {unit}")
            checks.trace(by_name[name], "boot")
        checks.driver(by_name, None, "boot", None)

        for g in guests:
            g.power_off()
        deadline = time.monotonic() + POWER_OFF
        for g in guests:
            if not g.ended(deadline):
                checks.failures.append(f"{g.name}: did not power off in "
                                       f"{POWER_OFF} s")
        powered_off = True
    except Stop as stop:
        checks.failures.append(str(stop))
    finally:
        for g in guests:
            g.stop()
        if control:
            shutil.rmtree(control, ignore_errors=True)
    for g in guests:
        try:
            written = g.hardware_writes()
        except Stop as stop:
            checks.failures.append(str(stop))
            continue
        # The driver reads UART 1's mode for ttyS0 at each load that maps
        # it: at its reload in the first play, and at the boot after the
        # reboot.  It selects device 1 and puts 0x1E9 back.
        expected = {0x1E9: "10 00 10 00"} if g.name == DRIVER else {}
        checks.expect(written == expected, f"{g.name}: the board's ports "
                      f"received {written}, not {expected}")
        # Each phase's kernel messages, through the power-off.
        checks.failures += console_failures(
            g.name, g.console(),
            (1 if g.name in SIMULATED else 0) if powered_off else None)

    return Result(checks.failures, time.monotonic() - began,
                  f"{len(GUESTS)} guests {up}")


def main():
    parser = roots.root_arguments(__doc__.splitlines()[0], 600)
    parser.add_argument("--kmod", required=True, help="the built uartmode.ko")
    options = parser.parse_args()
    if os.geteuid() != 0:
        fail("making the root (debootstrap, chroot) needs root")
    for tool in ("debootstrap", "qemu-system-x86_64", "cpio", "dpkg-deb",
                 "chroot", "tar", "timeout", "mkfs.ext4", "ssh",
                 "ssh-keygen", "ansible-playbook"):
        if not shutil.which(tool):
            fail(f"{tool} is not installed (see tools/packages.txt)")
    try:
        traces = read_traces(os.path.join(PLAYS, "traces.txt"))
    except TableError as error:
        fail(str(error))
    deb = tool_deb(options.deb_dir)

    began = time.monotonic()
    work = options.work
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    kernel = Kernel(newest_kernel_deb(options.downloads), work)
    tar, _ = roots.cached_root(options.downloads, options.mirror, work,
                               "ansible-root", roots.host_release(),
                               include=ANSIBLE_INCLUDE,
                               strip=roots.ROOT_STRIP,
                               recipe=[ANSIBLE_RECIPE])
    key = os.path.join(work, "id_ed25519")
    run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key],
        "making the test's ssh key")
    image, initrd = make_disk(tar, kernel, options, key, work)

    made = time.monotonic()
    print(f"disk and initramfs: {made - began:.1f} s")
    setup = Setup(kernel, image, initrd, key, deb, traces, options.timeout)
    status = run_suite("vm-ansible", [("three guests, four phases",
                                       os.path.join(work, "guests"),
                                       Job(GUESTS, setup))],
                       boot, began, made, options.keep)
    if status == 0 and not options.keep:
        shutil.rmtree(work)
    return status


if __name__ == "__main__":
    sys.exit(main())
