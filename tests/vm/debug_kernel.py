#!/usr/bin/env python3
"""Builds, once, the kernel that the debug VM test boots: Debian's own
kernel source (linux-source), on tinyconfig plus debug_kernel.config, with
lockdep, KASAN, UBSAN, debug objects and lists on.  The built tree is kept
in the downloads directory under a name made of a hash of what it is built
from (the source tarball's name, size and time, the config fragment, the
compiler's version, this recipe), built in a folder of its own and renamed
into place only when complete, so that an interrupted build is never taken
for a finished one.  Modules build against it with kbuild, as DKMS builds
them against a kernel's headers.

The kcsan variant is the same kernel with KASAN off and KCSAN, the
kernel's data-race detector, on (the two cannot be on together), cached
under a name of its own.

    debug_kernel.py --downloads DIR [--jobs N] [--variant kasan|kcsan]
        builds the kernel if it is not cached, prints where it is and what
        the build cost
"""

import argparse
import glob
import hashlib
import os
import shutil
import subprocess
import sys
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import fail  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
FRAGMENT = os.path.join(HERE, "debug_kernel.config")
# Changes whenever the steps below change what they build.
RECIPE = "tinyconfig + fragment; bzImage modules; objects pruned; 1"




# What each variant changes in the fragment: options taken out, options
# added.
VARIANTS = {
    "kasan": ((), ()),
    "kcsan": (("CONFIG_KASAN", "CONFIG_KASAN_GENERIC", "CONFIG_KASAN_INLINE"),
              (("CONFIG_KASAN", "n"), ("CONFIG_KCSAN", "y"))),
}


def wanted_options(path=FRAGMENT, variant="kasan"):
    """The fragment's options as the variant has them, as (name, value),
    value "n" for an option that must be off."""
    dropped, added = VARIANTS[variant]
    options = []
    for line in open(path):
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        name, _, value = line.partition("=")
        if name not in dropped:
            options.append((name, value))
    return options + list(added)


def fragment_text(variant):
    """The variant's fragment, as merge_config.sh reads it."""
    return "".join(f"# {name} is not set\n" if value == "n"
                   else f"{name}={value}\n"
                   for name, value in wanted_options(variant=variant))


def config_failures(config, options):
    """The wanted options that the final .config does not have as asked."""
    have = {}
    for line in open(config):
        line = line.strip()
        if line.startswith("CONFIG_") and "=" in line:
            name, _, value = line.partition("=")
            have[name] = value
        elif line.startswith("# CONFIG_") and line.endswith(" is not set"):
            have[line[2:-len(" is not set")]] = "n"
    return [f"{name}={value} is {have.get(name, 'n')} after olddefconfig"
            for name, value in options if have.get(name, "n") != value]


def source_tarball():
    """Debian's kernel source of this machine's release: its one
    /usr/src/linux-source-*.tar.xz."""
    found = sorted(glob.glob("/usr/src/linux-source-*.tar.xz"))
    if len(found) != 1:
        fail(f"{len(found)} /usr/src/linux-source-*.tar.xz, not one: "
             "sh tools/deps.sh installs linux-source")
    return found[0]


def compiler_version():
    out = subprocess.run(["gcc", "--version"], capture_output=True,
                         text=True)
    if out.returncode != 0:
        fail("no gcc: sh tools/deps.sh installs build-essential")
    return out.stdout.splitlines()[0]


def cache_key(tarball, variant="kasan"):
    stat = os.stat(tarball)
    # The kasan variant's key is the fragment's own, as before variants.
    fragment = open(FRAGMENT).read()
    if variant != "kasan":
        fragment += fragment_text(variant)
    recipe = "\n".join([os.path.basename(tarball), str(stat.st_size),
                        str(int(stat.st_mtime)), fragment,
                        compiler_version(), RECIPE])
    return hashlib.sha256(recipe.encode()).hexdigest()[:16]


class Tree:
    """A built debug kernel: .src (the source), .obj (the build output,
    kbuild's O=), .image (its bzImage)."""

    def __init__(self, top):
        self.top = top
        self.src = os.path.join(top, "src")
        self.obj = os.path.join(top, "obj")
        self.image = os.path.join(self.obj, "arch", "x86", "boot", "bzImage")

    def make(self, *targets, jobs=1, extra=()):
        return subprocess.run(["make", "-C", self.src, f"O={self.obj}",
                               f"-j{jobs}"] + list(extra) + list(targets),
                              capture_output=True, text=True)


def tools_missing():
    needed = {"make": "make", "gcc": "build-essential", "flex": "flex",
              "bison": "bison", "bc": "bc", "tar": "tar", "xz": "xz-utils",
              "perl": "perl"}
    missing = [f"{tool} ({package})" for tool, package in needed.items()
               if not shutil.which(tool)]
    if not os.path.isfile("/usr/include/gelf.h"):
        missing.append("gelf.h (libelf-dev)")
    return missing


