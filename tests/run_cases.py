#!/usr/bin/env python3
"""Runs the table of command-line cases against the built uartmode.

Each case runs the real tool in a scratch directory of its own, beside the
port-I/O library that the case asks for, with the simulator's state file
preset to the case's registers.  Standard output and standard error are
compared byte for byte, the exit status exactly, and the simulator's trace
access by access.

The same table serves the Linux tool and, under Wine, the Windows one.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

ESCAPES = {"n": b"\n", "t": b"\t", "r": b"\r", "v": b"\v", "f": b"\f",
           "\\": b"\\", '"': b'"', "0": b"\0"}


class TableError(Exception):
    pass


def tokenize(text, where):
    """Splits a line into words; "..." words take C escapes, \\xHH too."""
    words, i = [], 0
    while i < len(text):
        if text[i].isspace():
            i += 1
            continue
        if text[i] != '"':
            j = i
            while j < len(text) and not text[j].isspace():
                j += 1
            words.append(text[i:j].encode())
            i = j
            continue
        word, i = bytearray(), i + 1
        while True:
            if i >= len(text):
                raise TableError(f"{where}: unterminated string")
            c = text[i]
            if c == '"':
                i += 1
                break
            if c == "\\":
                e = text[i + 1:i + 2]
                if e == "x":
                    digits = text[i + 2:i + 4]
                    if len(digits) != 2 or any(
                            d not in "0123456789abcdefABCDEF" for d in digits):
                        raise TableError(f"{where}: bad escape \\x{digits}")
                    word += bytes([int(digits, 16)])
                    i += 4
                    continue
                if e not in ESCAPES:
                    raise TableError(f"{where}: unknown escape \\{e}")
                word += ESCAPES[e]
                i += 2
                continue
            word += c.encode()
            i += 1
        words.append(Quoted(word))
    return words


class Quoted(bytes):
    """A word that was written in double quotes: literal text."""


def repeated(words, where):
    """Applies a leading [N] to the rest of the line."""
    if (words and not isinstance(words[0], Quoted)
            and words[0].startswith(b"[") and words[0].endswith(b"]")):
        try:
            count = int(words[0][1:-1])
        except ValueError:
            raise TableError(f"{where}: bad repeat {words[0]!r}")
        return words[1:] * count
    return words


PLATFORMS = ("linux", "win32")
LIBRARIES = {"sim": PLATFORMS, "none": PLATFORMS, "partial": PLATFORMS,
             "planted": PLATFORMS, "system": ("win32",)}
LIBRARY_NAMES = {"linux": b"libinpout32.so", "win32": b"InpOut32.DLL"}
BANKED = (0x1EA, 0x1EB)
PORTS_SIZE = 65536 * 2


class Step:
    def __init__(self, args):
        self.args, self.out, self.err, self.exit = args, [], [], None
        self.trace = []


class Case:
    def __init__(self, name, where):
        self.name, self.where = name, where
        self.only, self.lib, self.env = None, "sim", {}
        self.regs, self.banks, self.state = {}, {}, "banked"
        self.files, self.steps = [], []


def parse_regs(words, case, where):
    """PORT=VALUE sets a register; 1EA=V and 1EB=V set it in every bank,
    1EA@SELECT=V only in the bank that 0x1E9's low byte SELECT chooses."""
    for word in words:
        text = word.decode()
        target, eq, value = text.partition("=")
        port, at, bank = target.partition("@")
        try:
            port, value = int(port, 16), int(value, 16)
            bank = int(bank, 16) if at else None
        except ValueError:
            raise TableError(f"{where}: bad register '{text}'")
        if not eq or not 0 <= port <= 0xFFFF or not 0 <= value <= 0xFFFF:
            raise TableError(f"{where}: bad register '{text}'")
        if bank is None:
            case.regs[port] = value
        elif port in BANKED and 0 <= bank <= 0xFF:
            case.banks[(port, bank)] = value
        else:
            raise TableError(f"{where}: only 1EA and 1EB have banks 00-FF")


def texts_of(words, texts, where):
    """Quoted words are literal; a bare word names a text of the table."""
    parts = []
    for word in words:
        if isinstance(word, Quoted):
            parts.append(bytes(word))
        elif word.decode() in texts:
            parts.append(word.decode())
        else:
            raise TableError(f"{where}: no text named '{word.decode()}'")
    return parts


def table_lines(path):
    """The table's lines that say something, as (where, keyword, rest)."""
    with open(path, encoding="utf-8") as table:
        for number, raw in enumerate(table, 1):
            line = raw.strip()
            if line and not line.startswith("#"):
                keyword, _, rest = line.partition(" ")
                yield f"{path}:{number}", keyword, rest.strip()


