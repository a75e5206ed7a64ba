#!/usr/bin/python
# Copyright: (c) 2026, The uartmode developers
# MIT License (see LICENSE or https://opensource.org/licenses/MIT)
# SPDX-License-Identifier: MIT
"""Ansible module: the uartmode driver loaded with the ttys it is given,
reloaded only when none of its ttys is open, and Secure Boot's key."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: uartmode_driver
short_description: Load the uartmode driver, or ask Secure Boot about its key
description:
  - C(state=loaded) loads the driver when it is not loaded. When it is
    loaded with other ttys than those given, it warns that it needs a
    reload or a reboot, and changes nothing.
  - C(state=reloaded) also reloads a driver loaded with other ttys, unless
    one of its ttys is open; then it warns that the new ttys take effect
    at the next boot, and the play goes on.
  - C(state=enrolled) fails when Secure Boot is on and the key that DKMS
    signs the driver with is not enrolled, naming the one step that needs
    a person at the host's console.
version_added: "1.0.0"
author: The uartmode developers (!UNKNOWN)
options:
  state:
    description: What to make sure of.
    type: str
    required: true
    choices: [loaded, reloaded, enrolled]
  uart1:
    description: The tty of UART 1 (for example ttyS0), or empty for none.
    type: str
    default: ""
  uart2:
    description: The tty of UART 2, or empty for none.
    type: str
    default: ""
  key:
    description: The public key that DKMS signs modules with.
    type: path
    default: /var/lib/dkms/mok.pub
attributes:
  check_mode:
    support: full
    description: Says what it would load or reload.
  diff_mode:
    support: none
    description: It loads or reloads a driver, and has no file to show.
"""

EXAMPLES = r"""
- name: Load the driver with UART 1 on ttyS0
  uartmode.uartmode.uartmode_driver:
    state: reloaded
    uart1: ttyS0
"""

RETURN = r"""
reboot_required:
  description: Whether the ttys given take effect only at the next boot.
  returned: state is loaded or reloaded
  type: bool
"""

import os
import re

from ansible.module_utils.basic import AnsibleModule

SYSFS = "/sys/module/uartmode"
PROC = "/proc"
EFI = "/sys/firmware/efi"


def loaded_ttys(sysfs):
    """{'uart1': tty, 'uart2': tty} of the loaded driver, or None."""
    if not os.path.isdir(sysfs):
        return None
    ttys = {}
    for name in ("uart1", "uart2"):
        try:
            with open(os.path.join(sysfs, "parameters", name)) as f:
                ttys[name] = f.read().strip()
        except OSError:
            ttys[name] = ""
    return ttys


def holders(ttys, proc):
    """'PID (COMMAND) has /dev/TTY open' for each open file of the ttys."""
    paths = {f"/dev/{tty}" for tty in ttys if tty}
    found = []
    for pid in sorted((p for p in os.listdir(proc) if p.isdigit()), key=int):
        fds = os.path.join(proc, pid, "fd")
        try:
            links = {os.readlink(os.path.join(fds, fd))
                     for fd in os.listdir(fds)}
        except OSError:
            continue
        for path in sorted(links & paths):
            try:
                with open(os.path.join(proc, pid, "comm")) as f:
                    command = f.read().strip()
            except OSError:
                command = "?"
            found.append(f"{pid} ({command}) has {path} open")
    return found


def modprobe(module, argv):
    rc, out, err = module.run_command([module.get_bin_path(
        "modprobe", required=True)] + argv)
    if rc != 0:
        said = " ".join((out + " " + err).split())
        module.fail_json(msg=f"modprobe {' '.join(argv)} failed: "
                         f"{said or f'exit status {rc}'}")


def enrolled(module, key):
    mokutil = module.get_bin_path("mokutil")
    if not mokutil or not os.path.isdir(EFI):
        module.exit_json(changed=False, msg="not booted through UEFI")
    rc, out, err = module.run_command([mokutil, "--sb-state"])
    if "SecureBoot enabled" not in out:
        module.exit_json(changed=False, msg=" ".join(out.split())
                         or "Secure Boot's state is unknown")
    step = (f"One step needs a person at this host's console: run 'sudo "
            f"mokutil --import {key}' there (it asks for a one-time "
            "password) and reboot; in the blue MOK manager press a key "
            "within 10 seconds, then choose \"Enroll MOK\", \"Continue\", "
            "\"Yes\", type that password and choose \"Reboot\".")
    if not os.path.exists(key):
        module.fail_json(msg=f"Secure Boot is on and there is no {key}: "
                         "DKMS has not built the driver yet. Once it has, "
                         + step)
    rc, out, err = module.run_command([mokutil, "--test-key", key])
    if "is already enrolled" in out + err:
        module.exit_json(changed=False, msg=f"{key} is enrolled")
    module.fail_json(msg=f"Secure Boot is on and the driver's key {key} is "
                     "not enrolled, so the driver cannot load. " + step)


def main():
    module = AnsibleModule(
        argument_spec=dict(
            state=dict(type="str", required=True,
                       choices=["loaded", "reloaded", "enrolled"]),
            uart1=dict(type="str", default=""),
            uart2=dict(type="str", default=""),
            key=dict(type="path", default="/var/lib/dkms/mok.pub")),
        supports_check_mode=True)
    params = module.params
    if params["state"] == "enrolled":
        enrolled(module, params["key"])
    wanted = {"uart1": params["uart1"], "uart2": params["uart2"]}
    for name, tty in wanted.items():
        if tty and not re.match(r"tty[A-Za-z0-9]+\Z", tty):
            module.fail_json(msg=f"{name}: {tty!r} is no tty's name")
    ttys = loaded_ttys(SYSFS)
    if ttys is None:
        if not module.check_mode:
            modprobe(module, ["uartmode"])
        module.exit_json(changed=True, reboot_required=False,
                         msg="loaded the driver")
    if ttys == wanted:
        module.exit_json(changed=False, reboot_required=False)
    mapping = " ".join(f"{k}={v or '(none)'}" for k, v in ttys.items())
    if params["state"] == "loaded":
        module.warn(f"the driver is loaded with {mapping}, not the ttys "
                    "given: it needs a reload, or a reboot")
        module.exit_json(changed=False, reboot_required=True)
    open_now = holders(ttys.values(), PROC)
    if open_now:
        module.warn(f"the driver is loaded with {mapping} and is not "
                    f"reloaded, since {'; '.join(open_now)}: the new ttys "
                    "take effect at the next boot (reboot the host)")
        module.exit_json(changed=False, reboot_required=True)
    if not module.check_mode:
        modprobe(module, ["-r", "uartmode"])
        modprobe(module, ["uartmode"])
    module.exit_json(changed=True, reboot_required=False,
                     msg=f"reloaded the driver, which had {mapping}")


if __name__ == "__main__":
    main()
