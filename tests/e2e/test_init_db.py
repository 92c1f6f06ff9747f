"""init-db: the library handle opened and closed inside a changed root."""
import contextlib
import fcntl
import os
import sqlite3
import stat
import subprocess
import time

from support.checks import faults_after_run
from support.environment import child_env
from support.scenario import assert_ran, local_rows, local_tables, tree

TABLES = ["concept", "dependency", "installation", "sqlite_sequence"]
CREATED = ["pkg", "var", "var/cache", "var/cache/korvel", "var/config", "var/config/korvel",
           "var/lib", "var/lib/korvel", "var/lib/korvel/korvel.lock", "var/lib/korvel/local.db"]
MADE_DIRS = ["pkg", "var", "var/lib/korvel", "var/cache/korvel", "var/config/korvel"]


def permission_bits(root, paths):
    return {path: stat.S_IMODE(root.inside(path).stat().st_mode) for path in paths}


def test_init_db_creates_the_state_of_a_fresh_root(run_in_root, scratch_root):
    before = tree(scratch_root)
    assert_ran(run_in_root("init-db", preexec_fn=lambda: os.umask(0o027)), 0)
    assert tree(scratch_root) == sorted(before + CREATED)
    # The caller's umask is not the one the command creates with: that is 022.
    assert permission_bits(scratch_root, MADE_DIRS) == dict.fromkeys(MADE_DIRS, 0o755)
    files = ["var/lib/korvel/korvel.lock", "var/lib/korvel/local.db"]
    assert permission_bits(scratch_root, files) == dict.fromkeys(files, 0o644)
    assert (scratch_root.state_dir / "korvel.lock").read_bytes() == b""
    assert local_tables(scratch_root) == TABLES


def schema(db_path):
    with contextlib.closing(sqlite3.connect(db_path)) as db:
        return db.execute("SELECT sql FROM sqlite_master").fetchall()


def test_init_db_again_changes_nothing(run_in_root, scratch_root):
    assert_ran(run_in_root("init-db"), 0)
    db_path = scratch_root.state_dir / "local.db"
    with sqlite3.connect(db_path) as db:
        db.execute("INSERT INTO \"concept\"(\"concept_ident\", \"provider\") VALUES('c', 'p=1@x')")
    schema_before = schema(db_path)
    assert_ran(run_in_root("init-db"), 0)
    assert schema(db_path) == schema_before
    assert local_rows(scratch_root, "concept") == \
        [{"id": 1, "concept_ident": "c", "provider": "p=1@x"}]


def waits_for_flock(pid):
    with open("/proc/locks") as locks:
        return any("->" in line and "FLOCK" in line and f" {pid} " in line for line in locks)


def test_init_db_waits_while_another_instance_holds_the_lock(cli_binary, scratch_root):
    scratch_root.state_dir.mkdir(parents=True)
    with open(scratch_root.state_dir / "korvel.lock", "w") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        child = subprocess.Popen([str(cli_binary), "--chroot", str(scratch_root.path), "init-db"],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, env=child_env())
        deadline = time.monotonic() + 20
        while not waits_for_flock(child.pid) and child.poll() is None \
                and time.monotonic() < deadline:
            time.sleep(0.01)
        assert waits_for_flock(child.pid)
        # Waiting on the lock, it has not opened the database yet.
        assert not (scratch_root.state_dir / "local.db").exists()
        fcntl.flock(held, fcntl.LOCK_UN)
    out, err = child.communicate(timeout=30)
    assert (child.returncode, out, err) == (0, b"", b"")
    tmpdir = scratch_root.inside("/tmp")
    assert faults_after_run(child.returncode, scratch_root.path, tmpdir) == []
    assert local_tables(scratch_root) == TABLES


def test_init_db_fails_on_a_file_that_is_no_database(run_in_root, scratch_root):
    scratch_root.state_dir.mkdir(parents=True)
    (scratch_root.state_dir / "local.db").write_bytes(b"x" * 2048)
    assert_ran(run_in_root("init-db"), 1, stderr="error: file is not a database\n")


def test_init_db_fails_when_the_lock_cannot_be_created(run_in_root, scratch_root):
    scratch_root.state_dir.mkdir(parents=True)
    scratch_root.state_dir.chmod(0o555)
    assert_ran(run_in_root("init-db", env={"LANG": "ja_JP.UTF-8"}), 1, stderr=(
        "エラー：Korvel データベースのロックに失敗しました：Permission denied (os error 13)\n"))
