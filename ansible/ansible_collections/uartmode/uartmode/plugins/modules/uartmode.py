#!/usr/bin/python
# Copyright: (c) 2026, The uartmode developers
# MIT License (see LICENSE or https://opensource.org/licenses/MIT)
# SPDX-License-Identifier: MIT
"""Ansible module: the line mode and flow control of the board's UARTs,
read from the registers and written only where they differ."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: uartmode
short_description: Set the line mode and flow control of the on-board UARTs
description:
  - Reads the mode and flow control of both UARTs from the board's
    configuration registers (I/O ports 0x1E9 to 0x1EB), through the
    uartmode tool, and sets those of the UARTs given where they differ.
  - Reading a UART means selecting it in the device/function register
    (0x1E9); the module leaves that register as it found it.
  - A UART whose mode and flow are already right is not written, so a
    second run reports no change and writes neither 0x1EA nor 0x1EB.
  - The tool runs with UARTMODE_STRICT=1, so that an option it refuses
    fails the task with the tool's own reason.
version_added: "1.0.0"
author: The uartmode developers (!UNKNOWN)
options:
  uarts:
    description:
      - The UARTs to set. A UART not listed is read, not written.
      - When empty, the task reads and writes nothing, neither the
        registers nor C(boot_file), and reports no change.
    type: list
    elements: dict
    default: []
    suboptions:
      device:
        description: The UART, 1 or 2.
        type: int
        required: true
        choices: [1, 2]
      mode:
        description: Its line mode; left as it is when not given.
        type: str
        choices: [loopback, rs232, rs485, rs422]
      flow:
        description: Its flow control, automatic or driven by RTS; left
          as it is when not given.
        type: str
        choices: [auto, rts]
  boot_file:
    description:
      - The file whose C(UARTMODE_OPTIONS) C(uartmode.service) passes to the
        tool at every boot, normally C(/etc/default/uartmode); not touched
        when not given.
      - The options are rewritten for the UARTs and settings given only;
        a UART or a setting left out keeps the boot setting the file had,
        and the file's other lines are kept.
      - It is read before any register is written, and written only once
        every UART given is set, so a task that fails leaves it as it was.
        Options in it that are not C(-d N) each followed by C(-m M) and/or
        C(-f F) fail the task before anything is written.
    type: path
  executable:
    description: The uartmode tool.
    type: path
    default: /usr/sbin/uartmode
attributes:
  check_mode:
    support: full
    description: Reads the registers and says what it would write.
  diff_mode:
    support: full
    description: The registers before and after, and C(boot_file).
notes:
  - The registers are read and written by separate runs of the tool; each
    run takes the tool's run lock, the whole task does not.
"""

EXAMPLES = r"""
- name: UART 1 in RS-485 with automatic flow, UART 2 in RS-232 driven by RTS
  uartmode.uartmode.uartmode:
    boot_file: /etc/default/uartmode
    uarts:
      - device: 1
        mode: rs485
        flow: auto
      - device: 2
        mode: rs232
        flow: rts
"""

RETURN = r"""
registers:
  description: The registers after the task (in check mode, as they would
    be), and what they hold.
  returned: success, when uarts is not empty and the tool is installed
  type: dict
  sample:
    selection: "0x10"
    uart1: {register: "0x02", mode: rs485, flow: auto}
    uart2: {register: "0x05", mode: rs232, flow: rts}
ansible_facts:
  description: The same registers, as the fact C(uartmode_registers).
  returned: success, when uarts is not empty and the tool is installed
  type: dict
boot_options:
  description: The C(UARTMODE_OPTIONS) of C(boot_file) after the task (in
    check mode, as they would be).
  returned: success, when uarts is not empty and boot_file is given
  type: str
  sample: "-d 1 -m 2 -f 0 -d 2 -m 1 -f 1"
"""

import os
import re
import tempfile

from ansible.module_utils.basic import AnsibleModule

SELECT_PORT = 0x1E9
MODES = ["loopback", "rs232", "rs485", "rs422"]
# What the tool prints when it has set a mode, by code.
MODE_NAMES = ["loopback", "RS232", "RS485", "RS422"]
FLOWS = ["auto", "rts"]
FLOW_NAMES = ["Auto", "RTS"]
FLOW_BIT = 0x0004
MODE_MASK = 0x0003

DEBUG = re.compile(r"1E9 0x([0-9A-F]{2,4})\tDevice and Function\n"
                   r"1EA 0x([0-9A-F]{2,4})\tAddress, Mode, Flow\n"
                   r"1EB 0x([0-9A-F]{2,4})\tAddress cont'd\n\n\Z")


class ToolError(Exception):
    """A run of the tool that did not do what it was asked."""


def reason(argv, rc, out, err):
    """The tool's own words for a run that failed: what it printed, and
    its reason on standard error."""
    said = " ".join(line.strip() for line in (out + "\n" + err).splitlines()
                    if line.strip())
    return (f"uartmode {' '.join(argv)} failed (exit status {rc}): "
            f"{said or 'it printed nothing'}")


