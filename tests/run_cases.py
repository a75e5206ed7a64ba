"""The table of command-line cases, read and run against the built uartmode.

Each case runs the real tool in a scratch directory of its own, beside the
port-I/O library that the case asks for.  Its registers are set beforehand
through the simulator's own interface, by runs of "uartmode write", so that
the simulator's state file stays its own business.  Standard output and
standard error are compared byte for byte, the exit status exactly, and the
simulator's trace access by access.

The same table serves the Linux tool and, under Wine, the Windows one.
pytest runs it, one test a case (test_cases.py, conftest.py).
"""

import os
import re
import shlex
import shutil
import subprocess
import tempfile

# What the words in quotes may hold after the shell-like split: C escapes.
ESCAPES = {"n": b"\n", "t": b"\t", "r": b"\r", "v": b"\v", "f": b"\f",
           "\\": b"\\", '"': b'"', "0": b"\0"}
ESCAPE = re.compile(r"(\\x[0-9A-Fa-f]{2}|\\.?)", re.DOTALL)


class TableError(Exception):
    pass


class Quoted(bytes):
    """A word that was written in quotes: literal text."""


def unescape(text, where):
    """The bytes of a quoted word: \\n, \\t, \\xHH and the like decoded."""
    word = bytearray()
    for k, part in enumerate(ESCAPE.split(text)):
        if k % 2 == 0:
            word += part.encode()
        elif part[1:2] == "x":
            if len(part) != 4:
                raise TableError(f"{where}: bad escape {part}")
            word.append(int(part[2:], 16))
        elif part[1:] in ESCAPES:
            word += ESCAPES[part[1:]]
        else:
            raise TableError(f"{where}: unknown escape {part}")
    return Quoted(word)


def tokenize(text, where):
    """Splits a line into words as a POSIX shell does (shlex), without
    comments; a word with quotes in it is literal text, and its C escapes,
    \\xHH too, are decoded after the split."""
    lexer = shlex.shlex(text, posix=True)
    lexer.whitespace_split, lexer.commenters = True, ""
    words = []
    while True:
        start = lexer.instream.tell()
        try:
            word = lexer.get_token()
        except ValueError as error:
            raise TableError(f"{where}: {error}")
        if word is None:
            return words
        raw = text[start:lexer.instream.tell()]
        quoted = '"' in raw or "'" in raw
        words.append(unescape(word, where) if quoted else word.encode())


PLATFORMS = ("linux", "win32")
LIBRARIES = {"sim": PLATFORMS, "none": PLATFORMS, "partial": PLATFORMS,
             "planted": PLATFORMS, "system": ("win32",),
             "sim-searched": PLATFORMS, "partial-as-sim": PLATFORMS}
LIBRARY_NAMES = {"linux": b"libinpout32.so", "win32": b"InpOut32.DLL"}
# Where the simulator goes beside the tool, as the package and the zip put
# it, which the tool loads from there alone when UARTMODE_SIM=1 asks: a
# folder below the tool's library directory, the tool's own in the build.
SIMULATOR_PLACES = {"linux": ("sim", "libinpout32.so"),
                    "win32": ("simulator-not-for-hardware", "InpOut32.dll")}
# The libraries that the switch asks for, and so the cases that get
# UARTMODE_SIM=1 unless they set it themselves.
SWITCHED = ("sim", "partial-as-sim")
SELECT = 0x1E9
BANKED = (0x1EA, 0x1EB)


# Wine's server keeps its socket in a directory that it makes under
# $TMPDIR, or /tmp when that is unset, and names in the prefix's
# "wineserver" file.  The runs here leave TMPDIR unset: Debian 13's Wine 10
# wineserver aborts at start ("free(): invalid pointer") whenever TMPDIR is
# set, to any value.  A stopped server leaves its directory behind, so
# whoever stops it removes it.
WINE_SERVER_PARENT = "/tmp"


