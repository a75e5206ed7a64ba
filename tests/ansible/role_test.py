"""The role on the controller: Debian's ansible-lint passes it, and a
wrong variable fails the host before anything reaches it, naming the
variable.  The host is an address where nothing answers: a play that got
as far as the host would say UNREACHABLE instead.

    pytest-3 -p no:cacheprovider tests/ansible/role_test.py
"""

import json
import os
import re
import shutil
import subprocess
import sys

import pytest

# The checkout as a collections path: the collection uartmode.uartmode.
COLLECTIONS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                           "..", "ansible")
ROLE = os.path.join(COLLECTIONS, "ansible_collections", "uartmode",
                    "uartmode", "roles", "uartmode")
PLAY = """\
- name: Set up the UARTs
  hosts: all
  gather_facts: false
  roles:
    - uartmode.uartmode.uartmode
"""


def needed(program):
    path = shutil.which(program)
    if not path:
        pytest.fail(f"{program} is not installed (tools/packages.txt)")
    return path


@pytest.fixture
def scratch(tmp_path):
    """A home, an inventory and a playbook of the test's own: Ansible and
    its linter keep their caches and temporary files under HOME."""
    (tmp_path / "play.yml").write_text(PLAY)
    (tmp_path / "hosts").write_text(
        "pc ansible_host=127.0.0.1 ansible_port=9 ansible_user=nobody "
        "ansible_ssh_common_args='-o ConnectTimeout=2'\n")
    return tmp_path


def environment(scratch):
    return dict(os.environ, HOME=str(scratch),
                ANSIBLE_COLLECTIONS_PATH=COLLECTIONS,
                ANSIBLE_NOCOLOR="1", ANSIBLE_HOST_KEY_CHECKING="False",
                ANSIBLE_LOCAL_TEMP=str(scratch / "tmp"))


def play(scratch, variables):
    run = subprocess.run(
        [needed("ansible-playbook"), "-i", str(scratch / "hosts"),
         str(scratch / "play.yml"), "-e", json.dumps(variables)],
        env=environment(scratch), stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT, text=True, timeout=120)
    return run.returncode, run.stdout


def test_ansible_lint_passes_the_role(scratch):
    run = subprocess.run([needed("ansible-lint"), "--offline", "--nocolor",
                          ROLE], env=environment(scratch),
                         cwd=os.path.dirname(ROLE), stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True, timeout=300)
    assert run.returncode == 0, run.stdout
    # 6.13 says "Passed with production profile: 0 failure(s), ...", later
    # ones "Passed: 0 failure(s), ... was 'production'".
    assert re.search(r"^Passed.*: 0 failure\(s\), 0 warning\(s\) on [1-9]",
                     run.stdout, re.M) and "production" in run.stdout, \
        run.stdout


UART = {"device": 1, "mode": "rs485", "flow": "auto"}
# (variables, what the failure must name)
WRONG = [
    ({"uartmode_uarts": [dict(UART, mode="rs-485")]},
     "value of mode must be one of: loopback, rs232, rs485, rs422, got: "
     "rs-485 found in uartmode_uarts"),
    ({"uartmode_uarts": [dict(UART, device=3)]},
     "value of device must be one of: 1, 2, got: 3 found in uartmode_uarts"),
    ({"uartmode_uarts": [dict(UART, flow="xon")]},
     "got: xon found in uartmode_uarts"),
    ({"uartmode_uarts": [{"mode": "rs485"}]},
     "missing required arguments: device found in uartmode_uarts"),
    ({"uartmode_uarts": [dict(UART, speed=9600)]}, "speed"),
    ({"uartmode_driver": "perhaps"}, "uartmode_driver"),
    ({"uartmode_uarts": [UART, dict(UART, mode="rs232")]},
     "each device once in uartmode_uarts"),
    ({"uartmode_driver": True, "uartmode_uart1_tty": "ttyS0 uart2=x"},
     "uartmode_uart1_tty and uartmode_uart2_tty a tty's name"),
    # What a YAML | block gives.
    ({"uartmode_driver": True, "uartmode_uart2_tty": "ttyS1\n"},
     "uartmode_uart1_tty and uartmode_uart2_tty a tty's name"),
    # As -e gives it: false, not a driver wanted.
    ({"uartmode_driver": "false", "uartmode_uart1_tty": "ttyS0"},
     "uartmode_group_members and the ttys only with uartmode_driver"),
    ({"uartmode_group_members": ["operator"]},
     "uartmode_group_members and the ttys only with uartmode_driver"),
]


@pytest.mark.parametrize("variables,named", WRONG,
                         ids=[json.dumps(w[0]) for w in WRONG])
def test_a_wrong_variable_fails_before_the_host(scratch, variables, named):
    status, out = play(scratch, variables)
    assert status != 0, out
    assert named in out, out
    assert "UNREACHABLE" not in out and "unreachable=0" in out, out
    assert "failed=1" in out, out


def test_right_variables_reach_the_host(scratch):
    status, out = play(scratch, {"uartmode_uarts": [UART]})
    assert status != 0
    assert "unreachable=1" in out, out


if __name__ == "__main__":
    sys.exit(pytest.main([__file__, "-p", "no:cacheprovider", "-q"]))
