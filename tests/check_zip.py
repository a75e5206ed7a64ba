#!/usr/bin/env python3
"""Builds the Windows zip with cpack and checks what it holds: the files;
CRLF line ends in every text file; README.txt, the Windows readme of the
source; and the manual as HTML, of this version, with the zip's paths
rather than Debian's, whose exit statuses give each message and status of
the README's table of messages.

    check_zip.py BUILD_DIR VERSION README WINDOWS_README
"""
import html
import html.parser
import re
import subprocess
import sys
import zipfile

build_dir, version, readme_path, windows_readme_path = sys.argv[1:]
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
    return ok


subprocess.run(["cpack", "-G", "ZIP"], cwd=build_dir, check=True,
               stdout=subprocess.DEVNULL)
name = f"{build_dir}/uartmode-{version}-win32.zip"
with zipfile.ZipFile(name) as package:
    contents = {i.filename: package.read(i) for i in package.infolist()
                if not i.is_dir()}
files = sorted(contents)
expected = sorted(["uartmode.exe", "uartmode-status.exe", "README.txt",
                   "LICENSE", "uartmode.html", "uartmode-status.html",
                   "simulator-not-for-hardware/InpOut32.dll"])
print(f"{name}: {files}")
if files != expected:
    print(f"FAIL: expected {expected}")
    sys.exit(1)

TEXT_FILES = ["README.txt", "LICENSE", "uartmode.html", "uartmode-status.html"]
for text_file in TEXT_FILES:
    data = contents[text_file]
    check(b"\r\n" in data and not re.search(rb"(?<!\r)\n", data),
          f"{text_file} has lines that do not end in CRLF")
text = {f: contents[f].decode("utf-8").replace("\r\n", "\n")
        for f in TEXT_FILES}

# README.txt is the Windows readme of the source, byte for byte but for the
# line ends, and not the project's README.
windows_readme = open(windows_readme_path, encoding="utf-8").read()
check(text["README.txt"] == windows_readme,
      f"the zip's README.txt is not {windows_readme_path}")
source = open(readme_path, encoding="utf-8").read()


class Manual(html.parser.HTMLParser):
    """The page's title, and each term of its EXIT STATUS list with the
    text that explains it."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.title = ""
        self.section = ""
        self.statuses = {}
        self._in = None
        self._term = None

    def handle_starttag(self, tag, attrs):
        if tag in ("title", "h1", "dt", "dd"):
            self._in = tag
            if tag == "h1":
                self.section = ""
            if tag == "dd" and self.section == "EXIT STATUS":
                self.statuses[self._term] = ""

    def handle_endtag(self, tag):
        if tag == self._in:
            self._in = None

    def handle_data(self, data):
        words = " ".join(data.split())
        if self._in == "title":
            self.title += data
        elif self._in == "h1":
            self.section = " ".join((self.section + " " + words).split())
        elif self._in == "dt" and self.section == "EXIT STATUS":
            self._term = words
        elif self._in == "dd" and self.section == "EXIT STATUS":
            self.statuses[self._term] = " ".join(
                (self.statuses[self._term] + " " + data).split())


manual = Manual()
manual.feed(text["uartmode.html"])
check(manual.title == "UARTMODE(8)", f"the manual's title is {manual.title!r}")
check(f"uartmode {version}" in text["uartmode.html"],
      f"the manual does not carry version {version}")
status_page = Manual()
status_page.feed(text["uartmode-status.html"])
check(status_page.title == "UARTMODE-STATUS(8)",
      f"uartmode-status's manual's title is {status_page.title!r}")
check(sorted(status_page.statuses) == ["0", "2", "255"],
      f"uartmode-status's exit statuses are {sorted(status_page.statuses)}")
# The zip's manuals name the zip's simulator and the way to choose it, and
# neither the Debian package's directories nor a name left unconfigured.
for page_name in ("uartmode.html", "uartmode-status.html"):
    page = html.unescape(text[page_name])
    shown = ["set UARTMODE_SIM=1"]
    if page_name == "uartmode.html":
        shown.append("simulator-not-for-hardware\\InpOut32.dll")
    for wanted in shown:
        check(wanted in page, f"{page_name} does not show {wanted}")
    for wrong in ("/usr/lib/", "/usr/sbin/", "<triplet>", "@UARTMODE_"):
        check(wrong not in page, f"{page_name} shows {wrong!r}")

# Each row of the README's table: | situation | message | status |, the
# message in backquotes or in words, the status as -2 (254 in a shell).
table = source.split("## Messages and exit statuses", 1)[-1].split("\n\n")
rows = [line for block in table[:3] for line in block.splitlines()
        if re.match(r"^\| .* \| .* \| -?\d+", line)]
check(len(rows) >= 5, f"the README's table of messages has {len(rows)} rows")
print(f"manual's exit statuses: {sorted(manual.statuses)}")
for row in rows:
    _, situation, message, status, _ = [c.strip() for c in row.split("|")]
    code = int(re.match(r"-?\d+", status).group()) & 0xFF
    said = manual.statuses.get(str(code))
    if not check(said is not None,
                 f"the manual gives no exit status {code} ({situation})"):
        continue
    quoted = re.fullmatch(r"`(.*)`", message)
    if quoted:
        check(quoted.group(1) in said,
              f"the manual's exit status {code} does not give "
              f"{quoted.group(1)!r}: {said!r}")

for failure in failures:
    print(f"FAIL: {failure}")
if failures:
    sys.exit(1)
print(f"{len(rows)} messages and statuses of the README in the manual; "
      "CRLF text files; the Windows README.txt; the zip's paths: ok")