def wine_environment(env):
    """env without what Wine must not see: TMPDIR, for the reason above."""
    env = dict(env)
    env.pop("TMPDIR", None)
    return env


def stop_wineserver(env):
    """Stops the server of env's prefix, waits for it to exit, and removes
    the directory that it kept its socket in."""
    subprocess.run(["wineserver", "-k"], env=env)
    subprocess.run(["wineserver", "-w"], env=env)
    try:
        with open(os.path.join(env["WINEPREFIX"], "wineserver"),
                  encoding="ascii") as f:
            name = f.read().strip()
    except OSError:
        return
    if re.fullmatch(r"wine-[A-Za-z0-9]{6}", name):
        shutil.rmtree(os.path.join(WINE_SERVER_PARENT, name),
                      ignore_errors=True)


class Step:
    def __init__(self, args):
        self.args, self.out, self.err, self.exit = args, [], [], None
        self.trace = []


class Case:
    def __init__(self, name, where):
        self.name, self.where = name, where
        self.only, self.lib, self.env = None, "sim", {}
        self.program = "uartmode"
        self.regs, self.files, self.steps = [], [], []


def parse_regs(words, case, where):
    """PORT=VALUE sets a register; 1EA=V and 1EB=V set it in the bank that
    the case's 0x1E9 chooses, 1EA@SELECT=V in the bank that a 0x1E9 with low
    byte SELECT chooses.  Returns them as (port, bank or None, value)."""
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
        if bank is not None and (port not in BANKED or not 0 <= bank <= 0xFF):
            raise TableError(f"{where}: only 1EA and 1EB have banks 00-FF")
        case.regs.append((port, bank, value))


def preset_writes(case):
    """The raw writes, as (port, value), that give the simulator the case's
    registers: each banked value after a write to 0x1E9 that chooses its
    bank, the plain ports, then 0x1E9 as the case has it (power-on 0)."""
    plain = {p: v for p, b, v in case.regs if b is None and p not in BANKED}
    select = plain.pop(SELECT, 0)
    writes = []
    for port, bank, value in case.regs:
        if port in BANKED:
            writes += [(SELECT, select & 0xFF if bank is None else bank),
                       (port, value)]
    writes += sorted(plain.items())
    if writes or any(p == SELECT for p, _, _ in case.regs):
        writes.append((SELECT, select))
    return writes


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


def parse_text(rest, texts, where):
    """A text line: NAME, or NAME@PLATFORM for a text that differs by
    platform, and its words, which join up with earlier lines of NAME."""
    name, _, body = rest.partition(" ")
    name, at, only = name.partition("@")
    if (not name.replace("_", "").isupper() or name == "LIBRARY"
            or name in PLACES
            or (at and only not in PLATFORMS)):
        raise TableError(f"{where}: bad text name '{rest}'")
    parts = texts_of(tokenize(body, where), texts, where)
    if at:
        # A text that differs by platform: one part, a dict.
        entry = texts.setdefault(name, [{}])
        if not isinstance(entry[0], dict):
            raise TableError(f"{where}: '{name}' is not per platform")
        entry[0][only] = entry[0].get(only, b"") + expand(parts, texts, only)
    elif name in texts and isinstance(texts[name][0], dict):
        raise TableError(f"{where}: '{name}' is per platform")
    else:
        texts.setdefault(name, []).extend(parts)


def parse_trace(words, step, where):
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


