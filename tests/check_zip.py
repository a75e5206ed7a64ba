#!/usr/bin/env python3
"""Builds the Windows zip with cpack and checks what it holds."""
import subprocess
import sys
import zipfile

build_dir, version = sys.argv[1], sys.argv[2]
subprocess.run(["cpack", "-G", "ZIP"], cwd=build_dir, check=True,
               stdout=subprocess.DEVNULL)
name = f"{build_dir}/uartmode-{version}-win32.zip"
with zipfile.ZipFile(name) as package:
    files = sorted(i.filename for i in package.infolist() if not i.is_dir())
expected = sorted(["uartmode.exe", "README.md", "LICENSE",
                   "simulator-not-for-hardware/InpOut32.dll"])
print(f"{name}: {files}")
if files != expected:
    print(f"FAIL: expected {expected}")
    sys.exit(1)
