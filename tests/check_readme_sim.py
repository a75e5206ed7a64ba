#!/usr/bin/env python3
"""Runs the README's simulator line (UARTMODE_SIM=1 /usr/sbin/uartmode
...) as a new user would: in a fresh Debian root of this machine's release with the built
.deb installed by dpkg -i, as a normal user from a login shell, with the
PATH and home that Debian gives such a user.  The line and the output it must print are taken from
the README itself, so that the README's example is what is checked.

The root is the stripped debootstrap root of the vm-systemd test, made
when missing and kept in the downloads directory.  Needs root (chroot).

    check_readme_sim.py --readme README.md --deb-dir DIR
        --downloads build/downloads --work SCRATCH

DIR is where the debian-package test built uartmode_VERSION_ARCH.deb.
"""

import argparse
import os
import shutil
import subprocess
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "vm"))
import roots  # noqa: E402
from harness import fail, run, tool_deb  # noqa: E402
from roots import chroot  # noqa: E402

# The README's simulator line: an indented command line of its own, the
# tool by its full name with the switch that chooses the simulator.
LINE_START = "UARTMODE_SIM=1 /usr/sbin/uartmode "
USER = "tryout"


def example(readme):
    """The README's first indented line that starts with LINE_START, and
    the indented block after it: the command line, and what it prints."""
    text = open(readme, encoding="utf-8").read().splitlines()
    starts = [k for k, line in enumerate(text)
              if line.startswith("    " + LINE_START)]
    if not starts:
        fail(f"{readme} has no indented line that starts {LINE_START!r}")
    blocks, block = [], []
    for line in text[starts[0]:]:
        if line.startswith("    "):
            block.append(line[4:])
        elif line.strip() == "" and block:
            blocks.append(block)
            block = []
        elif line.strip() and blocks:
            break
    if block:
        blocks.append(block)
    if len(blocks) < 2 or len(blocks[0]) != 1:
        fail(f"{readme}: no output shown after {text[starts[0]].strip()!r}")
    return blocks[0][0], "\n".join(blocks[1]) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--readme", required=True)
    parser.add_argument("--deb-dir", required=True)
    parser.add_argument("--downloads", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--mirror", default="http://deb.debian.org/debian")
    options = parser.parse_args()
    if os.geteuid() != 0:
        fail("the README's simulator line is run in a chroot, which needs "
             "root")
    for tool in ("debootstrap", "chroot", "tar", "unshare"):
        if shutil.which(tool) is None:
            fail(f"{tool} not found (tools/packages.txt)")
    options.deb = tool_deb(options.deb_dir)
    line, expected = example(options.readme)
    print(f"README: {line}")

    work = os.path.abspath(options.work)
    os.makedirs(work, exist_ok=True)
    tar, _ = roots.systemd_root(os.path.abspath(options.downloads),
                                  options.mirror, work)
    root = os.path.join(work, "root")
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(root)
    run(["tar", "-C", root, "--numeric-owner", "-xf", tar],
        "unpacking the base root")
    shutil.copy(options.deb, os.path.join(root, "tmp", "uartmode.deb"))
    chroot(root, ["dpkg", "-i", "/tmp/uartmode.deb"], "dpkg -i of the package")
    os.remove(os.path.join(root, "tmp", "uartmode.deb"))
    # What a booted system has, and a chroot lacks until something mounts
    # it: /run/lock open to every user.
    os.makedirs(os.path.join(root, "run", "lock"), exist_ok=True)
    os.chmod(os.path.join(root, "run", "lock"), 0o1777)
    chroot(root, ["useradd", "--create-home", "--shell", "/bin/bash", USER],
           f"useradd {USER}")

    # A login shell of the user, as after logging in: Debian's PATH for
    # users other than root, the user's home, nothing of this environment;
    # and /proc, which a booted system has, and which the dynamic linker,
    # like the tool, reads the program's own directory from.  It is
    # mounted in a mount namespace of the run's own, which takes it away
    # again.
    result = subprocess.run(
        ["unshare", "--mount", "--propagation", "private", "sh", "-c",
         'mount -t proc proc "$1/proc" && '
         'exec chroot "$1" runuser --login "$2" --command "$3"',
         "sh", root, USER, line],
        env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C"},
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    out = result.stdout.decode(errors="replace")
    err = result.stderr.decode(errors="replace")
    shutil.rmtree(root)
    if (out, err, result.returncode) != (expected, "", 0):
        fail(f"as {USER}, {line!r} printed {out!r} and {err!r} on standard "
             f"error, status {result.returncode}; the README shows "
             f"{expected!r}, status 0")
    print(f"README's simulator line, as a normal user in a fresh root: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
