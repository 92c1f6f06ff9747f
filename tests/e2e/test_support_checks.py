"""The guard of the host's state directories and the checks after every run notice what they
are there to notice."""
import fcntl
import os
import pathlib
import re
import shutil

import pytest

from support import host_guard
from support.checks import Check, faults_after_run, lock_is_free, temporaries
from support.runner import Runner


def make_tree(top: pathlib.Path):
    (top / "sub").mkdir(parents=True)
    (top / "sub" / "local.db").write_bytes(b"db")


GUARD_CASES = {
    "created": (None, lambda top: make_tree(top), r"was created"),
    "created as a file": (None, lambda top: top.write_bytes(b""), r"was created"),
    "removed": (make_tree, shutil.rmtree, r"was removed"),
    "file added": (make_tree, lambda top: (top / "new").write_bytes(b""), r"changed: \., new$"),
    "file grown": (make_tree, lambda top: (top / "sub" / "local.db").write_bytes(b"db2"),
                   r"changed: sub/local.db$"),
    "mode changed": (make_tree, lambda top: (top / "sub").chmod(0o700), r"changed: sub$"),
    "time changed": (make_tree, lambda top: os.utime(top / "sub" / "local.db", (1, 1)),
                     r"changed: sub/local.db$"),
}


@pytest.mark.parametrize("before, change, reported", GUARD_CASES.values(), ids=GUARD_CASES)
def test_the_host_guard_reports_each_change(tmp_path, before, change, reported):
    top = tmp_path / "korvel"
    if before is not None:
        before(top)
    first = host_guard.snapshot([top])
    assert host_guard.changes(first, host_guard.snapshot([top])) == []
    change(top)
    found = host_guard.changes(first, host_guard.snapshot([top]))
    assert len(found) == 1 and found[0].startswith(str(top)), found
    assert re.search(reported, found[0]), found


def test_the_host_guard_watches_the_state_directories(request):
    assert "host_state_unchanged" in request.fixturenames
    assert [str(p) for p in host_guard.HOST_STATE_PATHS] == \
        ["/pkg", "/var/lib/korvel", "/var/cache/korvel", "/var/config/korvel"]


def test_a_lock_is_free_unless_another_open_file_holds_it(tmp_path):
    lock = tmp_path / "korvel.lock"
    assert lock_is_free(lock)
    assert not lock.exists()
    lock.write_bytes(b"")
    assert lock_is_free(lock)
    with open(lock) as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        assert not lock_is_free(lock)
        fcntl.flock(held, fcntl.LOCK_UN)
        assert lock_is_free(lock)


@pytest.mark.parametrize("name, temporary", [
    ("hello=1.0@x86_64-tamrel-linux.pkg.tmp", True), ("repo.db.tmp", True), (".tmpA1b2C3", True),
    (".tmp", True), ("hello.pkg", False), ("tmp", False), ("a.tmpx", False), ("tmp.d", False),
])
def test_temporaries_are_found_at_any_depth(tmp_path, name, temporary):
    deep = tmp_path / "repo" / "main"
    deep.mkdir(parents=True)
    (deep / name).write_bytes(b"")
    assert temporaries(tmp_path) == ([deep / name] if temporary else [])


def plant(path: pathlib.Path):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(b"")


PLANTED = {
    Check.NO_CACHE_TEMPORARIES:
        lambda root: plant(root / "var/cache/korvel/repo/main/a=1@x.pkg.tmp"),
    Check.NO_TMPDIR_TEMPORARIES: lambda root: (root / "tmp" / ".tmpQx81Ab").mkdir(),
    Check.NO_STORE_TEMPORARIES: lambda root: (root / "pkg" / ".tmpQx81Ab").mkdir(parents=True),
    Check.NO_OPERATION_RECORD: lambda root: plant(root / "var/lib/korvel/operation"),
    Check.LOCK_FREE: None,  # held by the test itself below
    Check.NOT_KILLED: None,  # a status below 0
}


@pytest.mark.parametrize("check", list(Check), ids=lambda check: check.name)
def test_each_check_finds_its_fault_and_can_be_left_out_alone(tmp_path, check):
    root = tmp_path / "root"
    (root / "tmp").mkdir(parents=True)
    plant(root / "var/lib/korvel/korvel.lock")
    with open(root / "var/lib/korvel/korvel.lock") as lock:
        if check is Check.LOCK_FREE:
            fcntl.flock(lock, fcntl.LOCK_EX)
        if PLANTED[check] is not None:
            PLANTED[check](root)
        status = -9 if check is Check.NOT_KILLED else 0
        others = set(Check) - {check}
        assert len(faults_after_run(status, root, root / "tmp")) == 1
        assert len(faults_after_run(status, root, root / "tmp", unchecked=others)) == 1
        assert faults_after_run(status, root, root / "tmp", unchecked={check}) == []


def test_a_run_in_root_fails_on_a_planted_leftover_unless_told(run_in_root, scratch_root):
    leftover = scratch_root.cache_dir / "repo" / "main" / "a=1@x.pkg.tmp"
    plant(leftover)
    with pytest.raises(AssertionError, match=rf"after korvel-cli --chroot .* init-db:\n"
                                             rf"  left behind: {leftover}"):
        run_in_root("init-db")
    assert run_in_root("init-db", unchecked={Check.NO_CACHE_TEMPORARIES}).returncode == 0
    assert leftover.exists()


def test_a_run_without_root_fails_on_a_leftover_in_its_tmpdir(tmp_path):
    program = tmp_path / "leave-temporary"
    program.write_text('#!/bin/sh\nmkdir "$TMPDIR/.tmpAbC123"\n')
    program.chmod(0o755)
    runner = Runner(program, tmp_path / "tmpdir")
    runner.host_tmpdir.mkdir()
    with pytest.raises(AssertionError, match=r"left behind: .*/tmpdir/\.tmpAbC123"):
        runner.run()


@pytest.mark.parametrize("args, tmpdir", [(["--chroot", "ROOT"], "/tmp"), ([], "HOST")])
def test_each_run_gets_its_own_tmpdir(tmp_path, args, tmpdir):
    program = tmp_path / "show-tmpdir"
    program.write_text('#!/bin/sh\nprintf %s "$TMPDIR"\n')
    program.chmod(0o755)
    runner = Runner(program, tmp_path / "host-tmp")
    result = runner.run(*(tmp_path if arg == "ROOT" else arg for arg in args))
    assert result.stdout.decode() == (str(runner.host_tmpdir) if tmpdir == "HOST" else tmpdir)
