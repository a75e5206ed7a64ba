#!/usr/bin/env python3
"""Builds and tests uartmode on the other Debian release, in a chroot:
Debian 13 (trixie) on a Debian 12 machine, Debian 12 (bookworm) on a 13.

The root is made by debootstrap (minbase) and apt-get, with the packages of
tests/other-release/packages.txt, the package lists, and dkms and
linux-headers-amd64 downloaded but not installed, and that release's
kernel package; it is kept as a tar file in the downloads directory,
named by a hash of how it was made, so that only the first run pays for
it.

Each run unpacks the root, copies the source into it and there:
  1. runs the package check (tests/check_package.sh: two builds with
     dpkg-buildpackage, that release's lintian, the layout, the boot unit);
  2. installs the built packages with apt, together with dkms and
     linux-headers-amd64, and checks that DKMS built the module for
     that release's kernel; the module and the kernel's package go to
     --out, for the VM test that boots them;
  3. runs Debian's own test of the DKMS package, autopkgtest with the
     test that autodep8 makes for Testsuite: autopkgtest-pkg-dkms;
  4. builds the linux preset with that release's compiler and runs the
     quick tests (ctest -L quick).

It runs as root (debootstrap, chroot).  A missing tool, mirror or package
fails it, naming what is missing.
"""

import argparse
import glob
import os
import re
import shutil
import sys
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "vm"))
from dkms import (Root, can_chroot, check_installed,  # noqa: E402
                  dkms_module, install_debs, package_debs, run, step)
import kernels  # noqa: E402
from harness import fail  # noqa: E402
import roots  # noqa: E402

SUITE = roots.other_release(roots.host_release())
# What apt installs at each run, from the root's own cache.
AT_RUN = ["dkms", "linux-headers-amd64"]
# Changes whenever the way the root is made changes; the cache's name
# holds a hash of it, of the mirror and of the package list.
RECIPE = 2
# Where the root keeps its release's kernel package, for the VM test.
KERNEL_DIR = "var/cache/uartmode-vm"


def read_packages(path):
    names = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                names.append(line)
    if not names:
        fail(f"{path} lists no package")
    return names


def depends_of(root, package):
    """The package that a metapackage such as linux-image-amd64 names
    first in its Depends, as the root's lists give it."""
    said = root.run(f"apt-cache depends {package}",
                    f"apt-cache depends {package}")
    found = re.search(r"^\s*Depends: (\S+)", said, re.M)
    if not found:
        fail(f"{package} depends on nothing in {SUITE}'s lists:\n{said}")
    return found[1]


