"""repo-admin: a served repository directory built from package archives, cut down by removals
and filled from a remote repository, always in the order clone, removals, additions."""
import contextlib
import hashlib
import json
import os
import pathlib
import random
import re
import shutil
import sqlite3

import pytest

from support import checks, kills, packages, scenario
from support.checks import Check
from support.disks import FILLER, PAGE, SmallDisks, fill, pages
from support.packages import HOST_ARCH, Dir, File, Symlink

SERVED = "/srv/repo"

SCHEMA = {
    "package": ["pkg_name", "pkg_version", "pkg_arch", "pkg_manifest", "download_size",
                "installed_size", "checksum"],
    "concept": ["id", "concept_ident", "provider"],
}


# ---- Reading a served directory as a client would -------------------------------------------

@contextlib.contextmanager
def index_of(directory: pathlib.Path):
    uri = (directory / "repo.db").as_uri() + "?mode=ro"
    with contextlib.closing(sqlite3.connect(uri, uri=True)) as db:
        db.row_factory = sqlite3.Row
        yield db


def rows(directory: pathlib.Path, table: str) -> list:
    with index_of(directory) as db:
        return [dict(row) for row in db.execute(f'SELECT * FROM "{table}" ORDER BY rowid')]


def concepts(directory: pathlib.Path) -> list:
    return [(row["concept_ident"], row["provider"]) for row in rows(directory, "concept")]


def checksum_of(path: pathlib.Path) -> str:
    return "sha3-512:" + hashlib.sha3_512(path.read_bytes()).hexdigest()


def files(directory: pathlib.Path) -> list:
    return sorted(path.name for path in directory.iterdir())


def archive_name(pkg_manifest: dict) -> str:
    return packages.ident(pkg_manifest) + ".pkg"


# ---- The packages of the stories ------------------------------------------------------------

ALPHA = packages.manifest("alpha", "1.0.0", HOST_ARCH, description="first",
                          provides=["virt", "lib@" + HOST_ARCH])
BETA = packages.manifest("beta", "2.1.0", HOST_ARCH, dependencies=["alpha (>=1)"])
# A build text with "#": its archive must be fetched under its own name, not cut at the "#".
GAMMA = packages.manifest("gamma", "3.0.0+b#1", HOST_ARCH)

# 100 + 23 bytes of files and a 4-byte link text.
ALPHA_BUNDLE = {"data": File(b"a" * 100), "extra": File(b"b" * 23), "link": Symlink("data")}
ALPHA_INSTALLED_SIZE = 127


@pytest.fixture
def served(scratch_root) -> pathlib.Path:
    """The served directory inside the root, existing and empty."""
    path = scratch_root.inside(SERVED)
    path.mkdir(parents=True)
    return path


def archive(root, pkg_manifest, name=None, **contents) -> str:
    return scenario.package_file(root, pkg_manifest, name=name, **contents)


def host(root, inside: str) -> pathlib.Path:
    return scenario.host_path(root, inside)


# ---- The served index -----------------------------------------------------------------------

def test_repo_alone_creates_an_empty_index(run_in_root, served):
    scenario.assert_ran(run_in_root("repo-admin", SERVED), 0)
    with index_of(served) as db:
        for table, columns in SCHEMA.items():
            assert [row["name"] for row in db.execute(f'PRAGMA table_info("{table}")')] == \
                columns
    assert rows(served, "package") == [] and rows(served, "concept") == []
    assert files(served) == ["repo.db"]


def test_a_missing_repo_fails_without_creating_it(run_in_root, scratch_root):
    scenario.assert_ran(run_in_root("repo-admin", "/missing/repo"), 1,
                        stderr=re.compile(r"^error: .*/missing/repo/repo\.db.*\n$"))
    scenario.assert_absent(scratch_root, "/missing")


def test_an_index_path_is_never_read_as_a_uri(run_in_root, scratch_root):
    (scratch_root.path / "file:srv").mkdir()
    (scratch_root.path / "srv").mkdir()
    scenario.assert_ran(run_in_root("repo-admin", "file:srv"), 0)
    assert files(scratch_root.path / "file:srv") == ["repo.db"]
    assert files(scratch_root.path / "srv") == []


def test_added_archives_are_served_with_their_rows(run_in_root, scratch_root, served):
    alpha = archive(scratch_root, ALPHA, bundle=ALPHA_BUNDLE)
    beta = archive(scratch_root, BETA, bundle={"b": File("beta")}, compression="gzip")
    scenario.assert_ran(run_in_root("repo-admin", SERVED, "-a", alpha, "--add-package", beta), 0)

    assert files(served) == sorted([archive_name(ALPHA), archive_name(BETA), "repo.db"])
    package_rows = rows(served, "package")
    assert [(r["pkg_name"], r["pkg_version"], r["pkg_arch"]) for r in package_rows] == [
        ("alpha", "1.0.0", HOST_ARCH), ("beta", "2.1.0", HOST_ARCH)]
    for row, pkg_manifest, source in zip(package_rows, (ALPHA, BETA), (alpha, beta)):
        source_path = host(scratch_root, source)
        copy = served / archive_name(pkg_manifest)
        assert copy.read_bytes() == source_path.read_bytes()
        assert row["checksum"] == checksum_of(source_path)
        assert row["download_size"] == source_path.stat().st_size
        # The compact form with all eight keys in their order.
        assert row["pkg_manifest"] == json.dumps(pkg_manifest, separators=(",", ":"))
    assert package_rows[0]["installed_size"] == ALPHA_INSTALLED_SIZE
    assert package_rows[1]["installed_size"] == len("beta")
    assert concepts(served) == [("virt", packages.ident(ALPHA)),
                                ("lib@" + HOST_ARCH, packages.ident(ALPHA))]


