"""The guest's report and the kernel's reports of a fault.

    PRELUDE                     the guest's shell functions: step NAME
                                CMD..., section NAME, result NAME STATUS
                                OUT ERR, kernel_log, end_report
    report_lines(data)          the one reading of a report's bytes
    parse_report(data), read_report(path) -> Report
                                .step(name), .damage(name), .lines(name),
                                .hex(name), .read(forms), .broken(),
                                .reached(), .kernel,
                                .complete, .started, .last
    report_to(tty), REPORT_END  the guest's lines that send the report to
                                a port of its own, and that end it
    together(jobs, names), result_of(name, path)
                                the guest's lines that start jobs at once,
                                and report each
    FAULTS, kernel_faults(lines)   the kernel's reports of a fault
    console_failures(path, fault_filter=None)
                                a console's faults, as a suite's failures
    first_fault(console)        the first one on a console, with its frames
"""

import collections
import os
import re
import shlex


END_MARKER = "@@end-of-report"
# The section that an /init of this harness writes before anything else.
STARTED = "started"


# The guest's side of the report, for sh and busybox sh alike: sections
# start with a line @@NAME; a step's section holds its status and its
# standard output and error in hex, so that they compare byte for byte.
# A step writes its name before its command runs, so that a report that
# ends there names the step that was running.
PRELUDE = """\
hexof() { od -An -v -tx1 "$1" | tr -d ' \\n'; echo; }
section() { echo "@@$1"; }
fields() {
  echo "status $1"; echo "out $(hexof "$2")"; echo "err $(hexof "$3")"
}
result() { echo "@@$1"; fields "$2" "$3" "$4"; }
step() {
  name=$1; shift
  echo "@@$name"
  "$@" >/tmp/.step-out 2>/tmp/.step-err </dev/null
  fields $? /tmp/.step-out /tmp/.step-err
}
kernel_log() { echo @@kernel; dmesg; }
end_report() { echo """ + END_MARKER + """; }
"""
# The section that together() writes before its jobs start, named after
# them: a report that ends in it names the jobs that were running.
TOGETHER = "together "


# A whole line of the kernel's, as printk writes it on a console that the
# report shares with the kernel (an EMERG message passes "dmesg -n 1").
KERNEL_LINE = re.compile(r"\[ *[0-9]+\.[0-9]+\] ")
# A step's section: exactly these lines, in this order, besides whole
# lines of the kernel's.
STEP_FIELDS = ("status", "out", "err")
HEX = re.compile(r"(?:[0-9a-f]{2})*")
FIELD_VALUE = {"status": re.compile(r"[0-9]{1,3}"), "out": HEX, "err": HEX}


def report_to(tty):
    """The guest's shell line that sends what follows, the report, to a
    serial port of its own, away from the kernel's console."""
    return f"exec >{tty} 2>&1"


# The guest's last lines: the kernel log, the end marker, and the report's
# port closed, whose last close waits until what it holds is sent, before
# the power-off.
REPORT_END = ["kernel_log", "end_report", "exec >/dev/null 2>&1",
              "poweroff -f"]


def together(jobs, names):
    """The guest's shell lines that start every job, (path, command), at
    once: each waits at a pipe for its line, and once all are started each
    gets one, so that they start together rather than in the order of
    their forks.  Each leaves PATH.out, PATH.err and PATH.status, which
    result() reports.  First a section names the jobs (names, the steps
    that result_of reports)."""
    label = shlex.quote(TOGETHER + ", ".join(names))
    lines = [f"section {label}",
             "rm -f /tmp/gate; mkfifo /tmp/gate; exec 3<>/tmp/gate"]
    lines += [f"( read -r _ <&3; {command} >{path}.out 2>{path}.err "
              f"</dev/null; echo $? >{path}.status ) &"
              for path, command in jobs]
    return lines + ["sleep 1",
                    f"for i in $(seq {len(jobs)}); do echo; done >&3",
                    "wait", "exec 3>&-"]


def result_of(name, path):
    """The guest's shell line that reports a job that together() ran."""
    return f"result '{name}' \"$(cat {path}.status)\" {path}.out {path}.err"


# Every control character but the tab, which dmesg and systemctl write:
# in a line of the report, from its first section to its end, such a
# character is damage.  A CR counts only as the one that a tty (ONLCR)
# puts before each LF, which the reading drops.
CONTROL = re.compile(r"[\x00-\x08\x0a-\x1f\x7f]")


