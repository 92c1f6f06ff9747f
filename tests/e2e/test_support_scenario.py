"""The rules of scenario tests hold where they should and fail where they should."""
import os
import re
import sqlite3
import subprocess

import pytest

from support import kills, packages, scenario


@pytest.fixture
def populated(scratch_root):
    scratch_root.inside("/pkg/a").mkdir(parents=True)
    scratch_root.inside("/pkg/a/file").write_bytes(b"x")
    scratch_root.inside("/pkg/a/dangling").symlink_to("/no/such/file")
    os.mkfifo(scratch_root.inside("/pkg/a/fifo"))
    return scratch_root


@pytest.mark.parametrize("path, kind, wrong_kind", [
    ("/pkg/a", "dir", "file"), ("/pkg/a/file", "file", "dir"),
    ("/pkg/a/dangling", "symlink", "file"),
    ("/pkg/a/fifo", "fifo", "char"), ("pkg/a/file", None, "block"),
])
def test_assert_exists_knows_each_kind(populated, path, kind, wrong_kind):
    assert scenario.assert_exists(populated, path, kind).st_nlink >= 1
    with pytest.raises(AssertionError, match=f"is not a {wrong_kind}"):
        scenario.assert_exists(populated, path, wrong_kind)


@pytest.mark.parametrize("path", ["/pkg/a/missing", "/pkg/missing/file"])
def test_assert_exists_fails_on_a_missing_path(populated, path):
    with pytest.raises(AssertionError, match="does not exist"):
        scenario.assert_exists(populated, path)
    scenario.assert_absent(populated, path)


def test_assert_absent_fails_even_on_a_dangling_link(populated):
    with pytest.raises(AssertionError, match="/pkg/a/dangling exists"):
        scenario.assert_absent(populated, "/pkg/a/dangling")


def completed(status, stdout=b"", stderr=b""):
    return subprocess.CompletedProcess([], status, stdout, stderr)


@pytest.mark.parametrize("result, expected", [
    (completed(1), {"status": 0}),
    (completed(0, stdout=b"x"), {"status": 0}),
    (completed(0, stderr=b"warning\n"), {"status": 0}),
    (completed(0, stdout=b"one\n"), {"status": 0, "stdout": "one"}),
    (completed(2, stderr=b"error: bad"), {"status": 2, "stderr": re.compile("^warning")}),
])
def test_assert_ran_fails_on_any_difference(result, expected):
    with pytest.raises(AssertionError, match=f"status {result.returncode}\nstdout: "):
        scenario.assert_ran(result, **expected)


def test_assert_ran_passes_on_exact_texts_and_patterns():
    scenario.assert_ran(completed(2, b"out\n", b"error: bad thing\n"), 2, stdout="out\n",
                        stderr=re.compile("bad"))


def test_local_rows_reads_a_table_in_row_order(run_in_root, scratch_root):
    scenario.assert_ran(run_in_root("init-db"), 0)
    with sqlite3.connect(scratch_root.state_dir / "local.db") as db:
        db.executemany('INSERT INTO "concept"("concept_ident", "provider") VALUES(?, ?)',
                       [("z", "p=1@x"), ("a", "q=2@x")])
    assert scenario.local_rows(scratch_root, "concept") == [
        {"id": 1, "concept_ident": "z", "provider": "p=1@x"},
        {"id": 2, "concept_ident": "a", "provider": "q=2@x"}]
    assert scenario.local_rows(scratch_root, "installation") == []
    with pytest.raises(AssertionError, match="no table 'concept\" --'"):
        scenario.local_rows(scratch_root, 'concept" --')


def test_local_rows_never_creates_a_database(scratch_root):
    with pytest.raises(sqlite3.OperationalError):
        scenario.local_rows(scratch_root, "installation")
    scenario.assert_absent(scratch_root, "/var/lib/korvel/local.db")


@pytest.mark.parametrize("name, inside", [
    (None, f"/packages/hello=1.0.0@{packages.HOST_ARCH}.pkg"),
    ("odd name.pkg", "/packages/odd name.pkg"),
])
def test_package_file_builds_inside_the_root(scratch_root, name, inside):
    path = scenario.package_file(scratch_root, packages.manifest("hello"), name=name,
                                 bundle={"f": packages.File("x")}, compression="gzip")
    assert path == inside
    members = packages.read_members(scratch_root.inside(path))
    assert [m.name for m in members] == ["PkgManifest.json", "bundle", "bundle/f"]


def test_tree_lists_every_path_below_the_root(populated):
    assert [p for p in scenario.tree(populated) if p.startswith("pkg")] == \
        ["pkg", "pkg/a", "pkg/a/dangling", "pkg/a/fifo", "pkg/a/file"]


@pytest.fixture
def stateful(tmp_path):
    """A small tree with a database, as a root's state holds it."""
    top = tmp_path / "top"
    (top / "pkg" / "a").mkdir(parents=True)
    (top / "pkg" / "a" / "file").write_text("x")
    (top / "pkg" / "a" / "link").symlink_to("file")
    (top / "tmp" / "scratch").mkdir(parents=True)
    with sqlite3.connect(top / "rows.db") as db:
        db.execute('CREATE TABLE "t"("id" INTEGER PRIMARY KEY, "name" TEXT, "date" INTEGER)')
        db.executemany('INSERT INTO "t"("name", "date") VALUES(?, ?)', [("a", 1), ("b", 2)])
    db.close()
    return top