def test_adding_a_served_identity_again_replaces_its_archive_and_rows(
        run_in_root, scratch_root, served):
    old = archive(scratch_root, ALPHA, name="old.pkg", bundle={"v": File("old")})
    scenario.assert_ran(run_in_root("repo-admin", SERVED, "-a", old), 0)
    renewed = {**ALPHA, "description": "second", "provides": ["fresh"]}
    new = archive(scratch_root, renewed, name="new.pkg", bundle={"v": File("newer")})
    scenario.assert_ran(run_in_root("repo-admin", SERVED, "-a", new), 0)

    assert (served / archive_name(ALPHA)).read_bytes() == host(scratch_root, new).read_bytes()
    [row] = rows(served, "package")
    assert row["checksum"] == checksum_of(host(scratch_root, new))
    assert json.loads(row["pkg_manifest"])["description"] == "second"
    assert row["installed_size"] == len("newer")
    assert concepts(served) == [("fresh", packages.ident(ALPHA))]


def test_a_removed_package_leaves_with_its_rows(run_in_root, scratch_root, served):
    alpha = archive(scratch_root, ALPHA, bundle=ALPHA_BUNDLE)
    beta = archive(scratch_root, BETA, bundle={"b": File("beta")})
    scenario.assert_ran(run_in_root("repo-admin", SERVED, "-a", alpha, "-a", beta), 0)
    scenario.assert_ran(run_in_root("repo-admin", SERVED, "-r", packages.ident(ALPHA)), 0)
    assert files(served) == sorted([archive_name(BETA), "repo.db"])
    assert [row["pkg_name"] for row in rows(served, "package")] == ["beta"]
    assert concepts(served) == []


@pytest.mark.parametrize("way_in", ["itself", "dotted path", "symbolic link", "hard link"])
def test_adding_the_directorys_own_copy_loses_nothing(run_in_root, scratch_root, served,
                                                       way_in):
    alpha = archive(scratch_root, ALPHA, bundle=ALPHA_BUNDLE)
    scenario.assert_ran(run_in_root("repo-admin", SERVED, "-a", alpha), 0)
    own = f"{SERVED}/{archive_name(ALPHA)}"
    original = host(scratch_root, own).read_bytes()
    given = {"itself": own, "dotted path": f"{SERVED}/./{archive_name(ALPHA)}"}.get(way_in)
    if given is None:
        given = "/packages/other-name.pkg"
        make = os.symlink if way_in == "symbolic link" else os.link
        make(host(scratch_root, own) if way_in == "hard link" else own,
             host(scratch_root, given))

    scenario.assert_ran(run_in_root("repo-admin", SERVED, "-a", given), 0)
    assert host(scratch_root, own).read_bytes() == original
    assert files(served) == sorted([archive_name(ALPHA), "repo.db"])
    [row] = rows(served, "package")
    assert row["checksum"] == checksum_of(host(scratch_root, own))
    assert concepts(served) == [("virt", packages.ident(ALPHA)),
                                ("lib@" + HOST_ARCH, packages.ident(ALPHA))]


def test_an_archive_reaching_outside_is_refused(run_in_root, scratch_root, served):
    hostile = archive(scratch_root, ALPHA, raw=[("../escape", File("out"))])
    result = run_in_root("repo-admin", SERVED, "-a", hostile)
    scenario.assert_ran(result, 1, stderr=re.compile(r"^error: failed to open package file: .+\n$"))
    assert files(served) == ["repo.db"] and rows(served, "package") == []
    for place in ("/escape", "/tmp/escape", "/packages/escape"):
        scenario.assert_absent(scratch_root, place)


def test_a_second_archive_that_fails_keeps_the_first(run_in_root, scratch_root, served):
    alpha = archive(scratch_root, ALPHA, bundle=ALPHA_BUNDLE)
    broken = archive(scratch_root, BETA, name="broken.pkg", extra={"PkgManifest.json": None})
    result = run_in_root("repo-admin", SERVED, "-a", alpha, "-a", broken)
    scenario.assert_ran(result, 1, stderr="error: failed to read package manifest: "
                                          "No such file or directory (os error 2)\n")
    assert [row["pkg_name"] for row in rows(served, "package")] == ["alpha"]
    assert files(served) == sorted([archive_name(ALPHA), "repo.db"])


# ---- Failures, one text each ----------------------------------------------------------------

def add_then_delete_archive(run_in_root, scratch_root, served) -> str:
    """ALPHA served, then its archive deleted by hand; gives the archive's path."""
    alpha = archive(scratch_root, ALPHA, bundle=ALPHA_BUNDLE)
    scenario.assert_ran(run_in_root("repo-admin", SERVED, "-a", alpha), 0)
    (served / archive_name(ALPHA)).unlink()
    return alpha


def test_a_file_that_is_no_archive(run_in_root, scratch_root, served):
    plain = host(scratch_root, "/packages/plain.pkg")
    plain.parent.mkdir()
    plain.write_text("just text, neither zstd nor gzip")
    scenario.assert_ran(run_in_root("repo-admin", SERVED, "-a", "/packages/plain.pkg"), 1,
                        stderr="error: failed to open package file: "
                               "Unknown compression algorithm\n")
    assert files(served) == ["repo.db"]


def test_removing_an_identity_whose_archive_is_gone_removes_its_rows(run_in_root, scratch_root,
                                                                      served):
    add_then_delete_archive(run_in_root, scratch_root, served)
    scenario.assert_ran(run_in_root("repo-admin", SERVED, "-r", packages.ident(ALPHA)), 0)
    assert rows(served, "package") == [] and concepts(served) == []
    assert files(served) == ["repo.db"]


def test_removing_an_identity_with_neither_rows_nor_archive(run_in_root, scratch_root, served):
    beta = archive(scratch_root, BETA, bundle={"b": File("beta")})
    scenario.assert_ran(run_in_root("repo-admin", SERVED, "-a", beta), 0)
    ident = packages.ident(ALPHA)
    scenario.assert_ran(run_in_root("repo-admin", SERVED, "-r", ident), 1,
                        stderr=f'error: "{ident}": No such file or directory (os error 2)\n')
    assert [row["pkg_name"] for row in rows(served, "package")] == ["beta"]
    assert files(served) == sorted([archive_name(BETA), "repo.db"])


