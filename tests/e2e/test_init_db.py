"""init-db: the library handle opened and closed inside a changed root."""
import fcntl
import os
import sqlite3
import stat
import subprocess
import time

from support.environment import child_env

TABLES = ["concept", "dependency", "installation", "sqlite_sequence"]
CREATED = ["pkg", "var", "var/cache", "var/cache/korvel", "var/config", "var/config/korvel",
           "var/lib", "var/lib/korvel", "var/lib/korvel/korvel.lock", "var/lib/korvel/local.db"]


def tree(root):
    return sorted(str(path.relative_to(root)) for path in root.rglob("*"))


def tables(db_path):
    with sqlite3.connect(db_path) as db:
        return [row[0] for row in db.execute(
            "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")]


def test_init_db_creates_the_state_of_a_fresh_root(run_in_root, scratch_root):
    before = tree(scratch_root.path)
    result = run_in_root("init-db", preexec_fn=lambda: os.umask(0o027))
    assert (result.returncode, result.stdout, result.stderr) == (0, b"", b"")
    assert tree(scratch_root.path) == sorted(before + CREATED)
    for directory in ("pkg", "var", "var/lib/korvel", "var/cache/korvel", "var/config/korvel"):
        assert stat.S_IMODE(scratch_root.inside(directory).stat().st_mode) == 0o750, directory
    lock = scratch_root.state_dir / "korvel.lock"
    assert stat.S_IMODE(lock.stat().st_mode) == 0o640
    assert lock.read_bytes() == b""
    assert stat.S_IMODE((scratch_root.state_dir / "local.db").stat().st_mode) == 0o640
    assert tables(scratch_root.state_dir / "local.db") == TABLES


def test_init_db_again_changes_nothing(run_in_root, scratch_root):
    assert run_in_root("init-db").returncode == 0
    db_path = scratch_root.state_dir / "local.db"
    with sqlite3.connect(db_path) as db:
        db.execute("INSERT INTO \"concept\"(\"concept_ident\", \"provider\") VALUES('c', 'p=1@x')")
    schema_before = sqlite3.connect(db_path).execute("SELECT sql FROM sqlite_master").fetchall()
    assert run_in_root("init-db").returncode == 0
    with sqlite3.connect(db_path) as db:
        assert db.execute("SELECT sql FROM sqlite_master").fetchall() == schema_before
        assert db.execute("SELECT * FROM \"concept\"").fetchall() == [(1, "c", "p=1@x")]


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
    assert tables(scratch_root.state_dir / "local.db") == TABLES


def test_init_db_failures(run_in_root, scratch_root):
    scratch_root.state_dir.mkdir(parents=True)
    (scratch_root.state_dir / "local.db").write_bytes(b"x" * 2048)
    result = run_in_root("init-db")
    assert (result.returncode, result.stdout) == (1, b"")
    assert result.stderr == b"error: file is not a database\n"

    (scratch_root.state_dir / "local.db").unlink()
    (scratch_root.state_dir / "korvel.lock").unlink()
    scratch_root.state_dir.chmod(0o555)
    result = run_in_root("init-db", env={"LANG": "ja_JP.UTF-8"})
    assert result.returncode == 1
    assert result.stderr.decode() == \
        "エラー：Korvel データベースのロックに失敗しました：Permission denied (os error 13)\n"
