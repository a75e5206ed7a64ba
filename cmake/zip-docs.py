#!/usr/bin/env python3
"""Makes the text files of the Windows zip: the manual pages rendered as
HTML, the zip's own README.txt (doc/README-windows.txt, plain text for
Notepad) and the licence, all with CRLF line ends, which Notepad before
Windows 10 1809 and many Windows tools need.

    zip-docs.py MANDOC MAN_PAGE WINDOWS_README LICENSE OUT_DIR [MAN_PAGE...]

The pages after OUT_DIR, those of the companion programs, become HTML
files of their own names beside it.
"""
import os
import subprocess
import sys

mandoc, man_page, readme, licence, out_dir = sys.argv[1:6]
other_pages = sys.argv[6:]


def crlf(text):
    return text.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")


def write(name, data):
    with open(os.path.join(out_dir, name), "wb") as f:
        f.write(crlf(data))


def render(page):
    """The page as HTML.  mandoc exits with 2 or more on a warning or worse
    under -W warning: a page that it renders wrongly fails the build."""
    html = subprocess.run([mandoc, "-W", "warning", "-T", "html", page],
                          stdout=subprocess.PIPE, check=False)
    if html.returncode != 0 or not html.stdout:
        sys.exit(f"zip-docs: mandoc could not render {page} "
                 f"(status {html.returncode})")
    return html.stdout


os.makedirs(out_dir, exist_ok=True)
write("uartmode.html", render(man_page))
for page in other_pages:
    name = os.path.splitext(os.path.basename(page))[0]
    write(f"{name}.html", render(page))

# The readme sends its reader to the manual beside it, by that name.
text = open(readme, "rb").read()
if b"uartmode.html" not in text:
    sys.exit(f"zip-docs: {readme} does not name uartmode.html")
write("README.txt", text)
write("LICENSE", open(licence, "rb").read())
