"""The role played for real by this release's ansible-playbook, on a
throwaway host: this machine's / under an overlay whose upper layer is in
the test's scratch directory, entered with chroot in a mount namespace of
its own, with a /dev of a few devices (no /dev/port) and /dev/shm, a
/proc and empty /tmp and /run.  The connection is local, so
ansible-playbook and the role's modules run inside; the tool runs
against the simulator, whose registers and accesses are files in the
scratch directory.  A uartmode that this machine has is purged from the
host first, and its group deleted.  The host gets uartmode from a
package that the test makes of the built tool and the packaged
/etc/default/uartmode, named as the README names it.

What is played is the role README's example as typed, each host of it in
a host of its own: --check on a host without uartmode, the run, the run
again; the same from an apt repository of the host's; a check with the
driver; then -e uartmode_driver=false and its spellings, a tty name with
a final newline, an empty list and a failing tool.  The upper layer is
all that changed on the host.  Needs root (mount, chroot).

    UARTMODE_EXE=build/linux/uartmode UARTMODE_SIM=build/linux/libinpout32.so \
        pytest-3 -p no:cacheprovider tests/ansible/play_test.py
"""

import json
import os
import re
import shutil
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(os.path.join(HERE, "..", ".."))
# The checkout as a collections path: the collection uartmode.uartmode.
COLLECTIONS = os.path.join(SOURCE, "ansible")
README = os.path.join(COLLECTIONS, "ansible_collections", "uartmode",
                      "uartmode", "roles", "uartmode", "README.md")
PACKAGED_DEFAULT = os.path.join(SOURCE, "debian", "uartmode.default")
PATH = "/usr/sbin:/usr/bin:/sbin:/bin"
# The device files of the host's /dev: no port, no disk.
DEVICES = {"null": (1, 3), "zero": (1, 5), "full": (1, 7),
           "random": (1, 8), "urandom": (1, 9)}
RECAP = re.compile(r"^(\S+)\s+: ok=(\d+)\s+changed=(\d+)\s+unreachable=(\d+)"
                   r"\s+failed=(\d+)", re.M)


def required(name):
    value = os.environ.get(name)
    if not value or not os.path.exists(value):
        pytest.fail(f"{name} must name the built file (it is {value!r})")
    return os.path.abspath(value)


def needed(program):
    if not shutil.which(program):
        pytest.fail(f"{program} is not installed (tools/packages.txt)")


def example():
    """The README's inventory, playbook and commands, as typed there."""
    text = open(README).read()
    block = text.split("\n## Example\n", 1)[1].split("\n## ", 1)[0]
    code = "\n".join(line[4:] for line in block.splitlines()
                     if line.startswith("    ") or not line.strip())
    files = {}
    name = None
    commands = []
    for line in code.splitlines():
        found = re.match(r"# (\S+\.yml)$", line)
        if found:
            name = found[1]
            files[name] = ""
        elif line.startswith("ansible-"):
            name = None
            commands.append(line.split())
        elif name:
            files[name] += line + "\n"
    if sorted(files) != ["hosts.yml", "site.yml"] or not commands:
        pytest.fail(f"{README}: no hosts.yml, site.yml and commands under "
                    f"## Example: {sorted(files)} {commands}")
    return files, commands