def build(tarball, top, jobs, variant="kasan"):
    tree = Tree(top)
    os.makedirs(top)
    untar = subprocess.run(["tar", "-xf", tarball, "-C", top],
                           capture_output=True, text=True)
    unpacked = [d for d in os.listdir(top) if d.startswith("linux-source-")]
    if untar.returncode != 0 or len(unpacked) != 1:
        fail(f"cannot unpack {tarball}: {untar.stderr.strip()[-500:]}")
    os.rename(os.path.join(top, unpacked[0]), tree.src)
    os.makedirs(tree.obj)
    out = tree.make("tinyconfig")
    if out.returncode != 0:
        fail(f"make tinyconfig: {out.stderr.strip()[-1500:]}")
    fragment = os.path.join(top, "fragment.config")
    with open(fragment, "w") as f:
        f.write(fragment_text(variant))
    merge = subprocess.run(
        [os.path.join(tree.src, "scripts", "kconfig", "merge_config.sh"),
         "-m", "-O", tree.obj, os.path.join(tree.obj, ".config"), fragment],
        capture_output=True, text=True, cwd=tree.src)
    if merge.returncode != 0:
        fail(f"merge_config.sh: {merge.stderr.strip()[-1500:]}")
    out = tree.make("olddefconfig")
    if out.returncode != 0:
        fail(f"make olddefconfig: {out.stderr.strip()[-1500:]}")
    wrong = config_failures(os.path.join(tree.obj, ".config"),
                            wanted_options(variant=variant))
    if wrong:
        fail("the debug kernel's config lost options of "
             f"{os.path.basename(FRAGMENT)}:\n    " + "\n    ".join(wrong))
    # "modules" writes Module.symvers, what an external module links to.
    out = tree.make("bzImage", "modules", jobs=jobs)
    symvers = os.path.join(tree.obj, "Module.symvers")
    if out.returncode != 0 or not os.path.isfile(tree.image) \
            or not os.path.isfile(symvers):
        fail(f"the debug kernel's build failed:\n{out.stdout[-1500:]}"
             f"{out.stderr[-3000:]}")
    # Modules need the configuration, the headers, the scripts and
    # Module.symvers, not the kernel's objects.
    for d, _, names in os.walk(tree.obj):
        if os.path.relpath(d, tree.obj).split(os.sep)[0] in ("scripts",
                                                              "tools"):
            continue
        for n in names:
            if n.endswith((".o", ".a")) or n in ("vmlinux", "vmlinux.o"):
                os.remove(os.path.join(d, n))
    return tree


def debug_kernel(downloads, jobs, variant="kasan"):
    """The built tree of the variant, from the cache or built now; and the
    seconds that a build took, None when it was cached."""
    missing = tools_missing()
    if missing:
        fail("the debug kernel's build needs " + ", ".join(missing)
             + ": sh tools/deps.sh installs them")
    tarball = source_tarball()
    name = os.path.basename(tarball)[:-len(".tar.xz")]
    prefix = "debug-kernel" if variant == "kasan" else f"debug-{variant}"
    cached = os.path.join(os.path.abspath(downloads),
                          f"{prefix}-{name}-{cache_key(tarball, variant)}")
    if os.path.isfile(Tree(cached).image):
        return Tree(cached), None
    partial = f"{cached}.{os.getpid()}.partial"
    shutil.rmtree(partial, ignore_errors=True)
    began = time.monotonic()
    try:
        build(tarball, partial, jobs, variant)
        try:
            os.rename(partial, cached)
        except OSError:
            # Another run finished the same build first: its tree is as
            # good as this one.
            if not os.path.isfile(Tree(cached).image):
                raise
    finally:
        shutil.rmtree(partial, ignore_errors=True)
    return Tree(cached), time.monotonic() - began


def default_jobs():
    # One job a CPU that this process may use; at most 6 on a shared host.
    return max(1, min(6, len(os.sched_getaffinity(0))))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--downloads", required=True)
    parser.add_argument("--jobs", type=int, default=default_jobs())
    parser.add_argument("--variant", choices=sorted(VARIANTS),
                        default="kasan")
    options = parser.parse_args()
    tree, seconds = debug_kernel(options.downloads, options.jobs,
                                 options.variant)
    print(f"debug kernel: {tree.image}")
    if seconds is None:
        print("debug kernel: cached")
    else:
        print(f"debug kernel: built in {seconds:.0f} s with "
              f"{options.jobs} jobs")


if __name__ == "__main__":
    main()
