"""What every VM test shares beyond its boots: its one way to fail, a
step of making a root or a disk, and the tool's package.

    fail(text)                  prints "FAIL: TEXT" and exits 1
    run(argv, what)             runs a step; a failure names it
    tool_deb(deb_dir)           the uartmode_*.deb that the package check
                                built
"""

import glob
import os
import subprocess
import sys


def fail(text):
    """Ends a test that cannot go on, saying why."""
    print(f"FAIL: {text}", flush=True)
    sys.exit(1)


def run(argv, what, **kwargs):
    """Runs a step of making a root or a disk; a failure names the step."""
    result = subprocess.run(argv, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, **kwargs)
    if result.returncode != 0:
        said = result.stdout.decode(errors="replace").strip()
        fail(f"{what} failed with status {result.returncode}:\n"
             f"    {said[-2000:]}")
    return result.stdout.decode(errors="replace")


def tool_deb(deb_dir):
    """The tool's .deb that the package check built in deb_dir."""
    debs = glob.glob(os.path.join(deb_dir, "uartmode_*.deb"))
    if len(debs) != 1:
        fail(f"not one uartmode_*.deb in {deb_dir}: {debs}; the "
             "debian-package test builds it")
    return debs[0]
