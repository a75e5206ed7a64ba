#!/usr/bin/env python3
"""Checks under Wine the Windows reasons that the case table cannot set up:
a file that is no 32-bit DLL as InpOut32.dll (error 193, whose system
text has an insert for the library's name), and a system text that is not
ASCII, in a language that Wine has, on a redirected standard error.

Each case compares standard error byte for byte, with standard output and
the exit status of a library that does not load.  A redirected standard
error gets the ANSI code page (Russian: 1251), not the console's OEM one
(866) nor UTF-8.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_cases import Platform  # noqa: E402

NO_LIBRARY = b"Unable to load InpOut32 DLL!\n"
PREFIX = "uartmode: cannot load InpOut32.DLL: "
WIN64 = "; on 64-bit Windows a 32-bit DLL goes in SysWOW64, not System32"


def cases(win64):
    """(name, what InpOut32.dll is, environment, expected stderr)."""
    where = WIN64 if win64 else ""
    return [
        ("no DLL", None, {},
         f"{PREFIX}Module not found (error 126): it or a DLL it needs is "
         f"missing{where}\n".encode()),
        ("a text file as the DLL", b"no DLL\n", {},
         f"{PREFIX}Bad EXE format for InpOut32.DLL (error 193): probably a "
         f"64-bit DLL, where uartmode.exe needs the 32-bit one{where}\n"
         .encode()),
        # Wine takes its language from LC_ALL, whether or not the host has
        # the locale; its code pages are then those of Russian Windows.
        ("Russian, redirected", None, {"LC_ALL": "ru_RU.UTF-8"},
         f"{PREFIX}Модуль не найден (error 126): it or a DLL it needs is "
         f"missing{where}\n".encode("cp1251")),
    ]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--exe", required=True, help="the built uartmode.exe")
    parser.add_argument("--scratch", help="where the scratch directory goes")
    options = parser.parse_args()
    options.exe = os.path.abspath(options.exe)
    if options.scratch:
        options.scratch = os.path.abspath(options.scratch)
    options.platform = "win32"

    platform = Platform(options)
    failed = 0
    try:
        problem = platform.start()
        if problem:
            print(f"error: {problem}")
            return 1
        windows = os.path.join(platform.env["WINEPREFIX"], "drive_c",
                               "windows")
        if not os.path.isdir(os.path.join(windows, "system32")):
            print(f"error: Wine made no prefix: no {windows}\\system32")
            return 1
        win64 = os.path.isdir(os.path.join(windows, "syswow64"))
        for name, library, env, expected in cases(win64):
            with tempfile.TemporaryDirectory(prefix="uartmode-reason-",
                                             dir=options.scratch) as bin_dir:
                exe = os.path.join(bin_dir, "uartmode.exe")
                shutil.copy(options.exe, exe)
                if library is not None:
                    with open(os.path.join(bin_dir, "InpOut32.dll"),
                              "wb") as f:
                        f.write(library)
                result = subprocess.run(
                    platform.command(exe, ["debug"]), cwd=bin_dir,
                    env=dict(platform.env, **env), stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE, timeout=120)
            got = (platform.text(result.stdout), platform.text(result.stderr),
                   result.returncode)
            ok = got == (NO_LIBRARY, expected, 255)
            print(f"{'ok  ' if ok else 'FAIL'} {name}")
            if not ok:
                print(f"     expected {NO_LIBRARY!r} {expected!r} status 255")
                print(f"     got      {got[0]!r} {got[1]!r} status {got[2]}")
            failed += not ok
    finally:
        platform.stop()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