def report_lines(data):
    """The one reading of a report, the suites' and the tests' alike:
    bytes split at LF alone, each line without the CR that a tty puts
    before its LF, bytes that are no UTF-8 replaced.  Returns the whole
    lines and the last one if no LF ended it (None when one did)."""
    if isinstance(data, str):
        data = data.encode()
    *lines, cut = data.split(b"\n")

    def text(line):
        return (line[:-1] if line.endswith(b"\r") else line).decode(
            errors="replace")
    return [text(line) for line in lines], text(cut) if cut else None


class Report:
    """The guest's report: its sections in the order they came, (name,
    lines).  complete: it reached its end marker; without it, the sections
    that arrived, and cut, the line it ended in (None when it ended at a
    line's end)."""

    def __init__(self, order, complete=True, cut=None):
        self.order, self.complete, self.cut = order, complete, cut
        self.counts = collections.Counter(name for name, _ in order)
        self.sections = {}
        for name, lines in order:
            self.sections.setdefault(name, lines)
        kernel = [line for name, lines in order if name == "kernel"
                  for line in lines]
        self.kernel = kernel if "kernel" in self.counts else None
        self.last = order[-1][0] if order else None
        self.started = STARTED in self.counts

    def _protocol(self, name):
        return [line for line in self.sections[name]
                if not KERNEL_LINE.match(line)]

    def stray(self):
        """The kernel's own lines among the report's, outside its kernel
        log, each after the section it came in: the steps do not count
        them, and the suites name them."""
        return [f"@@{name}: {line}" for name, lines in self.order
                if name != "kernel"
                for line in lines if KERNEL_LINE.match(line)]

    def broken(self):
        """What is wrong with the report as a whole: each section that
        comes more than once, each line with a control character."""
        said = [f"@@{name} comes {count} times"
                for name, count in self.counts.items() if count > 1]
        return said + [f"@@{name} holds a control character: "
                       f"{line[:200]!r}"
                       for name, lines in self.order for line in lines
                       if CONTROL.search(line)] + \
            [f"a section's name holds a control character: {name[:200]!r}"
             for name in self.counts if CONTROL.search(name)]

    def section_damage(self, name, missing="left no section"):
        """Why a section is not there once and whole, or None."""
        count = self.counts.get(name, 0)
        if not count:
            return missing
        if count > 1:
            return f"comes {count} times in the report"
        for line in self.sections[name]:
            if CONTROL.search(line):
                return f"holds a control character: {line[:200]!r}"
        if name == self.last and self.cut is not None:
            return ("was cut off: the report ends inside its line "
                    f"{self.cut[:200]!r}")
        return None

    def damage(self, name):
        """Why the step's section is no result, or None when it is whole
        and well formed: there once, every line of the protocol whole, all
        of its parts there, and nothing else of the report's in it."""
        said = self.section_damage(name, "left no result")
        if said:
            return said
        lines = self._protocol(name)
        ended = not self.complete and name == self.last
        for number, field in enumerate(STEP_FIELDS):
            if number == len(lines):
                if number:
                    return (f"was cut off after its "
                            f"{STEP_FIELDS[number - 1]} line")
                return ("was running when the report ended: no line of "
                        "its result came" if ended else "is empty")
            key, _, value = lines[number].partition(" ")
            if key != field or not FIELD_VALUE[field].fullmatch(value):
                return (f"has a damaged {field} line: "
                        f"{lines[number][:200]!r}")
        if len(lines) > len(STEP_FIELDS):
            return ("holds a line that is not the report's: "
                    f"{lines[len(STEP_FIELDS)][:200]!r}")
        return None

    def step(self, name):
        """(status, stdout, stderr) of a step; status None when the step
        left no whole result, which damage(name) explains."""
        if self.damage(name):
            return None, b"", b""
        values = [line.partition(" ")[2] for line in self._protocol(name)]
        return int(values[0]), bytes.fromhex(values[1]), \
            bytes.fromhex(values[2])

    def lines(self, name):
        """(lines, None) of a free-form section that is there once and
        whole; (None, its damage) otherwise."""
        said = self.section_damage(name)
        return (None, said) if said else (self.sections[name], None)

    def hex(self, name):
        """(bytes, None) of a section of one line of hex; (None, its
        damage) otherwise."""
        lines, said = self.lines(name)
        if said:
            return None, said
        if len(lines) != 1 or not HEX.fullmatch(lines[0]):
            return None, ("is not one line of hex: "
                          f"{chr(10).join(lines)[:200]!r}")
        return bytes.fromhex(lines[0]), None

    def read(self, forms):
        """The sections that forms names, {name: "lines", "hex" or
        "step"}: ({name: value}, failures), a failure naming each that is
        not there once and whole, whose value is None."""
        values, failures = {}, []
        for name, form in forms.items():
            if form == "step":
                said = self.damage(name)
                values[name] = None if said else self.step(name)
                what = "step"
            else:
                values[name], said = getattr(self, form)(name)
                what = "the report's section"
            if said:
                failures.append(f"{what} @@{name} {said}")
        return values, failures

    def reached(self):
        """What a report without its end marker says of how far the guest
        got: the section it ends in, and for a step what became of it."""
        if self.last is None:
            return "the report has no section"
        lines = self.sections[self.last]
        if (self.last in (STARTED, "kernel")
                or self.last.startswith(TOGETHER)
                or lines and not lines[0].startswith(STEP_FIELDS[0] + " ")):
            return f"the report ends inside @@{self.last}"
        said = self.damage(self.last)
        if said is None:
            return f"the report ends after @@{self.last}, which is whole"
        return f"the report ends inside step @@{self.last}, which {said}"