def parse(path):
    """Reads the table; returns the cases and the named texts."""
    cases, case, texts = [], None, {"LIBRARY": [LIBRARY_NAMES]}
    texts.update((name, [Place(name)]) for name in PLACES)
    for where, keyword, rest in table_lines(path):
        if keyword == "text":
            parse_text(rest, texts, where)
            continue
        if keyword == "case":
            if not rest:
                raise TableError(f"{where}: a case needs a name")
            if any(c.name == rest for c in cases):
                raise TableError(f"{where}: a case named '{rest}' is above")
            case = Case(rest, where)
            cases.append(case)
            continue
        if case is None:
            raise TableError(f"{where}: '{keyword}' before any case")
        step = case.steps[-1] if case.steps else None
        if keyword in ("out", "err", "exit", "trace") and not step:
            raise TableError(f"{where}: '{keyword}' before any run")
        words = tokenize(rest, where)
        if keyword == "only":
            if rest not in PLATFORMS:
                raise TableError(f"{where}: unknown platform '{rest}'")
            case.only = rest
        elif keyword == "lib":
            if rest not in LIBRARIES:
                raise TableError(f"{where}: unknown library '{rest}'")
            case.lib = rest
        elif keyword == "program":
            if rest not in ("uartmode", "status"):
                raise TableError(f"{where}: unknown program '{rest}'")
            case.program = rest
        elif keyword == "env":
            name, eq, value = rest.partition("=")
            if not eq or not name:
                raise TableError(f"{where}: env takes NAME=VALUE")
            case.env[name] = value
        elif keyword == "regs":
            parse_regs(words, case, where)
        elif keyword == "file":
            case.files.append(rest)
        elif keyword == "run":
            case.steps.append(Step(words))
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
            parse_trace(words, step, where)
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


class Place(str):
    """A text that is a path of the case's own scratch directory, as the
    tool names it: BIN, its directory with the separator after it, or
    SIMULATOR, where it loads the simulator from."""


PLACES = ("BIN", "SIMULATOR")


