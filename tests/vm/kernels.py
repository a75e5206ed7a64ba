"""Debian's kernel packages and the kernels the VM tests boot.

    debian_compare(a, b)        Debian's version order (as dpkg's)
    newest_kernel_deb(dir)      the newest linux-image-*-amd64 .deb of dir
    image_of(deb, path)         a kernel package's image, from /boot or
                                /usr/lib/modules
    image_deb(deb, debs)        the .deb that holds that kernel's image:
                                deb, or the linux-binary package of
                                Debian's Linux 7.3 beside it
    Kernel(deb, work)           .image (an ELF vmlinux that QEMU boots
                                through PVH), .release, .deb, .name
    image_release(path)         uname -r of a bzImage or vmlinux
    kernel_modules_of(deb, root, release)
                                the kernel package's lists of built-in
                                modules into a root, for depmod
    package_module_lists(deb, root, release)
                                its modules.builtin and modules.dep
    boot_modules(builtin, dep, names)
                                of names, the modules to load, in load
                                order, and those built in
    modules_into(deb, root, release, modules)
                                some of its modules into a root
"""

import glob
import lzma
import os
import re
import shlex
import shutil
import subprocess
import tarfile
import urllib.parse

from harness import fail, run


def _order(c):
    # dpkg's order of a character in the non-digit parts: ~ before the
    # end, the end before letters, letters before everything else.
    if c == "~":
        return -1
    if c.isalpha():
        return ord(c)
    return ord(c) + 256


def _compare_part(a, b):
    """dpkg's verrevcmp: alternate runs of non-digits and of digits."""
    i = j = 0
    while i < len(a) or j < len(b):
        while (i < len(a) and not a[i].isdigit()) or \
                (j < len(b) and not b[j].isdigit()):
            ca = _order(a[i]) if i < len(a) and not a[i].isdigit() else 0
            cb = _order(b[j]) if j < len(b) and not b[j].isdigit() else 0
            if ca != cb:
                return -1 if ca < cb else 1
            i += 1
            j += 1
        na = nb = ""
        while i < len(a) and a[i].isdigit():
            na += a[i]
            i += 1
        while j < len(b) and b[j].isdigit():
            nb += b[j]
            j += 1
        if int(na or 0) != int(nb or 0):
            return -1 if int(na or 0) < int(nb or 0) else 1
    return 0


def _split_version(version):
    epoch, _, rest = version.rpartition(":") if ":" in version \
        else ("0", "", version)
    upstream, _, revision = rest.rpartition("-") if "-" in rest \
        else (rest, "", "")
    return int(epoch or 0), upstream, revision


def debian_compare(a, b):
    """-1, 0 or 1 as Debian orders the versions a and b."""
    ea, ua, ra = _split_version(a)
    eb, ub, rb = _split_version(b)
    if ea != eb:
        return -1 if ea < eb else 1
    return _compare_part(ua, ub) or _compare_part(ra, rb)


def deb_name_version(path):
    """(package, version) of a .deb named as apt names them."""
    parts = os.path.basename(path).split("_")
    if len(parts) != 3 or not parts[2].endswith(".deb"):
        fail(f"{path} is not named PACKAGE_VERSION_ARCH.deb")
    return parts[0], urllib.parse.unquote(parts[1])


def newest_kernel_deb(downloads):
    """Debian's generic kernel package of highest version in downloads: a
    kernel of ABI -100 is newer than one of -99, whatever the text says."""
    import functools
    debs = [d for d in glob.glob(os.path.join(downloads,
                                              "linux-image-*-amd64_*.deb"))
            if "cloud" not in os.path.basename(d)
            and "-unsigned" not in os.path.basename(d)]
    if not debs:
        fail(f"no Debian kernel package in {downloads}: sh tools/deps.sh "
             "fetches it")

    def order(a, b):
        (pa, va), (pb, vb) = deb_name_version(a), deb_name_version(b)
        return debian_compare(va, vb) or debian_compare(pa, pb)

    return max(debs, key=functools.cmp_to_key(order))


