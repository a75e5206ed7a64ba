#!/usr/bin/env python3
"""Builds the uartmode kernel module the way DKMS would on a user's machine,
from the tree that the uartmode-dkms package ships, for the kernel that the
VM check boots, so that the VM tests can load it there.

The packaged tree must be inpout/kmod file for file and byte for byte
(dkms.conf only with the version filled in); the installed headers must be
those of the downloaded kernel; the kernel's own checkpatch.pl --strict,
from Debian's kernel source, must find nothing in any C file of the tree;
the build must print no warning with W=1; and the module must say it is "Dual MIT/GPL", be for that kernel, and have
no alias, by which it could load itself on any machine.  Nothing is loaded
here: the module only runs inside the VM.

    build_module.py --deb-dir DIR --kmod DIR --downloads DIR --headers DIR
                    --kernel-source DIR --work DIR --out DIR
"""

import argparse
import glob
import os
import re
import shutil
import subprocess
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kernels  # noqa: E402
from harness import fail  # noqa: E402



def run(argv, **kwargs):
    return subprocess.run(argv, capture_output=True, text=True, **kwargs)


def deb_field(deb, field):
    out = run(["dpkg-deb", "-f", deb, field])
    if out.returncode != 0 or not out.stdout.strip():
        fail(f"no {field} in {deb}: {out.stderr.strip()}")
    return out.stdout.strip()


def files_under(top):
    """Every file and link below TOP, by path relative to it."""
    found = []
    for d, dirs, names in os.walk(top):
        dirs.sort()
        for n in dirs + names:
            p = os.path.join(d, n)
            if not os.path.isdir(p) or os.path.islink(p):
                found.append(os.path.relpath(p, top))
    return sorted(found)


def packaged_tree(deb_dir, work):
    """The module's tree from the uartmode-dkms package, unpacked, and the
    package's version."""
    debs = glob.glob(os.path.join(deb_dir, "uartmode-dkms_*_all.deb"))
    if len(debs) != 1:
        fail(f"{len(debs)} uartmode-dkms packages in {deb_dir}, not one: "
             "the debian-package test builds it")
    version = deb_field(debs[0], "Version")
    root = os.path.join(work, "package")
    os.makedirs(root)
    if run(["dpkg-deb", "-x", debs[0], root]).returncode != 0:
        fail(f"cannot unpack {debs[0]}")
    trees = glob.glob(os.path.join(root, "usr", "src", "uartmode-*"))
    want = os.path.join(root, "usr", "src", f"uartmode-{version}")
    if trees != [want]:
        fail(f"{os.path.basename(debs[0])} holds /usr/src/"
             f"{[os.path.basename(t) for t in trees]}, not uartmode-{version}")
    return want, version


def check_same_tree(tree, kmod, version):
    ours, shipped = files_under(kmod), files_under(tree)
    if not ours:
        fail(f"no file in {kmod}")
    if ours != shipped:
        fail(f"the package's tree holds {shipped}, {kmod} holds {ours}")
    for name in ours:
        want = open(os.path.join(kmod, name), "rb").read()
        if name == "dkms.conf":
            token = b"#MODULE_VERSION#"
            if want.count(token) != 1:
                fail(f"{kmod}/dkms.conf does not leave its version to the "
                     "package")
            want = want.replace(token, version.encode())
        if open(os.path.join(tree, name), "rb").read() != want:
            fail(f"{name} in the package differs from {kmod}/{name}")
    print(f"package tree = {kmod}: {len(ours)} files")


def kernel_release(downloads, work):
    """The release and Debian version of the kernel that the VM tests
    boot: the same package, read the same way."""
    deb = kernels.newest_kernel_deb(downloads)
    kernel = kernels.Kernel(deb, os.path.join(work, "kernel"))
    package = deb_field(deb, "Package")
    if package != f"linux-image-{kernel.release}":
        fail(f"{deb} is package {package}, whose kernel is {kernel.release}")
    return kernel.release, deb_field(deb, "Version")


def headers_for(headers, release, version):
    """The build tree of the installed headers, which must be the kernel's."""
    found = sorted(glob.glob(os.path.join(headers, "linux-headers-*-amd64")))
    seen = []
    for tree in found:
        uts = os.path.join(tree, "include", "generated", "utsrelease.h")
        m = re.search(r'UTS_RELEASE "([^"]+)"',
                      open(uts).read() if os.path.exists(uts) else "")
        if not m:
            continue
        pkg = run(["dpkg-query", "-W", "-f=${Version}",
                   f"linux-headers-{m.group(1)}"]).stdout.strip()
        if m.group(1) == release and pkg == version:
            return tree
        seen.append(f"{m.group(1)} ({pkg or 'not from a package'})")
    if not seen:
        fail(f"no kernel headers in {headers}: install linux-headers-amd64 "
             f"(the downloaded kernel is {release}, version {version})")
    fail(f"the downloaded kernel is {release} (version {version}), the "
         f"installed headers are for {', '.join(seen)}: make them the same "
         "with sh tools/deps.sh, after removing the old kernel from the "
         "downloads or upgrading linux-headers-amd64")