def expand(parts, texts, platform, places=None):
    """The bytes that a list of literals and text names stands for; places
    gives the paths of the case's scratch directory by Place."""
    result = b""
    for part in parts:
        if isinstance(part, bytes):
            result += part
        elif isinstance(part, dict):
            result += part[platform]
        elif isinstance(part, Place):
            if places is None:
                raise TableError(f"{part} is a path of a case's run")
            result += places[part]
        else:
            result += expand(texts[part], texts, platform, places)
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
        # home and desktop files stay in one scratch directory, which goes
        # when the table is done, as does the server's socket directory
        # (see stop_wineserver).
        self.scratch = tempfile.mkdtemp(prefix="uartmode-wine-")
        self.prefix = os.path.join(self.scratch, "prefix")
        home = os.path.join(self.scratch, "home")
        for d in (self.prefix, home):
            os.makedirs(d)
        self.env.update(WINEPREFIX=self.prefix, WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe=",
                        HOME=home,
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
        # The build puts the simulator where the switch looks for it.
        self.env["UARTMODE_SIM"] = "1"
        try:
            return self.run_help(exe)
        finally:
            del self.env["UARTMODE_SIM"]

    def run_help(self, exe):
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
            stop_wineserver(self.env)
            shutil.rmtree(self.scratch, ignore_errors=True)

    def install_simulator(self, bin_dir, source=None):
        """Puts the simulator (or source in its place) where the tool in
        bin_dir loads it from when UARTMODE_SIM=1 asks; returns its path."""
        folder, name = SIMULATOR_PLACES[self.name]
        os.makedirs(os.path.join(bin_dir, folder), exist_ok=True)
        path = os.path.join(bin_dir, folder, name)
        shutil.copy(source or self.options.sim, path)
        return path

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
        """The command line that runs exe with args."""
        return (["wine", exe] if self.wine else [exe]) + args

    def text(self, data):
        """Output as the table writes it, since Windows ends lines in CR LF."""
        return data.replace(b"\r\n", b"\n") if self.wine else data

    def run(self, exe, args, env, cwd):
        """One run of the tool, its output as the table writes it."""
        env = dict(env)
        if getattr(self.options, "search_bin_dir", False):
            env["LD_LIBRARY_PATH"] = os.path.dirname(exe)
        result = subprocess.run(self.command(exe, args), cwd=cwd, env=env,
                                stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, timeout=60)
        result.stdout = self.text(result.stdout)
        result.stderr = self.text(result.stderr)
        return result


def preset(case, platform, scratch, env):
    """Gives the simulator the case's registers by raw writes of a tool and
    simulator of their own, whatever library the case has; returns failure
    texts.  The trace is off: the case's own runs alone are traced."""
    writes = preset_writes(case)
    if not writes:
        return []
    bin_dir = os.path.join(scratch, "preset")
    os.makedirs(bin_dir)
    exe = os.path.join(bin_dir, os.path.basename(platform.options.exe))
    shutil.copy(platform.options.exe, exe)
    platform.install_simulator(bin_dir)
    env = dict(env, UARTMODE_SIM="1")
    for port, value in writes:
        result = platform.run(exe, ["write", str(port), str(value)], env,
                              bin_dir)
        said = f"data written to {port}\n\n\n".encode()
        if (result.stdout, result.stderr, result.returncode) != (said, b"", 0):
            return [f"setting the registers: write {port} {value} gave "
                    f"{result.stdout!r}, {result.stderr!r}, status "
                    f"{result.returncode}"]
    return []


def run_case(case, platform, texts, scratch_dir=None):
    """Runs every step of a case in a scratch directory of its own; returns
    a list of failure texts."""
    with tempfile.TemporaryDirectory(prefix="uartmode-case-",
                                     dir=scratch_dir) as scratch:
        bin_dir = os.path.join(scratch, "bin")
        work_dir = os.path.join(scratch, "work")
        os.makedirs(bin_dir)
        os.makedirs(work_dir)
        options = platform.options
        program = options.status if case.program == "status" else options.exe
        exe = os.path.join(bin_dir, os.path.basename(program))
        shutil.copy(program, exe)
        if case.lib == "sim":
            platform.install_simulator(bin_dir)
        elif case.lib == "partial-as-sim":
            platform.install_simulator(bin_dir, options.partial)
        libraries = {"none": (None, None),
                     "partial": (options.partial, bin_dir),
                     "planted": (options.sim, work_dir),
                     "sim-searched": (options.sim, bin_dir)}
        if platform.wine:
            libraries["system"] = (options.sim, platform.system_directory())
        source, where = libraries.get(case.lib, (None, None))
        installed = None
        if source:
            installed = os.path.join(where, platform.library)
            shutil.copy(source, installed)
        try:
            return run_steps(case, platform, texts, scratch, exe, work_dir)
        finally:
            # A library put into the shared Wine prefix must not outlive its
            # case.
            if installed and not installed.startswith(scratch):
                os.remove(installed)


def run_steps(case, platform, texts, scratch, exe, work_dir):
    """Runs the steps of a case that is set up; returns failure texts."""
    bin_dir = os.path.dirname(exe)
    folder, name = SIMULATOR_PLACES[platform.name]
    separator = "\\" if platform.wine else "/"
    places = {"BIN": (platform.path(bin_dir) + separator).encode(),
              "SIMULATOR": platform.path(os.path.join(bin_dir, folder,
                                                      name)).encode()}
    for name in case.files:
        open(os.path.join(work_dir, name), "w").close()

    state = os.path.join(scratch, "state")
    trace = os.path.join(scratch, "trace")
    env = dict(platform.env, UARTMODE_SIM_STATE=platform.path(state))
    if not platform.wine:
        env["HOME"] = scratch
    failures = preset(case, platform, scratch, env)
    if failures:
        return failures
    if case.lib in SWITCHED:
        env["UARTMODE_SIM"] = "1"
    env.update(case.env, UARTMODE_SIM_TRACE=platform.path(trace))

    for number, step in enumerate(case.steps, 1):
        if os.path.exists(trace):
            os.remove(trace)
        result = platform.run(exe, step.args, env, work_dir)
        label = f"run {number} ({b' '.join(step.args)[:60]!r})"
        for stream, got, parts in (("stdout", result.stdout, step.out),
                                   ("stderr", result.stderr, step.err)):
            expected = expand(parts, texts, platform.name, places)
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