# Where a kernel package holds its image: Debian 12's and 13's own
# kernels in /boot, trixie-backports' Linux 7.3 only in /usr/lib/modules
# (its postinst links it into /boot).
IMAGE_MEMBER = re.compile(
    r"\./(boot/vmlinuz-[^/]+|usr/lib/modules/[^/]+/vmlinuz)")


def image_of(deb, path=None):
    """The name in the kernel package deb of its kernel image (see
    IMAGE_MEMBER), written to path when given; None when it holds none.
    One pass through the package, which ends at the image."""
    dpkg = subprocess.Popen(["dpkg-deb", "--fsys-tarfile", deb],
                            stdout=subprocess.PIPE)
    found = None
    try:
        with tarfile.open(fileobj=dpkg.stdout, mode="r|") as tar:
            for member in tar:
                if member.isfile() and IMAGE_MEMBER.fullmatch(member.name):
                    found = member.name
                    if path:
                        with tar.extractfile(member) as image, \
                                open(path, "wb") as out:
                            shutil.copyfileobj(image, out)
                    break
        if found is None:
            # What follows the archive's end, so that dpkg-deb ends.
            while dpkg.stdout.read(1 << 16):
                pass
    except tarfile.TarError as error:
        dpkg.kill()
        fail(f"dpkg-deb --fsys-tarfile {os.path.basename(deb)}: {error}")
    finally:
        if found is not None:
            # It may still be writing what follows the image.
            dpkg.kill()
        dpkg.stdout.close()
        status = dpkg.wait()
    if found is None and status != 0:
        fail(f"dpkg-deb could not read {deb} (status {status})")
    return found


def image_deb(deb, debs):
    """The .deb of the kernel image of the versioned kernel package deb
    (linux-image-RELEASE): deb itself when it holds the image, as Debian
    12's and 13's own kernels do; else the one of debs, of deb's version,
    that holds it, as Debian packages Linux 7.3 in trixie-backports, where
    linux-image-RELEASE only depends on linux-binary-RELEASE (the image),
    linux-modules-RELEASE and linux-base-RELEASE."""
    _, version = deb_name_version(deb)
    candidates = [deb] + sorted(d for d in debs if d != deb and
                                deb_name_version(d)[1] == version)
    for candidate in candidates:
        if image_of(candidate):
            return candidate
    names = ", ".join(os.path.basename(d) for d in candidates)
    fail(f"no package of {version} holds a kernel image: {names}")


def image_release(path):
    """The release (uname -r) of a kernel image: from a bzImage's setup
    header, or from the version banner of an uncompressed kernel."""
    data = open(path, "rb").read()
    if data[0x202:0x206] == b"HdrS":
        pointer = int.from_bytes(data[0x20E:0x210], "little")
        if pointer:
            text = data[pointer + 0x200:pointer + 0x300]
            return text.split(b" ", 1)[0].decode(errors="replace")
    m = re.search(rb"Linux version (\S+) \(", data)
    if not m:
        fail(f"{path} says no Linux version")
    return m.group(1).decode()


