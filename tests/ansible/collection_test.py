"""The collection uartmode.uartmode as Ansible users get it: built into
its tarball, installed from it into a scratch collections path, both
modules and the role shown by ansible-doc, and the README's playbook run
from the installed collection on a throwaway host (see play_test.py).
Then ansible-test sanity on a copy of the collection, with the tests that
need no download (the others install their Python requirements with pip).

    UARTMODE_EXE=build/linux/uartmode UARTMODE_SIM=build/linux/libinpout32.so \
        pytest-3 -p no:cacheprovider tests/ansible/collection_test.py
"""

import os
import re
import shutil
import subprocess
import sys
import tarfile

import pytest

import play_test

COLLECTION = os.path.join(play_test.COLLECTIONS, "ansible_collections",
                          "uartmode", "uartmode")
TARBALL = "uartmode-uartmode-1.0.0.tar.gz"
# The sanity tests that run without a download, where they have files to
# check: those that an ansible-core has of these are run, and these at
# least must be among them.
OFFLINE = ["action-plugin-docs", "compile", "future-import-boilerplate",
           "ignores", "line-endings", "metaclass-boilerplate", "no-assert",
           "no-basestring", "no-dict-iteritems", "no-dict-iterkeys",
           "no-dict-itervalues", "no-get-exception", "no-illegal-filenames",
           "no-main-display", "no-smart-quotes", "no-unicode-literals",
           "replace-urlopen", "shebang", "symlinks", "use-argspec-type-path",
           "use-compat-six"]
ALWAYS = ["compile", "line-endings", "no-smart-quotes", "shebang", "symlinks",
          "use-argspec-type-path"]


def run(argv, scratch, cwd=None, **env):
    play_test.needed(argv[0])
    done = subprocess.run(argv, cwd=cwd, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, timeout=600,
                          env=dict(os.environ, HOME=str(scratch),
                                   ANSIBLE_NOCOLOR="1",
                                   ANSIBLE_LOCAL_TEMP=str(scratch / "tmp"),
                                   **env))
    return done.returncode, done.stdout


def test_built_installed_and_played(tmp_path):
    status, out = run(["ansible-galaxy", "collection", "build", COLLECTION,
                       "--output-path", str(tmp_path)], tmp_path)
    assert status == 0, out
    tarball = tmp_path / TARBALL
    with tarfile.open(tarball) as tar:
        members = {m.name: m for m in tar.getmembers()}
        licence = tar.extractfile(members["LICENSE"]).read().decode()
    for name in ("MANIFEST.json", "FILES.json", "README.md",
                 "plugins/modules/uartmode.py",
                 "plugins/modules/uartmode_driver.py",
                 "roles/uartmode/tasks/main.yml",
                 "roles/uartmode/meta/argument_specs.yml"):
        assert name in members, sorted(members)
    assert licence.startswith("MIT License") and members["LICENSE"].isfile()
    assert not [n for n in members if n.startswith("tests/output")]

    installed = tmp_path / "collections"
    status, out = run(["ansible-galaxy", "collection", "install",
                       str(tarball), "-p", str(installed)], tmp_path)
    assert status == 0 and "uartmode.uartmode:1.0.0 was installed" in out, \
        out
    paths = {"ANSIBLE_COLLECTIONS_PATH": str(installed)}
    for kind, name, said in (
            ("module", "uartmode.uartmode.uartmode",
             "Reads the mode and flow control of both UARTs"),
            ("module", "uartmode.uartmode.uartmode_driver",
             "fails when Secure Boot is on and the key"),
            ("role", "uartmode.uartmode.uartmode",
             "Set up the on-board UARTs with uartmode")):
        status, out = run(["ansible-doc", "-t", kind, name], tmp_path,
                          **paths)
        assert status == 0 and said in " ".join(out.split()), out
        assert str(installed) in out, out
    status, out = run(["ansible-doc", "-t", "module", "-l",
                       "uartmode.uartmode"], tmp_path, **paths)
    assert sorted(re.findall(r"^(uartmode\.uartmode\.\S+)", out, re.M)) == [
        "uartmode.uartmode.uartmode", "uartmode.uartmode.uartmode_driver"], out

    # The README's run, with the installed collection, not the checkout's.
    host, _ = play_test.set_up(tmp_path / "host", str(installed))
    status, out, recap = host.play("-l", "press1")
    assert status == 0 and recap["press1"]["failed"] == 0, out
    assert recap["press1"]["changed"] > 0
    assert 'UARTMODE_OPTIONS="-d 1 -m 2 -f 0 -d 2 -m 1 -f 1"' in \
        host.file("/etc/default/uartmode").splitlines()
    assert host.registers() == [0x00, 0x02, 0x05]


def sanity(copy, scratch, tests):
    python = f"{sys.version_info.major}.{sys.version_info.minor}"
    argv = ["ansible-test", "sanity", "--python", python]
    for test in tests:
        argv += ["--test", test]
    return run(argv, scratch, cwd=copy)


def test_ansible_test_sanity(tmp_path):
    copy = tmp_path / "ansible_collections" / "uartmode" / "uartmode"
    shutil.copytree(COLLECTION, copy)
    # ansible-test reads the files of the git work tree it is in, which
    # would be the checkout's, where the build tree is ignored: the copy
    # is one of its own.
    status, out = run(["git", "init", "-q", str(copy)], tmp_path)
    assert status == 0, out
    status, out = run(["git", "add", "-A"], tmp_path, cwd=copy)
    assert status == 0, out
    status, out = run(["ansible-test", "sanity", "--list-tests"], tmp_path,
                      cwd=copy)
    assert status == 0, out
    tests = [t for t in OFFLINE if t in out.split()]
    assert set(ALWAYS) <= set(tests), out
    status, out = sanity(copy, tmp_path, tests)
    assert status == 0, out
    ran = re.findall(r'^Running sanity test "([^"]+)"', out, re.M)
    assert ran == tests, out
    assert "No tests applicable" not in out, out
    print(f"ansible-test sanity passed: {' '.join(ran)}")

    # A module that breaks a convention fails it.
    module = copy / "plugins" / "modules" / "uartmode.py"
    text = module.read_text()
    module.write_text(text.replace("#!/usr/bin/python\n",
                                   "#!/usr/bin/python3\n", 1))
    status, out = sanity(copy, tmp_path, ["shebang"])
    assert status != 0 and "plugins/modules/uartmode.py:1:1" in out, out


if __name__ == "__main__":
    sys.exit(pytest.main([__file__, "-p", "no:cacheprovider", "-q"]))