def base_root(options, packages):
    """The root as a tar file, made when missing."""

    def finish(path):
        with Root(path, SUITE) as root:
            root.run("apt-get update", f"apt-get update in the {SUITE} root")
            # apt-get names a package that the release lacks.
            root.run("apt-get install -y --no-install-recommends "
                     + " ".join(packages),
                     "installing tests/other-release/packages.txt")
            check_installed(root, packages, "tests/other-release/packages.txt")
            root.run("apt-get install -y --no-install-recommends "
                     "--download-only " + " ".join(AT_RUN),
                     f"downloading {' '.join(AT_RUN)}")
            image = depends_of(root, "linux-image-amd64")
            root.run(f"mkdir -p /{KERNEL_DIR} && cd /{KERNEL_DIR} && "
                     f"apt-get download {image}", f"downloading {image}")

    # debootstrap alone does not resolve virtual packages, so it makes the
    # bare system and apt-get installs the rest.
    tar, _ = roots.cached_root(options.downloads, options.mirror,
                                 options.work, "other-release-root", SUITE,
                                 finish=finish,
                                 recipe=[RECIPE, packages, AT_RUN])
    return tar


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source", required=True, help="the source tree")
    parser.add_argument("--downloads", required=True,
                        help="where the root is kept")
    parser.add_argument("--work", required=True, help="a scratch directory")
    parser.add_argument("--out", required=True,
                        help="where the module that DKMS built goes")
    parser.add_argument("--mirror", default="http://deb.debian.org/debian")
    # The quick tests include timed waits on locks: no more jobs than the
    # CPUs that this process may use, which taskset narrows.
    parser.add_argument("--jobs", type=int,
                        default=len(os.sched_getaffinity(0)))
    options = parser.parse_args()
    for name in ("source", "downloads", "work", "out"):
        setattr(options, name, os.path.abspath(getattr(options, name)))

    can_chroot(f"the {SUITE} root")
    here = os.path.dirname(os.path.abspath(__file__))
    packages = read_packages(os.path.join(here, "packages.txt"))

    began = time.monotonic()
    roots.unmount_below(options.work)
    shutil.rmtree(options.work, ignore_errors=True)
    os.makedirs(options.work)
    shutil.rmtree(options.out, ignore_errors=True)
    os.makedirs(options.out)
    tar = base_root(options, packages)
    path = os.path.join(options.work, "root")
    roots.unpack_root(tar, path)
    found = glob.glob(os.path.join(path, KERNEL_DIR, "linux-image-*.deb"))
    if len(found) != 1:
        fail(f"not one kernel package in the root's /{KERNEL_DIR}: {found}")
    # The kernel that the module is built for, for the VM test.
    kernel_deb = os.path.join(options.out, "linux-image.deb")
    shutil.move(found[0], kernel_deb)
    release = kernels.Kernel(kernel_deb, os.path.join(options.work,
                                                      "kernel")).release
    run([os.path.join(options.source, "tests/copy_source.sh"),
         options.source, os.path.join(path, "src")], "copying the source")
    at = step("unpacked", began)

    with Root(path, SUITE) as root:
        compiler = root.run("g++ --version | head -n 1", "g++ --version")
        print(f"{SUITE}: {compiler.strip()}; kernel {release}")

        # 1. The packages, built and checked as on this machine, with
        # that release's tools and lintian.
        print(root.run("sh tests/check_package.sh /src /pkg",
                       f"the package check in {SUITE}", cwd="/src"))
        at = step("package check", at)

        # 2. apt installs them with DKMS, which builds the module.
        debs = package_debs(os.path.join(path, "pkg/first"),
                            "the package check")
        # dkms brings the release's kernel in.
        said = install_debs(root, ["/" + os.path.relpath(d, path)
                                   for d in debs], AT_RUN)
        dkms_module(root, release, os.path.join(options.out, "uartmode.ko"),
                    said)
        at = step("apt install with DKMS", at)

        # 3. Debian's own test of a DKMS package, which autodep8 makes from
        # the source's Testsuite field; it rebuilds the module for every
        # kernel whose headers are installed.  The root is thrown away
        # after the run, so that the test may break it.
        # Its test is superficial, and a run of superficial tests alone
        # ends with status 8 even when they pass: the summary says more.
        said = root.run("status=0; autopkgtest "
                        "--ignore-restrictions=breaks-testbed "
                        "--no-built-binaries "
                        + "/" + os.path.relpath(debs[1], path)
                        + " /src/ -- null 2>&1 || status=$?; "
                        "echo \"autopkgtest status $status\"",
                        "Debian's autopkgtest of uartmode-dkms")
        summary = said.rsplit("@@@@@@@@@@@@@@@@@@@@ summary", 1)[-1]
        passed = re.findall(r"^(\S+)\s+PASS\b", summary, re.M)
        status = re.findall(r"^autopkgtest status (\d+)$", said, re.M)
        if (passed != ["dkms-autopkgtest"] or status[-1:] not in (["0"], ["8"])
                or re.search(r"^\S+\s+(FAIL|SKIP)\b", summary, re.M)):
            fail(f"autopkgtest of uartmode-dkms did not pass its DKMS test:\n"
                 f"{said[-3000:]}")
        print("autopkgtest (autopkgtest-pkg-dkms): dkms-autopkgtest PASS")
        at = step("autopkgtest of uartmode-dkms", at)

        # 4. The build with the release's compiler, and the quick tests.
        root.run("cmake --preset linux >/dev/null && "
                 f"cmake --build --preset linux -j {options.jobs}",
                 f"the linux preset's build with {SUITE}'s compiler",
                 cwd="/src")
        said = root.run(f"ctest --preset linux -L quick -j {options.jobs}",
                        f"ctest -L quick in {SUITE}", cwd="/src")
        summary = [line for line in said.splitlines()
                   if "tests passed" in line]
        if not summary:
            fail(f"ctest printed no summary:\n{said[-3000:]}")
        print(f"{SUITE} ctest -L quick: {summary[-1].strip()}")
        at = step("build and quick tests", at)
    shutil.rmtree(options.work)
    print(f"{SUITE}: every step passed in {time.monotonic() - began:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
