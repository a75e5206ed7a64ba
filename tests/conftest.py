"""pytest's side of the case table: the options that name the built tool,
one test a case of the table (test_cases.py), and the platform set up once.

    pytest-3 -p no:cacheprovider tests/test_cases.py --platform linux \
        --exe build/linux/uartmode --status build/linux/uartmode-status \
        --sim build/linux/sim/libinpout32.so \
        --partial build/linux/tests/partial_inpout.so [-k WORDS]
"""

import os

import pytest

import run_cases

TABLE = pytest.StashKey[tuple]()


def pytest_addoption(parser):
    group = parser.getgroup("uartmode", "uartmode's case table")
    group.addoption("--platform", choices=run_cases.PLATFORMS,
                    help="the platform that the tool was built for")
    group.addoption("--exe", help="the built tool")
    group.addoption("--status", help="the built uartmode-status")
    group.addoption("--sim", help="the simulator library")
    group.addoption("--partial", help="a library that lacks an entry point")
    group.addoption("--search-bin-dir", action="store_true",
                    help="point LD_LIBRARY_PATH at the tool's directory: "
                    "under AddressSanitizer, which intercepts dlopen, the "
                    "tool's RUNPATH is not used for a library looked up by "
                    "name")
    group.addoption("--table", help="the case table (default: cases.txt "
                    "beside this file)",
                    default=os.path.join(os.path.dirname(__file__),
                                         "cases.txt"))


def pytest_configure(config):
    """Reads the table once, before anything is collected: an error in it
    stops pytest with its line."""
    options = config.option
    if not options.platform:
        return
    missing = [f"--{name}" for name in ("exe", "status", "sim", "partial")
               if not getattr(options, name)]
    if missing:
        raise pytest.UsageError(f"the case table needs {' '.join(missing)}")
    try:
        config.stash[TABLE] = run_cases.parse(options.table)
    except run_cases.TableError as error:
        raise pytest.UsageError(f"the case table: {error}") from None


def pytest_generate_tests(metafunc):
    """A test that takes a case is one test for each case of the platform,
    named by the case.  A table without one fails: it checks nothing."""
    if "case" not in metafunc.fixturenames:
        return
    platform = metafunc.config.option.platform
    if TABLE not in metafunc.config.stash:
        pytest.fail("the case table needs --platform, --exe, --status, --sim "
                    "and --partial", pytrace=False)
    cases = [c for c in metafunc.config.stash[TABLE][0]
             if c.only in (None, platform)]
    if not cases:
        pytest.fail(f"the case table has no case for {platform}",
                    pytrace=False)
    metafunc.parametrize("case", cases, ids=[c.name for c in cases])


@pytest.fixture(scope="session")
def texts(pytestconfig):
    return pytestconfig.stash[TABLE][1]


@pytest.fixture(scope="session")
def platform(pytestconfig):
    """The platform, with Wine started once for the whole table."""
    running = run_cases.Platform(pytestconfig.option)
    try:
        problem = running.start()
        if problem:
            pytest.fail(problem, pytrace=False)
        yield running
    finally:
        running.stop()
