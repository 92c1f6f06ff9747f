"""The rules of scenario tests hold where they should and fail where they should."""
import os
import re
import sqlite3
import subprocess

import pytest

from support import packages, scenario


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
    (None, "/packages/hello=1.0.0@x86_64-tamrel-linux.pkg"),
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
