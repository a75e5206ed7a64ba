#!/usr/bin/env python3
"""Boots the driver scenarios on the newest kernel that a Debian 13 user
can install, trixie-backports' linux-image-amd64, with the module that
DKMS built for it there.

The root is Debian 13 (trixie) made by debootstrap (minbase), with
trixie-backports in its sources and, as a user who wants that kernel
does, `apt-get install -t trixie-backports linux-image-amd64
linux-headers-amd64`, and dkms; the versioned kernel package that apt
fetched (the newest in its cache by Debian's version order, as the VM
tests choose their kernel) is kept in the root.  The root is kept as a
tar file in the downloads directory, named by a hash of how it was made,
so that only the first run pays for it.

Each run unpacks the root, installs the uartmode and uartmode-dkms .debs
that the package check built here with apt-get, checks that DKMS built
the module for that kernel without a warning, and boots the scenarios
that the list names (run_vm.py with --kernel-deb, --module and
--scenarios, as vm-other-release does) on that kernel with that module.

It runs as root (debootstrap, chroot).  A missing tool, mirror or package
fails it, naming what is missing.
"""

import argparse
import glob
import os
import re
import shutil
import subprocess
import sys
import time

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from dkms import (Root, can_chroot, check_installed,  # noqa: E402
                  dkms_module, install_debs, package_debs, step)
import kernels  # noqa: E402
from harness import fail  # noqa: E402
import roots  # noqa: E402

RELEASE = "trixie"
BACKPORTS = f"{RELEASE}-backports"
# What the user installs from backports, and dkms, which uartmode-dkms
# needs; the root has them, so that a run installs only the .debs.
FROM_BACKPORTS = ["linux-image-amd64", "linux-headers-amd64"]
IN_ROOT = ["dkms"]
# Changes whenever the way the root is made changes; the cache's name
# holds a hash of it, of the mirror and of the package lists.
RECIPE = 2
# Where the root keeps the kernel's package, for the boots.
KERNEL_DIR = "var/cache/uartmode-vm"
# Where a run puts the .debs built here, inside the root.
DEB_DIR = "var/cache/uartmode-debs"


def backports_root(options):
    """The root as a tar file, made when missing."""

    def finish(path):
        with open(os.path.join(path, "etc/apt/sources.list.d",
                               "backports.list"), "w") as f:
            f.write(f"deb {options.mirror} {BACKPORTS} main\n")
        with Root(path, RELEASE) as root:
            root.run("apt-get update", f"apt-get update in the {RELEASE} "
                     f"root with {BACKPORTS}")
            root.run(f"apt-get install -y --no-install-recommends -t "
                     f"{BACKPORTS} " + " ".join(FROM_BACKPORTS),
                     f"apt-get install -t {BACKPORTS} "
                     + " ".join(FROM_BACKPORTS), INITRD="No")
            root.run("apt-get install -y --no-install-recommends "
                     + " ".join(IN_ROOT), "apt-get install "
                     + " ".join(IN_ROOT))
            check_installed(root, FROM_BACKPORTS + IN_ROOT,
                            f"the {BACKPORTS} root")
            archives = os.path.join(path, "var/cache/apt/archives")
            deb = kernels.newest_kernel_deb(archives)
            _, version = kernels.deb_name_version(deb)
            if "~bpo" not in version:
                fail(f"apt-get install -t {BACKPORTS} took "
                     f"{os.path.basename(deb)}, which is not {BACKPORTS}'s")
            image = kernels.image_deb(
                deb, glob.glob(os.path.join(archives, "*.deb")))
            os.makedirs(os.path.join(path, KERNEL_DIR))
            shutil.move(image, os.path.join(path, KERNEL_DIR))
            root.run("apt-get clean", "apt-get clean")

    tar, _ = roots.cached_root(options.downloads, options.mirror,
                               options.work, "backports-root", RELEASE,
                               finish=finish,
                               recipe=[RECIPE, BACKPORTS, FROM_BACKPORTS,
                                       IN_ROOT, KERNEL_DIR])
    return tar


