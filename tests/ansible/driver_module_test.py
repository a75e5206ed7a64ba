"""The role's uartmode_driver module, run as Ansible runs it, on a made-up
host: the driver's sysfs directory, /proc with open files, /sys/firmware/efi
and modprobe and mokutil that log their calls, all in a scratch directory.
What it loads or reloads, when it only warns, and what it tells a person
under Secure Boot.

    pytest-3 -p no:cacheprovider tests/ansible/driver_module_test.py
"""

import json
import os
import subprocess
import sys

import pytest

MODULE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                      "ansible", "ansible_collections", "uartmode", "uartmode",
                      "plugins", "modules", "uartmode_driver.py")
PYTHON = "/usr/bin/python3"
# Runs the module with its host paths moved into the scratch directory.
RUNNER = """\
import importlib.util, sys
found = importlib.util.spec_from_file_location("uartmode_driver", sys.argv[1])
module = importlib.util.module_from_spec(found)
found.loader.exec_module(module)
module.SYSFS, module.PROC, module.EFI = sys.argv[3:6]
sys.argv = [sys.argv[1], sys.argv[2]]
module.main()
"""
# A program that logs its arguments, prints $NAME_SAYS and exits with
# $NAME_STATUS.
FAKE = """#!/bin/sh
echo "$(basename "$0") $*" >> "$CALLS"
name=$(basename "$0" | tr a-z A-Z)
eval "says=\\${${name}_SAYS:-}; status=\\${${name}_STATUS:-0}"
[ -z "$says" ] || echo "$says"
exit "$status"
"""