def parse_report(data):
    """The report, bytes or text, read by report_lines up to its end
    marker, a whole line of its own; without one, what arrived.  What
    comes before the first section is not the report's."""
    lines, cut = report_lines(data)
    complete = END_MARKER in lines
    if complete:
        lines, cut = lines[:lines.index(END_MARKER)], None
    order = []
    for line in lines:
        if line.startswith("@@"):
            order.append((line[2:], []))
        elif order:
            order[-1][1].append(line)
    if cut is not None and cut.startswith("@@"):
        # A section's name, cut off: the report ends inside that section.
        order.append((cut[2:], []))
    elif cut is not None and not order:
        cut = None
    return Report(order, complete, cut)


def read_report(path):
    """The report in a file, as parse_report reads it; a missing file is
    a report with no section."""
    if not os.path.exists(path):
        return parse_report(b"")
    with open(path, "rb") as f:
        return parse_report(f.read())


def properties(lines):
    return dict(line.partition("=")[::2] for line in lines if "=" in line)


# What the kernel prints when it catches a fault, its own or a driver's:
# oopses, warnings, lockdep's, KASAN's and UBSAN's reports, hung tasks and
# lockups, and panics.
FAULTS = re.compile(
    r"\bBUG:|\bOops\b|\bWARNING:|general protection fault|Call Trace:|"
    r"possible circular locking dependency|possible recursive locking|"
    r"inconsistent lock state|sleeping function called from invalid "
    r"context|DEBUG_LOCKS_WARN_ON|BUG: KASAN|UBSAN:|blocked for more than|"
    r"soft lockup|hard LOCKUP|Kernel panic")


def kernel_faults(lines):
    """The lines of a kernel log that report a fault."""
    return [line for line in lines if FAULTS.search(line)]


def console_failures(path, fault_filter=None):
    """A suite's failures for the kernel's console in a file, read whole
    once its boot has ended, so through the power-off: the faults that
    it shows (those of fault_filter(lines), when given, of the lines
    that FAULTS matches), or that there is no such file."""
    if not os.path.exists(path):
        return [f"no console at {path}"]
    with open(path, "rb") as f:
        lines, cut = report_lines(f.read())
    faults = kernel_faults(lines + [cut or ""])
    faults = fault_filter(faults) if fault_filter else faults
    return ["the console shows a fault:\n    " + "\n    ".join(
        line.replace("\r", "") for line in faults[:20])] if faults else []




# What a fault's text shows of the console: the lines from its first
# one, and the first frames of the stack that the report prints after
# them (lockdep's comes after its dependency chain).
FAULT_HEAD, FAULT_FRAMES, FAULT_REACH = 6, 8, 150
STACK_START = re.compile(r"Call Trace:|stack backtrace:")


def first_fault(console):
    """The first line of the console that reports a fault, with the lines
    that follow it and its stack's first frames; "" when there is none."""
    lines = console.replace("\r", "").splitlines()
    for number, line in enumerate(lines):
        if FAULTS.search(line):
            shown = lines[number:number + FAULT_HEAD]
            for at in range(number + FAULT_HEAD,
                            min(len(lines), number + FAULT_REACH)):
                if STACK_START.search(lines[at]):
                    shown += ["..."] + lines[at:at + FAULT_FRAMES]
                    break
            return "\n".join(shown)
    return ""
