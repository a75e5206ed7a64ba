"""QEMU's trace of the guest's port accesses, the debug consoles at the
ports, and the keywords that every table shares for them.

    WATCHED, accesses_of(words, where), read_accesses(path), show(seen)
    shared_keyword(item, keyword, words, where), check_shared(item)
                                the keywords debugcon, bytes and access
    match_blocks(seen, at, runs), compare_exactly(seen, expected)
    watch_arguments(debugcons, work), debugcon_arguments(debugcons[, work]),
    debugcon_failures(...),
    trace_failures(work, debugcons, expected_bytes)
"""

import os
import re
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                ".."))
from run_cases import TableError  # noqa: E402


# The ports whose accesses are compared: the configuration register block,
# pc-testdev's ports and a port where no device answers.
WATCHED = set(range(0x1E9, 0x1EC)) | set(range(0xE0, 0xE4)) | {0x1EC}


def hexnum(word, where, limit=0xFFFF):
    try:
        value = int(word, 16)
    except ValueError:
        raise TableError(f"{where}: not a hex number: {word!r}")
    if not 0 <= value <= limit:
        raise TableError(f"{where}: out of range: {word!r}")
    return value


def accesses_of(words, where):
    """in|out PORT VALUE ... as (kind, port, value, size) accesses."""
    if len(words) % 3 or not words:
        raise TableError(f"{where}: in|out PORT VALUE ...")
    found = []
    for k in range(0, len(words), 3):
        kind = words[k].decode()
        if kind not in ("in", "out"):
            raise TableError(f"{where}: bad access {kind}")
        port = hexnum(words[k + 1], where)
        if port not in WATCHED:
            raise TableError(f"{where}: port {port:X} is not watched")
        found.append((kind, port, hexnum(words[k + 2], where, 0xFF), 1))
    return found



# The keywords that every VM table shares, with the same meaning; each
# table's header lists them with its own.
SHARED_KEYWORDS = ("debugcon", "bytes", "access")


def shared_keyword(item, keyword, words, where):
    """Reads a line of a shared keyword into item (with .debugcons,
    .bytes and .accesses); False for a keyword of the table's own."""
    if keyword == "debugcon":
        if len(words) != 2:
            raise TableError(f"{where}: debugcon PORT READBACK")
        item.debugcons[hexnum(words[0], where)] = hexnum(words[1], where,
                                                         0xFF)
    elif keyword == "bytes":
        if not words:
            raise TableError(f"{where}: bytes PORT HEX...|traced")
        port = hexnum(words[0], where)
        if words[1:] == [b"traced"]:
            item.bytes[port] = "traced"
        else:
            item.bytes[port] = bytes(hexnum(w, where, 0xFF)
                                     for w in words[1:])
    elif keyword == "access":
        item.accesses += accesses_of(words, where)
    else:
        return False
    return True


def check_shared(item):
    for port in item.bytes:
        if port not in item.debugcons:
            raise TableError(f"{item.where}: bytes for {port:X}, which has "
                             "no debugcon")

TRACE_LINE = re.compile(r"memory_region_ops_(read|write) cpu (\d+) mr \S+ "
                        r"addr (0x[0-9a-f]+) value (0x[0-9a-f]+) size (\d+)")


def read_accesses(path):
    """The guest's accesses to the watched ports, in order, from QEMU's
    trace."""
    accesses = []
    with open(path, errors="replace") as trace:
        for line in trace:
            m = TRACE_LINE.match(line)
            if not m or int(m.group(3), 16) not in WATCHED:
                continue
            kind = "in" if m.group(1) == "read" else "out"
            size = int(m.group(5))
            # A read where no device answers is traced as all ones, 64
            # bits wide; the guest sees as many bytes of it as it read.
            value = int(m.group(4), 16) & ((1 << 8 * size) - 1)
            accesses.append((kind, int(m.group(3), 16), value, size))
    return accesses