class Host:
    def __init__(self, root):
        self.root = root
        self.sysfs = os.path.join(root, "sys/module/uartmode")
        self.proc = os.path.join(root, "proc")
        self.efi = os.path.join(root, "sys/firmware/efi")
        self.calls = os.path.join(root, "calls")
        self.bin = os.path.join(root, "bin")
        os.makedirs(self.proc)
        os.makedirs(self.bin)
        for name in ("modprobe", "mokutil"):
            path = os.path.join(self.bin, name)
            with open(path, "w") as f:
                f.write(FAKE)
            os.chmod(path, 0o755)
        self.env = dict(os.environ, CALLS=self.calls,
                        PATH=self.bin + os.pathsep + os.environ["PATH"])

    def loaded(self, uart1="", uart2=""):
        os.makedirs(os.path.join(self.sysfs, "parameters"))
        for name, tty in (("uart1", uart1), ("uart2", uart2)):
            with open(os.path.join(self.sysfs, "parameters", name), "w") as f:
                f.write(tty + "\n")

    def holds(self, pid, command, *paths):
        fds = os.path.join(self.proc, str(pid), "fd")
        os.makedirs(fds)
        for fd, path in enumerate(paths):
            os.symlink(path, os.path.join(fds, str(fd)))
        with open(os.path.join(self.proc, str(pid), "comm"), "w") as f:
            f.write(command + "\n")

    def run(self, args, check=False, **env):
        path = os.path.join(self.root, "args.json")
        with open(path, "w") as f:
            json.dump({"ANSIBLE_MODULE_ARGS": dict(
                args, _ansible_check_mode=check)}, f)
        if os.path.exists(self.calls):
            os.remove(self.calls)
        done = subprocess.run(
            [PYTHON, "-c", RUNNER, MODULE, path, self.sysfs, self.proc,
             self.efi], env=dict(self.env, **env), text=True,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            result = json.loads(done.stdout)
        except ValueError:
            pytest.fail(f"no JSON from the module: {done.stdout!r} "
                        f"{done.stderr!r}")
        calls = open(self.calls).read().splitlines() \
            if os.path.exists(self.calls) else []
        return result, calls


def warning_text(warning):
    """A warning as the module gives it: text, or (Ansible 2.19) a
    summary that holds it."""
    if isinstance(warning, str):
        return warning
    return (warning.get("event") or warning).get("msg", "")


@pytest.fixture
def host(tmp_path):
    return Host(str(tmp_path))


MAPPED = {"uart1": "ttyS1", "uart2": "ttyS2"}
# (name, set-up of the host, arguments, check mode, changed, reboot
#  required, modprobe's calls, a warning's words or None)
CASES = [
    ("not loaded: loaded", lambda h: None, dict(state="loaded", **MAPPED),
     False, True, False, ["modprobe uartmode"], None),
    ("reload of a driver not loaded loads it", lambda h: None,
     dict(state="reloaded", **MAPPED), False, True, False,
     ["modprobe uartmode"], None),
    ("loaded with the same ttys", lambda h: h.loaded("ttyS1", "ttyS2"),
     dict(state="reloaded", **MAPPED), False, False, False, [], None),
    ("loaded with others: only a warning", lambda h: h.loaded("ttyS0"),
     dict(state="loaded", **MAPPED), False, False, True, [],
     "the driver is loaded with uart1=ttyS0 uart2=(none), not the ttys "
     "given"),
    ("others and none open: reloaded", lambda h: h.loaded("ttyS0"),
     dict(state="reloaded", **MAPPED), False, True, False,
     ["modprobe -r uartmode", "modprobe uartmode"], None),
    ("others, one open: a reboot", lambda h: (
        h.loaded("ttyS0", "ttyS2"), h.holds(7, "bash", "/dev/null"),
        h.holds(42, "agetty", "/dev/pts/0", "/dev/ttyS2")),
     dict(state="reloaded", **MAPPED), False, False, True, [],
     "since 42 (agetty) has /dev/ttyS2 open: the new ttys take effect at "
     "the next boot"),
    # Only the ttys the loaded driver holds count; the new one is not its.
    ("a tty it does not hold is open", lambda h: (
        h.loaded("ttyS0"), h.holds(9, "minicom", "/dev/ttyS1")),
     dict(state="reloaded", **MAPPED), False, True, False,
     ["modprobe -r uartmode", "modprobe uartmode"], None),
    ("check mode says it would reload", lambda h: h.loaded("ttyS0"),
     dict(state="reloaded", **MAPPED), True, True, False, [], None),
]


@pytest.mark.parametrize("name,setup,args,check,changed,reboot,calls,warning",
                         CASES, ids=[c[0] for c in CASES])
def test_load_and_reload(host, name, setup, args, check, changed, reboot,
                         calls, warning):
    setup(host)
    result, made = host.run(args, check=check)
    assert result.get("failed") is None, result
    assert (result["changed"], result["reboot_required"]) == (changed, reboot)
    assert made == calls
    warnings = " ".join(warning_text(w) for w in result.get("warnings", []))
    if warning is None:
        assert warnings == ""
    else:
        assert warning in warnings, warnings


def test_a_refused_load_fails_with_modprobe_s_words(host):
    result, made = host.run(dict(state="loaded", uart1="ttyS1"),
                            MODPROBE_STATUS="1", MODPROBE_SAYS=(
                                "modprobe: ERROR: could not insert "
                                "'uartmode': Key was rejected by service"))
    assert result["failed"] is True
    assert result["msg"] == ("modprobe uartmode failed: modprobe: ERROR: "
                             "could not insert 'uartmode': Key was rejected "
                             "by service")
    assert made == ["modprobe uartmode"]


@pytest.mark.parametrize("tty", ["ttyS1 uart2=x", "ttyS1\n", "ttyS\u00e91",
                                 "S1"])
def test_a_wrong_tty_name_touches_nothing(host, tty):
    result, made = host.run(dict(state="reloaded", uart1=tty))
    assert result["failed"] is True and "is no tty's name" in result["msg"]
    assert made == []


KEY = "/var/lib/dkms/mok.pub"
STEP = (f"run 'sudo mokutil --import {KEY}' there (it asks for a one-time "
        "password) and reboot; in the blue MOK manager press a key within "
        "10 seconds, then choose \"Enroll MOK\"")
# (name, UEFI, what mokutil says to --sb-state and --test-key, the key
#  there, failed, words of the message)
SECURE_BOOT = [
    ("no UEFI", False, "", True, False, "not booted through UEFI"),
    ("Secure Boot off", True, "SecureBoot disabled", True, False,
     "SecureBoot disabled"),
    ("key enrolled", True, f"SecureBoot enabled\n{KEY} is already enrolled",
     True, False, "is enrolled"),
    ("key not enrolled", True, f"SecureBoot enabled\n{KEY} is not enrolled",
     True, True, "not enrolled, so the driver cannot load. One step needs "
     "a person at this host's console: " + STEP),
    ("no key yet", True, "SecureBoot enabled", False, True,
     "DKMS has not built the driver yet"),
]


@pytest.mark.parametrize("name,uefi,says,key,failed,words", SECURE_BOOT,
                         ids=[c[0] for c in SECURE_BOOT])
def test_secure_boot_key(host, name, uefi, says, key, failed, words):
    if uefi:
        os.makedirs(host.efi)
    path = os.path.join(host.root, "mok.pub")
    if key:
        open(path, "w").close()
    result, made = host.run(dict(state="enrolled", key=path),
                            MOKUTIL_SAYS=says.replace(KEY, path))
    assert bool(result.get("failed")) is failed, result
    assert words.replace(KEY, path) in result["msg"], result["msg"]
    assert result.get("changed", False) is False
    # It only asks: no import, no retry.
    assert all(c.split()[1] in ("--sb-state", "--test-key") for c in made)
    assert len(made) <= 2


if __name__ == "__main__":
    sys.exit(pytest.main([__file__, "-p", "no:cacheprovider", "-q"]))