def test_adding_over_rows_whose_archive_was_deleted_serves_it_anew(run_in_root, scratch_root,
                                                                    served):
    alpha = add_then_delete_archive(run_in_root, scratch_root, served)
    scenario.assert_ran(run_in_root("repo-admin", SERVED, "-a", alpha), 0)
    assert (served / archive_name(ALPHA)).read_bytes() == host(scratch_root, alpha).read_bytes()
    [row] = rows(served, "package")
    assert row["checksum"] == checksum_of(served / archive_name(ALPHA))
    assert len(concepts(served)) == 2


def served_state(directory: pathlib.Path) -> tuple:
    """Every file of the served directory with its bytes (the index aside), and every row."""
    archives = {name: (directory / name).read_bytes() for name in files(directory)
                if name != "repo.db"}
    return archives, rows(directory, "package"), rows(directory, "concept")


def test_re_adding_an_identity_whose_new_archive_cannot_be_read_keeps_the_old(
        run_in_root, scratch_root, served):
    old = archive(scratch_root, ALPHA, name="old.pkg", bundle=ALPHA_BUNDLE)
    scenario.assert_ran(run_in_root("repo-admin", SERVED, "-a", old), 0)
    before = served_state(served)
    # A payload directory without read rights cannot be measured.
    locked = archive(scratch_root, ALPHA, name="locked.pkg",
                     bundle={"locked": Dir(mode=0o311), "locked/f": File("x")})
    result = run_in_root("repo-admin", SERVED, "-a", locked,
                         unchecked={Check.NO_TMPDIR_TEMPORARIES})
    scenario.assert_ran(result, 1, stderr=f'error: "{locked}": failed to read package bundle: '
                                          "Permission denied (os error 13)\n")
    assert served_state(served) == before


@pytest.mark.parametrize("case", packages.MISSHAPEN, ids=packages.MISSHAPEN.keys())
def test_a_package_that_installation_refuses_is_not_served(run_in_root, scratch_root, served,
                                                           case):
    extra, text = packages.MISSHAPEN[case]
    old = archive(scratch_root, ALPHA, name="old.pkg", bundle=ALPHA_BUNDLE)
    scenario.assert_ran(run_in_root("repo-admin", SERVED, "-a", old), 0)
    before = served_state(served)
    misshapen = archive(scratch_root, ALPHA, name="misshapen.pkg", extra=extra)
    scenario.assert_ran(run_in_root("repo-admin", SERVED, "-a", misshapen), 1,
                        stderr=f'error: "{misshapen}": {text}\n')
    assert served_state(served) == before


# The name beside an archive's place under which an addition writes it first.
STAGED = ".staged"


def test_the_next_run_finishes_or_drops_what_a_killed_addition_left(run_in_root, scratch_root,
                                                                     served):
    alpha = archive(scratch_root, ALPHA, bundle=ALPHA_BUNDLE)
    beta = archive(scratch_root, BETA, bundle={"b": File("beta")})
    scenario.assert_ran(run_in_root("repo-admin", SERVED, "-a", alpha, "-a", beta), 0)
    # ALPHA killed after its commit: the row already describes the new copy.
    renewed = packages.build_package(scratch_root.path / "renewed.pkg", {**ALPHA, "provides": []},
                                     bundle={"new": File("new")})
    (served / (archive_name(ALPHA) + STAGED)).write_bytes(renewed.read_bytes())
    with contextlib.closing(sqlite3.connect(served / "repo.db")) as db, db:
        db.execute('UPDATE "package" SET "checksum" = ? WHERE "pkg_name" = ?',
                   (checksum_of(renewed), "alpha"))
    # BETA killed during its copy: the row still describes the old archive.
    (served / (archive_name(BETA) + STAGED)).write_bytes(b"half a cop")
    old_beta = (served / archive_name(BETA)).read_bytes()
    # A clone's download cut short: the next clone continues it.
    partial = served / (archive_name(GAMMA) + ".tmp")
    partial.write_bytes(b"the first bytes")

    scenario.assert_ran(run_in_root("repo-admin", SERVED), 0)
    assert files(served) == sorted([archive_name(ALPHA), archive_name(BETA), partial.name,
                                    "repo.db"])
    assert partial.read_bytes() == b"the first bytes"
    assert (served / archive_name(ALPHA)).read_bytes() == renewed.read_bytes()
    assert (served / archive_name(BETA)).read_bytes() == old_beta
    for row in rows(served, "package"):
        assert row["checksum"] == checksum_of(served / archive_name(json.loads(row["pkg_manifest"])))


# ---- Runs side by side, and a clone after a killed run -----------------------------------------

BIG = packages.manifest("big", "1.0.0", HOST_ARCH)
SMALL = packages.manifest("small", "1.0.0", HOST_ARCH)
# A served directory where an addition is tried first, to learn its calls.
TRIAL = "/srv/trial"
# The TMPDIR of a run killed or held, apart from that of the runs beside it.
APART_TMPDIR = "/apart-tmp"


def addition_points(run_in_root, scratch_root, source: str) -> list:
    """The calls that change a file or a lock in `repo-admin TRIAL -a SOURCE` on an empty
    directory; an addition of the same archive to the empty SERVED makes the same calls."""
    trace = scratch_root.path.parent / "trace.txt"
    scratch_root.inside(TRIAL).mkdir(parents=True)
    scratch_root.inside(APART_TMPDIR).mkdir()
    scenario.assert_ran(run_in_root("repo-admin", TRIAL, "-a", source,
                                    prefix=kills.traced(trace, kills.LOCK_CALLS)), 0)
    return kills.kill_points(trace.read_text())


def staged_copy_points(points: list, pkg_manifest: dict) -> list:
    """The calls of the trial addition on the copy it stages beside the archive's place (a name
    that begins with the archive's), ending with the rename that puts it in place."""
    staged = [point for point in points
              if point.target.startswith(f"{TRIAL}/{archive_name(pkg_manifest)}.")]
    # A descriptor number used again later (a listing's, say) may still be taken for the copy's.
    renames = [i for i, point in enumerate(staged) if point.syscall.startswith("rename")]
    assert renames, staged
    return staged[:renames[-1] + 1]