def state_of(top):
    return scenario.state(top, skipped={"tmp"}, databases={"rows.db": DATABASE},
                          timed={"pkg"})


DATABASE = scenario.Database(frozenset({"id", "date"}))


def test_state_holds_every_entry_and_the_rows_of_a_database(stateful):
    taken = state_of(stateful)
    assert sorted(taken) == ["pkg", "pkg/a", "pkg/a/file", "pkg/a/link", "rows.db"]
    assert taken["pkg/a/link"] == ("symlink", "file")
    assert taken["rows.db"][0] == "database"
    assert taken["rows.db"][1][0][2] == (("a",), ("b",))


def touch_time(top):
    os.utime(top / "pkg" / "a" / "file", ns=(0, 5))


def renumber(top):
    with sqlite3.connect(top / "rows.db") as db:
        db.execute('UPDATE "t" SET "id" = "id" + 10, "date" = 0')
    db.close()


def not_a_database(top):
    (top / "rows.db").write_bytes(b"x" * 1024)


@pytest.mark.parametrize("change, difference", [
    (lambda top: (top / "pkg" / "a" / "file").write_text("y"), "pkg/a/file: ('file'"),
    (lambda top: (top / "pkg" / "a" / "file").chmod(0o600), "pkg/a/file: ('file', '0o644'"),
    (touch_time, "pkg/a/file: ('file'"),
    (lambda top: (top / "pkg" / "a" / "file").unlink(), "pkg/a/file: missing"),
    (lambda top: (top / "pkg" / ".tmp1").mkdir(), "pkg/.tmp1: left over ('dir', '0o755')"),
    (lambda top: sqlite3.connect(top / "rows.db").execute(
        'UPDATE "t" SET "name" = \'c\' WHERE "name" = \'b\'').connection.commit(),
     "rows.db: table t row 2: column 1: 'b' != 'c'"),
    (lambda top: sqlite3.connect(top / "rows.db").execute(
        'DELETE FROM "t" WHERE "name" = \'b\'').connection.commit(),
     "rows.db: table t: 2 rows != 1 rows"),
    (not_a_database, "rows.db: ('database', "),
], ids=["content", "mode", "payload time", "missing", "left over", "row", "rows", "unreadable"])
def test_differences_name_each_change(stateful, change, difference):
    before = state_of(stateful)
    change(stateful)
    found = scenario.differences(before, state_of(stateful))
    assert len(found) == 1 and found[0].startswith(difference), found


@pytest.mark.parametrize("change", [
    renumber, lambda top: (top / "tmp" / "scratch" / "left").write_text("x"),
    lambda top: os.utime(top / "pkg" / "a", ns=(0, 5)),
], ids=["ignored columns", "skipped tree", "directory time"])
def test_differences_pass_over_what_is_not_state(stateful, change):
    before = state_of(stateful)
    change(stateful)
    assert scenario.differences(before, state_of(stateful)) == []


def test_a_hot_journal_reads_as_a_database_that_does_not_read(stateful):
    before = state_of(stateful)
    # sqlite3 killed as it is about to delete the journal of its commit: the database holds
    # the new rows, and the journal the old ones.
    update = ["sqlite3", str(stateful / "rows.db"), "UPDATE \"t\" SET \"name\" = 'z'"]
    trace = stateful / "tmp" / "trace.txt"
    subprocess.run(kills.traced(trace) + update, check=True)
    subprocess.run(["sqlite3", str(stateful / "rows.db"), "UPDATE \"t\" SET \"name\" = "
                    "substr('ab', \"id\", 1)"], check=True)
    deletion = next(p for p in kills.kill_points(trace.read_text())
                    if p.syscall == "unlink" and p.target.endswith("-journal"))
    assert subprocess.run(kills.killed_at(deletion) + update).returncode == -9
    assert (stateful / "rows.db-journal").stat().st_size > 0
    found = scenario.differences(before, state_of(stateful))
    assert len(found) == 2 and found[1] == "rows.db-journal: left over ('file', '0o644')", found
    assert found[0].startswith("rows.db: ('database', ") and \
        "!= ('database that does not read', 'attempt to write a reado" in found[0], found


@pytest.mark.parametrize("stderr, expected", [
    (b"", None),
    (b"error: File exists\n", None),
    (b'note: run "korvel-cli install hello" to finish\nerror: x\n', ["install", "--yes", "hello"]),
    (b"run korvel-cli remove -y 'a b'.\n", ["remove", "-y", "a b"]),
    (b"\xe2\x80\x9ckorvel-cli upgrade\xe2\x80\x9d did not finish\n", ["upgrade", "--yes"]),
    (b"run `korvel-cli update`\n", ["update"]),
    (b"error: x\nrun korvel-cli install a\n", None),
])
def test_named_command_reads_the_first_line(stderr, expected):
    assert scenario.named_command(stderr) == expected
