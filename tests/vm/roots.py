"""Debian roots of either release, made by debootstrap once and kept,
and what the tests do in them.  The VM suites make initramfs images and
disks of them; tests outside tests/vm use them on their own.

    host_release()              bookworm or trixie, from /etc/os-release
    other_release(release)      the other one of the two
    cached_root(...)            a debootstrap root of a release, kept as a
                                tar file named by a hash of its recipe
    systemd_root(...)           this release's root with systemd
    mounted(root, ...)          /proc (and more) mounted in a root for a
                                chroot, unmounted again whatever happens
    unmount_below(path)         what a killed run left mounted in path
    mounts_below(path, mounts)  which of /proc/self/mounts that is
    chroot(root, argv, what), cpio(root, archive), join(parts, archive)
"""

import argparse
import contextlib
import glob
import hashlib
import json
import os
import shutil
import subprocess
import time

from harness import fail, run


RELEASES = ("bookworm", "trixie")


def host_release(path="/etc/os-release"):
    """The Debian release of this machine, which the roots that install
    the .debs built here must share: a .deb built on 13 needs 13's libc."""
    fields = {}
    for line in open(path, encoding="utf-8"):
        key, _, value = line.strip().partition("=")
        fields[key] = value.strip('"')
    release = fields.get("VERSION_CODENAME", "")
    if release not in RELEASES:
        fail(f"this machine is Debian {release or '(unknown)'}, not one of "
             f"{', '.join(RELEASES)}")
    return release


def other_release(release):
    return RELEASES[1 - RELEASES.index(release)]


def strip_root(root, strip):
    for path in strip:
        target = os.path.join(root, path)
        if os.path.isdir(target) and not os.path.islink(target):
            shutil.rmtree(target)
        elif os.path.lexists(target):
            os.remove(target)


# What no boot reads; an initramfs is unpacked by the guest under TCG, so
# every megabyte counts.
ROOT_STRIP = ["usr/share/doc", "usr/share/man", "usr/share/info",
              "usr/share/locale", "usr/share/lintian", "usr/share/zsh",
              "usr/share/bash-completion", "usr/share/common-licenses",
              "usr/lib/udev/hwdb.bin", "usr/lib/udev/hwdb.d",
              "var/cache/apt", "var/lib/apt/lists"]
# The clients of the driver's RS-485 interface, programs that set the line
# mode themselves: vm-systemd's rows run them.
RS485_CLIENTS = ["python3-serial", "libmodbus5"]
SYSTEMD_INCLUDE = ["systemd", "systemd-sysv", "udev", "kmod"]
# Changes whenever the way the systemd root is made changes, with the lists
# above: the cache's name holds a hash of all of them.
SYSTEMD_RECIPE = 2


def systemd_root(downloads, mirror, work):
    """The stripped root with systemd, of this machine's release, that
    vm-systemd boots and the README line check installs the package in:
    one debootstrap for both."""
    return cached_root(downloads, mirror, work, "systemd-root",
                       host_release(),
                       include=SYSTEMD_INCLUDE + RS485_CLIENTS,
                       strip=ROOT_STRIP, recipe=[SYSTEMD_RECIPE])


