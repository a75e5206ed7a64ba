#!/usr/bin/env python3
"""Checks the run lock: concurrent runs each set their own UART, and a
squatter on the lock holds no run up.

  pairs  runs PAIRS pairs of "-d 1 -m 1 -f 1" and "-d 2 -m 3 -f 0" at once
         against the simulator, then reads each UART's bank back with the
         tool: device 1 must hold mode 1 with RTS (0x1EA low bits 101),
         device 2 mode 3 with auto flow (011).  Without the lock, one run's
         0x1E9 can steer the other's 0x1EA to the wrong UART.
  squat  takes the lock first, as any user could, in each way of the
         platform (Linux: flock of the lock file by another user; Windows:
         hold_lock.exe owning the mutex, shutting everybody out with its
         DACL, or an event under its name), and runs the tool: it must end
         with the output and status of a run without the squatter and one
         line on standard error saying that it went on without the lock.

Windows runs go through Wine, set up by the case table's runner.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

# The source tree gets no bytecode cache.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_cases import Platform  # noqa: E402

SELECT = 0x1E9
RUNS = ((["-d", "1", "-m", "1", "-f", "1"], 0x10, 0b101),
        (["-d", "2", "-m", "3", "-f", "0"], 0x20, 0b011))
# What each bank holds before a pair: neither run's bits, and bits that only
# the other run would leave.
BEFORE = {0x10: 0x02, 0x20: 0x04}
LINUX_LOCK = "/run/lock/uartmode.lock"
WIN32_LOCK = "Global\\uartmode-registers"


class Tool:
    """The tool in a bin directory of its own, with the simulator where it
    looks for it when UARTMODE_SIM=1 asks."""

    def __init__(self, platform, options, scratch):
        self.platform = platform
        bin_dir = os.path.join(scratch, "bin")
        self.work = os.path.join(scratch, "work")
        os.makedirs(bin_dir)
        os.makedirs(self.work)
        self.exe = os.path.join(bin_dir, os.path.basename(options.exe))
        shutil.copy(options.exe, self.exe)
        platform.install_simulator(bin_dir)
        self.state = os.path.join(scratch, "state")
        self.env = dict(platform.env, UARTMODE_SIM="1",
                        UARTMODE_SIM_STATE=platform.path(self.state))
        if not platform.wine:
            self.env["HOME"] = scratch

    def start(self, args):
        return subprocess.Popen(self.platform.command(self.exe, args),
                                cwd=self.work, env=self.env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def finish(self, process):
        out, err = process.communicate(timeout=120)
        return (self.platform.text(out), self.platform.text(err),
                process.returncode)

    def run(self, args):
        return self.finish(self.start(args))

    def reset(self):
        """Power-on registers, then each bank's 0x1EA as BEFORE gives it,
        set through the simulator's own interface: runs of "write"."""
        if os.path.exists(self.state):
            os.remove(self.state)
        for select, value in BEFORE.items():
            for port, number in ((SELECT, select), (SELECT + 1, value)):
                out, err, status = self.run(["write", str(port), str(number)])
                if status != 0 or err:
                    raise RuntimeError(f"write {port} {number}: status "
                                       f"{status}, stderr {err!r}")
        out, err, status = self.run(["write", str(SELECT), "0"])
        if status != 0 or err:
            raise RuntimeError(f"write {SELECT} 0: status {status}")

    def bank(self, select):
        """0x1EA of a UART, read back through the tool."""
        out, err, status = self.run(["write", str(SELECT), str(select)])
        if status != 0 or err:
            return None, f"write {select}: status {status}, stderr {err!r}"
        out, err, status = self.run(["debug"])
        found = re.search(rb"^1E9 0x([0-9A-F]{2})\t.*\n1EA 0x([0-9A-F]{2})\t",
                          out, re.M)
        if status != 0 or err or not found or int(found[1], 16) != select:
            return None, f"debug: status {status}, {out!r}, stderr {err!r}"
        return int(found[2], 16), None


def check_pairs(tool, count):
    """Runs the pairs; returns the number of pairs that went wrong."""
    # One pair one after the other first: the check must hold of runs that
    # cannot interleave, or it checks nothing.
    tool.reset()
    reference = [tool.run(args) for args, _, _ in RUNS]
    for (args, _, _), (out, err, status) in zip(RUNS, reference):
        if status != 0 or err or not out:
            print(f"FAIL: {' '.join(args)} alone: status {status}, stdout "
                  f"{out!r}, stderr {err!r}")
            return count
    for _, select, bits in RUNS:
        value, problem = tool.bank(select)
        if problem or value & 7 != bits:
            print(f"FAIL: runs one after the other left bank {select:02X} "
                  f"at {value}: {problem or 'the check itself is wrong'}")
            return count

    wrong = 0
    for number in range(1, count + 1):
        tool.reset()
        processes = [tool.start(args) for args, _, _ in RUNS]
        results = [tool.finish(p) for p in processes]
        problems = []
        for (args, _, _), got, want in zip(RUNS, results, reference):
            if got != want:
                problems.append(f"{' '.join(args)}: got {got!r}, alone "
                                f"{want!r}")
        for _, select, bits in RUNS:
            value, problem = tool.bank(select)
            if problem:
                problems.append(problem)
            elif value & 7 != bits:
                problems.append(f"bank {select:02X} holds 0x1EA={value:02X}, "
                                f"low bits {value & 7:03b}, not {bits:03b}")
        if problems:
            wrong += 1
            print(f"pair {number}: " + "; ".join(problems))
    print(f"{tool.platform.name}: {count - wrong} of {count} concurrent "
          f"pairs left both UARTs as their runs set them")
    return wrong