class Tool:
    """Runs the tool; every run's output must be exactly what a run that
    did its work prints."""

    def __init__(self, module, executable):
        self.module, self.executable = module, executable
        self.current = None

    def run(self, argv, expected=None):
        if not os.access(self.executable, os.X_OK):
            raise ToolError(f"{self.executable} is not there to run: "
                            "install the uartmode package")
        rc, out, err = self.module.run_command(
            [self.executable] + argv,
            environ_update={"UARTMODE_STRICT": "1", "LC_ALL": "C"})
        if rc != 0 or (expected is not None and out != expected):
            raise ToolError(reason(argv, rc, out, err))
        return out

    def debug(self):
        """(0x1E9, 0x1EA, 0x1EB) as the tool reads them."""
        out = self.run(["debug"])
        found = DEBUG.match(out)
        if not found:
            raise ToolError(reason(["debug"], 0, out, ""))
        values = tuple(int(v, 16) for v in found.groups())
        self.current = values[0]
        return values

    def select(self, value):
        """Writes the device/function register, unless it holds value."""
        if self.current != value:
            self.run(["write", str(SELECT_PORT), str(value)],
                     f"data written to {SELECT_PORT}\n\n\n")
            self.current = value

    def register_of(self, device):
        """0x1EA of the device at function 0, where the tool's -m and -f
        set mode and flow."""
        self.select(device << 4)
        return self.debug()[1]


def shown(value):
    return {"register": f"0x{value:02X}", "mode": MODES[value & MODE_MASK],
            "flow": FLOWS[1 if value & FLOW_BIT else 0]}


def wanted(value, uart):
    """0x1EA as the tool's -m and -f leave it for the uart's settings."""
    if uart.get("mode") is not None:
        value = (value & ~MODE_MASK) | MODES.index(uart["mode"])
    if uart.get("flow") is not None:
        value = value | FLOW_BIT if uart["flow"] == "rts" \
            else value & ~FLOW_BIT
    return value & 0xFFFF


def options_for(device, before, after):
    """The tool's arguments that take 0x1EA from before to after, and what
    it prints when it has done so."""
    argv = ["-d", str(device)]
    expected = f"Selected device {device}\n"
    if (before ^ after) & MODE_MASK:
        code = after & MODE_MASK
        argv += ["-m", str(code)]
        expected += f"Selected {MODE_NAMES[code]} mode\n"
    if (before ^ after) & FLOW_BIT:
        code = 1 if after & FLOW_BIT else 0
        argv += ["-f", str(code)]
        expected += f"Set flow to {FLOW_NAMES[code]}\n"
    return argv, expected


def text_of(selection, registers):
    lines = [f"0x1E9 0x{selection:02X} (device and function)"]
    for device in (1, 2):
        s = shown(registers[device])
        lines.append(f"UART {device}: 0x1EA {s['register']} "
                     f"({s['mode']}, {s['flow']} flow)")
    return "\n".join(lines) + "\n"


def check_uarts(uarts):
    """The one entry per device, or the reason there is not."""
    seen = set()
    for uart in uarts:
        if uart["device"] in seen:
            return f"uarts lists device {uart['device']} twice"
        seen.add(uart["device"])
    return None


def apply(module, tool, uarts):
    found = tool.debug()[0]
    try:
        result = change(module, tool, uarts, found)
    except ToolError:
        # Whatever failed, the selection goes back as it was found, if the
        # tool still answers.
        try:
            tool.select(found)
        except ToolError:
            pass
        raise
    tool.select(found)
    return result


def change(module, tool, uarts, found):
    before = {device: tool.register_of(device) for device in (1, 2)}
    after = dict(before)
    for uart in uarts:
        after[uart["device"]] = wanted(before[uart["device"]], uart)
    changed = after != before
    if changed and not module.check_mode:
        for device in (1, 2):
            if after[device] == before[device]:
                continue
            argv, expected = options_for(device, before[device],
                                         after[device])
            tool.run(argv, expected)
            read = tool.debug()[1]
            if read != after[device]:
                raise ToolError(
                    f"UART {device}: uartmode {' '.join(argv)} left 0x1EA "
                    f"at 0x{read:02X}, not 0x{after[device]:02X}: the "
                    "register does not keep what was written")
    return found, before, after, changed


BOOT_NAME = "UARTMODE_OPTIONS"
BOOT_LINE = re.compile(r"[ \t]*" + BOOT_NAME + r"=(.*)\Z")


