#!/usr/bin/env python3
"""Checks the hardware library's reason when /dev/uartmode is missing and
the uartmode driver is installed for the running kernel but not loaded.

Each row gives the running kernel a modules.dep of its own (also on a
machine without /lib/modules), and, for the rows where the driver counts
as loaded, a /sys/module of its own, in a private mount namespace, and
runs the tool as nobody, without capabilities, so that /dev/port is
refused and no port of this machine is touched (and with -h, which
reaches no port even if the driver check were wrongly passed).  A row
that lists the driver must give the driver's reason, byte for byte;
every other row must give the reason of a run with no modules.dep at
all, whatever it is on this machine.  Runs as root (unshare, mount);
without root or unshare it fails.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

AS_NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
             "--inh-caps=-all", "--bounding-set=-all", "--no-new-privs"]
RELEASE = os.uname().release
DRIVER_REASON = (
    "uartmode: /dev/uartmode: No such file or directory (the uartmode module "
    f"is installed for kernel {RELEASE} but not loaded: run modprobe "
    "uartmode; if it says \"Key was rejected by service\", enroll its Secure "
    "Boot signing key once: mokutil --import /var/lib/dkms/mok.pub, reboot, "
    "press a key at the blue screen within 10 seconds, then choose Enroll "
    "MOK)\n")

# (name, modules.dep or None for none at all, driver loaded, driver reason)
ROWS = [
    ("no modules.dep", None, False, False),
    ("built by DKMS", "kernel/drivers/tty/serial/8250/8250.ko:\n"
     "updates/dkms/uartmode.ko:\n", False, True),
    ("compressed, with dependencies",
     "updates/dkms/uartmode.ko.xz: kernel/lib/a.ko.xz kernel/lib/b.ko.xz\n",
     False, True),
    ("last line without its newline", "kernel/a.ko:\nextra/uartmode.ko:",
     False, True),
    # Past the library's first read of the file.
    ("after many modules", "".join(f"kernel/drivers/misc/m{k:05}.ko: "
                                   "kernel/lib/dep.ko\n"
                                   for k in range(3000))
     + "updates/dkms/uartmode.ko:\n", False, True),
    ("another module of a longer name",
     "kernel/drivers/uartmode.kox:\nkernel/drivers/myuartmode.ko:\n"
     "kernel/drivers/uartmode2.ko:\n", False, False),
    ("named only as a dependency", "kernel/a.ko: updates/uartmode.ko\n",
     False, False),
    ("a directory of that name", "uartmode.ko/a.ko:\n", False, False),
    ("installed and loaded", "updates/dkms/uartmode.ko:\n", True, False),
]

SCRIPT = """\
set -eu
if [ -d /lib/modules ]; then
  mount -t tmpfs uartmode-check /lib/modules
else
  # A root with no kernel installed (a container's, a build chroot's) has
  # no /lib/modules to mount on: the directory that would hold it gets a
  # writable layer of this namespace's own, and the library looks where it
  # would on any machine.
  lib=$(readlink -f /lib)
  mount -t tmpfs uartmode-check "$SCRATCH/layer"
  mkdir "$SCRATCH/layer/upper" "$SCRATCH/layer/work"
  mount -t overlay uartmode-check \
    -o "lowerdir=$lib,upperdir=$SCRATCH/layer/upper,workdir=$SCRATCH/layer/work" "$lib"
  mkdir /lib/modules
fi
mkdir "/lib/modules/$RELEASE"
if [ -n "${DEP:-}" ]; then cp "$DEP" "/lib/modules/$RELEASE/modules.dep"; fi
# /sys/module as the row says, whatever this machine has loaded; a chroot
# without sysfs (the trixie test's) gets an empty /sys first.
if [ ! -d /sys/module ]; then
  mount -t tmpfs uartmode-check /sys
  mkdir /sys/module
fi
mount -t tmpfs uartmode-check /sys/module
if [ -n "${LOADED:-}" ]; then mkdir /sys/module/uartmode; fi
cd "$SCRATCH"
LD_LIBRARY_PATH="$SCRATCH/lib" exec "$@" ./uartmode -h
"""


def run_row(scratch, dep, loaded):
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "RELEASE": RELEASE,
           "SCRATCH": scratch, "LC_ALL": "C"}
    if dep is not None:
        path = os.path.join(scratch, "modules.dep")
        with open(path, "w") as f:
            f.write(dep)
        os.chmod(path, 0o644)
        env["DEP"] = path
    if loaded:
        env["LOADED"] = "1"
    result = subprocess.run(["unshare", "--mount", "--propagation", "private",
                             "sh", "-c", SCRIPT, "sh"] + AS_NOBODY,
                            env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    return result.returncode, result.stdout, result.stderr.decode(
        errors="replace")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("tool")
    parser.add_argument("libdir", help="where the hardware libinpout32.so is")
    options = parser.parse_args()
    if os.geteuid() != 0:
        print("FAIL: this check needs root (a private mount namespace)")
        return 1
    for tool in ("unshare", "setpriv", "mount"):
        if not shutil.which(tool):
            print(f"FAIL: {tool} is not installed (util-linux, mount)")
            return 1
    if os.path.exists("/dev/uartmode"):
        print("FAIL: this machine has /dev/uartmode, so the library never "
              "looks for the driver")
        return 1
    # The build tree may be out of nobody's reach: the runs use copies.
    scratch = tempfile.mkdtemp(prefix="uartmode-unloaded.", dir="/tmp")
    try:
        os.mkdir(os.path.join(scratch, "lib"))
        os.mkdir(os.path.join(scratch, "layer"))
        shutil.copy(options.tool, os.path.join(scratch, "uartmode"))
        shutil.copy(os.path.join(options.libdir, "libinpout32.so"),
                    os.path.join(scratch, "lib"))
        subprocess.run(["chmod", "-R", "a+rX", scratch], check=True)
        failed = 0
        baseline = None
        for name, dep, loaded, driver in ROWS:
            status, out, err = run_row(scratch, dep, loaded)
            if baseline is None:
                baseline = err
                if "not loaded" in err or not err.startswith("uartmode: "):
                    print(f"FAIL: {name}: the reason without modules.dep "
                          f"is {err!r}")
                    return 1
            expected = DRIVER_REASON if driver else baseline
            faults = []
            if out != b"Unable to open InpOut32 Driver!\n" or status != 255:
                faults.append(f"status {status}, output {out!r}")
            if err != expected:
                faults.append(f"standard error\n    expected {expected!r}\n"
                              f"    got      {err!r}")
            print(f"{'FAIL' if faults else 'ok  '} {name}")
            for fault in faults:
                print("     " + fault)
            failed += bool(faults)
        print(f"{len(ROWS) - failed} passed, {failed} failed")
        return 1 if failed else 0
    finally:
        shutil.rmtree(scratch)


if __name__ == "__main__":
    sys.exit(main())