def parse(path):
    """Reads the table; returns the cases and the named texts."""
    cases, case, texts = [], None, {"LIBRARY": [LIBRARY_NAMES]}
    for where, keyword, rest in table_lines(path):
        if keyword == "text":
            name, _, body = rest.partition(" ")
            name, at, only = name.partition("@")
            if (not name.replace("_", "").isupper() or name == "LIBRARY"
                    or (at and only not in PLATFORMS)):
                raise TableError(f"{where}: bad text name '{rest}'")
            parts = texts_of(tokenize(body, where), texts, where)
            if at:
                # A text that differs by platform: one part, a dict.
                entry = texts.setdefault(name, [{}])
                if not isinstance(entry[0], dict):
                    raise TableError(f"{where}: '{name}' is not per "
                                     "platform")
                entry[0][only] = entry[0].get(only, b"") + expand(
                    parts, texts, only)
            elif name in texts and isinstance(texts[name][0], dict):
                raise TableError(f"{where}: '{name}' is per platform")
            else:
                texts.setdefault(name, []).extend(parts)
            continue
        if keyword == "case":
            if not rest:
                raise TableError(f"{where}: a case needs a name")
            case = Case(rest, where)
            cases.append(case)
            continue
        if case is None:
            raise TableError(f"{where}: '{keyword}' before any case")
        step = case.steps[-1] if case.steps else None
        if keyword in ("args", "out", "err", "exit", "trace") and not step:
            raise TableError(f"{where}: '{keyword}' before any run")
        words = repeated(tokenize(rest, where), where)
        if keyword == "only":
            if rest not in PLATFORMS:
                raise TableError(f"{where}: unknown platform '{rest}'")
            case.only = rest
        elif keyword == "lib":
            if rest not in LIBRARIES:
                raise TableError(f"{where}: unknown library '{rest}'")
            case.lib = rest
        elif keyword == "env":
            name, eq, value = rest.partition("=")
            if not eq or not name:
                raise TableError(f"{where}: env takes NAME=VALUE")
            case.env[name] = value
        elif keyword == "regs":
            parse_regs(words, case, where)
        elif keyword == "nostate":
            case.state = None
        elif keyword == "state":
            if rest not in ("banked", "ports-only"):
                raise TableError(f"{where}: unknown state layout '{rest}'")
            case.state = rest
        elif keyword == "file":
            case.files.append(rest)
        elif keyword == "run":
            case.steps.append(Step(words))
        elif keyword == "args":
            step.args += words
        elif keyword == "out":
            step.out += texts_of(words, texts, where)
        elif keyword == "err":
            step.err += texts_of(words, texts, where)
        elif keyword == "exit":
            try:
                step.exit = int(rest)
            except ValueError:
                raise TableError(f"{where}: bad exit status '{rest}'")
        elif keyword == "trace":
            if len(words) % 3:
                raise TableError(f"{where}: trace takes in/out PORT VALUE")
            for k in range(0, len(words), 3):
                kind = words[k].decode()
                if kind not in ("in", "out"):
                    raise TableError(f"{where}: bad access {kind}")
                try:
                    step.trace.append((kind, int(words[k + 1], 16),
                                       int(words[k + 2], 16)))
                except ValueError:
                    raise TableError(f"{where}: bad access values")
        else:
            raise TableError(f"{where}: unknown keyword '{keyword}'")
    for name, parts in texts.items():
        if isinstance(parts[0], dict) and set(parts[0]) != set(PLATFORMS):
            raise TableError(f"{path}: text '{name}' lacks a platform")
    for c in cases:
        if not c.steps:
            raise TableError(f"{c.where}: case '{c.name}' has no run")
        if c.only and c.only not in LIBRARIES[c.lib]:
            raise TableError(f"{c.where}: lib {c.lib} is not on {c.only}")
        if not c.only and LIBRARIES[c.lib] != PLATFORMS:
            raise TableError(f"{c.where}: lib {c.lib} needs 'only'")
        for s in c.steps:
            if s.exit is None:
                raise TableError(f"{c.where}: a run of '{c.name}' has no exit")
    return cases, texts


def expand(parts, texts, platform):
    """The bytes that a list of literals and text names stands for."""
    result = b""
    for part in parts:
        if isinstance(part, bytes):
            result += part
        elif isinstance(part, dict):
            result += part[platform]
        else:
            result += expand(texts[part], texts, platform)
    return result


