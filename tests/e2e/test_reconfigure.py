"""reconfigure: an installed package's configure scripts run once more."""
import fcntl
import os
import select
import subprocess
import time

import pytest

from support import packages, scenario
from support.scenario import configure_dir, install_by_hand, store_dir
from support.checks import faults_after_run
from support.environment import child_env

RECORD = "/record"
# Each script appends one line: its name and what its environment and arguments hold.
RECORDING = ('#!/bin/sh\necho "{name} ACTION=$ACTION PREFIX=$PREFIX '
             'INTERACTIVE=${{INTERACTIVE-unset}} ARGS=$#" >> ' + RECORD + '\n')


def recording(*names) -> dict:
    return {name: RECORDING.format(name=name) for name in names}


def recorded(root) -> list:
    path = scenario.host_path(root, RECORD)
    return path.read_text().splitlines() if path.exists() else []


def line(name, pkg_manifest, interactive="1") -> str:
    return (f"{name} ACTION=configure PREFIX={store_dir(pkg_manifest)} "
            f"INTERACTIVE={interactive} ARGS=0")


FOO = packages.manifest("foo")


def test_every_script_runs_in_byte_order(run_in_root, scratch_root, initialised):
    names = ["b", "B", "a", "10", "9", "a.b", "_x", "a-"]
    install_by_hand(scratch_root, FOO, configure=recording(*names))
    scenario.assert_ran(run_in_root("reconfigure", "foo"), 0)
    assert recorded(scratch_root) == [line(name, FOO) for name in sorted(names)]
    assert sorted(names) == ["10", "9", "B", "_x", "a", "a-", "a.b", "b"]


@pytest.mark.parametrize("flags, env, interactive", [
    ((), {}, "1"),
    (("-I",), {}, "unset"),
    (("--non-interactive",), {}, "unset"),
    # A non-interactive run leaves an inherited value as it was; an interactive one sets it.
    (("-I",), {"INTERACTIVE": "7"}, "7"),
    ((), {"INTERACTIVE": "7"}, "1"),
    # ACTION and PREFIX are the run's whatever the caller had.
    ((), {"ACTION": "install", "PREFIX": "/elsewhere"}, "1"),
])
def test_environment_of_the_scripts(run_in_root, scratch_root, initialised, flags, env,
                                    interactive):
    install_by_hand(scratch_root, FOO, configure=recording("a", "b"))
    scenario.assert_ran(run_in_root("reconfigure", *flags, "foo", env=env), 0)
    assert recorded(scratch_root) == [line(name, FOO, interactive) for name in ("a", "b")]


@pytest.mark.parametrize("flags, interactive", [((), "1"), (("-I",), "unset")])
def test_one_item_runs_alone(run_in_root, scratch_root, initialised, flags, interactive):
    install_by_hand(scratch_root, FOO, configure=recording("a", "b", "c"))
    scenario.assert_ran(run_in_root("reconfigure", *flags, "foo", "b"), 0)
    assert recorded(scratch_root) == [line("b", FOO, interactive)]


@pytest.mark.parametrize("item", ["missing", "", ".", "..", "../x", "sub/b", "sub/", "/bin/sh",
                                  "A"])
@pytest.mark.parametrize("flags", [(), ("-I",)])
def test_an_item_that_is_no_script_of_the_package(run_in_root, scratch_root, initialised, item,
                                                  flags):
    install_by_hand(scratch_root, FOO, configure=recording("a"))
    # Scripts that a path leading out of the configure directory would reach.
    (scratch_root.inside(configure_dir(FOO)) / "sub").mkdir()
    (scratch_root.inside(configure_dir(FOO)) / "sub" / "b").write_text(RECORDING.format(name="b"))
    (scratch_root.inside(configure_dir(FOO)) / "sub" / "b").chmod(0o755)
    escaped = scratch_root.inside("/var/lib/korvel/configure/x")
    escaped.write_text(RECORDING.format(name="x"))
    escaped.chmod(0o755)
    scenario.assert_ran(run_in_root("reconfigure", *flags, "foo", item), 1,
                        stderr="error: no such item\n")
    assert recorded(scratch_root) == []


