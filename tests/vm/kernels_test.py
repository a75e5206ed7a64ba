"""The kernel package's module lists as the VM tests read them, on
excerpts of Debian 12's and Debian 13's kernels: what a guest's
initramfs loads, and in which order."""

import os
import sys

import pytest

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import ansible_vm  # noqa: E402
import kernels  # noqa: E402

FIXTURES = os.path.join(HERE, "fixtures")
BOOKWORM, TRIXIE = "6.1.0-61-amd64", "6.12.117+deb13-amd64"


def lists(release):
    texts = []
    for name in ("modules.builtin", "modules.dep"):
        with open(os.path.join(FIXTURES, f"{name}-{release}")) as f:
            texts.append(f.read())
    return texts


def ko(release, *paths):
    suffix = ".ko.xz" if release == TRIXIE else ".ko"
    return [f"kernel/{p}{suffix}" for p in paths]


# Each row: a kernel, the names asked for, the modules that load (each
# after what it needs), and the names that the kernel has built in.
@pytest.mark.parametrize("release,names,load,built_in", [
    # Debian 12 builds virtio as modules: all of it loads, and before it
    # the PCI transport's helpers and the ring.
    (BOOKWORM, ansible_vm.BOOT_MODULES,
     ko(BOOKWORM, "drivers/virtio/virtio_pci_legacy_dev",
        "drivers/virtio/virtio_pci_modern_dev", "drivers/virtio/virtio_ring",
        "drivers/virtio/virtio", "drivers/virtio/virtio_pci",
        "drivers/block/virtio_blk", "crypto/crc32c_generic", "lib/crc16",
        "fs/mbcache", "fs/jbd2/jbd2", "fs/ext4/ext4"), []),
    (BOOKWORM, ansible_vm.NET_MODULES,
     ko(BOOKWORM, "net/core/failover", "drivers/net/net_failover",
        "drivers/virtio/virtio_ring", "drivers/virtio/virtio",
        "drivers/net/virtio_net"), []),
    # Debian 13 builds virtio and virtio_pci in: they are skipped, and
    # the modules come compressed.
    (TRIXIE, ansible_vm.BOOT_MODULES,
     ko(TRIXIE, "drivers/block/virtio_blk", "crypto/crc32c_generic",
        "lib/crc16", "fs/mbcache", "fs/jbd2/jbd2", "fs/ext4/ext4"),
     ["drivers/virtio/virtio_pci"]),
    (TRIXIE, ansible_vm.NET_MODULES,
     ko(TRIXIE, "net/core/failover", "drivers/net/net_failover",
        "drivers/net/virtio_net"), []),
    # A module asked for after one that needs it loads once.
    (BOOKWORM, ["fs/ext4/ext4", "lib/crc16", "drivers/virtio/virtio"],
     ko(BOOKWORM, "lib/crc16", "fs/mbcache", "fs/jbd2/jbd2", "fs/ext4/ext4",
        "drivers/virtio/virtio_ring", "drivers/virtio/virtio"), []),
    (TRIXIE, ["drivers/virtio/virtio", "drivers/virtio/virtio_ring"], [],
     ["drivers/virtio/virtio", "drivers/virtio/virtio_ring"]),
])
def test_boot_modules_loads_the_modules_in_order_and_skips_the_built_in(
        release, names, load, built_in):
    assert kernels.boot_modules(*lists(release), names) == (load, built_in)


@pytest.mark.parametrize("release,names,named", [
    # Neither built in nor a module: each such name is named.
    (TRIXIE, ["fs/ext4/ext4", "drivers/virtio/virtio_nonesuch",
              "fs/ext4"], "drivers/virtio/virtio_nonesuch, fs/ext4"),
    # A path's prefix or a module's short name is no name.
    (BOOKWORM, ["virtio_blk"], "virtio_blk"),
    (BOOKWORM, ["drivers/virtio/virtio.ko"], "drivers/virtio/virtio.ko"),
])
def test_boot_modules_fails_naming_what_the_kernel_has_not(
        release, names, named, capsys):
    with pytest.raises(SystemExit):
        kernels.boot_modules(*lists(release), names)
    assert capsys.readouterr().out == (
        "FAIL: the kernel has neither built in nor as a module: "
        f"{named}\n")


def test_boot_modules_fails_on_a_dependency_that_modules_dep_lacks(capsys):
    builtin, dep = lists(BOOKWORM)
    cut = "\n".join(line for line in dep.splitlines()
                    if not line.startswith("kernel/fs/jbd2/"))
    with pytest.raises(SystemExit):
        kernels.boot_modules(builtin, cut, ["fs/ext4/ext4"])
    assert "kernel/fs/ext4/ext4.ko needs kernel/fs/jbd2/jbd2.ko" in \
        capsys.readouterr().out
