#!/usr/bin/env python3
"""Runs the table of command-line cases against the built uartmode.

Each case runs the real tool in a scratch folder of its own, beside the
port-I/O library that the case asks for, with the simulator's state file
preset to the case's registers.  Standard output is compared byte for byte,
the exit status exactly, and the simulator's trace access by access.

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
                    word += bytes([int(text[i + 2:i + 4], 16)])
                    i += 4
                    continue
                if e not in ESCAPES:
                    raise TableError(f"{where}: unknown escape \\{e}")
                word += ESCAPES[e]
                i += 2
                continue
            word += c.encode()
            i += 1
        words.append(bytes(word))
    return words


def repeated(words, where):
    """Applies a leading [N] to the rest of the line."""
    if words and words[0].startswith(b"[") and words[0].endswith(b"]"):
        try:
            count = int(words[0][1:-1])
        except ValueError:
            raise TableError(f"{where}: bad repeat {words[0]!r}")
        return words[1:] * count
    return words


class Step:
    def __init__(self, args):
        self.args, self.out, self.exit, self.trace = args, b"", None, []


class Case:
    def __init__(self, name, where):
        self.name, self.where = name, where
        self.only, self.lib, self.env = None, "sim", {}
        self.regs, self.state, self.files, self.steps = {}, True, [], []


def parse(path):
    cases, case = [], None
    with open(path, encoding="utf-8") as table:
        for number, raw in enumerate(table, 1):
            where = f"{path}:{number}"
            line = raw.strip()
            if not line or line.startswith("#"):
                continue
            keyword, _, rest = line.partition(" ")
            if keyword == "case":
                case = Case(rest.strip(), where)
                cases.append(case)
                continue
            if case is None:
                raise TableError(f"{where}: '{keyword}' before any case")
            step = case.steps[-1] if case.steps else None
            if keyword in ("args", "out", "exit", "trace") and step is None:
                raise TableError(f"{where}: '{keyword}' before any run")
            words = repeated(tokenize(rest, where), where)
            if keyword == "only":
                case.only = rest.strip()
            elif keyword == "lib":
                case.lib = rest.strip()
            elif keyword == "env":
                name, _, value = rest.strip().partition("=")
                case.env[name] = value
            elif keyword == "regs":
                for word in words:
                    port, _, value = word.decode().partition("=")
                    case.regs[int(port, 16)] = int(value, 16)
            elif keyword == "nostate":
                case.state = False
            elif keyword == "file":
                case.files.append(rest.strip())
            elif keyword == "run":
                case.steps.append(Step(words))
            elif keyword == "args":
                step.args += words
            elif keyword == "out":
                step.out += b"".join(words)
            elif keyword == "exit":
                step.exit = int(rest)
            elif keyword == "trace":
                if len(words) % 3:
                    raise TableError(f"{where}: trace takes in/out PORT VALUE")
                for k in range(0, len(words), 3):
                    kind = words[k].decode()
                    if kind not in ("in", "out"):
                        raise TableError(f"{where}: bad access {kind}")
                    step.trace.append((kind, int(words[k + 1], 16),
                                       int(words[k + 2], 16)))
            else:
                raise TableError(f"{where}: unknown keyword '{keyword}'")
    for c in cases:
        if not c.steps:
            raise TableError(f"{c.where}: case '{c.name}' has no run")
        for s in c.steps:
            if s.exit is None:
                raise TableError(f"{c.where}: a run of '{c.name}' has no exit")
    return cases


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
        self.wine = options.platform == "win32"
        self.library = "InpOut32.dll" if self.wine else "libinpout32.so"
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                    "LANG": "C"}
        self.prefix = None

    def start(self):
        if not self.wine:
            return
        # One prefix and one persistent wineserver serve the whole table, so
        # each run costs a process start and not a Wine start-up.
        self.prefix = tempfile.mkdtemp(prefix="uartmode-wine-")
        self.env.update(WINEPREFIX=self.prefix, WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=",
                        HOME=os.environ.get("HOME", "/root"))
        subprocess.run(["wineserver", "-p"], env=self.env, check=True)
        subprocess.run(["wine", "wineboot", "--init"], env=self.env,
                       check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)

    def stop(self):
        if self.prefix:
            subprocess.run(["wineserver", "-k"], env=self.env)
            shutil.rmtree(self.prefix, ignore_errors=True)

    def system_folder(self):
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

    def stdout(self, data):
        return data.replace(b"\r\n", b"\n") if self.wine else data


def write_state(path, regs):
    state = bytearray(65536 * 2)
    for port, value in regs.items():
        state[2 * port:2 * port + 2] = value.to_bytes(2, "little")
    with open(path, "wb") as f:
        f.write(state)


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
        libraries["system"] = (options.sim, platform.system_folder())
    if case.lib not in libraries:
        return [f"unknown lib '{case.lib}' on {options.platform}"]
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
        write_state(state, case.regs)
    env = dict(platform.env, UARTMODE_SIM_STATE=platform.path(state),
               UARTMODE_SIM_TRACE=platform.path(trace), HOME=scratch)
    if platform.wine:
        env["HOME"] = platform.env["HOME"]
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
        out = platform.stdout(result.stdout)
        if out != step.out:
            failures.append(f"{label}: stdout\n    expected {step.out!r}\n"
                            f"    got      {out!r}")
        if result.returncode != step.exit % 256:
            failures.append(f"{label}: exit {result.returncode}, expected "
                            f"{step.exit % 256} ({step.exit})")
        seen = read_trace(trace)
        if seen != step.trace:
            failures.append(f"{label}: port accesses\n    expected "
                            f"{show_trace(step.trace)}\n    got      "
                            f"{show_trace(seen)}")
        if failures and result.stderr:
            failures.append(f"{label}: stderr {result.stderr[-400:]!r}")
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
                        help="point LD_LIBRARY_PATH at the tool's folder: "
                        "under AddressSanitizer, which intercepts dlopen, "
                        "the tool's RUNPATH is not used")
    parser.add_argument("table")
    options = parser.parse_args()

    try:
        cases = parse(options.table)
    except TableError as error:
        print(f"error: {error}")
        return 2
    chosen = [c for c in cases
              if c.only in (None, options.platform)
              and (options.case is None or c.name == options.case)]

    platform = Platform(options)
    began = time.monotonic()
    platform.start()
    ready = time.monotonic()
    failed = runs = 0
    try:
        for case in chosen:
            with tempfile.TemporaryDirectory(prefix="uartmode-case-") as tmp:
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
    return 1 if failed or not chosen else 0


if __name__ == "__main__":
    sys.exit(main())
