#!/usr/bin/env python3
"""Rewrites a zip so that its bytes depend only on what it holds.

cpack's zip records each file's change time, which no build can set, and
the modes that the umask gave.  Every entry is written again, in the same
order, with the release date, a fixed mode and no extra fields.

    zip-normalise.py ZIP SOURCE_DATE_EPOCH
"""
import os
import sys
import time
import zipfile

path, epoch = sys.argv[1], int(sys.argv[2])
date = time.gmtime(max(epoch, 315532800))[:6]  # zip dates start in 1980
with zipfile.ZipFile(path) as old:
    entries = [(info, old.read(info)) for info in old.infolist()]
if not entries:
    sys.exit(f"zip-normalise: {path} holds nothing")
new_path = path + ".new"
with zipfile.ZipFile(new_path, "w") as new:
    for info, data in entries:
        entry = zipfile.ZipInfo(info.filename, date_time=date)
        entry.create_system = 3  # Unix, so that the modes below count
        if info.is_dir():
            entry.external_attr = (0o40755 << 16) | 0x10
            new.writestr(entry, b"")
        else:
            executable = info.filename.lower().endswith((".exe", ".dll"))
            entry.external_attr = (0o100755 if executable else 0o100644) << 16
            entry.compress_type = zipfile.ZIP_DEFLATED
            new.writestr(entry, data, compresslevel=9)
os.replace(new_path, path)
