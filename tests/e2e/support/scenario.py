"""Pieces for scenario tests, which read as a small story: the packages and the root, the
command, then rules on what must hold in the root afterwards and what must not.

    archive = scenario.package_file(scratch_root, packages.manifest("hello"), bundle={...})
    result = run_in_root("install", "--file", archive)
    scenario.assert_ran(result, 0)
    scenario.assert_exists(scratch_root, "/pkg/...", "file")
    assert scenario.local_rows(scratch_root, "installation")[0]["..."] == ...
"""
import contextlib
import os
import pathlib
import re
import sqlite3
import stat
import subprocess
from typing import Callable, Dict, List, Optional, Pattern, Union

from support import packages
from support.roots import ScratchRoot

Root = Union[ScratchRoot, pathlib.Path]
# A stream is expected byte for byte as text, or to hold a match of a pattern.
Expected = Union[str, Pattern[str]]

LOCAL_DB = "var/lib/korvel/local.db"

KINDS: Dict[str, Callable[[int], bool]] = {
    "file": stat.S_ISREG, "dir": stat.S_ISDIR, "symlink": stat.S_ISLNK, "fifo": stat.S_ISFIFO,
    "char": stat.S_ISCHR, "block": stat.S_ISBLK,
}


def host_path(root: Root, path: str) -> pathlib.Path:
    """The host path of `path` as seen inside `root`."""
    if isinstance(root, ScratchRoot):
        return root.inside(path)
    return root / path.lstrip("/")


def tree(root: Root) -> List[str]:
    """Every path below the root, relative to it, sorted."""
    top = host_path(root, "/")
    return sorted(str(path.relative_to(top)) for path in top.rglob("*"))


def package_file(root: ScratchRoot, pkg_manifest: dict, name: Optional[str] = None,
                 **contents) -> str:
    """Builds a package archive in the root's /packages (named by the identity and ".pkg"
    unless `name` is given) and returns its path as seen inside the root; `contents` as for
    `packages.build_package`."""
    inside = f"/packages/{name or packages.ident(pkg_manifest) + '.pkg'}"
    path = host_path(root, inside)
    path.parent.mkdir(exist_ok=True)
    packages.build_package(path, pkg_manifest, **contents)
    return inside


def assert_exists(root: Root, path: str, kind: Optional[str] = None) -> os.stat_result:
    """`path` exists inside the root (as itself, links not followed) and is of `kind` (a key
    of KINDS) when one is given; returns its status for further rules."""
    try:
        status = host_path(root, path).lstat()
    except FileNotFoundError:
        raise AssertionError(f"{path} does not exist") from None
    if kind is not None:
        assert KINDS[kind](status.st_mode), f"{path} is not a {kind}: {oct(status.st_mode)}"
    return status


def assert_absent(root: Root, path: str) -> None:
    """Nothing is at `path` inside the root, not even a dangling symbolic link."""
    assert not os.path.lexists(host_path(root, path)), f"{path} exists"


def _matches(text: str, expected: Expected) -> bool:
    return bool(expected.search(text)) if isinstance(expected, re.Pattern) else text == expected


def assert_ran(result: subprocess.CompletedProcess, status: int, stdout: Expected = "",
               stderr: Expected = "") -> None:
    """The run ended with `status` and wrote what is expected on each stream (nothing unless
    said otherwise); a failure shows all three."""
    out, err = result.stdout.decode(), result.stderr.decode()
    assert (result.returncode, _matches(out, stdout), _matches(err, stderr)) == \
        (status, True, True), f"status {result.returncode}\nstdout: {out!r}\nstderr: {err!r}"


@contextlib.contextmanager
def _local_db(root: Root):
    uri = host_path(root, LOCAL_DB).as_uri() + "?mode=ro"
    with contextlib.closing(sqlite3.connect(uri, uri=True)) as db:
        db.row_factory = sqlite3.Row
        yield db


def local_tables(root: Root) -> List[str]:
    """The names of the tables of the root's local.db, sorted."""
    with _local_db(root) as db:
        return [row[0] for row in db.execute(
            "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")]


def local_rows(root: Root, table: str) -> List[dict]:
    """Every row of `table` in the root's local.db as a dict by column name, in rowid order."""
    if table not in local_tables(root):
        raise AssertionError(f"local.db has no table {table!r}")
    with _local_db(root) as db:
        quoted = table.replace('"', '""')
        return [dict(row) for row in db.execute(f'SELECT * FROM "{quoted}" ORDER BY rowid')]