CHECKPATCH_FILES = ("checkpatch.pl", "spelling.txt", "const_structs.checkpatch")


def checkpatch(tree, source_dir, work):
    """Runs the kernel's checkpatch.pl --strict, taken from the kernel
    source tarball, over each C file of the tree."""
    tarballs = sorted(glob.glob(os.path.join(source_dir,
                                             "linux-source-*.tar.xz")))
    if not tarballs:
        fail(f"no linux-source-*.tar.xz in {source_dir}: install "
             "linux-source (tools/packages.txt)")
    top = os.path.basename(tarballs[-1])[:-len(".tar.xz")]
    scripts = os.path.join(work, "checkpatch")
    os.makedirs(scripts)
    members = [f"{top}/scripts/{name}" for name in CHECKPATCH_FILES]
    out = run(["tar", "-xJf", tarballs[-1], "-C", scripts,
               "--strip-components=2"] + members)
    if out.returncode != 0:
        fail(f"cannot take checkpatch.pl from {tarballs[-1]}: "
             f"{out.stderr.strip()}")
    sources = [f for f in files_under(tree) if f.endswith((".c", ".h"))]
    if not sources:
        fail(f"no C file in {tree}")
    for name in sources:
        out = run(["perl", os.path.join(scripts, "checkpatch.pl"), "--strict",
                   "--no-tree", "--no-summary", "--terse", "-f",
                   os.path.join(tree, name)])
        said = (out.stdout + out.stderr).strip()
        if out.returncode != 0 or said:
            print(said)
            fail(f"checkpatch.pl --strict finds fault with {name}")
    print(f"checkpatch.pl --strict ({top}): {', '.join(sources)} clean")


def modinfo(ko):
    """The module's .modinfo section, as (key, value) pairs."""
    out = subprocess.run(["objcopy", "-O", "binary", "--only-section=.modinfo",
                          ko, "/dev/stdout"], capture_output=True)
    if out.returncode != 0 or not out.stdout:
        fail(f"no .modinfo section in {ko}")
    pairs = []
    for entry in out.stdout.split(b"\0"):
        if entry:
            key, _, value = entry.decode().partition("=")
            pairs.append((key, value))
    return pairs


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--deb-dir", required=True)
    ap.add_argument("--kmod", required=True)
    ap.add_argument("--downloads", required=True)
    ap.add_argument("--headers", required=True)
    ap.add_argument("--kernel-source", required=True,
                    help="where linux-source-*.tar.xz is, for checkpatch.pl")
    ap.add_argument("--work", required=True)
    ap.add_argument("--out", required=True)
    args = ap.parse_args()

    # A failed run leaves no module behind from an earlier one.
    ko = os.path.join(args.out, "uartmode.ko")
    for d in (args.work, args.out):
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)

    tree, version = packaged_tree(args.deb_dir, args.work)
    check_same_tree(tree, args.kmod, version)
    release, kversion = kernel_release(args.downloads, args.work)
    kdir = headers_for(args.headers, release, kversion)
    print(f"kernel {release} ({kversion}), headers {kdir}")
    checkpatch(tree, args.kernel_source, args.work)

    # The build writes beside its sources: it works on a copy.
    build = os.path.join(args.work, "build")
    shutil.copytree(tree, build)
    make = run(["make", "-C", build, f"KDIR={kdir}", "W=1"],
               stdin=subprocess.DEVNULL)
    log = make.stdout + make.stderr
    with open(os.path.join(args.work, "build.log"), "w") as f:
        f.write(log)
    if make.returncode != 0:
        print(log)
        fail("the module does not build")
    warnings = [l for l in log.splitlines()
                if re.search(r"\b(warning|error):|^WARNING:", l)]
    if warnings:
        print(log)
        fail(f"the module's build warns: {warnings[0]}")
    built = os.path.join(build, "uartmode.ko")
    if not os.path.isfile(built):
        fail(f"the build made no {built}")
    # DKMS strips the debug information from what it installs.
    if run(["strip", "--strip-debug", "-o", ko, built]).returncode != 0:
        fail(f"cannot strip {built}")

    info = modinfo(ko)
    keys = [k for k, _ in info]
    values = dict(info)
    if values.get("license") != "Dual MIT/GPL":
        fail(f"the module's license is {values.get('license')!r}")
    if values.get("name") != "uartmode":
        fail(f"the module's name is {values.get('name')!r}")
    if not values.get("vermagic", "").startswith(release + " "):
        fail(f"the module's vermagic {values.get('vermagic')!r} is not for "
             f"{release}")
    if "alias" in keys:
        fail("the module has aliases: "
             + ", ".join(v for k, v in info if k == "alias"))
    print(f"modinfo: license {values['license']!r}, vermagic "
          f"{values['vermagic'].strip()!r}, no alias")
    print(f"{ko}: {os.path.getsize(ko)} bytes "
          f"({os.path.getsize(built)} before strip --strip-debug)")


if __name__ == "__main__":
    main()
