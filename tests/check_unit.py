#!/usr/bin/env python3
"""Checks the package's boot unit, uartmode.service, in an unpacked package.

systemd-analyze verify must find nothing to say about it.  Then the unit's
own commands, read from the unit file and expanded the way systemd expands
them, run against the simulator with sample conffiles: as installed (no
options), the unit must be skipped without running the tool; with options,
the tool must run with them and succeed; and when the tool fails, so must
the unit, with the tool's message in what systemd puts in the journal.

    check_unit.py PACKAGE_ROOT SCRATCH_DIR
"""

import glob
import os
import re
import shlex
import shutil
import subprocess
import sys

UNIT = "lib/systemd/system/uartmode.service"
CONFFILE = "etc/default/uartmode"


def fail(text):
    print(f"FAIL: {text}")
    sys.exit(1)


def read_unit(path):
    """The unit's [Service] settings, each a list of its values in order."""
    settings, section = {}, None
    with open(path) as unit:
        for line in unit:
            line = line.strip()
            if not line or line.startswith(("#", ";")):
                continue
            if line.startswith("["):
                section = line
                continue
            key, _, value = line.partition("=")
            if section == "[Service]":
                settings.setdefault(key, []).append(value)
    return settings


def read_environment(path):
    """An EnvironmentFile= as systemd reads it: NAME=VALUE, quotes removed."""
    env = {}
    with open(path) as conf:
        for line in conf:
            line = line.strip()
            if not line or line.startswith(("#", ";")):
                continue
            name, eq, value = line.partition("=")
            if not eq:
                fail(f"{path}: not NAME=VALUE: {line}")
            words = shlex.split(value)
            env[name.strip()] = " ".join(words)
    return env


def expand(command, env):
    """Splits a command line as systemd does: $NAME alone becomes the value's
    words, ${NAME} within a word becomes the value as it is."""
    argv = []
    for word in shlex.split(command):
        whole = re.fullmatch(r"\$([A-Za-z_][A-Za-z0-9_]*)", word)
        if whole:
            argv += env.get(whole.group(1), "").split()
            continue
        argv.append(re.sub(r"\$\{([A-Za-z_][A-Za-z0-9_]*)\}",
                           lambda m: env.get(m.group(1), ""), word))
    return argv


def in_root(root, argv):
    """The package's own programs run from the unpacked package."""
    if argv and os.path.exists(os.path.join(root, argv[0].lstrip("/"))):
        return [os.path.join(root, argv[0].lstrip("/"))] + argv[1:]
    return argv


def start(root, settings, conffile, run_env):
    """Does what systemd does when it starts the unit: returns whether the
    unit was skipped, and the status and output of its start command."""
    files = settings.get("EnvironmentFile", [])
    if files != ["/" + CONFFILE]:
        fail(f"EnvironmentFile= is {files}, not /{CONFFILE}")
    env = read_environment(conffile)
    for condition in settings.get("ExecCondition", []):
        result = subprocess.run(in_root(root, expand(condition, env)),
                                env=run_env)
        if 1 <= result.returncode <= 254:
            return True, None, b""
        if result.returncode != 0:
            fail(f"ExecCondition= {condition} failed with "
                 f"{result.returncode}")
    starts = settings.get("ExecStart", [])
    if len(starts) != 1:
        fail(f"one ExecStart= expected, found {starts}")
    result = subprocess.run(in_root(root, expand(starts[0], env)),
                            env=run_env, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    return False, result.returncode, result.stdout


def main():
    root, scratch = sys.argv[1], sys.argv[2]
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(scratch)
    unit = os.path.join(root, UNIT)

    # verify looks for the unit's programs under its root: the package's
    # files, with the system programs that the unit calls added.
    verify_root = os.path.join(scratch, "root")
    shutil.copytree(root, verify_root, symlinks=True)
    for program in ("/usr/bin/test",):
        os.makedirs(os.path.dirname(verify_root + program), exist_ok=True)
        shutil.copy2(program, verify_root + program)
    verify = subprocess.run(["systemd-analyze", "verify", "--man=no",
                             f"--root={verify_root}",
                             os.path.join(verify_root, UNIT)],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    said = verify.stdout.decode(errors="replace").strip()
    if verify.returncode != 0 or said:
        fail(f"systemd-analyze verify (status {verify.returncode}):\n{said}")
    print("systemd-analyze verify: clean")

    settings = read_unit(unit)
    if settings.get("Type") != ["oneshot"]:
        fail("the unit is not a oneshot")
    sims = glob.glob(os.path.join(root, "usr/lib/*/uartmode/sim"))
    if len(sims) != 1:
        fail(f"not one simulator directory in the package: {sims}")
    sim = sims[0]
    state = os.path.join(scratch, "state")
    base_env = {"PATH": "/usr/bin:/bin", "LD_LIBRARY_PATH": sim,
                "UARTMODE_SIM_STATE": state}

    # As installed: no options, so the unit is skipped and the tool not run.
    skipped, status, _ = start(root, settings, os.path.join(root, CONFFILE),
                               base_env)
    if not skipped or os.path.exists(state):
        fail("with the conffile as installed, the unit did not skip the tool")
    print("as installed: skipped, no register touched")

    sample = os.path.join(scratch, "uartmode")
    with open(sample, "w") as conf:
        conf.write('# sample\nUARTMODE_OPTIONS="-d 2 -m 2 -f 1"\n')
    skipped, status, output = start(root, settings, sample, base_env)
    expected = b"Selected device 2\nSelected RS485 mode\nSet flow to RTS\n"
    if skipped or status != 0 or output != expected:
        fail(f"with options: skipped {skipped}, status {status}, {output!r}")
    debug = subprocess.run([os.path.join(root, "usr/sbin/uartmode"), "debug"],
                           env=base_env, stdout=subprocess.PIPE)
    if b"1E9 0x20" not in debug.stdout or b"1EA 0x06" not in debug.stdout:
        fail(f"the registers after the unit: {debug.stdout!r}")
    print("with -d 2 -m 2 -f 1: applied, status 0")

    closed = dict(base_env, UARTMODE_SIM_DRIVER="closed")
    skipped, status, output = start(root, settings, sample, closed)
    if skipped or status == 0 or b"Unable to open InpOut32 Driver!" not in output:
        fail(f"a failing tool: skipped {skipped}, status {status}, {output!r}")
    print(f"a failing tool fails the unit: status {status}, {output!r}")


if __name__ == "__main__":
    main()