def read_trace(path):
    if not os.path.exists(path):
        return []
    accesses = []
    with open(path) as trace:
        for line in trace:
            kind, port, value = line.split()
            accesses.append((kind, int(port, 16), int(value, 16)))
    return accesses


def show_trace(accesses):
    return " ".join(f"{k} {p:X} {v:04X}" for k, p, v in accesses) or "(none)"


class Platform:
    """How to run the tool on Linux, or on Windows under Wine."""

    def __init__(self, options):
        self.options = options
        self.name = options.platform
        self.wine = options.platform == "win32"
        self.library = "InpOut32.dll" if self.wine else "libinpout32.so"
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                    "LANG": "C"}
        self.scratch = None
        self.prefix = None

    def start(self):
        """Sets Wine up; returns an error text when it cannot run the tool."""
        if not self.wine:
            return None
        # One prefix and one persistent wineserver serve the whole table, so
        # each run costs a process start and not a Wine start-up.  Wine's
        # home, desktop files and server socket all stay in one scratch
        # directory, which goes when the table is done.
        self.scratch = tempfile.mkdtemp(prefix="uartmode-wine-")
        self.prefix = os.path.join(self.scratch, "prefix")
        home = os.path.join(self.scratch, "home")
        tmp = os.path.join(self.scratch, "tmp")
        for d in (self.prefix, home, tmp):
            os.makedirs(d)
        self.env.update(WINEPREFIX=self.prefix, WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe=",
                        HOME=home, TMPDIR=tmp,
                        XDG_CONFIG_HOME=os.path.join(home, ".config"),
                        XDG_DATA_HOME=os.path.join(home, ".local", "share"),
                        XDG_CACHE_HOME=os.path.join(home, ".cache"),
                        XDG_STATE_HOME=os.path.join(home, ".local", "state"))
        for tool in ("wine", "wineserver"):
            if not shutil.which(tool):
                return f"{tool} is not installed (Debian: wine, wine32:i386)"
        subprocess.run(["wineserver", "-p"], env=self.env, check=True)
        subprocess.run(["wine", "wineboot", "--init"], env=self.env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return self.check_help()

    def check_help(self):
        """One run of -h must print the help before the table means a thing:
        without 32-bit Wine, every run prints nothing and exits 0."""
        exe = self.options.exe
        result = subprocess.run(["wine", exe, "-h"], env=self.env,
                                stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, timeout=120)
        if result.stdout.startswith(b"-d\t"):
            return None
        env = dict(self.env)
        del env["WINEDEBUG"]
        loud = subprocess.run(["wine", exe, "-h"], env=env,
                              stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=120)
        said = loud.stdout.decode(errors="replace").strip() or "(nothing)"
        return (f"'wine {os.path.basename(exe)} -h' printed no help (status "
                f"{result.returncode}): 32-bit Wine is probably missing "
                f"(Debian: dpkg --add-architecture i386, then install "
                f"wine32:i386).  Wine said:\n{said[-2000:]}")

    def stop(self):
        if self.scratch:
            subprocess.run(["wineserver", "-k"], env=self.env)
            subprocess.run(["wineserver", "-w"], env=self.env)
            shutil.rmtree(self.scratch, ignore_errors=True)

    def system_directory(self):
        """Where a 32-bit program's system libraries are, in the prefix."""
        windows = os.path.join(self.prefix, "drive_c", "windows")
        wow64 = os.path.join(windows, "syswow64")
        return wow64 if os.path.isdir(wow64) else os.path.join(windows,
                                                              "system32")

    def path(self, unix_path):
        """A path as the simulator inside the tool's process sees it."""
        if self.wine:
            return "Z:" + unix_path.replace("/", "\\")
        return unix_path

    def command(self, exe, args):
        return (["wine", exe] if self.wine else [exe]) + args

    def text(self, data):
        """Output as the table writes it: Windows ends lines in CR LF."""
        return data.replace(b"\r\n", b"\n") if self.wine else data


def write_state(path, case):
    """The case's registers as the simulator's state file."""
    ports = bytearray(PORTS_SIZE)
    for port, value in case.regs.items():
        ports[2 * port:2 * port + 2] = value.to_bytes(2, "little")
    banks = bytearray()
    for bank in range(256):
        for port in BANKED:
            value = case.banks.get((port, bank), case.regs.get(port, 0))
            banks += value.to_bytes(2, "little")
    with open(path, "wb") as f:
        f.write(ports if case.state == "ports-only" else ports + banks)


def run_case(case, platform, options, scratch):
    """Runs every step of a case; returns a list of failure texts."""
    bin_dir = os.path.join(scratch, "bin")
    work_dir = os.path.join(scratch, "work")
    os.makedirs(bin_dir)
    os.makedirs(work_dir)
    exe = os.path.join(bin_dir, os.path.basename(options.exe))
    shutil.copy(options.exe, exe)
    libraries = {"sim": (options.sim, bin_dir), "none": (None, None),
                 "partial": (options.partial, bin_dir),
                 "planted": (options.sim, work_dir)}
    if platform.wine:
        libraries["system"] = (options.sim, platform.system_directory())
    source, where = libraries[case.lib]
    installed = None
    if source:
        installed = os.path.join(where, platform.library)
        shutil.copy(source, installed)
    try:
        return run_steps(case, platform, options, scratch, exe, bin_dir,
                         work_dir)
    finally:
        # A library put into the shared Wine prefix must not outlive its case.
        if installed and not installed.startswith(scratch):
            os.remove(installed)


def run_steps(case, platform, options, scratch, exe, bin_dir, work_dir):
    """Runs the steps of a case that is set up; returns failure texts."""
    for name in case.files:
        open(os.path.join(work_dir, name), "w").close()

    state = os.path.join(scratch, "state")
    trace = os.path.join(scratch, "trace")
    if case.state:
        write_state(state, case)
    env = dict(platform.env, UARTMODE_SIM_STATE=platform.path(state),
               UARTMODE_SIM_TRACE=platform.path(trace))
    if not platform.wine:
        env["HOME"] = scratch
    if options.search_bin_dir:
        env["LD_LIBRARY_PATH"] = bin_dir
    env.update(case.env)

    failures = []
    for number, step in enumerate(case.steps, 1):
        if os.path.exists(trace):
            os.remove(trace)
        result = subprocess.run(platform.command(exe, step.args), cwd=work_dir,
                                env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, timeout=60)
        label = f"run {number} ({b' '.join(step.args)[:60]!r})"
        for stream, got, parts in (("stdout", result.stdout, step.out),
                                   ("stderr", result.stderr, step.err)):
            got = platform.text(got)
            expected = expand(parts, options.texts, platform.name)
            if got != expected:
                failures.append(f"{label}: {stream}\n    expected "
                                f"{expected!r}\n    got      {got!r}")
        if result.returncode != step.exit % 256:
            failures.append(f"{label}: exit {result.returncode}, expected "
                            f"{step.exit % 256} ({step.exit})")
        seen = read_trace(trace)
        if seen != step.trace:
            failures.append(f"{label}: port accesses\n    expected "
                            f"{show_trace(step.trace)}\n    got      "
                            f"{show_trace(seen)}")
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--platform", choices=("linux", "win32"),
                        required=True)
    parser.add_argument("--exe", required=True, help="the built tool")
    parser.add_argument("--sim", required=True, help="the simulator library")
    parser.add_argument("--partial", required=True,
                        help="a library that lacks an entry point")
    parser.add_argument("--case", help="run only the cases with this name")
    parser.add_argument("--search-bin-dir", action="store_true",
                        help="point LD_LIBRARY_PATH at the tool's directory: "
                        "under AddressSanitizer, which intercepts dlopen, "
                        "the tool's RUNPATH is not used")
    parser.add_argument("--scratch", help="where the cases' scratch "
                        "directories go (default: the system's temporary "
                        "directory)")
    parser.add_argument("table")
    options = parser.parse_args()

    try:
        cases, options.texts = parse(options.table)
    except TableError as error:
        print(f"error: {error}")
        return 2
    chosen = [c for c in cases
              if c.only in (None, options.platform)
              and (options.case is None or c.name == options.case)]
    if not chosen:
        print(f"error: no case to run on {options.platform}"
              + (f" named '{options.case}'" if options.case else ""))
        return 1

    platform = Platform(options)
    began = time.monotonic()
    problem = platform.start()
    if problem:
        platform.stop()
        print(f"error: {problem}")
        return 1
    ready = time.monotonic()
    failed = runs = 0
    try:
        for case in chosen:
            with tempfile.TemporaryDirectory(prefix="uartmode-case-",
                                             dir=options.scratch) as tmp:
                failures = run_case(case, platform, options, tmp)
            runs += len(case.steps)
            print(f"{'FAIL' if failures else 'ok  '} {case.name}")
            for failure in failures:
                print("     " + failure.replace("\n", "\n     "))
            failed += bool(failures)
    finally:
        platform.stop()
    ended = time.monotonic()
    print(f"{options.platform}: {len(chosen) - failed} of {len(chosen)} cases "
          f"passed ({runs} runs of the tool) in {ended - ready:.1f} s"
          + (f", after {ready - began:.1f} s of Wine start-up"
             if platform.wine else ""))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
