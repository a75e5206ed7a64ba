"""A Debian root in a chroot where apt installs uartmode-dkms and DKMS
builds the module, as on a user's system: the other-release test's root
and the backports kernel's (vm-backports).

    can_chroot(what)            fails unless this process may make and use
                                a root: root's rights, the tools
    run(argv, what, **kwargs)   a step; a failure names it and shows the
                                end of its output
    step(name, began)           prints a step's seconds since began
    Root(path, release)         the root with /proc, a /dev of its own,
                                /dev/shm and /run mounted in a with block;
                                .run(command, what, cwd="/", **env) runs a
                                shell command inside, in a clean
                                environment
    check_installed(root, names, what)
                                fails naming what of names is not installed
    package_debs(deb_dir, what) the .debs of uartmode and uartmode-dkms
    install_debs(root, debs, extra)
                                apt-get installs them with the packages of
                                extra; DKMS builds the module
    dkms_module(root, release, module, said)
                                checks that DKMS built uartmode for
                                release (dkms status, updates/dkms, the
                                vermagic) and writes it, uncompressed, to
                                module
"""

import contextlib
import glob
import lzma
import os
import re
import shutil
import subprocess
import time

from harness import fail
import roots

PATH = "/usr/sbin:/usr/bin:/sbin:/bin"
PACKAGES = ("uartmode", "uartmode-dkms")


def can_chroot(what):
    """Fails unless this process may make and use a root (debootstrap,
    chroot, mount); what names the root."""
    if os.geteuid() != 0:
        fail(f"making and using {what} (debootstrap, chroot, mount) needs "
             "root")
    for tool in ("chroot", "mount", "umount", "tar", "dpkg-deb"):
        if not shutil.which(tool):
            fail(f"{tool} is not installed")


def step(name, began):
    """Prints the seconds since began that the step took; returns now."""
    print(f"{name}: {time.monotonic() - began:.1f} s", flush=True)
    return time.monotonic()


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
    test may reach this machine's ports), /dev/shm and /run mounted.
    release names it in the failures."""

    def __init__(self, path, release):
        self.path, self.release = path, release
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
        fail(f"{what}: not installed in the {root.release} root: "
             f"{' '.join(missing)}")


def package_debs(deb_dir, what):
    """The .debs of PACKAGES in deb_dir, one of each; what made them
    names it in the failure."""
    debs = [glob.glob(os.path.join(deb_dir, f"{name}_*.deb"))
            for name in PACKAGES]
    if any(len(d) != 1 for d in debs):
        fail(f"{what} left {debs}, not one of each package")
    return [d[0] for d in debs]


def install_debs(root, debs, extra=()):
    """apt-get installs the .debs (paths in the root) together with the
    packages of extra, from the root's lists and cache, as a user does;
    uartmode-dkms's installation has DKMS build the module.  Returns what
    apt-get said."""
    # The root never boots its kernel, so its initramfs, half a minute of
    # work, is not made.
    said = root.run("apt-get install -y --no-install-recommends "
                    + " ".join(list(debs) + list(extra)),
                    "apt-get install of the packages"
                    + (f" with {' '.join(extra)}" if extra else ""),
                    INITRD="No")
    check_installed(root, list(PACKAGES) + list(extra),
                    "after apt-get install")
    fetched = re.search(r"^Need to get .*$", said, re.M)
    print(f"apt-get install: {fetched[0] if fetched else 'nothing to get'}")
    return said


def dkms_module(root, release, module, said):
    """Checks that DKMS built and installed uartmode for the kernel
    release, and writes the module, uncompressed, to module.  said is
    what the install printed, shown when DKMS built nothing."""
    status = root.run("dkms status uartmode", "dkms status")
    print(f"dkms status: {status.strip()}")
    if not re.search(rf"^uartmode/[^,]+, {re.escape(release)}, x86_64: "
                     r"installed", status, re.M):
        fail(f"DKMS did not build uartmode for {release}:\n{said[-3000:]}")
    built = glob.glob(os.path.join(
        root.path, f"usr/lib/modules/{release}/updates/dkms/uartmode.ko*"))
    if len(built) != 1:
        fail(f"no uartmode.ko for {release} in updates/dkms: {built}")
    data = open(built[0], "rb").read()
    if built[0].endswith(".xz"):
        data = lzma.decompress(data)
    elif not built[0].endswith(".ko"):
        fail(f"{built[0]}: a compression that this test does not read")
    with open(module, "wb") as f:
        f.write(data)
    magic = root.run("modinfo -F vermagic /"
                     + os.path.relpath(built[0], root.path), "modinfo")
    if magic.split()[:1] != [release]:
        fail(f"the module's vermagic is '{magic.strip()}', not {release}")
    print(f"DKMS built {os.path.relpath(built[0], root.path)} "
          f"(vermagic {magic.strip()})")
