"""The role's uartmode module, run as Ansible runs it (a Python process
given its arguments in a JSON file), against the built tool and the
simulator: what it reports, and every port access it makes.

    UARTMODE_EXE=build/linux/uartmode \
        pytest-3 -p no:cacheprovider tests/ansible/module_test.py

The simulator banks 0x1EA and 0x1EB per value of 0x1E9's low byte, as the
board does, so a register written under one device reads back under it.
"""

import json
import os
import subprocess
import sys

import pytest

MODULE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                      "ansible", "roles", "uartmode", "library", "uartmode.py")
# Ansible's own Python, where Debian's ansible-core puts its module_utils.
PYTHON = "/usr/bin/python3"


def required(name):
    value = os.environ.get(name)
    if not value or not os.path.exists(value):
        pytest.fail(f"{name} must name the built file (it is {value!r})")
    return value


class Board:
    """The simulator's registers in a scratch directory, and the module
    run against them."""

    def __init__(self, scratch):
        self.exe = required("UARTMODE_EXE")
        self.scratch = scratch
        self.trace = os.path.join(scratch, "trace")
        self.env = dict(os.environ, UARTMODE_SIM="1",
                        UARTMODE_SIM_STATE=os.path.join(scratch, "ports"))
        self.env.pop("UARTMODE_SIM_TRACE", None)
        if not subprocess.run([PYTHON, "-c", "import ansible"]).returncode \
                == 0:
            pytest.fail(f"{PYTHON} has no ansible: install ansible-core "
                        "(tools/packages.txt)")

    def tool(self, *argv, env=None):
        return subprocess.run([self.exe] + list(argv), env=env or self.env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True, check=False)

    def write(self, port, value):
        done = self.tool("write", str(port), str(value))
        assert done.returncode == 0, done

    def set_up(self, selection, banks):
        """banks: {0x1E9 low byte: 0x1EA value}; then 0x1E9 = selection."""
        for bank, value in banks.items():
            self.write(0x1E9, bank)
            self.write(0x1EA, value)
        self.write(0x1E9, selection)

    def read(self, bank):
        self.write(0x1E9, bank)
        return self.registers()[1]

    def registers(self):
        out = self.tool("debug").stdout.splitlines()
        return [int(line.split()[1], 16) for line in out[:3]]

    def module(self, args, check=False, diff=False, env=None):
        """The module's result, and its accesses as (kind, port, value)."""
        path = os.path.join(self.scratch, "args.json")
        with open(path, "w") as f:
            json.dump({"ANSIBLE_MODULE_ARGS": dict(
                args, executable=self.exe, _ansible_check_mode=check,
                _ansible_diff=diff)}, f)
        if os.path.exists(self.trace):
            os.remove(self.trace)
        run = subprocess.run(
            [PYTHON, MODULE, path],
            env=dict(env or self.env, UARTMODE_SIM_TRACE=self.trace),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            result = json.loads(run.stdout)
        except ValueError:
            pytest.fail(f"the module printed no JSON: {run.stdout!r} "
                        f"{run.stderr!r}")
        accesses = []
        if os.path.exists(self.trace):
            for line in open(self.trace):
                kind, port, value = line.split()
                accesses.append((kind, int(port, 16), int(value, 16)))
        return result, accesses


def writes(accesses, port):
    return [value for kind, p, value in accesses if kind == "out" and p == port]


@pytest.fixture
def board(tmp_path):
    return Board(str(tmp_path))


UARTS = [{"device": 1, "mode": "rs485", "flow": "auto"},
         {"device": 2, "mode": "rs232", "flow": "rts"}]

# (name, 0x1E9 at the start, 0x1EA per bank at the start, the uarts asked,
#  changed, 0x1EA's writes in order, 0x1EA of UART 1 and 2 at function 0
#  afterwards)
CASES = [
    ("power-on values", 0x00, {}, UARTS, True,
     [0x02, 0x01, 0x05], (0x02, 0x05)),
    ("already set", 0x20, {0x10: 0x02, 0x20: 0x05}, UARTS, False,
     [], (0x02, 0x05)),
    # Only the flow differs: -f alone; bits 7 to 3 are kept.
    ("flow only", 0x10, {0x10: 0xFE, 0x20: 0x05}, UARTS, True,
     [0xFA], (0xFA, 0x05)),
    # A mode alone leaves the flow as it is.
    ("mode only", 0x10, {0x10: 0x04, 0x20: 0x00},
     [{"device": 2, "mode": "rs422"}], True, [0x03], (0x04, 0x03)),
    # Function 3 of device 1 is another bank: the module reads and sets
    # function 0, where the tool's -m and -f write, and keeps 0x13.
    ("another function selected", 0x13, {0x13: 0x02, 0x10: 0x01},
     [{"device": 1, "mode": "rs485"}], True, [0x02], (0x02, 0x00)),
    ("nothing asked", 0x23, {0x10: 0x07}, [], False, [], (0x07, 0x00)),
]


@pytest.mark.parametrize("name,selection,banks,uarts,changed,written,after",
                         CASES, ids=[c[0] for c in CASES])
def test_sets_only_what_differs(board, name, selection, banks, uarts,
                                changed, written, after):
    board.set_up(selection, banks)
    result, accesses = board.module({"uarts": uarts})
    assert result.get("failed") is None, result
    assert result["changed"] is changed
    assert writes(accesses, 0x1EA) == written
    assert writes(accesses, 0x1EB) == []
    assert board.registers()[0] == selection, "0x1E9 is not left as found"
    assert (board.read(0x10), board.read(0x20)) == after
    facts = result["ansible_facts"]["uartmode_registers"]
    assert facts == result["registers"]
    assert facts["selection"] == f"0x{selection:02X}"
    assert [int(facts[u]["register"], 16) for u in ("uart1", "uart2")] \
        == list(after)


def test_second_run_reads_only(board):
    board.set_up(0x00, {})
    first, _ = board.module({"uarts": UARTS})
    second, accesses = board.module({"uarts": UARTS})
    assert (first["changed"], second["changed"]) == (True, False)
    assert second["registers"]["uart1"] == {"register": "0x02",
                                            "mode": "rs485", "flow": "auto"}
    assert second["registers"]["uart2"] == {"register": "0x05",
                                            "mode": "rs232", "flow": "rts"}
    # Reading: 0x1E9 as found, then each device at function 0, then back.
    assert writes(accesses, 0x1E9) == [0x10, 0x20, 0x00]
    assert {p for kind, p, _ in accesses if kind == "out"} == {0x1E9}


def test_check_mode_writes_no_register_and_shows_the_change(board):
    board.set_up(0x10, {0x10: 0xF9, 0x20: 0x00})
    result, accesses = board.module({"uarts": UARTS}, check=True, diff=True)
    assert result["changed"] is True
    assert writes(accesses, 0x1EA) == [] and writes(accesses, 0x1EB) == []
    assert writes(accesses, 0x1E9)[-1] == 0x10
    assert (board.read(0x10), board.read(0x20)) == (0xF9, 0x00)
    assert result["diff"]["before"] == (
        "0x1E9 0x10 (device and function)\n"
        "UART 1: 0x1EA 0xF9 (rs232, auto flow)\n"
        "UART 2: 0x1EA 0x00 (loopback, auto flow)\n")
    assert result["diff"]["after"] == (
        "0x1E9 0x10 (device and function)\n"
        "UART 1: 0x1EA 0xFA (rs485, auto flow)\n"
        "UART 2: 0x1EA 0x05 (rs232, rts flow)\n")
    # What it would write is what a real run writes.
    done = board.module({"uarts": UARTS})[0]["registers"]
    assert [result["registers"][u] for u in ("uart1", "uart2")] == \
        [done[u] for u in ("uart1", "uart2")]


def test_a_refusing_tool_fails_with_its_reason(board):
    board.set_up(0x00, {})
    closed = dict(board.env, UARTMODE_SIM_DRIVER="closed")
    result, accesses = board.module({"uarts": UARTS}, env=closed)
    assert result["failed"] is True
    assert result["msg"].startswith("uartmode debug failed (exit status ") \
        and "): Unable to open InpOut32 Driver!" in result["msg"], \
        result["msg"]
    # The tool's reason on standard error comes with it.
    said = board.tool("debug", env=closed).stderr.strip()
    assert said and said in result["msg"]
    assert accesses == []


@pytest.mark.parametrize("args,message", [
    ({"uarts": [{"device": 1, "mode": "rs485"},
                {"device": 1, "mode": "rs232"}]},
     "uarts lists device 1 twice"),
    ({"uarts": [{"device": 3, "mode": "rs485"}]}, "device"),
    ({"uarts": [{"device": 1, "mode": "rs-485"}]}, "rs-485"),
    ({"uarts": [{"device": 1, "flow": "xon"}]}, "xon"),
])
def test_wrong_arguments_touch_nothing(board, args, message):
    result, accesses = board.module(args)
    assert result["failed"] is True and message in result["msg"], result
    assert accesses == []


def test_a_missing_tool_is_named(board):
    env = dict(board.env)
    missing = os.path.join(board.scratch, "no-such-uartmode")
    path = os.path.join(board.scratch, "args.json")
    with open(path, "w") as f:
        json.dump({"ANSIBLE_MODULE_ARGS": {"uarts": UARTS,
                                           "executable": missing}}, f)
    run = subprocess.run([PYTHON, MODULE, path], env=env, text=True,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    result = json.loads(run.stdout)
    assert result["failed"] is True and missing in result["msg"], result
    # A check of a host where the play has yet to install it.
    with open(path, "w") as f:
        json.dump({"ANSIBLE_MODULE_ARGS": {
            "uarts": UARTS, "executable": missing,
            "_ansible_check_mode": True}}, f)
    run = subprocess.run([PYTHON, MODULE, path], env=env, text=True,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    result = json.loads(run.stdout)
    assert result.get("failed") is None and result["changed"] is True
    assert "not installed yet" in result["msg"], result


if __name__ == "__main__":
    sys.exit(pytest.main([__file__, "-p", "no:cacheprovider", "-q"]))
