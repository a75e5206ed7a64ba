"""vm-ansible's reading of its guests' consoles, on recorded ones."""

import os
import sys

import pytest

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import ansible_vm  # noqa: E402

FIXTURES = os.path.join(HERE, "fixtures")


def console(name):
    with open(os.path.join(FIXTURES, name), newline="",
              errors="replace") as f:
        return f.read()


CLEAN = console("console-ansible.log")
# The clean console up to its reboot: the rest never arrived.
CUT = CLEAN[:CLEAN.index("reboot: Restarting system") + 26]
SHUTDOWNS = "the console shows {} of the kernel's shutdowns, not {}"


# Each row: a console, the guest's reboots (None: it never got as far as
# its power-off), and the failures, each by its start.
@pytest.mark.parametrize("text,reboots,failures", [
    (CLEAN, 1, []),
    (CLEAN, None, []),
    (CLEAN, 0, ["pc: " + SHUTDOWNS.format(
        "['Restarting system', 'Power down']", "['Power down']")]),
    (CUT, 1, ["pc: " + SHUTDOWNS.format(
        "['Restarting system']", "['Restarting system', 'Power down']")]),
    (CUT, None, []),
    ("", 0, ["pc: " + SHUTDOWNS.format("nothing", "['Power down']")]),
    # The driver with a WARN_ON(1) planted in its init: the fault, its
    # first lines and its stack's first frames, whatever else holds.
    (console("console-ansible-warn.log"), 1, [
        "pc: the console shows a fault:\n    [    4.087105] WARNING: CPU: 0 "
        "PID: 125 at /tmp/i37vm-plant/window.c:286 uartmode_init+0x6/0x1000 "
        "[uartmode]\n"]),
    (console("console-ansible-warn.log"), None, [
        "pc: the console shows a fault:\n"]),
])
def test_console_failures(text, reboots, failures):
    got = ansible_vm.console_failures("pc", text, reboots)
    assert len(got) == len(failures)
    for said, start in zip(got, failures):
        assert said.startswith(start)


def test_a_faults_text_shows_its_stack():
    said = ansible_vm.console_failures(
        "pc", console("console-ansible-warn.log"), 1)[0]
    assert "\n    ...\n    [    4.089515] Call Trace:" in said
    assert "do_one_initcall" in said
