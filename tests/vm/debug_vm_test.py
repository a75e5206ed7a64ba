"""The debug VM test's own checks, without a kernel: the config check of
the debug kernel and the verdict on a phase's report."""

import os
import sys

import pytest

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import debug_kernel  # noqa: E402
import debug_vm  # noqa: E402
import reports  # noqa: E402

CHECKS = ["CONFIG_PROVE_LOCKING", "CONFIG_DEBUG_SPINLOCK",
          "CONFIG_DEBUG_ATOMIC_SLEEP", "CONFIG_KASAN", "CONFIG_UBSAN",
          "CONFIG_DEBUG_OBJECTS", "CONFIG_DEBUG_LIST",
          "CONFIG_DETECT_HUNG_TASK"]


def test_the_fragment_asks_for_every_check():
    wanted = dict(debug_kernel.wanted_options())
    assert [c for c in CHECKS if wanted.get(c) != "y"] == []


def test_config_check_names_what_olddefconfig_dropped(tmp_path):
    config = tmp_path / ".config"
    config.write_text("CONFIG_KASAN=y\n"
                      "# CONFIG_UBSAN is not set\n"
                      "CONFIG_X86_5LEVEL=y\n"
                      "CONFIG_NR_UARTS=2\n")
    wanted = [("CONFIG_KASAN", "y"), ("CONFIG_UBSAN", "y"),
              ("CONFIG_DEBUG_LIST", "y"), ("CONFIG_X86_5LEVEL", "n"),
              ("CONFIG_NR_UARTS", "4")]
    assert debug_kernel.config_failures(str(config), wanted) == [
        "CONFIG_UBSAN=y is n after olddefconfig",
        "CONFIG_DEBUG_LIST=y is n after olddefconfig",
        "CONFIG_X86_5LEVEL=n is y after olddefconfig",
        "CONFIG_NR_UARTS=4 is 2 after olddefconfig",
    ]
    config.write_text("CONFIG_KASAN=y\nCONFIG_UBSAN=y\nCONFIG_DEBUG_LIST=y\n"
                      "# CONFIG_X86_5LEVEL is not set\nCONFIG_NR_UARTS=4\n")
    assert debug_kernel.config_failures(str(config), wanted) == []


LOADS = [("stress-dev", "/stress dev 30"), ("unbind", "sh -c ...")]


def report(good=7, debug_locks=1, kasan=True, unbind=0):
    def step(name, status, out=b""):
        return f"@@{name}\nstatus {status}\nout {out.hex()}\nerr \n"
    kernel = ["[    0.2] kasan: KernelAddressSanitizer initialized"] \
        if kasan else []
    return reports.parse_report(
        step("insmod", 0) + step("device", 0)
        + step("stress-dev", 0 if good else 1,
               f"stress dev: {good} good 3 failed\n".encode())
        + step("unbind", unbind) + step("loaded", 0)
        + step("lockdep", 0, f" debug_locks:{' ' * 20}{debug_locks}\n"
               .encode())
        + "@@kernel\n" + "\n".join(kernel) + "\n" + reports.END_MARKER)


@pytest.mark.parametrize("changed,failure", [
    ({"good": 0}, "stress-dev: exit 1"),
    ({"debug_locks": 0}, "lockdep switched itself off during the phase"),
    ({"kasan": False}, "the kernel log does not say"),
    ({"unbind": 1}, "unbind: exit 1"),
])
def test_a_phase_fails_on_what_proves_nothing(changed, failure):
    failures, calls = debug_vm.phase_failures(report(**changed), LOADS)
    assert len(failures) == 1 and failures[0].startswith(failure)


def test_a_good_phase_counts_its_calls():
    assert debug_vm.phase_failures(report(), LOADS) == ([], 7)


@pytest.mark.parametrize("line,fails", [
    ("[ 9.1] BUG: KCSAN: data-race in uartmode_access [uartmode] / "
     "uartmode_access [uartmode]", True),
    ("[ 9.1] BUG: KCSAN: data-race in uart_get_rs485_config / "
     "uartmode_report [uartmode]", True),
    ("[ 9.1] BUG: KCSAN: data-race in __synchronize_hardirq / "
     "handle_irq_event", False),
    ("[ 9.1] BUG: scheduling while atomic: stress/62/0x00000002", True),
    ("[ 9.1] WARNING: possible circular locking dependency detected", True),
])
def test_kcsan_boots_fail_on_the_drivers_races_and_list_the_cores(line,
                                                                  fails):
    assert debug_vm.kcsan_filter([line]) == ([line] if fails else [])
    core = debug_vm.kcsan_core_reports([line, line])
    assert core == ([] if fails or "KCSAN" not in line else
                    [line.split("] ", 1)[1]])


def test_each_variant_asks_its_kernel_for_its_sanitizer():
    kasan = dict(debug_kernel.wanted_options(variant="kasan"))
    kcsan = dict(debug_kernel.wanted_options(variant="kcsan"))
    assert kasan["CONFIG_KASAN"] == "y" and "CONFIG_KCSAN" not in kasan
    assert kcsan["CONFIG_KASAN"] == "n" and kcsan["CONFIG_KCSAN"] == "y"
    assert "CONFIG_KASAN_INLINE" not in kcsan
    assert {k: v for k, v in kcsan.items() if not k.startswith("CONFIG_K")} \
        == {k: v for k, v in kasan.items() if not k.startswith("CONFIG_K")}
    failures, _ = debug_vm.phase_failures(report(), LOADS, "kcsan")
    assert failures == ["the kernel log does not say 'kcsan: enabled early'"]