def test_a_failing_script_ends_the_run(run_in_root, scratch_root, initialised):
    scripts = recording("a", "c")
    scripts["b"] = RECORDING.format(name="b") + "exit 3\n"
    install_by_hand(scratch_root, FOO, configure=scripts)
    scenario.assert_ran(run_in_root("reconfigure", "foo"), 1,
                        stderr="error: process exited with code 3\n")
    assert recorded(scratch_root) == [line("a", FOO), line("b", FOO)]
    # Named alone it fails the same way.
    scenario.assert_ran(run_in_root("reconfigure", "foo", "b"), 1,
                        stderr="error: process exited with code 3\n")


def test_a_script_that_cannot_start(run_in_root, scratch_root, initialised):
    scripts = recording("b")
    scripts["a"] = (RECORDING.format(name="a"), 0o644)
    install_by_hand(scratch_root, FOO, configure=scripts)
    scenario.assert_ran(run_in_root("reconfigure", "foo"), 1,
                        stderr="error: Permission denied (os error 13)\n")
    assert recorded(scratch_root) == []


def test_scripts_write_to_the_terminal_streams(run_in_root, scratch_root, initialised):
    install_by_hand(scratch_root, FOO, configure={"a": "#!/bin/sh\necho out\necho err >&2\n"})
    scenario.assert_ran(run_in_root("reconfigure", "foo"), 0, stdout="out\n", stderr="err\n")


def test_a_package_without_scripts(run_in_root, scratch_root, initialised):
    scenario.record_installation(scratch_root, FOO)
    scenario.assert_ran(run_in_root("reconfigure", "foo"), 0)


def test_the_one_package_the_spec_names(run_in_root, scratch_root, initialised):
    older, newer = packages.manifest("foo", "1.0"), packages.manifest("foo", "2.0")
    install_by_hand(scratch_root, older, configure=recording("a"))
    install_by_hand(scratch_root, newer, configure=recording("a"))
    scenario.assert_ran(
        run_in_root("reconfigure", "foo"), 1,
        stderr='error: The specified package spec "foo" was not unique.\n'
               "note: The following packages were matched:\n"
               f" - {packages.ident(older)}\n - {packages.ident(newer)}\n\n")
    assert recorded(scratch_root) == []
    scenario.assert_ran(run_in_root("reconfigure", "foo (>=2.0)"), 0)
    assert recorded(scratch_root) == [line("a", newer)]


@pytest.mark.parametrize("spec, shown", [
    ("nothere", "nothere"), ("foo(>=2.0)", "foo (>=2.0)"), ("foo@other", "foo @other")])
def test_no_package_matches(run_in_root, scratch_root, initialised, spec, shown):
    install_by_hand(scratch_root, FOO, configure=recording("a"))
    scenario.assert_ran(run_in_root("reconfigure", spec), 1,
                        stderr=f'error: The specified package "{shown}" was not found.\n')
    assert recorded(scratch_root) == []


@pytest.mark.parametrize("args", [(), ("foo (",), ("a b",), ("-I",), ("foo", "a", "b")])
def test_usage_errors_run_nothing(run_in_root, scratch_root, args):
    result = run_in_root("reconfigure", *args)
    scenario.assert_ran(result, 2, stderr=scenario.re.compile(
        "^error: .*Usage: korvel-cli reconfigure", scenario.re.S))
    assert not scratch_root.state_dir.exists()


def test_the_store_lock_is_held_while_a_script_runs(cli_binary, scratch_root, run_in_root,
                                                    initialised):
    for fifo in ("/started", "/gate"):
        os.mkfifo(scratch_root.inside(fifo))
    install_by_hand(scratch_root, FOO, configure={"a": "#!/bin/sh\necho started > /started\nread go < /gate\n"})
    child = subprocess.Popen(
        [str(cli_binary), "--chroot", str(scratch_root.path), "reconfigure", "foo"],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        env=child_env({"TMPDIR": "/tmp"}))
    started = os.open(scratch_root.inside("/started"), os.O_RDONLY | os.O_NONBLOCK)
    try:
        deadline = time.monotonic() + 20
        while child.poll() is None and time.monotonic() < deadline:
            if select.select([started], [], [], 0.1)[0] and os.read(started, 64):
                break
        assert child.poll() is None, child.communicate()
        with open(scratch_root.state_dir / "korvel.lock", "w") as lock:
            with pytest.raises(BlockingIOError):
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        with open(scratch_root.inside("/gate"), "w") as gate:
            gate.write("go\n")
    finally:
        os.close(started)
    out, err = child.communicate(timeout=30)
    assert (child.returncode, out, err) == (0, b"", b"")
    assert faults_after_run(child.returncode, scratch_root.path, scratch_root.inside("/tmp")) \
        == []