def assert_serves_exactly(directory: pathlib.Path, sources: dict) -> None:
    """The directory holds the index and, for each identity of `sources` (identity: the archive
    added for it), that archive with its row; nothing else."""
    assert files(directory) == sorted([*(ident + ".pkg" for ident in sources), "repo.db"])
    served_rows = {packages.ident(json.loads(row["pkg_manifest"])): row
                   for row in rows(directory, "package")}
    assert sorted(served_rows) == sorted(sources)
    for ident, source in sources.items():
        assert (directory / (ident + ".pkg")).read_bytes() == source.read_bytes(), ident
        assert served_rows[ident]["checksum"] == checksum_of(source), ident


# Where the first run is held, given its staged copy's calls and all of its calls: just after it
# made the copy (before it could lock it), just after it wrote it, and once its rows are
# committed and the index is unlocked (the call before the rename).
HOLDS = {
    "copy just created": lambda staged, points: staged[0] if staged[0].syscall != "unlink"
    else staged[1],
    "copy written": lambda staged, points: staged[-2],
    "rows committed": lambda staged, points: points[points.index(staged[-1]) - 1],
}


@pytest.mark.parametrize("moment", HOLDS)
def test_a_run_beside_an_addition_undoes_nothing_of_it(runner, run_in_root, scratch_root,
                                                        served, moment):
    big = archive(scratch_root, BIG, bundle={"data": File(b"b" * 300_000)})
    small = archive(scratch_root, SMALL, bundle={"s": File("small")})
    points = addition_points(run_in_root, scratch_root, big)
    hold = HOLDS[moment](staged_copy_points(points, BIG), points)

    first = runner.held(hold, "--chroot", scratch_root.path, "repo-admin", SERVED, "-a", big,
                        env={"TMPDIR": APART_TMPDIR})
    scenario.assert_ran(run_in_root("repo-admin", SERVED, "-a", small), 0)
    scenario.assert_ran(first.resume(), 0)
    assert checks.temporaries(scratch_root.inside(APART_TMPDIR)) == []
    assert_serves_exactly(served, {packages.ident(BIG): host(scratch_root, big),
                                   packages.ident(SMALL): host(scratch_root, small)})


# The second run's second flock: its recovery tries the lock of the first run's copy and finds
# it taken, then its own addition of the same identity waits for it. A stop there ends the
# wait; the call is made again when the run goes on.
WAITING_FOR_THE_COPY = kills.KillPoint("flock", 2, 0, "the first run's staged copy")


def test_a_second_addition_of_an_identity_waits_for_the_first(runner, run_in_root,
                                                              scratch_root, served):
    first = archive(scratch_root, BIG, name="first.pkg", bundle={"v": File(b"1" * 300_000)})
    second = archive(scratch_root, BIG, name="second.pkg", bundle={"v": File("2")})
    points = addition_points(run_in_root, scratch_root, first)
    hold = HOLDS["copy written"](staged_copy_points(points, BIG), points)

    def adding(source: str, point) -> kills.Held:
        return runner.held(point, "--chroot", scratch_root.path, "repo-admin", SERVED,
                           "-a", source, env={"TMPDIR": APART_TMPDIR})

    held_first = adding(first, hold)
    waiting_second = adding(second, WAITING_FOR_THE_COPY)
    waiting_second.go_on()
    scenario.assert_ran(held_first.resume(), 0)
    scenario.assert_ran(waiting_second.finish(), 0)
    assert_serves_exactly(served, {packages.ident(BIG): host(scratch_root, second)})
    assert checks.temporaries(scratch_root.inside(APART_TMPDIR)) == []


# How the staged copy is kept from being made, and the system's text for it.
OBSTACLES = {
    "a served directory that cannot be written": (
        lambda served, staged: served.chmod(0o555), "Permission denied (os error 13)"),
    "a directory at the staged name": (
        lambda served, staged: staged.mkdir(), "File exists (os error 17)"),
}


@pytest.mark.parametrize("obstacle", OBSTACLES)
def test_an_addition_that_cannot_stage_its_copy_names_the_file(run_in_root, scratch_root,
                                                                served, obstacle):
    alpha = archive(scratch_root, ALPHA, bundle=ALPHA_BUNDLE)
    scenario.assert_ran(run_in_root("repo-admin", SERVED), 0)
    staged = f"{SERVED}/{archive_name(ALPHA)}{STAGED}"
    block, text = OBSTACLES[obstacle]
    block(served, host(scratch_root, staged))
    try:
        scenario.assert_ran(run_in_root("repo-admin", SERVED, "-a", alpha), 1,
                            stderr=f'error: "{alpha}": "{staged}": {text}\n')
    finally:
        served.chmod(0o755)
    assert rows(served, "package") == []


def test_a_clone_after_an_addition_killed_before_its_rename_keeps_the_added_archive(
        run_in_root, run_cli, scratch_root, served, nginx, tmp_path):
    added = archive(scratch_root, BIG, bundle={"data": File(b"local")})
    rename = staged_copy_points(addition_points(run_in_root, scratch_root, added), BIG)[-1]
    killed = run_in_root("repo-admin", SERVED, "-a", added, prefix=kills.killed_at(rename),
                         env={"TMPDIR": APART_TMPDIR}, unchecked=set(Check))
    assert killed.returncode == -9
    # The remote serves another, longer archive of the same identity.
    remote = packages.build_package(tmp_path / "remote.pkg", BIG,
                                    bundle={"data": File(b"remote" * 10_000)})
    scenario.assert_ran(run_cli("repo-admin", nginx.root, "-a", remote), 0)

    scenario.assert_ran(run_in_root("repo-admin", SERVED, "-c", nginx.url("/")), 0)
    # The index in the directory is the clone's to go by: its row is the added archive's.
    assert_serves_exactly(served, {packages.ident(BIG): host(scratch_root, added)})


