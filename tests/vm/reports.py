"""The guest's report and the kernel's reports of a fault.

    PRELUDE                     the guest's shell functions: step NAME
                                CMD..., section NAME, result NAME STATUS
                                OUT ERR, kernel_log, end_report
    parse_report(text) -> Report   .sections, .step(name), .damage(name),
                                   .kernel, .complete, .last
    reached(text)               how far a report without its end came
    report_to(tty), REPORT_END  the guest's lines that send the report to
                                a port of its own, and that end it
    together(jobs), result_of(name, path)
                                the guest's lines that start jobs at once,
                                and report each
    started(text)               whether the guest's /init wrote STARTED
    FAULTS, kernel_faults(lines)   the kernel's reports of a fault
    first_fault(console)        the first one on a console, with its frames
"""

import re


END_MARKER = "@@end-of-report"
# The section that an /init of this harness writes before anything else.
STARTED = "started"


def started(text):
    return f"@@{STARTED}" in text.replace("\r", "").splitlines()

# The guest's side of the report, for sh and busybox sh alike: sections
# start with a line @@NAME; a step's section holds its status and its
# standard output and error in hex, so that they compare byte for byte.
PRELUDE = """\
hexof() { od -An -v -tx1 "$1" | tr -d ' \\n'; echo; }
section() { echo "@@$1"; }
result() {
  echo "@@$1"; echo "status $2"; echo "out $(hexof "$3")"
  echo "err $(hexof "$4")"
}
step() {
  name=$1; shift
  "$@" >/tmp/.step-out 2>/tmp/.step-err </dev/null
  result "$name" $? /tmp/.step-out /tmp/.step-err
}
kernel_log() { echo @@kernel; dmesg; }
end_report() { echo """ + END_MARKER + """; }
"""


# A whole line of the kernel's, as printk writes it on a console that the
# report shares with the kernel (an EMERG message passes "dmesg -n 1").
KERNEL_LINE = re.compile(r"\[ *[0-9]+\.[0-9]+\] ")
# A step's section: exactly these lines, in this order, besides whole
# lines of the kernel's.
STEP_FIELDS = ("status", "out", "err")
FIELD_VALUE = {"status": re.compile(r"[0-9]{1,3}"),
               "out": re.compile(r"(?:[0-9a-f]{2})*"),
               "err": re.compile(r"(?:[0-9a-f]{2})*")}


def report_to(tty):
    """The guest's shell line that sends what follows, the report, to a
    serial port of its own, away from the kernel's console."""
    return f"exec >{tty} 2>&1"


# The guest's last lines: the kernel log, the end marker, and the report's
# port closed, whose last close waits until what it holds is sent, before
# the power-off.
REPORT_END = ["kernel_log", "end_report", "exec >/dev/null 2>&1",
              "poweroff -f"]


def together(jobs):
    """The guest's shell lines that start every job, (path, command), at
    once: each waits at a pipe for its line, and once all are started each
    gets one, so that they start together rather than in the order of
    their forks.  Each leaves PATH.out, PATH.err and PATH.status, which
    result() reports."""
    lines = ["rm -f /tmp/gate; mkfifo /tmp/gate; exec 3<>/tmp/gate"]
    lines += [f"( read -r _ <&3; {command} >{path}.out 2>{path}.err "
              f"</dev/null; echo $? >{path}.status ) &"
              for path, command in jobs]
    return lines + ["sleep 1",
                    f"for i in $(seq {len(jobs)}); do echo; done >&3",
                    "wait", "exec 3>&-"]


def result_of(name, path):
    """The guest's shell line that reports a job that together() ran."""
    return f"result '{name}' \"$(cat {path}.status)\" {path}.out {path}.err"


class Report:
    """The guest's report.  complete: it reached its end marker; without
    it, the sections that arrived, the last of which may be cut off."""

    def __init__(self, sections, complete=True):
        self.sections = sections
        self.kernel = sections.get("kernel")
        self.complete = complete
        self.last = list(sections)[-1] if sections else None

    def get(self, name, default=None):
        return self.sections.get(name, default)

    def _protocol(self, name):
        return [line for line in self.sections[name]
                if not KERNEL_LINE.match(line)]

    def stray(self):
        """The kernel's own lines among the report's, outside its kernel
        log, each after the section it came in: the steps do not count
        them, and the suites name them."""
        return [f"@@{name}: {line}" for name, lines in self.sections.items()
                if name != "kernel"
                for line in lines if KERNEL_LINE.match(line)]

    def damage(self, name):
        """Why the step's section is no result, or None when it is whole
        and well formed: every line of the protocol whole, all of its
        parts there, and its end (the next section or the end marker)."""
        if name not in self.sections:
            return "left no result"
        lines = self._protocol(name)
        if not self.complete and name == self.last:
            return "was cut off: the report ends inside it"
        for number, field in enumerate(STEP_FIELDS):
            if number == len(lines):
                return (f"was cut off after its {STEP_FIELDS[number - 1]} "
                        "line" if number else "is empty")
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


def sections(lines):
    """{name: [lines]} of the report's @@NAME sections; what comes before
    the first one is not the report's."""
    found, name = {}, None
    for line in lines:
        if line.startswith("@@"):
            name = line[2:]
            found[name] = []
        elif name:
            found[name].append(line)
    return found


def parse_report(text):
    """The report up to its end marker, a whole line of its own; without
    one, what arrived."""
    lines = text.replace("\r", "").splitlines()
    complete = END_MARKER in lines
    if complete:
        lines = lines[:lines.index(END_MARKER)]
    return Report(sections(lines), complete)


def reached(text):
    """What a report without its end marker says of how far the guest
    got."""
    report = parse_report(text)
    if report.last is None:
        return "the report has no section"
    return f"the report's last section: @@{report.last}"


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