class BootFile:
    """The boot unit's options file: its lines, and per device the mode
    and flow codes that its UARTMODE_OPTIONS set."""

    def __init__(self, path):
        self.path = path
        self.exists = os.path.exists(path)
        self.text = ""
        if self.exists:
            with open(path) as f:
                self.text = f.read()
        self.lines = self.text.splitlines()
        self.at = None
        value = ""
        # The last assignment is the one that counts.
        for number, line in enumerate(self.lines):
            found = BOOT_LINE.match(line)
            if found:
                self.at, value = number, found.group(1).strip()
        if len(value) >= 2 and value[0] == value[-1] and value[0] in "\"'":
            value = value[1:-1]
        self.settings = parse_options(value)
        if self.settings is None:
            raise ToolError(
                f"{path}: {BOOT_NAME}={value!r} is not a list of -d N, each "
                "followed by -m M and/or -f F, which is what this module "
                "rewrites; set it so, or empty, and run again")

    def merged(self, uarts):
        """The options with those of the uarts given in place of the
        file's, and every other UART and setting as the file has it."""
        settings = {device: dict(given)
                    for device, given in self.settings.items()}
        for uart in uarts:
            given = settings.setdefault(uart["device"], {})
            if uart.get("mode") is not None:
                given["m"] = MODES.index(uart["mode"])
            if uart.get("flow") is not None:
                given["f"] = FLOWS.index(uart["flow"])
        words = []
        for device in sorted(settings):
            if settings[device]:
                words.append(f"-d {device}")
                words += [f"-{letter} {settings[device][letter]}"
                          for letter in ("m", "f")
                          if letter in settings[device]]
        return " ".join(words)

    def text_with(self, options):
        lines = list(self.lines)
        line = f'{BOOT_NAME}="{options}"'
        if self.at is None:
            if not lines:
                lines.append("# Options that uartmode.service passes to "
                             "uartmode at every boot; see uartmode(8).")
            lines.append(line)
        else:
            lines[self.at] = line
        return "\n".join(lines) + "\n"

    def write(self, module, text):
        fd, temporary = tempfile.mkstemp(
            dir=os.path.dirname(self.path) or ".", prefix=".uartmode.")
        with os.fdopen(fd, "w") as f:
            f.write(text)
        os.chmod(temporary, 0o644)
        module.atomic_move(temporary, self.path)


def parse_options(value):
    """{device: {'m': code, 'f': code}} of options -d N [-m M] [-f F]...,
    or None for anything else."""
    words = value.split()
    settings = {}
    device = None
    limits = {"m": len(MODES), "f": len(FLOWS)}
    while words:
        if len(words) < 2 or words[1] not in [str(n) for n in range(4)]:
            return None
        option, code = words[0], int(words[1])
        words = words[2:]
        if option == "-d" and code in (1, 2):
            device = code
            settings.setdefault(device, {})
        elif option in ("-m", "-f") and device is not None \
                and code < limits[option[1]]:
            settings[device][option[1]] = code
        else:
            return None
    return settings


def main():
    module = AnsibleModule(
        argument_spec=dict(
            uarts=dict(type="list", elements="dict", default=[], options=dict(
                device=dict(type="int", required=True, choices=[1, 2]),
                mode=dict(type="str", choices=MODES),
                flow=dict(type="str", choices=FLOWS))),
            boot_file=dict(type="path"),
            executable=dict(type="path", default="/usr/sbin/uartmode")),
        supports_check_mode=True)
    uarts = module.params["uarts"]
    problem = check_uarts(uarts)
    if problem:
        module.fail_json(msg=problem)
    if not uarts:
        # Nothing asked: the registers are not read, so that a host whose
        # tool cannot reach them is not failed for nothing.
        module.exit_json(changed=False, msg="no UARTs given: nothing read "
                         "or written")
    result = dict(changed=False)
    diffs = []
    boot = None
    try:
        if module.params["boot_file"]:
            boot = BootFile(module.params["boot_file"])
            options = boot.merged(uarts)
            text = boot.text_with(options)
            result["boot_options"] = options
    except (OSError, ToolError) as error:
        module.fail_json(msg=str(error))
    tool = Tool(module, module.params["executable"])
    if module.check_mode and not os.access(tool.executable, os.X_OK):
        # A check of a host that the play's own install has not reached:
        # nothing to read, and each UART given would be set.
        result.update(changed=True, msg=f"{tool.executable} is not "
                      "installed yet: the UARTs given would be set once "
                      "it is")
    else:
        try:
            found, before, after, changed = apply(module, tool, uarts)
        except ToolError as error:
            module.fail_json(msg=str(error))
        registers = {"selection": f"0x{found:02X}",
                     "uart1": shown(after[1]), "uart2": shown(after[2])}
        result.update(changed=changed, registers=registers,
                      ansible_facts={"uartmode_registers": registers})
        diffs.append({"before": text_of(found, before),
                      "after": text_of(found, after),
                      "before_header": "registers",
                      "after_header": "registers"})
    if boot is not None and text != boot.text:
        result["changed"] = True
        diffs.append({"before": boot.text, "after": text,
                      "before_header": boot.path if boot.exists
                      else "(absent)", "after_header": boot.path})
        if not module.check_mode:
            try:
                boot.write(module, text)
            except OSError as error:
                module.fail_json(msg=f"the UARTs are set, but {boot.path} "
                                 f"could not be written: {error}", **result)
    if module._diff:
        result["diff"] = diffs
    module.exit_json(**result)


if __name__ == "__main__":
    main()