FOO = packages.manifest("foo", "1.0.0", HOST_ARCH)


def trial_points(run_in_root, scratch_root, served: pathlib.Path, *args) -> list:
    """The calls that change a file or a lock in `repo-admin TRIAL ARGS`, TRIAL a copy of the
    served directory: the same run on the served directory makes the same calls."""
    trial = scratch_root.inside(TRIAL)
    shutil.rmtree(trial, ignore_errors=True)
    shutil.copytree(served, trial)
    trace = scratch_root.path.parent / "trace.txt"
    scenario.assert_ran(run_in_root("repo-admin", TRIAL, *args,
                                    prefix=kills.traced(trace, kills.LOCK_CALLS)), 0)
    return kills.kill_points(trace.read_text())


# Where the run that comes first is held while it works on foo: the clone just after it made
# the partial file of its download (it has read the rows), the addition once its rows are
# committed (the call before its rename).
FIRST_HOLDS = {
    "clone": lambda points: next(point for point in points
                                 if point.target == f"{TRIAL}/{archive_name(FOO)}.tmp"),
    "addition": lambda points: points[points.index(staged_copy_points(points, FOO)[-1]) - 1],
}


@pytest.mark.parametrize("first", FIRST_HOLDS)
def test_a_clone_beside_an_addition_of_the_same_identity_leaves_each_row_its_archive(
        runner, run_in_root, run_cli, scratch_root, served, nginx, tmp_path, first):
    remote = packages.build_package(tmp_path / "remote.pkg", FOO,
                                    bundle={"data": File(b"remote" * 10_000)})
    scenario.assert_ran(run_cli("repo-admin", nginx.root, "-a", remote), 0)
    scenario.assert_ran(run_in_root("repo-admin", SERVED, "-c", nginx.url("/")), 0)
    # The clone goes on from the directory's index, and fetches foo's archive anew.
    (served / archive_name(FOO)).unlink()
    added = archive(scratch_root, FOO, name="added.pkg", bundle={"data": File(b"local")})
    scratch_root.inside(APART_TMPDIR).mkdir()
    runs = {"clone": ("-c", nginx.url("/")), "addition": ("-a", added)}
    second = "addition" if first == "clone" else "clone"

    def held(run: str, point) -> kills.Held:
        return runner.held(point, "--chroot", scratch_root.path, "repo-admin", SERVED,
                           *runs[run], env={"TMPDIR": APART_TMPDIR})

    held_first = held(first, FIRST_HOLDS[first](
        trial_points(run_in_root, scratch_root, served, *runs[first])))
    # The second run finds foo's staged file held, then waits for it.
    waiting_second = held(second, WAITING_FOR_THE_COPY)
    waiting_second.go_on()
    scenario.assert_ran(held_first.resume(), 0)
    scenario.assert_ran(waiting_second.finish(), 0)
    # Whichever came first, the addition's archive is served, under its own row.
    assert_serves_exactly(served, {packages.ident(FOO): host(scratch_root, added)})


# The name a clone into a directory without an index fetches the index to, until the archives
# of its rows are there.
CLONED_INDEX = "repo.db.cloning"

# Where a clone into a new directory is held while an addition makes the directory's index: it
# has found no index and begun to fetch one, or has fetched it and not yet taken any archive.
NEW_DIRECTORY_HOLDS = {
    "fetching the index": lambda points: next(
        point for point in points if point.target == f"{TRIAL}/{CLONED_INDEX}.tmp"),
    "index fetched": lambda points: next(
        point for point in points if point.syscall.startswith("rename")
        and point.target == f"{TRIAL}/{CLONED_INDEX}.tmp"),
}


@pytest.mark.parametrize("moment", NEW_DIRECTORY_HOLDS)
def test_a_clone_into_a_new_directory_beside_an_addition_keeps_the_addition(
        runner, run_in_root, run_cli, scratch_root, served, nginx, tmp_path, moment):
    remote = packages.build_package(tmp_path / "remote.pkg", FOO,
                                    bundle={"data": File(b"remote")})
    scenario.assert_ran(run_cli("repo-admin", nginx.root, "-a", remote), 0)
    added = archive(scratch_root, FOO, name="added.pkg", bundle={"data": File(b"local")})
    scratch_root.inside(APART_TMPDIR).mkdir()
    points = trial_points(run_in_root, scratch_root, served, "-c", nginx.url("/"))
    clone = runner.held(NEW_DIRECTORY_HOLDS[moment](points), "--chroot", scratch_root.path,
                        "repo-admin", SERVED, "-c", nginx.url("/"), env={"TMPDIR": APART_TMPDIR})
    # Neither waits for the clone nor takes what it fetched from under it.
    scenario.assert_ran(run_in_root("repo-admin", SERVED, "-a", added), 0)
    scenario.assert_ran(clone.resume(), 0)
    # As when the clone comes after the addition: it goes on from the directory's index, and
    # what it fetched itself is gone.
    assert_serves_exactly(served, {packages.ident(FOO): host(scratch_root, added)})


def add_trigger(index: pathlib.Path) -> None:
    """A trigger that repo-admin's own insert would run, and that never ends."""
    with contextlib.closing(sqlite3.connect(index)) as db, db:
        db.execute('CREATE TRIGGER "forever" AFTER INSERT ON "package" BEGIN SELECT count(*) '
                   'FROM (WITH RECURSIVE "n"("i") AS (SELECT 1 UNION ALL SELECT "i" + 1 FROM '
                   '"n") SELECT "i" FROM "n"); END')


def trigger_refusal(index: str) -> str:
    return (f'error: "{index}" holds a trigger ("forever"), which any write to the index would '
            "run; repo-admin writes to no such index\n")


