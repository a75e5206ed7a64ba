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
import contextlib
import glob
import lzma
import os
import re
import shutil
import subprocess
import sys
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "vm"))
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
PATH = "/usr/sbin:/usr/bin:/sbin:/bin"




def run(argv, what, **kwargs):
    """Runs a step; a failure names the step and shows the end of its
    output."""
    result = subprocess.run(argv, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, **kwargs)
    said = result.stdout.decode(errors="replace")
    if result.returncode != 0:
        fail(f"{what} failed with status {result.returncode}:\n"
             f"    {said[-4000:].strip()}")
    return said


class Root:
    """A root with /proc, a small /dev of its own (no /dev/port: no
    test may reach this machine's ports), /dev/shm and /run mounted."""

    def __init__(self, path):
        self.path = path
        self.stack = contextlib.ExitStack()

    def __enter__(self):
        self.stack.enter_context(roots.mounted(
            self.path, ("self", "proc", "private-dev", "dev/shm", "run")))
        return self

    def __exit__(self, *exc):
        self.stack.close()

    def run(self, command, what, cwd="/", **env):
        """Runs a shell command inside, in a clean environment."""
        return run(["chroot", self.path, "sh", "-euc",
                    f"cd {cwd} && {command}"], what,
                   env=dict({"PATH": PATH, "LC_ALL": "C.UTF-8",
                             "HOME": "/root",
                             "DEBIAN_FRONTEND": "noninteractive"}, **env))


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


def check_installed(root, names, what):
    """Fails naming every package of NAMES that is not installed."""
    said = subprocess.run(
        ["chroot", root.path, "dpkg-query", "-W", "-f=${Package} ${Status}\\n"]
        + names, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
        env={"PATH": PATH}).stdout.decode()
    ok = {line.split()[0] for line in said.splitlines()
          if line.endswith(" install ok installed")}
    missing = [n for n in names if n not in ok]
    if missing:
        fail(f"{what}: not installed in the {SUITE} root: "
             f"{' '.join(missing)}")


def base_root(options, packages):
    """The root as a tar file, made when missing."""

    def finish(path):
        with Root(path) as root:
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


def step(name, began):
    print(f"{name}: {time.monotonic() - began:.1f} s", flush=True)
    return time.monotonic()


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

    if os.geteuid() != 0:
        fail(f"making and using the {SUITE} root (debootstrap, chroot, "
             "mount) needs root")
    for tool in ("chroot", "mount", "umount", "tar", "dpkg-deb"):
        if not shutil.which(tool):
            fail(f"{tool} is not installed")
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

    with Root(path) as root:
        compiler = root.run("g++ --version | head -n 1", "g++ --version")
        print(f"{SUITE}: {compiler.strip()}; kernel {release}")

        # 1. The packages, built and checked as on this machine, with
        # that release's tools and lintian.
        print(root.run("sh tests/check_package.sh /src /pkg",
                       f"the package check in {SUITE}", cwd="/src"))
        at = step("package check", at)

        # 2. apt installs them with DKMS, which builds the module.
        debs = [glob.glob(os.path.join(path, f"pkg/first/{name}_*.deb"))
                for name in ("uartmode", "uartmode-dkms")]
        if any(len(d) != 1 for d in debs):
            fail(f"the package check left {debs}, not one of each package")
        debs = [d[0] for d in debs]
        inside = " ".join("/" + os.path.relpath(d, path) for d in debs)
        # dkms brings the release's kernel in; the root never boots it, so its
        # initramfs, half a minute of work, is not made.
        said = root.run("apt-get install -y --no-install-recommends "
                        f"{inside} " + " ".join(AT_RUN),
                        "apt-get install of the packages with "
                        + " ".join(AT_RUN), INITRD="No")
        check_installed(root, ["uartmode", "uartmode-dkms"] + AT_RUN,
                        "after apt-get install")
        fetched = re.search(r"^Need to get .*$", said, re.M)
        print(f"apt-get install: {fetched[0] if fetched else 'nothing to get'}")
        status = root.run("dkms status uartmode", "dkms status")
        print(f"dkms status: {status.strip()}")
        if not re.search(rf"^uartmode/[^,]+, {re.escape(release)}, x86_64: "
                         r"installed", status, re.M):
            fail(f"DKMS did not build uartmode for {release}:\n{said[-3000:]}")
        built = glob.glob(os.path.join(
            path, f"usr/lib/modules/{release}/updates/dkms/uartmode.ko*"))
        if len(built) != 1:
            fail(f"no uartmode.ko for {release} in updates/dkms: {built}")
        data = open(built[0], "rb").read()
        if built[0].endswith(".xz"):
            data = lzma.decompress(data)
        elif not built[0].endswith(".ko"):
            fail(f"{built[0]}: a compression that this test does not read")
        module = os.path.join(options.out, "uartmode.ko")
        with open(module, "wb") as f:
            f.write(data)
        magic = root.run("modinfo -F vermagic /"
                         + os.path.relpath(built[0], path), "modinfo")
        if magic.split()[:1] != [release]:
            fail(f"the module's vermagic is '{magic.strip()}', not {release}")
        print(f"DKMS built {os.path.relpath(built[0], path)} "
              f"(vermagic {magic.strip()})")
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
