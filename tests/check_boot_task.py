#!/usr/bin/env python3
"""Runs the Windows readme's boot task (doc/README-windows.txt, the zip's
README.txt) under Wine: its /TR command line, with the built exe in place
of C:\\uartmode\\uartmode.exe, must exit with the status that Task
Scheduler records as the task's last result.  As
documented it sets both UARTs and ends 0; with an option the tool refuses
in place of the documented ones, it must end non-zero.

    check_boot_task.py README EXE SIMULATOR_DLL SCRATCH_DIR
"""

import os
import re
import shutil
import subprocess
import sys

# The source tree gets no bytecode cache.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_cases import stop_wineserver, wine_environment  # noqa: E402


def fail(text):
    print(f"FAIL: {text}")
    sys.exit(1)


def main():
    readme, exe, sim, scratch = sys.argv[1:5]
    lines = [line for line in open(readme, encoding="utf-8")
             if line.lstrip().startswith("schtasks /Create")]
    if len(lines) != 1:
        fail(f"{readme}: not one schtasks line but {len(lines)}")
    m = re.search(r'/TR "(.*)"\s*$', lines[0])
    if not m:
        fail(f"no /TR \"...\" in {lines[0].strip()}")
    command = m.group(1)
    installed = "C:\\uartmode\\uartmode.exe"
    if installed not in command:
        fail(f"the task does not run {installed}: {command}")
    documented = command.split(installed, 1)[1].strip()
    print(f"task command: {command}")

    for tool in ("wine", "wineserver"):
        if not shutil.which(tool):
            fail(f"{tool} is not installed (Debian: wine, wine32:i386)")
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(scratch)
    try:
        # The simulator where the zip puts it, which UARTMODE_SIM=1 loads.
        shutil.copy(exe, scratch)
        os.makedirs(os.path.join(scratch, "simulator-not-for-hardware"))
        shutil.copy(sim, os.path.join(scratch, "simulator-not-for-hardware",
                                      "InpOut32.dll"))
        env = dict(wine_environment(os.environ), UARTMODE_SIM="1",
                   WINEPREFIX=os.path.join(scratch, "prefix"),
                   WINEDEBUG="-all",
                   WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe=",
                   UARTMODE_SIM_STATE="Z:" + os.path.join(scratch, "state")
                   .replace("/", "\\"))
        env.pop("UARTMODE_STRICT", None)
        here = "Z:" + os.path.join(scratch, "uartmode.exe").replace("/", "\\")
        rows = [
            (documented, 0, b"Selected device 1\r\nSelected RS232 mode\r\n"
             b"Set flow to Auto\r\nSelected device 2\r\nSelected RS422 mode"
             b"\r\nSet flow to RTS\r\n"),
            ("-d 1 -m 1 -d 3", 1, b"Selected device 1\r\nSelected RS232 "
             b"mode\r\n-d takes a value of 1 or 2.\r\n"),
            ("-d 2 -m2", 1, None),
        ]
        failed = 0
        for options, status, out in rows:
            line = command.replace(installed + " " + documented,
                                   here + " " + options)
            argv = ["wine"] + line.split(" ", 2)
            result = subprocess.run(argv, env=env, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, timeout=120)
            ok = result.returncode == status and (
                out is None or result.stdout == out)
            print(f"{'ok  ' if ok else 'FAIL'} {options!r}: status "
                  f"{result.returncode} (expected {status}), "
                  f"{result.stdout!r}")
            failed += not ok
        stop_wineserver(env)
        if failed:
            sys.exit(1)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