def test_an_index_holding_a_trigger_is_not_written(run_in_root, scratch_root, served):
    beta = archive(scratch_root, BETA, bundle={"b": File("beta")})
    scenario.assert_ran(run_in_root("repo-admin", SERVED, "-a", beta), 0)
    add_trigger(served / "repo.db")
    before = served_state(served)
    alpha = archive(scratch_root, ALPHA, bundle=ALPHA_BUNDLE)
    scenario.assert_ran(run_in_root("repo-admin", SERVED, "-a", alpha, "-r", packages.ident(BETA)),
                        1, stderr=trigger_refusal(f"{SERVED}/repo.db"))
    assert served_state(served) == before


def test_removing_an_identity_that_names_no_file(run_in_root, scratch_root, served):
    scenario.assert_ran(run_in_root("repo-admin", SERVED), 0)
    # What the identity would name if "/" were taken as a path separator.
    bystander = served / "alpha=1.0.0@x86"
    bystander.mkdir()
    (bystander / "y.pkg").write_text("not ours")
    scenario.assert_ran(run_in_root("repo-admin", SERVED, "-r", "alpha=1.0.0@x86/y"), 1,
                        stderr='error: "alpha=1.0.0@x86/y": a package identity holding "/" '
                               "cannot name an archive\n")
    assert (bystander / "y.pkg").read_text() == "not ours"


@pytest.mark.parametrize("value", ["not an identity", "alpha", "alpha=1..0@x"])
def test_a_removal_that_is_no_identity_is_a_usage_error(run_in_root, scratch_root, value):
    result = run_in_root("repo-admin", "/never", "-r", value)
    assert result.returncode == 2
    assert result.stderr.decode().startswith("error: --remove-package: ")
    scenario.assert_absent(scratch_root, "/never")


# ---- Cloning --------------------------------------------------------------------------------

@pytest.fixture
def upstream(tmp_path, run_cli):
    """Builds a served repository with repo-admin in `directory`, its rows in the order of
    `offered` (manifest and bundle each; ALPHA, BETA and GAMMA unless given); gives the
    archives' paths by identity, in that order."""
    def build(directory: pathlib.Path, offered=None) -> dict:
        directory.mkdir(parents=True, exist_ok=True)
        sources = tmp_path / "upstream-packages"
        sources.mkdir(exist_ok=True)
        built = {}
        for pkg_manifest, bundle in offered or ((ALPHA, ALPHA_BUNDLE),
                                                (BETA, {"b": File("beta")}),
                                                (GAMMA, {"g": File("gamma" * 50)})):
            path = packages.build_package(sources / archive_name(pkg_manifest), pkg_manifest,
                                          bundle=bundle)
            built[packages.ident(pkg_manifest)] = path
        args = [arg for path in built.values() for arg in ("-a", path)]
        scenario.assert_ran(run_cli("repo-admin", directory, *args), 0)
        return built
    return build


def served_routes(fault_server, directory: pathlib.Path, prefix="/repo/") -> dict:
    """The fault server serves every file of `directory` below `prefix`, under its name
    percent-encoded as a client asks for it; gives the routes."""
    routes = {prefix + name.replace("#", "%23"): {"body_file": str(directory / name)}
              for name in files(directory)}
    fault_server.set_routes(routes)
    return routes


def fetched(fault_server) -> list:
    return [request["target"].rsplit("/", 1)[1] for request in fault_server.requests()]


def test_a_clone_into_a_missing_directory_copies_everything(run_in_root, scratch_root, nginx,
                                                            upstream):
    upstream(nginx.root)
    scenario.assert_ran(run_in_root("repo-admin", "/srv/mirror/deep", "-c", nginx.url("/")), 0)
    mirror = scratch_root.inside("/srv/mirror/deep")
    assert files(mirror) == files(nginx.root)
    for name in files(nginx.root):
        assert (mirror / name).read_bytes() == (nginx.root / name).read_bytes(), name


def test_a_clone_again_fetches_only_what_is_missing_or_damaged(run_in_root, scratch_root,
                                                               fault_server, tmp_path, upstream):
    origin = tmp_path / "origin"
    built = upstream(origin)
    served_routes(fault_server, origin)
    url = fault_server.url("/repo/")
    scenario.assert_ran(run_in_root("repo-admin", SERVED, "--clone", url), 0)
    assert fetched(fault_server) == ["repo.db", f"alpha=1.0.0@{HOST_ARCH}.pkg",
                                     f"beta=2.1.0@{HOST_ARCH}.pkg",
                                     f"gamma=3.0.0+b%231@{HOST_ARCH}.pkg"]

    mirror = scratch_root.inside(SERVED)
    (mirror / archive_name(ALPHA)).write_bytes(b"damaged")
    (mirror / archive_name(GAMMA)).unlink()
    before = len(fault_server.requests())
    scenario.assert_ran(run_in_root("repo-admin", SERVED, "--clone", url), 0)
    assert fetched(fault_server)[before:] == [f"alpha=1.0.0@{HOST_ARCH}.pkg",
                                     f"gamma=3.0.0+b%231@{HOST_ARCH}.pkg"]
    for ident, source in built.items():
        assert (mirror / (ident + ".pkg")).read_bytes() == source.read_bytes()


def test_a_damaged_archive_on_the_server_fails_the_clone(run_in_root, scratch_root, fault_server,
                                                         tmp_path, upstream):
    origin = tmp_path / "origin"
    upstream(origin)
    routes = served_routes(fault_server, origin)
    wrong = tmp_path / "wrong"
    wrong.write_bytes(b"not the archive the index describes")
    routes["/repo/" + archive_name(BETA)] = {"body_file": str(wrong)}
    fault_server.set_routes(routes)

    result = run_in_root("repo-admin", SERVED, "-c", fault_server.url("/repo/"))
    scenario.assert_ran(result, 1, stderr=f'error: failed to download "{packages.ident(BETA)}": '
                                          "checksum failed\n")
    mirror = scratch_root.inside(SERVED)
    # Rows in index order: alpha was stored before beta failed; nothing of beta was kept. No
    # index is served without its archives: the fetched one waits for the next clone.
    assert files(mirror) == sorted([archive_name(ALPHA), CLONED_INDEX])


