"""The case table's reader: how it splits words, what it must refuse, and
with which line.  Run by pytest (ctest's case-table-reader)."""

import os
import pathlib
import sys
import tempfile

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run_cases  # noqa: E402

GOOD = 'case c\n  run -h\n  out HELP\n  exit 0\n'
HELP = 'text HELP "-h\\n"\n'

# Each table is HELP plus the text; the error must name the given line of
# the whole table, HELP's line being the first.
BAD = [
    ("unknown keyword", 'case c\n  run -h\n  stdout "x"\n  exit 0\n', 4,
     "unknown keyword 'stdout'"),
    ("unknown platform", 'case c\n  only macos\n  run -h\n  exit 0\n', 3,
     "unknown platform 'macos'"),
    ("unknown library", 'case c\n  lib inpout64\n  run -h\n  exit 0\n', 3,
     "unknown library 'inpout64'"),
    ("unknown escape", 'case c\n  run -h\n  out "\\q"\n  exit 0\n', 4,
     "unknown escape"),
    ("bad hex escape", 'case c\n  run -h\n  out "\\xZ1"\n  exit 0\n', 4,
     "bad escape"),
    ("unclosed quote", 'case c\n  run -h\n  out "x\n  exit 0\n', 4,
     "No closing quotation"),
    ("unknown text", 'case c\n  run -h\n  out HLEP\n  exit 0\n', 4,
     "no text named 'HLEP'"),
    ("bad register", 'case c\n  regs 1E9=10000\n  run -h\n  exit 0\n', 3,
     "bad register"),
    ("bank of a plain port", 'case c\n  regs 1E9@10=1\n  run -h\n  exit 0\n',
     3, "only 1EA and 1EB have banks"),
    ("system library on every platform", 'case c\n  lib system\n  run -h\n'
     '  exit 0\n', 2, "needs 'only'"),
    ("run without exit", 'case c\n  run -h\n', 2, "has no exit"),
    ("two cases of a name", GOOD + GOOD, 6, "a case named 'c' is above"),
    ("unknown program", 'case c\n  program uartmode-state\n  run\n'
     '  exit 0\n', 3, "unknown program 'uartmode-state'"),
    ("a text named as a place", 'text BIN "x"\n' + GOOD, 2,
     "bad text name"),
    ("text for one platform only", 'text X@linux "a"\ncase c\n  run -h\n'
     '  exit 0\n', None, "lacks a platform"),
]


@pytest.fixture
def scratch():
    """A directory that goes with its test (pytest's tmp_path stays)."""
    with tempfile.TemporaryDirectory(prefix="uartmode-reader-") as path:
        yield pathlib.Path(path)


def parse(scratch, text):
    table = scratch / "table.txt"
    table.write_text(HELP + text)
    return run_cases.parse(str(table))


def test_good_table(scratch):
    cases, texts = parse(scratch, GOOD)
    assert len(cases) == 1
    assert run_cases.expand(cases[0].steps[0].out, texts, "linux") == b"-h\n"


def test_library_name_by_platform(scratch):
    cases, texts = parse(scratch, 'case c\n  run -h\n  err LIBRARY\n'
                                   '  exit 0\n')
    err = cases[0].steps[0].err
    assert run_cases.expand(err, texts, "linux") == b"libinpout32.so"
    assert run_cases.expand(err, texts, "win32") == b"InpOut32.DLL"


def test_places_are_the_runs_own(scratch):
    cases, texts = parse(scratch, 'case c\n  program status\n  run\n'
                                   '  err "at " BIN "x, " SIMULATOR\n'
                                   '  exit 0\n')
    err = cases[0].steps[0].err
    places = {"BIN": b"/b/", "SIMULATOR": b"/b/sim/libinpout32.so"}
    assert cases[0].program == "status"
    assert run_cases.expand(err, texts, "linux", places) == \
        b"at /b/x, /b/sim/libinpout32.so"
    with pytest.raises(run_cases.TableError):
        run_cases.expand(err, texts, "linux")


# The words, and which of them are literal text, as the VM check's table
# reads them too.
WORDS = [
    ('-d 2  -m', [b"-d", b"2", b"-m"], [False, False, False]),
    ('"" x', [b"", b"x"], [True, False]),
    ('"Use \\"-h\\".\\n" HELP', [b'Use "-h".\n', b"HELP"], [True, False]),
    ('"\\xB1\\t\\0"', [b"\xb1\t\0"], [True]),
    ('"cont\'d" a#b', [b"cont'd", b"a#b"], [True, False]),
    ("'-h \\n' X", [b"-h \n", b"X"], [True, False]),
]


@pytest.mark.parametrize("line,words,quoted", WORDS,
                         ids=[w[0] for w in WORDS])
def test_words(line, words, quoted):
    got = run_cases.tokenize(line, "here")
    assert got == words
    assert [isinstance(w, run_cases.Quoted) for w in got] == quoted


def test_registers_are_preset_by_writes(scratch):
    cases, _ = parse(scratch, 'case c\n  regs 1E9=0013 1EA@10=0042 '
                               '1EB=0055 80=0001\n  run -h\n  exit 0\n')
    assert run_cases.preset_writes(cases[0]) == [
        (0x1E9, 0x10), (0x1EA, 0x42), (0x1E9, 0x13), (0x1EB, 0x55),
        (0x80, 0x01), (0x1E9, 0x13)]


@pytest.mark.parametrize("text,line,said", [b[1:] for b in BAD],
                         ids=[b[0] for b in BAD])
def test_refusal(scratch, text, line, said):
    with pytest.raises(run_cases.TableError) as caught:
        parse(scratch, text)
    message = str(caught.value)
    assert said in message
    if line is not None:
        assert f":{line}: " in message