class Squatter:
    """Another holder of the lock, started before the tool's run."""

    def __init__(self, platform, options, way):
        self.platform, self.options, self.way = platform, options, way
        self.process = None

    def command(self):
        if self.platform.wine:
            return self.platform.command(self.options.holder, [self.way])
        # Any user may flock the lock file, which the run without a
        # squatter has made: as root, squat as nobody.
        holder = [sys.executable, "-c",
                  "import fcntl, os, sys\n"
                  "fd = os.open(sys.argv[1], os.O_RDONLY)\n"
                  "fcntl.flock(fd, fcntl.LOCK_EX)\n"
                  "print('ready', flush=True)\n"
                  "sys.stdin.read()\n", self.options.lock_file]
        if os.geteuid() == 0:
            if not shutil.which("setpriv"):
                raise RuntimeError("setpriv is not installed (Debian: "
                                   "util-linux)")
            holder = ["setpriv", "--reuid=nobody", "--regid=nogroup",
                      "--clear-groups"] + holder
        return holder

    def __enter__(self):
        self.process = subprocess.Popen(
            self.command(), env=self.platform.env, stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        line = self.process.stdout.readline()
        if line.strip() != b"ready":
            self.process.kill()
            _, err = self.process.communicate()
            raise RuntimeError(f"the {self.way} squatter did not start: "
                               f"{line!r} {err!r}")
        return self

    def __exit__(self, *exc):
        self.process.stdin.close()
        self.process.wait(timeout=60)


def squat_ways(options):
    """(way, pattern of the one stderr line, whether the run waits)."""
    if options.platform == "linux":
        lock = re.escape(options.lock_file)
        return [("flock", rf"uartmode: {lock} is still held by another "
                          rf"process after \d+ ms; going on without it", True)]
    lock = re.escape(WIN32_LOCK)
    without = "; going on without the lock that keeps concurrent runs apart"
    return [("hold", rf"uartmode: {lock} is still held by another process "
                     rf"after \d+ ms; going on without it", True),
            ("deny", rf"uartmode: {lock}: [^\n]* \(error 5\){without}", False),
            ("event", rf"uartmode: {lock}: [^\n]* \(error 6\): the name is "
                      rf"taken by an object that is no mutex{without}", False)]


def check_squat(tool, options):
    """Runs the tool against each squatter; returns the number of failures."""
    args = RUNS[0][0]
    tool.reset()
    want_out, want_err, want_status = tool.run(args)
    if want_status != 0 or want_err or not want_out:
        print(f"FAIL: without a squatter: status {want_status}, stdout "
              f"{want_out!r}, stderr {want_err!r}")
        return 1
    failures = 0
    for way, pattern, waits in squat_ways(options):
        tool.reset()
        with Squatter(tool.platform, options, way):
            began = time.monotonic()
            out, err, status = tool.run(args)
            took = time.monotonic() - began
        problems = []
        if (out, status) != (want_out, want_status):
            problems.append(f"stdout {out!r} status {status}, not "
                            f"{want_out!r} status {want_status}")
        if not re.fullmatch(pattern.encode() + rb"\n", err):
            problems.append(f"stderr {err!r} is not one line like "
                            f"{pattern!r}")
        value, problem = tool.bank(RUNS[0][1])
        if problem or value & 7 != RUNS[0][2]:
            problems.append(problem or f"bank holds {value:02X}")
        # A run that says it waited must have: the bound is a lower limit.
        bound = options.bound_ms / 1000
        if waits and took < bound:
            problems.append(f"it took {took:.2f} s, less than the bound "
                            f"{bound:.1f} s that it says it waited")
        print(f"{'FAIL' if problems else 'ok  '} {way}: ended in "
              f"{took:.2f} s, said {err.decode(errors='replace').strip()!r}")
        for problem in problems:
            print("     " + problem)
        failures += bool(problems)
    # Once the squatter is gone, the lock is free again and the run silent.
    out, err, status = tool.run(args)
    if (out, err, status) != (want_out, want_err, want_status):
        print(f"FAIL: after the squatters: {out!r} {err!r} status {status}")
        failures += 1
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--platform", choices=("linux", "win32"),
                        required=True)
    parser.add_argument("--exe", required=True, help="the built tool")
    parser.add_argument("--sim", required=True, help="the simulator library")
    parser.add_argument("--holder", help="hold_lock.exe, for win32 squat")
    parser.add_argument("--pairs", type=int, default=40)
    parser.add_argument("--bound-ms", type=int, default=2000,
                        help="the tool's longest wait for the lock")
    parser.add_argument("--lock-file", default=LINUX_LOCK)
    parser.add_argument("--scratch", help="where the scratch directory goes")
    parser.add_argument("check", choices=("pairs", "squat"))
    options = parser.parse_args()
    for name in ("exe", "sim", "holder", "scratch"):
        if getattr(options, name):
            setattr(options, name, os.path.abspath(getattr(options, name)))
    if options.check == "squat" and options.platform == "win32" and (
            not options.holder or not os.path.isfile(options.holder)):
        print(f"error: --holder names no hold_lock.exe: {options.holder}")
        return 1
    if options.pairs < 1:
        print("error: --pairs must be at least 1")
        return 1

    platform = Platform(options)
    try:
        problem = platform.start()
        if problem:
            print(f"error: {problem}")
            return 1
        with tempfile.TemporaryDirectory(prefix="uartmode-lock-",
                                         dir=options.scratch) as scratch:
            tool = Tool(platform, options, scratch)
            if options.check == "pairs":
                failed = check_pairs(tool, options.pairs)
            else:
                failed = check_squat(tool, options)
    except RuntimeError as error:
        print(f"error: {error}")
        return 1
    finally:
        platform.stop()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