def package(scratch, exe, debs):
    """uartmode_1.0.0_amd64.deb of the built tool, in debs."""
    tree = os.path.join(scratch, "package")
    for path in ("DEBIAN", "usr/sbin", "etc/default"):
        os.makedirs(os.path.join(tree, path))
    with open(os.path.join(tree, "DEBIAN", "control"), "w") as f:
        f.write("Package: uartmode\nVersion: 1.0.0\nArchitecture: amd64\n"
                "Maintainer: The uartmode developers <uartmode@invalid>\n"
                "Description: the test's uartmode, the tool alone\n")
    with open(os.path.join(tree, "DEBIAN", "conffiles"), "w") as f:
        f.write("/etc/default/uartmode\n")
    shutil.copy(exe, os.path.join(tree, "usr", "sbin", "uartmode"))
    shutil.copy(PACKAGED_DEFAULT, os.path.join(tree, "etc", "default",
                                               "uartmode"))
    os.makedirs(debs, exist_ok=True)
    made = subprocess.run(
        ["dpkg-deb", "--root-owner-group", "--build", tree,
         os.path.join(debs, "uartmode_1.0.0_amd64.deb")],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    assert made.returncode == 0, made.stdout
    shutil.rmtree(tree)


class Host:
    """A throwaway host, its simulated board, and ansible-playbook in it."""

    def __init__(self, scratch, collections=COLLECTIONS):
        if os.geteuid() != 0:
            pytest.fail("playing the role on a throwaway host needs root "
                        "(mount, chroot)")
        for program in ("unshare", "mount", "chroot", "mknod", "dpkg-deb",
                        "ansible-playbook"):
            needed(program)
        self.exe = required("UARTMODE_EXE")
        self.sim = required("UARTMODE_SIM")
        self.scratch = scratch
        self.collections = collections
        self.upper = os.path.join(scratch, "upper")
        for path in ("upper", "work", "root", "home", "play"):
            os.makedirs(os.path.join(scratch, path))
        self.play_dir = os.path.join(scratch, "play")
        self.state = os.path.join(scratch, "ports")
        self.trace = os.path.join(scratch, "trace")
        # What the host sees of this machine: the scratch directory, the
        # collection and the simulator, each at its own path.
        self.shared = sorted({scratch, collections,
                              os.path.dirname(self.sim)})
        # A host without uartmode, though this machine may have it (the
        # other release's root has the built packages installed).
        self.baseline = {}
        installed = self.inside(
            ["sh", "-c", "dpkg-query -W -f '${Package} ${db:Status-Status}"
             "\\n' uartmode uartmode-dkms 2>/dev/null || true"],
            self.environment(), "/")
        names = [line.split()[0] for line in installed.stdout.splitlines()
                 if line.endswith(" installed")]
        if names:
            purged = self.inside(["dpkg", "--purge"] + names,
                                 self.environment(), "/")
            assert purged.returncode == 0, purged.stdout
        # The group that uartmode-dkms makes outlives its purge.
        ungrouped = self.inside(
            ["sh", "-c", "! getent group uartmode >/dev/null || "
             "groupdel uartmode"], self.environment(), "/")
        assert ungrouped.returncode == 0, ungrouped.stdout
        self.baseline = self.snapshot()

    def environment(self, **extra):
        """ansible-playbook's, and so the modules' with a local
        connection: the tool on the simulator."""
        return dict({"PATH": PATH, "LC_ALL": "C.UTF-8",
                     "HOME": os.path.join(self.scratch, "home"),
                     "ANSIBLE_COLLECTIONS_PATH": self.collections,
                     "ANSIBLE_LOCAL_TEMP": os.path.join(self.scratch, "tmp"),
                     "ANSIBLE_REMOTE_TEMP": os.path.join(self.scratch,
                                                         "remote-tmp"),
                     "ANSIBLE_NOCOLOR": "1", "ANSIBLE_FORCE_COLOR": "0",
                     "ANSIBLE_RETRY_FILES_ENABLED": "False",
                     "ANSIBLE_BECOME_METHOD": "su",
                     "ANSIBLE_PYTHON_INTERPRETER": "/usr/bin/python3",
                     "LD_LIBRARY_PATH": os.path.dirname(self.sim),
                     "UARTMODE_SIM_STATE": self.state,
                     "UARTMODE_SIM_TRACE": self.trace}, **extra)

    def inside(self, argv, env, cwd):
        """Runs argv in the host, in a mount namespace that ends with it."""
        root = os.path.join(self.scratch, "root")
        script = [
            "set -eu",
            f"mount -t overlay overlay -o lowerdir=/,upperdir={self.upper},"
            f"workdir={self.scratch}/work {root}",
            f"mount -t proc proc {root}/proc",
            f"mount -t tmpfs -o mode=755 host-dev {root}/dev",
            f"mount -t tmpfs -o mode=1777 host-tmp {root}/tmp",
            f"mount -t tmpfs -o mode=755 host-run {root}/run",
            f"mkdir -m 1777 {root}/run/lock {root}/dev/shm",
            f"mount -t tmpfs -o mode=1777 host-shm {root}/dev/shm",
        ]
        for name, (major, minor) in DEVICES.items():
            script.append(f"mknod -m 666 {root}/dev/{name} c {major} {minor}")
        for path in self.shared:
            script += [f"mkdir -p {root}{path}",
                       f"mount --bind {path} {root}{path}"]
        script.append(f'cd {root} && exec chroot {root} sh -c \'cd "$0" && '
                      'exec "$@"\' "$@"')
        return subprocess.run(
            ["unshare", "--mount", "--propagation", "private", "sh", "-c",
             "\n".join(script), "sh", cwd] + argv,
            env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            text=True, timeout=300)

    def play(self, *options, **extra):
        """ansible-playbook as the README types it, with a local connection
        and the options given: its status, output and recap by host."""
        if os.path.exists(self.trace):
            os.remove(self.trace)
        run = self.inside(
            ["ansible-playbook", "-c", "local", "-i", "hosts.yml", "site.yml"]
            + list(options), self.environment(**extra), self.play_dir)
        recap = {m[1]: dict(zip(("ok", "changed", "unreachable", "failed"),
                                map(int, m.groups()[1:])))
                 for m in RECAP.finditer(run.stdout)}
        return run.returncode, run.stdout, recap

    def file(self, path):
        """A file of the host as the plays left it, or None."""
        where = os.path.join(self.upper, path.lstrip("/"))
        return open(where).read() if os.path.isfile(where) else None

    def snapshot(self):
        """{path: (size, mtime)} of the host's upper layer, but the
        directories that its mounts need."""
        found = {}
        for top, dirs, files in os.walk(self.upper):
            for name in dirs + files:
                path = os.path.join(top, name)
                relative = "/" + os.path.relpath(path, self.upper)
                if os.path.isdir(path) and not os.path.islink(path) and (
                        any(p == relative or p.startswith(relative + "/")
                            for p in self.shared)):
                    continue
                status = os.lstat(path)
                found[relative] = (status.st_size, status.st_mtime_ns)
        return found

    def changed(self):
        """What the plays changed on the host."""
        return sorted(path for path, status in self.snapshot().items()
                      if self.baseline.get(path) != status)

    def tool(self, *argv, **extra):
        env = dict(self.environment(**extra))
        env.pop("UARTMODE_SIM_TRACE")
        return subprocess.run([self.exe] + list(argv), env=env, text=True,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def registers(self):
        """0x1E9, and 0x1EA of UART 1 and 2 at function 0; 0x1E9 is put
        back as it was."""
        def debug():
            out = self.tool("debug")
            assert out.returncode == 0, out
            return [int(line.split()[1], 16)
                    for line in out.stdout.splitlines()[:3]]
        selection = debug()[0]
        banks = []
        for bank in (0x10, 0x20):
            assert self.tool("write", "489", str(bank)).returncode == 0
            banks.append(debug()[1])
        assert self.tool("write", "489", str(selection)).returncode == 0
        return [selection] + banks

    def writes(self, port):
        """The values the last play wrote to port."""
        if not os.path.exists(self.trace):
            return []
        return [int(value, 16) for kind, p, value in
                (line.split() for line in open(self.trace))
                if kind == "out" and int(p, 16) == port]


def set_up(scratch, collections=COLLECTIONS):
    files, commands = example()
    host = Host(str(scratch), collections)
    for name, text in files.items():
        with open(os.path.join(host.play_dir, name), "w") as f:
            f.write(text)
    package(str(scratch), host.exe, os.path.join(host.play_dir, "debs"))
    return host, commands


def options_of(commands):
    """The README's ansible-playbook commands: --check's options, and the
    run's (none but the inventory and the playbook)."""
    plays = [c for c in commands if c[0] == "ansible-playbook"]
    assert [c[:4] for c in plays] == [["ansible-playbook", "-i", "hosts.yml",
                                       "site.yml"]] * 2, plays
    assert plays[0][4:] == ["--check", "--diff"] and plays[1][4:] == [], plays
    return plays[0][4:]


# (host, /etc/default/uartmode's options, 0x1EA of UART 1 and 2 after)
EXAMPLE = [("press1", "-d 1 -m 2 -f 0 -d 2 -m 1 -f 1", [0x02, 0x05]),
           ("press2", "-d 1 -m 3", [0x03, 0x00])]


@pytest.mark.parametrize("name,options,registers", EXAMPLE,
                         ids=[e[0] for e in EXAMPLE])
def test_the_readme_example_as_typed(tmp_path, name, options, registers):
    host, commands = set_up(tmp_path)
    check = options_of(commands)
    status, out, recap = host.play(*check, "-l", name)
    assert status == 0 and recap[name]["failed"] == 0, out
    assert recap[name]["changed"] > 0, out
    assert "uartmode_1.0.0_amd64.deb would be copied and installed" in out
    assert f'+UARTMODE_OPTIONS="{options}"' in out.splitlines(), out
    assert host.changed() == [] and not os.path.exists(host.state), \
        host.changed()

    status, out, recap = host.play("-l", name)
    assert status == 0 and recap[name]["failed"] == 0, out
    assert recap[name]["changed"] > 0, out
    assert f'UARTMODE_OPTIONS="{options}"' in \
        host.file("/etc/default/uartmode").splitlines()
    assert "/usr/sbin/uartmode" in host.changed()
    assert host.registers() == [0x00] + registers

    status, out, recap = host.play("-l", name)
    assert status == 0 and recap[name] == dict(
        recap[name], changed=0, failed=0), out
    assert host.writes(0x1EA) == [] and host.writes(0x1EB) == [], out
    assert host.registers() == [0x00] + registers


def test_from_the_hosts_apt_repository(tmp_path):
    """uartmode_debs empty: uartmode from an apt repository that the host
    has (a file: one, the host's only); --check first, then the run."""
    host, commands = set_up(tmp_path)
    needed("dpkg-scanpackages")
    repo = os.path.join(host.scratch, "repo")
    os.rename(os.path.join(host.play_dir, "debs"), repo)
    listed = subprocess.run(["dpkg-scanpackages", "--multiversion", "."],
                            cwd=repo, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    assert listed.returncode == 0 and "Package: uartmode" in listed.stdout, \
        listed
    with open(os.path.join(repo, "Packages"), "w") as f:
        f.write(listed.stdout)
    made = host.inside(
        ["sh", "-euc", "rm -rf /etc/apt/sources.list.d/* && "
         f"echo 'deb [trusted=yes] file:{repo} ./' >/etc/apt/sources.list && "
         # apt's own user cannot read the scratch directory.
         "echo 'APT::Sandbox::User \"root\";' "
         ">/etc/apt/apt.conf.d/99uartmode-test && apt-get update -q"],
        host.environment(), "/")
    assert made.returncode == 0, made.stdout
    no_debs = ["-e", json.dumps({"uartmode_debs": []}), "-l", "press1"]
    status, out, recap = host.play(*options_of(commands), *no_debs)
    assert status == 0 and recap["press1"]["failed"] == 0, out
    task = out.split("Install uartmode from the host's apt repository", 1)
    assert len(task) == 2 and "changed: [press1]" in \
        task[1].split("\nTASK ", 1)[0], out
    assert "/usr/sbin/uartmode" not in host.changed()
    assert not os.path.exists(host.state)

    status, out, recap = host.play(*no_debs)
    assert status == 0 and recap["press1"]["failed"] == 0, out
    assert "/usr/sbin/uartmode" in host.changed()
    assert host.registers() == [0x00, 0x02, 0x05]
    status, out, recap = host.play(*no_debs)
    assert status == 0 and recap["press1"]["changed"] == 0, out


# uartmode_driver as people pass it, each false.
NO_DRIVER = [["-e", "uartmode_driver=false"], ["-e", "uartmode_driver=no"],
             ["-e", "uartmode_driver=0"], ["-e", "uartmode_driver=False"],
             ["-e", json.dumps({"uartmode_driver": "false"})]]
HEADERS_TASK = ("TASK [uartmode.uartmode.uartmode : Install what the driver "
                "needs")


def test_a_driver_passed_as_false_is_none(tmp_path):
    host, commands = set_up(tmp_path)
    check = options_of(commands)
    for given in NO_DRIVER:
        status, out, recap = host.play(*check, "-l", "press1", *given)
        assert status == 0 and recap["press1"]["failed"] == 0, (given, out)
        # The task that asks for the kernel's headers is skipped, and the
        # driver's tasks are not even included.
        task = out.split(HEADERS_TASK, 1)[1].split("\nTASK ", 1)[0]
        assert "skipping: [press1]" in task and "ok:" not in task and \
            "changed:" not in task, (given, task)
        assert "driver.yml" not in out and "linux-headers" not in out, \
            (given, out)
    status, out, recap = host.play("-l", "press1", *NO_DRIVER[0])
    assert status == 0 and recap["press1"]["failed"] == 0, out
    assert host.file("/etc/modprobe.d/uartmode.conf") is None
    assert "linux-headers" not in out


def test_a_check_with_the_driver_on_a_new_host(tmp_path):
    """The driver's tasks in check mode, before uartmode-dkms has made
    its group: they say what a run would do and change nothing."""
    host, commands = set_up(tmp_path)
    status, out, recap = host.play(*options_of(commands), "-l", "press1",
                                   "-e", json.dumps({
                                       "uartmode_driver": "yes",
                                       "uartmode_uart1_tty": "ttyS0",
                                       "uartmode_group_members": ["root"]}))
    assert status == 0 and recap["press1"]["failed"] == 0, out
    assert "root would be added to group uartmode, which uartmode-dkms " \
        "makes" in out, out
    assert "+options uartmode uart1=ttyS0" in out.splitlines(), out
    # apt's simulation of the driver's packages may keep its own log and
    # rebuild its own cache.
    apt = ("/var/log/apt", "/var/cache/apt")
    above = ("/var", "/var/log", "/var/cache")
    assert [p for p in host.changed() if p not in above + apt and
            not p.startswith(tuple(a + "/" for a in apt))] == [], \
        host.changed()
    assert not os.path.exists(host.state)


def test_a_tty_name_with_a_final_newline_is_refused(tmp_path):
    """What a YAML | block gives; refused before anything changes."""
    host, _ = set_up(tmp_path)
    for given in ({"uartmode_driver": True, "uartmode_uart1_tty": "ttyS0\n"},
                  {"uartmode_driver": "yes", "uartmode_uart2_tty": "ttyS1\n"}):
        status, out, recap = host.play("-l", "press1", "-e",
                                       json.dumps(given))
        assert status != 0 and recap["press1"]["failed"] == 1, out
        assert "uartmode_uart1_tty and\nuartmode_uart2_tty a tty's name" in \
            out or "uartmode_uart1_tty and uartmode_uart2_tty a tty's name" \
            in out, out
        assert host.changed() == [], host.changed()
        assert not os.path.exists(host.state)


def test_a_host_that_cannot_reach_the_ports(tmp_path):
    """An empty list changes nothing and fails nothing there; a list
    fails at the module, with the boot settings left as they were."""
    host, _ = set_up(tmp_path)
    status, out, recap = host.play("-l", "press1")
    assert status == 0 and recap["press1"]["failed"] == 0, out
    boot = host.file("/etc/default/uartmode")
    registers = host.registers()
    closed = {"UARTMODE_SIM_DRIVER": "closed"}
    assert host.tool("debug", **closed).returncode != 0

    status, out, recap = host.play(
        "-l", "press1", "-e", json.dumps({"uartmode_uarts": []}), **closed)
    assert status == 0 and recap["press1"]["failed"] == 0, out
    assert recap["press1"]["changed"] == 0, out
    assert host.writes(0x1E9) == [] and not os.path.exists(host.trace)
    assert host.file("/etc/default/uartmode") == boot

    status, out, recap = host.play(
        "-l", "press1", "-e", json.dumps(
            {"uartmode_uarts": [{"device": 2, "mode": "rs422"}]}), **closed)
    assert status != 0 and recap["press1"]["failed"] == 1, out
    said = host.tool("debug", **closed).stderr.strip()
    assert said and said in out, out
    assert host.file("/etc/default/uartmode") == boot
    assert host.registers() == registers


if __name__ == "__main__":
    sys.exit(pytest.main([__file__, "-p", "no:cacheprovider", "-q"]))