def show(accesses):
    return " ".join(f"{k}{'' if s == 1 else '/' + str(s)} {p:X} {v:02X}"
                    for k, p, v, s in accesses) or "(none)"


def match_blocks(seen, at, runs):
    """Splits seen from at into whole blocks of the runs (each with
    .copies, .times, .blocks and .merge), each run taking copies * times
    blocks, or fewer, at least one, when it merges.  Returns the end, or
    None, with how far the split went: [position, blocks split off]."""
    left = [r.copies * r.times for r in runs]
    furthest = [at, 0]

    def finished():
        return all(n == 0 or (r.merge and n < r.copies * r.times)
                   for n, r in zip(left, runs))

    def split(position, done):
        if position > furthest[0]:
            furthest[:] = [position, done]
        if not any(left):
            return position
        for k, run_ in enumerate(runs):
            if not left[k]:
                continue
            for block in run_.blocks:
                if tuple(seen[position:position + len(block)]) == block:
                    left[k] -= 1
                    end = split(position + len(block), done + 1)
                    left[k] += 1
                    if end is not None:
                        return end
        # Merged copies leave no block of their own.
        return position if finished() else None

    end = split(at, 0)
    return end, furthest


def differ_text(position, expected, seen):
    """The one text of two traces that differ from access position (0 the
    first) on; expected as the table words it."""
    return (f"accesses differ at access {position + 1}\n"
            f"    expected {expected or '(none)'}\n"
            f"    got      {show(seen) or '(none)'}")


def compare_exactly(seen, expected):
    """A failure's text, or None when the accesses are the expected ones."""
    if seen == expected:
        return None
    position = next((n for n, (a, b) in enumerate(zip(seen, expected))
                     if a != b), min(len(seen), len(expected)))
    return differ_text(position, show(expected), seen)


def watch_arguments(debugcons, work):
    """QEMU's options for its trace of the guest's accesses, into
    WORK/trace.log, and for a debug console at each port of debugcons
    (port: readback), keeping its bytes in WORK/debugconPORT.bin."""
    command = ["-trace", "memory_region_ops_read",
               "-trace", "memory_region_ops_write",
               "-D", f"{work}/trace.log"]
    return command + debugcon_arguments(debugcons, work)


def debugcon_arguments(debugcons, work=None):
    """QEMU's options for a debug console at each port of debugcons (port:
    readback), which keeps its bytes in WORK/debugconPORT.bin, or, without
    work, keeps none."""
    command = []
    for port, readback in sorted(debugcons.items()):
        name = f"debugcon{port:x}"
        kept = f"file,id={name},path={work}/{name}.bin" if work \
            else f"null,id={name}"
        command += ["-chardev", kept,
                    "-device", f"isa-debugcon,iobase=0x{port:x},"
                    f"chardev={name},readback=0x{readback:x}"]
    return command


def debugcon_failures(debugcons, expected_bytes, seen, work):
    """What the debug consoles received that expected_bytes (port: bytes,
    or "traced" for the bytes of the traced writes to it) does not say."""
    failures = []
    for port in sorted(debugcons):
        path = os.path.join(work, f"debugcon{port:x}.bin")
        got = open(path, "rb").read() if os.path.exists(path) else b""
        expected = expected_bytes.get(port, b"")
        if expected == "traced":
            expected = bytes(v for k, p, v, _ in seen
                             if k == "out" and p == port)
        if got != expected:
            failures.append(f"bytes on {port:X}: expected {expected.hex(' ')}"
                            f" got {got.hex(' ') or '(none)'}")
    return failures


def trace_failures(work, debugcons, expected_bytes):
    """The accesses of the boot in work, and what its debug consoles
    received against expected_bytes; a missing trace is a failure."""
    path = os.path.join(work, "trace.log")
    if not os.path.exists(path):
        return None, [f"QEMU left no trace of the accesses: {path}"]
    seen = read_accesses(path)
    return seen, debugcon_failures(debugcons, expected_bytes, seen, work)