def check_build_log(root, release):
    """Fails unless DKMS's log of the module's build for release shows
    uartmode.ko linked and no warning."""
    logs = glob.glob(os.path.join(root.path, "var/lib/dkms/uartmode/*",
                                  release, "x86_64/log/make.log"))
    if len(logs) != 1:
        fail(f"not one make.log of DKMS's build for {release}: {logs}")
    with open(logs[0], encoding="utf-8", errors="replace") as f:
        log = f.read()
    if not re.search(r"^\s*LD \[M\]\s+uartmode\.ko$", log, re.M):
        fail(f"DKMS's make.log for {release} shows no uartmode.ko linked:\n"
             f"{log[-3000:]}")
    warnings = [line for line in log.splitlines()
                if re.search(r"\bwarning:", line, re.I)]
    if warnings:
        fail(f"DKMS's build for {release} warned:\n    "
             + "\n    ".join(warnings[:20]))
    took = re.findall(r"^# elapsed time: (\S+)$", log, re.M)
    print(f"DKMS's make for {release}: {took[-1] if took else '(no time)'}, "
          "no warning")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--deb-dir", required=True,
                        help="where the package check built the .debs")
    parser.add_argument("--probe", required=True, help="the probe program")
    parser.add_argument("--downloads", required=True,
                        help="where the root is kept")
    parser.add_argument("--work", required=True, help="a scratch directory")
    parser.add_argument("--scenarios", required=True,
                        help="the scenarios to boot, one name a line")
    parser.add_argument("--mirror", default="http://deb.debian.org/debian")
    parser.add_argument("--keep", action="store_true",
                        help="keep every scenario's work directory")
    parser.add_argument("table", help="the scenarios' table")
    options = parser.parse_args()
    for name in ("deb_dir", "probe", "downloads", "work", "scenarios",
                 "table"):
        setattr(options, name, os.path.abspath(getattr(options, name)))

    can_chroot(f"the {BACKPORTS} root")
    debs = package_debs(options.deb_dir, "the debian-package test")

    began = time.monotonic()
    roots.unmount_below(options.work)
    shutil.rmtree(options.work, ignore_errors=True)
    os.makedirs(options.work)
    tar = backports_root(options)
    at = step("root", began)
    path = os.path.join(options.work, "root")
    roots.unpack_root(tar, path)
    found = glob.glob(os.path.join(path, KERNEL_DIR, "*.deb"))
    images = glob.glob(os.path.join(path, "boot", "vmlinuz-*"))
    if len(found) != 1 or len(images) != 1:
        fail(f"not one kernel package in the root's /{KERNEL_DIR} and one "
             f"kernel in its /boot: {found}, {images}")
    release = kernels.image_release(images[0])
    if f"-{release}_" not in os.path.basename(found[0]):
        fail(f"the root's /boot holds {release}, its /{KERNEL_DIR} "
             f"{os.path.basename(found[0])}")
    # The kernel that the module is built for, for the boots.
    kernel_deb = os.path.join(options.work, os.path.basename(found[0]))
    shutil.move(found[0], kernel_deb)
    inside = []
    os.makedirs(os.path.join(path, DEB_DIR))
    for deb in debs:
        shutil.copy(deb, os.path.join(path, DEB_DIR))
        inside.append(f"/{DEB_DIR}/{os.path.basename(deb)}")
    at = step("unpacked", at)

    module = os.path.join(options.work, "uartmode.ko")
    with Root(path, BACKPORTS) as root:
        print(f"{BACKPORTS}: kernel {release} "
              f"({os.path.basename(kernel_deb)}); "
              + root.run("dkms --version", "dkms --version").strip())
        said = install_debs(root, inside)
        dkms_module(root, release, module, said)
        check_build_log(root, release)
        at = step("apt install with DKMS", at)
    shutil.rmtree(path)

    status = subprocess.run(
        [sys.executable, os.path.join(HERE, "run_vm.py"),
         "--deb-dir", options.deb_dir, "--probe", options.probe,
         "--module", module, "--kernel-deb", kernel_deb,
         "--scenarios", options.scenarios, "--downloads", options.downloads,
         "--work", os.path.join(options.work, "vm")]
        + (["--keep"] if options.keep else []) + [options.table]).returncode
    step("boots", at)
    print(f"{BACKPORTS}: {'passed' if status == 0 else 'FAILED'} in "
          f"{time.monotonic() - began:.1f} s", flush=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