@pytest.mark.parametrize("order", [
    ("clone", "remove", "add"), ("add", "remove", "clone"), ("remove", "add", "clone"),
    ("add", "clone", "remove")])
def test_clone_removals_and_additions_run_in_that_order(run_in_root, scratch_root, nginx,
                                                        upstream, order):
    upstream(nginx.root)
    # A new build of ALPHA: removing the cloned one and then adding this one leaves this one.
    newer = archive(scratch_root, {**ALPHA, "provides": ["local"]}, name="local.pkg",
                    bundle={"x": File("local build")})
    args = {"clone": ("-c", nginx.url("/")), "remove": ("-r", packages.ident(ALPHA)),
            "add": ("-a", newer)}
    command = [arg for step in order for arg in args[step]]
    scenario.assert_ran(run_in_root("repo-admin", *command[:2], SERVED, *command[2:]), 0)

    mirror = scratch_root.inside(SERVED)
    assert (mirror / archive_name(ALPHA)).read_bytes() == host(scratch_root, newer).read_bytes()
    by_name = {row["pkg_name"]: row for row in rows(mirror, "package")}
    assert sorted(by_name) == ["alpha", "beta", "gamma"]
    assert by_name["alpha"]["checksum"] == checksum_of(host(scratch_root, newer))
    assert concepts(mirror) == [("local", packages.ident(ALPHA))]


def test_the_clone_draws_its_bar_on_a_terminal(run_on_terminal, scratch_root, nginx, upstream):
    built = upstream(nginx.root)
    finished = run_on_terminal("--chroot", scratch_root.path, "repo-admin", SERVED, "-c",
                               nginx.url("/"))
    assert finished.status == 0
    # The last download is the last row's archive: its bytes done over its bytes total.
    last = built[packages.ident(GAMMA)].stat().st_size
    assert finished.display.lines[-1] == "█" * (80 - len(f" {last}/{last}")) + f" {last}/{last}"


# ---- Clone failures, one text each ----------------------------------------------------------

def hostile_index(directory: pathlib.Path, pkg_manifest: dict) -> None:
    """A served index written by hand holding one row for `pkg_manifest`."""
    directory.mkdir(parents=True, exist_ok=True)
    with contextlib.closing(sqlite3.connect(directory / "repo.db")) as db, db:
        db.execute('CREATE TABLE "package"("pkg_name" TEXT NOT NULL, "pkg_version" TEXT NOT '
                   'NULL, "pkg_arch" TEXT NOT NULL, "pkg_manifest" TEXT NOT NULL, '
                   '"download_size" INTEGER NOT NULL, "installed_size" INTEGER NOT NULL, '
                   '"checksum" TEXT NOT NULL)')
        db.execute('INSERT INTO "package" VALUES(?, ?, ?, ?, 1, 1, ?)',
                   (pkg_manifest["name"], pkg_manifest["version"], pkg_manifest["arch"],
                    json.dumps(pkg_manifest), "sha3-512:" + "0" * 128))


def test_an_identity_holding_a_slash_in_a_served_index(run_in_root, scratch_root, fault_server,
                                                       tmp_path):
    origin = tmp_path / "origin"
    hostile_index(origin, packages.manifest("alpha", "1.0.0", "../../../escape"))
    served_routes(fault_server, origin)
    result = run_in_root("repo-admin", SERVED, "-c", fault_server.url("/repo/"))
    scenario.assert_ran(result, 1, stderr=re.compile(
        r"^error: .*invalid package identity: the arch holds `/`.*\n$"))
    assert fetched(fault_server) == ["repo.db"]
    # An index with such a row can never be put in place: the next clone fetches it anew.
    assert files(scratch_root.inside(SERVED)) == []
    scenario.assert_absent(scratch_root, "/escape.pkg")


def test_a_cloned_index_holding_a_trigger_is_refused(run_in_root, scratch_root, fault_server,
                                                     tmp_path, upstream):
    origin = tmp_path / "origin"
    upstream(origin)
    add_trigger(origin / "repo.db")
    served_routes(fault_server, origin)
    url = fault_server.url("/repo/")
    alpha = archive(scratch_root, {**ALPHA, "version": "9.0.0"}, bundle=ALPHA_BUNDLE)
    scenario.assert_ran(run_in_root("repo-admin", SERVED, "-c", url, "-a", alpha), 1,
                        stderr=trigger_refusal(url + "repo.db"))
    assert fetched(fault_server) == ["repo.db"]
    assert files(scratch_root.inside(SERVED)) == []


@pytest.mark.parametrize("case", ["url", "index", "archive"])
def test_clone_failures(run_in_root, scratch_root, fault_server, tmp_path, upstream, case):
    origin = tmp_path / "origin"
    upstream(origin)
    routes = served_routes(fault_server, origin)
    url = fault_server.url("/repo/")
    if case == "url":
        url, expected = "no scheme here", "error: relative URL without a base\n"
    elif case == "index":
        url, expected = fault_server.url("/elsewhere/"), "error: http status: 404\n"
    else:
        del routes["/repo/" + archive_name(BETA)]
        fault_server.set_routes(routes)
        expected = f'error: failed to download "{packages.ident(BETA)}": http status: 404\n'
    scenario.assert_ran(run_in_root("repo-admin", SERVED, "-c", url), 1, stderr=expected)


# ---- A clone that stops part-way -------------------------------------------------------------

def numbered(count: int, size: int) -> list:
    """Packages "row1" ... "rowN", each with `size` bytes that no compression shrinks."""
    return [(packages.manifest(f"row{n}", "1.0.0", HOST_ARCH),
             {"data": File(random.Random(n).randbytes(size))}) for n in range(1, count + 1)]


def assert_mirrors(mirror: pathlib.Path, origin: pathlib.Path) -> None:
    """The mirror holds exactly the origin's files, byte for byte, the index included."""
    assert files(mirror) == files(origin)
    for name in files(origin):
        assert (mirror / name).read_bytes() == (origin / name).read_bytes(), name


