"""Drives shim's MokManager over the serial console, as a person at a
terminal would, to enroll the key that mokutil --import asked for.

The firmware draws MokManager's screens on the serial console with VT100
escape sequences; a terminal emulator (pyte) keeps the screen, and the
keys are a VT100 terminal's.  MokManager draws a screen in pieces, so every
key but the first waits until the screen has been quiet for a while; the
first answers the countdown, which never stops drawing, as soon as it
shows.  The menu's highlighted entry is the one drawn in other colours
than the screen's frame.
"""

import re
import time

import pexpect
import pyte

DOWN, UP, ENTER = "\x1b[B", "\x1b[A", "\r"
QUIET = 2.0
# MokManager may take a larger text mode than 80x25; the firmware places
# every row itself, so a larger screen holds any of them.
COLUMNS, LINES = 132, 60
# The frames' characters, which the firmware sends in its own code page.
FRAME = re.compile("[\ufffd\u2500-\u257f|]")


class Console:
    def __init__(self, command, log, timeout):
        self.screen = pyte.Screen(COLUMNS, LINES)
        self.stream = pyte.ByteStream(self.screen)
        self.log = open(log, "w")
        self.deadline = time.monotonic() + timeout
        self.child = pexpect.spawn(command[0], command[1:], timeout=None,
                                   maxread=65536, echo=False)
        self.ended = False

    def pump(self, seconds):
        """Reads for up to seconds; True when anything came."""
        try:
            data = self.child.read_nonblocking(65536, timeout=seconds)
        except pexpect.TIMEOUT:
            return False
        except pexpect.EOF:
            self.ended = True
            time.sleep(seconds)
            return False
        self.stream.feed(data)
        return True

    def text(self):
        return "\n".join(line.rstrip() for line in self.screen.display)

    def snapshot(self, what):
        self.log.write(f"--- {what} at {time.monotonic():.1f}\n{self.text()}\n")
        self.log.flush()

    def wait_for(self, text):
        while text not in self.text():
            if self.ended or time.monotonic() > self.deadline:
                self.snapshot(f"gave up waiting for {text!r}")
                raise RuntimeError(f"the console never showed {text!r}:\n"
                                   + self.text())
            self.pump(0.2)

    def wait_quiet(self):
        last = time.monotonic()
        while time.monotonic() - last < QUIET:
            if time.monotonic() > self.deadline:
                raise RuntimeError("the console never went quiet")
            if self.pump(0.2):
                last = time.monotonic()

    def send(self, keys):
        self.log.write(f"--- sent {keys!r}\n")
        self.child.send(keys)

    def entries(self, among):
        """The rows of the screen that show each of among."""
        where = {}
        for y, line in enumerate(self.screen.display):
            for part in FRAME.split(line):
                if part.strip() in among:
                    where.setdefault(part.strip(), y)
        return where

    def colour(self, x, y):
        char = self.screen.buffer[y][x]
        return char.fg, char.bg, char.reverse

    def highlighted(self, where):
        """The entries of where (name: row) drawn in other colours than the
        frame's."""
        frame = self.colour(0, 0)
        return [name for name, y in where.items()
                if self.colour(self.screen.display[y].find(name), y) != frame]

    def choose(self, item, among):
        """Moves the highlight to item, one of the menu's entries among,
        and presses Enter."""
        self.wait_quiet()
        self.wait_for(item)
        for _ in range(len(among) + 1):
            where = self.entries(among)
            if item not in where:
                raise RuntimeError(f"no entry {item!r} in:\n{self.text()}")
            odd = self.highlighted(where)
            self.snapshot(f"choosing {item!r}; highlighted {odd}")
            if len(odd) != 1:
                raise RuntimeError(f"cannot tell the highlighted entry of "
                                   f"{sorted(where)}:\n{self.text()}")
            current = odd[0]
            if current == item:
                self.send(ENTER)
                return
            self.send(DOWN if where[item] > where[current] else UP)
            self.wait_quiet()
        raise RuntimeError(f"the highlight did not reach {item!r}")


def enroll(command, password, log, timeout):
    """Boots command, which starts MokManager, and enrolls the pending key
    with password.  Returns (failures, seconds)."""
    began = time.monotonic()
    console = Console(command, log, timeout)
    try:
        console.wait_for("Press any key")
        console.snapshot("countdown")
        console.send(" ")
        console.choose("Enroll MOK", ["Continue boot", "Enroll MOK",
                                      "Enroll key from disk",
                                      "Enroll hash from disk"])
        console.choose("Continue", ["View key 0", "Continue"])
        console.choose("Yes", ["No", "Yes"])
        console.wait_quiet()
        console.wait_for("Password")
        console.snapshot("password")
        for character in password:
            console.send(character)
            time.sleep(0.2)
        console.send(ENTER)
        console.choose("Reboot", ["Reboot"])
        # With -no-reboot, QEMU ends at the reset.
        while not console.ended:
            if time.monotonic() > console.deadline:
                raise RuntimeError("QEMU did not end at MokManager's reboot")
            console.pump(0.5)
        console.snapshot("end")
        failures = []
    except RuntimeError as error:
        console.snapshot("failure")
        failures = [str(error)]
    finally:
        console.child.close(force=True)
        console.log.close()
    return failures, time.monotonic() - began