def root_arguments(description, timeout):
    """The options of the tests that boot or fill a Debian root."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--deb-dir", required=True,
                        help="where the package check built the .debs")
    parser.add_argument("--downloads", required=True,
                        help="the kernel package, and the cached base root")
    parser.add_argument("--work", required=True, help="a scratch directory")
    parser.add_argument("--mirror", default="http://deb.debian.org/debian")
    parser.add_argument("--timeout", type=int, default=timeout,
                        help="seconds a boot may take")
    parser.add_argument("--keep", action="store_true",
                        help="keep the work directory")
    return parser


def cached_root(downloads, mirror, work, name, release, variant="minbase",
                include=(), strip=(), finish=None, recipe=()):
    """The debootstrap root of release as a tar file in downloads, made
    when missing.  finish(root), when given, completes the root before it
    is stripped of strip; recipe names what finish does.  The cache's name
    holds a hash of the whole recipe; roots of other hashes go."""
    text = json.dumps([name, release, variant, mirror, list(include),
                       list(strip)] + list(recipe))
    key = hashlib.sha256(text.encode()).hexdigest()[:16]
    cached = os.path.join(downloads, f"{name}-{release}-{key}.tar")
    if os.path.exists(cached):
        print(f"root {name}: {os.path.basename(cached)} (cached)")
        return cached, 0.0
    if not shutil.which("debootstrap"):
        fail("debootstrap is not installed (see tools/packages.txt)")
    began = time.monotonic()
    root = os.path.join(work, f"debootstrap-{name}")
    unmount_below(root)
    shutil.rmtree(root, ignore_errors=True)
    argv = ["debootstrap", f"--variant={variant}"]
    if include:
        argv.append(f"--include={','.join(include)}")
    try:
        run(argv + [release, root, mirror],
            f"debootstrap of {release} from {mirror}")
        if finish:
            finish(root)
    finally:
        # debootstrap leaves its /proc and /sys mounted when it fails.
        unmount_below(root)
    strip_root(root, strip)
    os.makedirs(downloads, exist_ok=True)
    partial = f"{cached}.{os.getpid()}.partial"
    run(["tar", "-C", root, "--numeric-owner", "-cf", partial, "."],
        f"packing the root {name}")
    os.replace(partial, cached)
    shutil.rmtree(root)
    for old in glob.glob(os.path.join(downloads, f"{name}-{release}-*.tar")):
        if old != cached:
            os.remove(old)
    seconds = time.monotonic() - began
    print(f"root {name}: debootstrap and packing took {seconds:.1f} s "
          f"({os.path.getsize(cached)} bytes)")
    return cached, seconds


def unpack_root(tar, root):
    unmount_below(root)
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(root)
    run(["tar", "-C", root, "--numeric-owner", "-xf", tar],
        f"unpacking {os.path.basename(tar)}")


def mounts_below(path, mounts):
    """The mount points of mounts (the text of /proc/self/mounts) that
    are path or below it, deepest first."""
    top = os.path.realpath(path)
    points = [line.split()[1].replace("\\040", " ")
              for line in mounts.splitlines() if line.strip()]
    return sorted((p for p in points
                   if p == top or p.startswith(top + os.sep)),
                  key=len, reverse=True)


def unmount_below(path):
    """Unmounts what a run that was killed left mounted in path or below
    it, so that removing path removes only files of its own and never,
    through a bind mount, the files of this machine."""
    with open("/proc/self/mounts", encoding="utf-8") as f:
        points = mounts_below(path, f.read())
    for point in points:
        subprocess.run(["umount", "-l", point])


def _private_dev(target):
    """A small /dev of the root's own: no /dev/port, so that nothing run
    in the root can reach this machine's ports."""
    for name, major, minor in (("null", 1, 3), ("zero", 1, 5),
                               ("full", 1, 7), ("random", 1, 8),
                               ("urandom", 1, 9), ("tty", 5, 0)):
        node = os.path.join(target, name)
        os.mknod(node, 0o20666, os.makedev(major, minor))
        os.chmod(node, 0o666)
    os.symlink("/proc/self/fd", os.path.join(target, "fd"))


def _lock_dir(target):
    os.makedirs(os.path.join(target, "lock"), mode=0o1777)
    os.chmod(os.path.join(target, "lock"), 0o1777)


@contextlib.contextmanager
def mounted(root, what=("proc",)):
    """The kernel file systems a chroot's programs want, mounted in root
    for the block and unmounted after it, in reverse order.  "self" makes
    the root a mount point of its own, so that unshare can make its mounts
    private in there, as on a booted system; "private-dev" is a /dev of
    the root's own without /dev/port; "run" a /run with a /run/lock that
    anyone may make a lock file in."""
    kinds = {"proc": (["-t", "proc", "proc"], None),
             "sys": (["-t", "sysfs", "sysfs"], None),
             "dev": (["--bind", "/dev"], None),
             "dev/pts": (["-t", "devpts", "devpts"], None),
             "self": (["--bind", root], None),
             "private-dev": (["-t", "tmpfs", "-o", "mode=755",
                              "uartmode-dev"], _private_dev),
             "dev/shm": (["-t", "tmpfs", "-o", "mode=1777",
                          "uartmode-shm"], None),
             "run": (["-t", "tmpfs", "-o", "mode=755", "uartmode-run"],
                     _lock_dir)}
    done = []
    try:
        for name in what:
            argv, then = kinds[name]
            where = {"self": "", "private-dev": "dev"}.get(name, name)
            target = os.path.join(root, where)
            os.makedirs(target, exist_ok=True)
            run(["mount"] + argv + [target],
                f"mounting /{where} in the root")
            done.append(target)
            if then:
                then(target)
        yield root
    finally:
        for target in reversed(done):
            subprocess.run(["umount", "-l", target])


def chroot(root, argv, what):
    return run(["chroot", root] + argv, what,
               env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C",
                    "DEBIAN_FRONTEND": "noninteractive"})


def cpio(root, archive):
    """root as a newc archive, owned by root, in a stable order."""
    with open(archive, "wb") as out:
        listing = subprocess.run("find . | LC_ALL=C sort", shell=True,
                                 cwd=root, stdout=subprocess.PIPE, check=True)
        subprocess.run(["cpio", "-o", "-H", "newc", "--quiet",
                        "--owner=0:0"], cwd=root, input=listing.stdout,
                       stdout=out, check=True)


def join(parts, archive):
    """The archives one after the other, which the kernel unpacks in turn:
    a later one adds to and replaces files of an earlier one."""
    with open(archive, "wb") as out:
        for part in parts:
            with open(part, "rb") as f:
                shutil.copyfileobj(f, out)