def test_a_clone_out_of_room_serves_no_row_until_a_clone_with_room_completes_it(
        run_cli, nginx, tmp_path, upstream):
    built = list(upstream(nginx.root, numbered(6, 40_000)).values())
    disk = SmallDisks(tmp_path)
    try:
        top = disk.mount("disk")
        mirror = top / "mirror"
        mirror.mkdir()
        # Room for the index, the first two archives and half of the third.
        room = pages((nginx.root / "repo.db").stat().st_size) + sum(
            pages(path.stat().st_size) for path in built[:2]) + pages(built[2].stat().st_size) // 2
        fill(top, room * PAGE)
        url = nginx.url("/")
        result = run_cli("repo-admin", mirror, "-c", url)
        third = built[2].name[:-len(".pkg")]
        scenario.assert_ran(result, 1, stderr=re.compile(
            rf'^error: failed to download "{re.escape(third)}": .*No space left on device.*\n$'))
        # Clients find no index, so no row whose archive is missing; the archives of the rows
        # before the one that failed are whole.
        assert "repo.db" not in files(mirror)
        for source in built[:2]:
            assert (mirror / source.name).read_bytes() == source.read_bytes()
        assert not any((mirror / source.name).exists() for source in built[2:])

        (top / FILLER).unlink()
        scenario.assert_ran(run_cli("repo-admin", mirror, "-c", url), 0)
        assert_mirrors(mirror, nginx.root)
    finally:
        disk.unmount_all()


def break_row(index: pathlib.Path, row: int, column: str, value) -> None:
    with contextlib.closing(sqlite3.connect(index)) as db, db:
        db.execute(f'UPDATE "package" SET "{column}" = ? WHERE rowid = ?', (value, row))


# A row that cannot be read: its column and value, and the error's text.
UNREADABLE = {
    "manifest that is no JSON": ("pkg_manifest", "{", re.compile(
        r"^error: Conversion error from type Text at index: 0, .*\n$")),
    "size of another type": ("download_size", "many", re.compile(
        r'^error: Invalid column type Text at index: \d+, name: download_size\n$')),
}


@pytest.mark.parametrize("fault, row, into", [
    ("manifest that is no JSON", 3, "an empty directory"),
    ("size of another type", 2, "an empty directory"),
    ("manifest that is no JSON", 1, "an empty directory"),
    ("manifest that is no JSON", 3, "a directory with that index"),
])
def test_a_clone_stops_at_the_first_row_that_cannot_be_read(
        run_in_root, served, fault_server, tmp_path, upstream, fault, row, into):
    origin = tmp_path / "origin"
    built = list(upstream(origin, numbered(4, 100)).values())
    whole_index = (origin / "repo.db").read_bytes()
    column, value, text = UNREADABLE[fault]
    break_row(origin / "repo.db", row, column, value)
    served_routes(fault_server, origin)
    mirror = served
    if into == "a directory with that index":
        shutil.copy(origin / "repo.db", mirror / "repo.db")
    url = fault_server.url("/repo/")

    scenario.assert_ran(run_in_root("repo-admin", SERVED, "-c", url), 1, stderr=text)
    before = built[:row - 1]
    fetched_index = ["repo.db"] if into == "an empty directory" else []
    assert fetched(fault_server) == fetched_index + [path.name for path in before]
    for source in before:
        assert (mirror / source.name).read_bytes() == source.read_bytes()
    if into == "an empty directory":
        # No index is served; the one fetched could never be put in place, so it is gone and
        # a clone once the remote is mended fetches it anew.
        assert files(mirror) == sorted(path.name for path in before)
        (origin / "repo.db").write_bytes(whole_index)
        scenario.assert_ran(run_in_root("repo-admin", SERVED, "-c", url), 0)
        assert_mirrors(mirror, origin)
    else:
        # The directory's own index stays as it was.
        assert files(mirror) == sorted(["repo.db", *(path.name for path in before)])
        assert (mirror / "repo.db").read_bytes() == (origin / "repo.db").read_bytes()


# What follows a clone that failed on a missing archive, and what it leaves.
AFTER_A_FAILED_CLONE = {
    # It goes on from the index it fetched: only what is missing is fetched.
    "the clone again": (["-c"], ["repo.db"]),
    # A directory without an index gets an empty one: the fetched index can never take the
    # name after that, so it goes; what was fetched for it stays, served by no row.
    "a run without --clone": ([], []),
}


@pytest.mark.parametrize("next_run", AFTER_A_FAILED_CLONE)
def test_what_a_failed_clone_fetched_is_finished_by_the_next_clone_or_dropped(
        run_in_root, scratch_root, fault_server, tmp_path, upstream, next_run):
    origin = tmp_path / "origin"
    built = upstream(origin)
    routes = served_routes(fault_server, origin)
    del routes["/repo/" + archive_name(BETA)]
    fault_server.set_routes(routes)
    url = fault_server.url("/repo/")
    scenario.assert_ran(run_in_root("repo-admin", SERVED, "-c", url), 1, stderr=(
        f'error: failed to download "{packages.ident(BETA)}": http status: 404\n'))
    mirror = scratch_root.inside(SERVED)
    assert CLONED_INDEX in files(mirror) and "repo.db" not in files(mirror)

    served_routes(fault_server, origin)
    before = len(fault_server.requests())
    args, _ = AFTER_A_FAILED_CLONE[next_run]
    scenario.assert_ran(run_in_root("repo-admin", SERVED, *args, *([url] if args else [])), 0)
    if next_run == "the clone again":
        assert fetched(fault_server)[before:] == [archive_name(BETA).replace("#", "%23"),
                                                  archive_name(GAMMA).replace("#", "%23")]
        assert_mirrors(mirror, origin)
    else:
        assert fetched(fault_server)[before:] == []
        assert rows(mirror, "package") == []
        assert CLONED_INDEX not in files(mirror)
        assert (mirror / archive_name(ALPHA)).read_bytes() == \
            built[packages.ident(ALPHA)].read_bytes()