def _unzstd_payload(path, data):
    """The kernel inside a bzImage that Debian 13 compresses with zstd.
    Python has no zstd of its own, and the zstd program wants the frame
    alone: the setup header's payload fields give it, less the 4 bytes of
    uncompressed size that the build appends."""
    if data[0x248:0x24C] == b"\0" * 4:
        fail(f"{path} is no bzImage with a payload field")
    setup = (data[0x1F1] or 4) + 1
    offset = 512 * setup + int.from_bytes(data[0x248:0x24C], "little")
    length = int.from_bytes(data[0x24C:0x250], "little")
    frame = data[offset:offset + length - 4]
    if not frame.startswith(b"\x28\xb5\x2f\xfd"):
        fail(f"{path} is compressed neither with xz nor with zstd")
    if not shutil.which("zstd"):
        fail("zstd is not installed (see tools/packages.txt)")
    result = subprocess.run(["zstd", "-d", "-c", "-q"], input=frame,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if result.returncode != 0:
        fail(f"zstd could not unpack {path}: {result.stderr.decode()}")
    return result.stdout


def uncompressed(bzimage, vmlinux):
    """Writes the ELF kernel inside bzimage to vmlinux: QEMU boots it
    through PVH, and the guest under TCG does not spend seconds unpacking
    itself."""
    data = open(bzimage, "rb").read()
    if data.startswith(b"\x7fELF"):
        shutil.copy(bzimage, vmlinux)
        return
    if data[0x202:0x206] != b"HdrS":
        fail(f"{bzimage} is neither a bzImage nor an ELF kernel")
    start = data.find(b"\xfd7zXZ\x00")
    image = (lzma.LZMADecompressor().decompress(data[start:]) if start >= 0
             else _unzstd_payload(bzimage, data))
    if not image.startswith(b"\x7fELF"):
        fail(f"{bzimage} holds no ELF kernel")
    with open(vmlinux, "wb") as f:
        f.write(image)


class Kernel:
    """A kernel to boot: .image (ELF), .release, .deb (None for a kernel
    of no package) and .name, what the tests print."""

    def __init__(self, deb, work):
        if not os.path.isfile(deb):
            fail(f"no kernel package {deb}")
        self.deb = deb
        self.name = os.path.basename(os.path.realpath(deb))
        boot = os.path.join(work, "kernel")
        shutil.rmtree(boot, ignore_errors=True)
        os.makedirs(boot)
        bzimage = os.path.join(boot, "vmlinuz")
        if not image_of(deb, bzimage):
            fail(f"no kernel image in {deb}")
        self.release = image_release(bzimage)
        self.image = os.path.join(work, "vmlinux")
        uncompressed(bzimage, self.image)
        shutil.rmtree(boot)


def kernel_modules_of(deb, root, release):
    """The kernel package's lists of what is built in, into root's
    /lib/modules/RELEASE, so that depmod there knows the kernel."""
    # Debian 12's kernel packages ship /lib/modules, Debian 13's
    # /usr/lib/modules; a merged-/usr root takes either through its /lib.
    listing = run(["dpkg-deb", "-c", deb], "listing " +
                  os.path.basename(deb))
    prefixes = {row.split()[-1].split("/modules/")[0]
                for row in listing.splitlines()
                if row.endswith("/modules.order")}
    if len(prefixes) != 1:
        fail(f"{os.path.basename(deb)} has no one modules.order "
             f"(found under {sorted(prefixes) or 'nothing'})")
    prefix = prefixes.pop()
    run(f"dpkg-deb --fsys-tarfile {shlex.quote(deb)} | tar -x -C "
        f"{shlex.quote(root)} --keep-directory-symlink --wildcards "
        f"'{prefix}/modules/*/modules.builtin*' "
        f"'{prefix}/modules/*/modules.order'",
        f"the module lists of {os.path.basename(deb)}", shell=True)
    if not os.path.isdir(os.path.join(root, "lib/modules", release)):
        fail(f"{os.path.basename(deb)} has no /lib/modules/{release}")


def package_module_lists(deb, root, release):
    """(modules.builtin, modules.dep) of the kernel package, as text: what
    it has built in, and each of its modules with what it needs, as depmod
    writes them when the package is installed.  The package's modules go
    to a scratch folder in root, whose depmod reads them."""
    scratch = os.path.join(root, "tmp", "uartmode-kernel-package")
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(scratch)
    run(f"dpkg-deb --fsys-tarfile {shlex.quote(deb)} | tar -x -C "
        f"{shlex.quote(scratch)} --wildcards '*/modules/{release}/*'",
        f"the modules of {os.path.basename(deb)}", shell=True)
    # Debian 12's kernel packages ship /lib/modules, Debian 13's
    # /usr/lib/modules: depmod -b wants the first.
    found = [p for p in (os.path.join(scratch, d, "modules", release)
                         for d in ("lib", "usr/lib")) if os.path.isdir(p)]
    if len(found) != 1:
        fail(f"{os.path.basename(deb)} has no one /lib/modules/{release}: "
             f"{found}")
    if "/usr/lib/" in found[0][len(scratch):]:
        os.makedirs(os.path.join(scratch, "lib/modules"))
        os.rename(found[0], os.path.join(scratch, "lib/modules", release))
    run(["chroot", root, "depmod", "-b", "/tmp/uartmode-kernel-package",
         release], f"depmod of {os.path.basename(deb)}",
        env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C"})
    lists = os.path.join(scratch, "lib/modules", release)
    texts = []
    for name in ("modules.builtin", "modules.dep"):
        path = os.path.join(lists, name)
        if not os.path.exists(path):
            fail(f"{os.path.basename(deb)} gives no {name}")
        with open(path) as f:
            texts.append(f.read())
    shutil.rmtree(scratch)
    return tuple(texts)


def boot_modules(builtin, dep, names):
    """What the kernel of modules.builtin and modules.dep (their text)
    needs loaded for names, paths below kernel/ without .ko such as
    fs/ext4/ext4: (load, built_in), load the modules to load as
    modules.dep names them (kernel/fs/ext4/ext4.ko, or .ko.xz), each after
    the modules it needs, and built_in the names that the kernel has
    built in.  A name that is neither fails, naming it."""
    built = {line.strip() for line in builtin.splitlines() if line.strip()}
    needs, by_name = {}, {}
    for line in dep.splitlines():
        module, colon, deps = line.partition(":")
        if not colon:
            continue
        needs[module] = deps.split()
        by_name[re.sub(r"\.ko(\.[a-z]+)?$", "", module)] = module
    load, built_in, unknown = [], [], []

    def add(module):
        if module in load:
            return
        for need in needs[module]:
            if need not in needs:
                fail(f"modules.dep: {module} needs {need}, which it does "
                     "not list")
            add(need)
        load.append(module)

    for name in names:
        if f"kernel/{name}.ko" in built:
            built_in.append(name)
        elif f"kernel/{name}" in by_name:
            add(by_name[f"kernel/{name}"])
        else:
            unknown.append(name)
    if unknown:
        fail(f"the kernel has neither built in nor as a module: "
             f"{', '.join(unknown)}")
    return load, built_in


def modules_into(deb, root, release, modules):
    """The kernel package's modules (paths below /lib/modules/RELEASE, as
    modules.dep names them) into root's /lib/modules/RELEASE, which must
    hold the package's lists already (kernel_modules_of), uncompressed so
    that busybox's insmod loads them too.  Returns their paths in root,
    in the order of modules."""
    if not modules:
        # tar with no member to take would take them all.
        return []
    listing = run(["dpkg-deb", "-c", deb], "listing " +
                  os.path.basename(deb)).splitlines()
    members = {}
    for row in listing:
        path = row.split()[-1]
        for module in modules:
            if path.endswith(f"/modules/{release}/{module}"):
                members[module] = path
    missing = [m for m in modules if m not in members]
    if missing:
        fail(f"{os.path.basename(deb)} has no {', '.join(missing)}")
    run(f"dpkg-deb --fsys-tarfile {shlex.quote(deb)} | tar -x -C "
        f"{shlex.quote(root)} --keep-directory-symlink "
        + " ".join(shlex.quote(members[m]) for m in modules),
        f"modules of {os.path.basename(deb)}", shell=True)
    found = []
    for module in modules:
        path = os.path.join(root, "lib/modules", release, module)
        if module.endswith(".xz"):
            with open(path, "rb") as f:
                data = lzma.decompress(f.read())
            path = path[:-len(".xz")]
            with open(path, "wb") as f:
                f.write(data)
            os.remove(path + ".xz")
        found.append(path)
    return found
