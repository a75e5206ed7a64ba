#!/usr/bin/env python3
"""The case table's reader: what it must refuse, and with which line."""
import os
import sys
import tempfile
import unittest

# The source tree gets no bytecode cache.
sys.dont_write_bytecode = True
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
    ("unknown text", 'case c\n  run -h\n  out HLEP\n  exit 0\n', 4,
     "no text named 'HLEP'"),
    ("bad register", 'case c\n  regs 1E9=10000\n  run -h\n  exit 0\n', 3,
     "bad register"),
    ("bank of a plain port", 'case c\n  regs 1E9@10=1\n  run -h\n  exit 0\n',
     3, "only 1EA and 1EB have banks"),
    ("system library on every platform", 'case c\n  lib system\n  run -h\n'
     '  exit 0\n', 2, "needs 'only'"),
    ("run without exit", 'case c\n  run -h\n', 2, "has no exit"),
    ("text for one platform only", 'text X@linux "a"\ncase c\n  run -h\n'
     '  exit 0\n', None, "lacks a platform"),
]


def parse(text):
    with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as f:
        f.write(HELP + text)
    try:
        return f.name, run_cases.parse(f.name)
    finally:
        os.remove(f.name)


class TableReader(unittest.TestCase):
    def test_good_table(self):
        _, (cases, texts) = parse(GOOD)
        self.assertEqual(len(cases), 1)
        self.assertEqual(run_cases.expand(cases[0].steps[0].out, texts,
                                          "linux"), b"-h\n")

    def test_library_name_by_platform(self):
        _, (cases, texts) = parse('case c\n  run -h\n  err LIBRARY\n'
                                  '  exit 0\n')
        err = cases[0].steps[0].err
        self.assertEqual(run_cases.expand(err, texts, "linux"),
                         b"libinpout32.so")
        self.assertEqual(run_cases.expand(err, texts, "win32"),
                         b"InpOut32.DLL")

    def test_refusals(self):
        for name, text, line, said in BAD:
            with self.subTest(name):
                with self.assertRaises(run_cases.TableError) as caught:
                    parse(text)
                message = str(caught.exception)
                self.assertIn(said, message)
                if line is not None:
                    self.assertRegex(message, rf":{line}: ")


if __name__ == "__main__":
    unittest.main()
