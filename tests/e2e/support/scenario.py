"""Pieces for scenario tests, which read as a small story: the packages and the root, the
command, then rules on what must hold in the root afterwards and what must not.

    archive = scenario.package_file(scratch_root, packages.manifest("hello"), bundle={...})
    result = run_in_root("install", "--file", archive)
    scenario.assert_ran(result, 0)
    scenario.assert_exists(scratch_root, "/pkg/...", "file")
    assert scenario.local_rows(scratch_root, "installation")[0]["..."] == ...
"""
import contextlib
import dataclasses
import hashlib
import json
import os
import pathlib
import re
import shlex
import sqlite3
import stat
import subprocess
from types import MappingProxyType
from typing import (Callable, Collection, Dict, FrozenSet, List, Mapping, Optional, Pattern,
                    Sequence, Tuple, Union)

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


_CLOSING_QUOTES = {'"': '"', "'": "'", "`": "`", "\u201c": "\u201d"}


def named_command(stderr: bytes) -> Optional[List[str]]:
    """The arguments of the korvel-cli command that the first line of an error output names
    (in quotes, or up to the end of the line), with --yes added to one that would ask; None
    when it names none."""
    lines = stderr.decode(errors="replace").splitlines()
    found = re.search(r"([\"'`\u201c]?)korvel-cli (.*)", lines[0]) if lines else None
    if found is None:
        return None
    quote, text = found.groups()
    text = text.split(_CLOSING_QUOTES[quote])[0] if quote else text.rstrip(" .;:)")
    words = shlex.split(text)
    if words[:1] in (["install"], ["remove"], ["upgrade"]) and not {"-y", "--yes"} & set(words):
        words.insert(1, "--yes")
    return words


def record_installation(root: Root, pkg_manifest: dict, install_spec: Optional[str] = None,
                        date: int = 0, size: int = 0, flags: str = "") -> None:
    """Writes an installation row into the root's local.db (made by init-db first) as if the
    package had been installed, for commands that only read the installed state."""
    path = host_path(root, "/" + LOCAL_DB)
    if not path.is_file():
        raise AssertionError("local.db does not exist yet: run init-db first")
    text = json.dumps(pkg_manifest, separators=(",", ":"), ensure_ascii=False)
    with contextlib.closing(sqlite3.connect(path)) as db, db:
        db.execute(
            'INSERT INTO "installation"("pkg_name", "pkg_version", "pkg_arch", "pkg_manifest", '
            '"install_pkgspec", "install_date", "update_date", "installed_size", '
            '"install_flags") VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)',
            (pkg_manifest["name"], pkg_manifest["version"], pkg_manifest["arch"], text,
             install_spec or pkg_manifest["name"], date, date, size, flags))


def configure_repositories(root: Root, repos: Mapping[str, Union[str, List[str]]],
                           file: str = "repos.toml") -> None:
    """Writes the repository file `file` into the root: `repos` maps a name to its "url" (a
    text) or "urls" (a list)."""
    lines = []
    for name, urls in repos.items():
        key = "urls" if isinstance(urls, list) else "url"
        lines.append(f"[{name}]\n{key} = {json.dumps(urls)}\n")
    repos_d = host_path(root, "/var/config/korvel/repos.d")
    repos_d.mkdir(parents=True, exist_ok=True)
    (repos_d / file).write_text("".join(lines))


def configure_repository(root: Root, url: str) -> None:
    """Configures the repository "main" at `url` in the root, its one repository."""
    configure_repositories(root, {"main": url}, "main.toml")


def store_dir(pkg_manifest: dict) -> str:
    """The store directory of the manifest's package, as seen inside the root."""
    return "/pkg/" + hashlib.sha3_224(packages.ident(pkg_manifest).encode()).hexdigest()


def configure_dir(pkg_manifest: dict) -> str:
    """The directory of the package's configure scripts, as seen inside the root."""
    return "/var/lib/korvel/configure/" + packages.ident(pkg_manifest)


def links_file(pkg_manifest: dict) -> str:
    """The package's links file, as seen inside the root."""
    return "/var/lib/korvel/links_files/" + packages.ident(pkg_manifest)


def installed(root: Root) -> List[tuple]:
    """(identity, install spec, flags) of every installation row, in row order; none before
    the local database exists."""
    if not host_path(root, "/" + LOCAL_DB).exists():
        return []
    return [(f"{row['pkg_name']}={row['pkg_version']}@{row['pkg_arch']}",
             row["install_pkgspec"], row["install_flags"])
            for row in local_rows(root, "installation")]


def install_by_hand(root: Root, pkg_manifest: dict, install_spec: Optional[str] = None, *,
                    payload: Mapping[str, str] = MappingProxyType({}),
                    configure: Optional[Mapping[str, Union[str, Tuple[str, int]]]] = None,
                    links: Optional[Sequence[dict]] = None, concepts: Sequence[str] = (),
                    depends_on: Sequence[dict] = ()) -> None:
    """Writes what an install of the package leaves behind, for commands that take it from
    there: its installation row, a "concept" row for each of `concepts` and a "dependency" row
    on each of `depends_on`; its store directory holding `payload` (path to text); when
    `configure` is given, its configure directory with those scripts (name to text, or to a
    (text, mode) pair, 0755 otherwise); when `links` is given, its links file with one line per
    description and each described link, pointing into the store directory."""
    record_installation(root, pkg_manifest, install_spec)
    text = packages.ident(pkg_manifest)
    if concepts or depends_on:
        with contextlib.closing(sqlite3.connect(host_path(root, "/" + LOCAL_DB))) as db, db:
            db.executemany('INSERT INTO "concept"("concept_ident", "provider") VALUES(?, ?)',
                           [(concept, text) for concept in concepts])
            db.executemany('INSERT INTO "dependency"("pkg_ident_a", "pkg_ident_b") VALUES(?, ?)',
                           [(text, packages.ident(other)) for other in depends_on])
    store = host_path(root, store_dir(pkg_manifest))
    store.mkdir(parents=True)
    for path, content in payload.items():
        (store / path).parent.mkdir(parents=True, exist_ok=True)
        (store / path).write_text(content)
    if configure is not None:
        scripts = host_path(root, configure_dir(pkg_manifest))
        scripts.mkdir(parents=True, exist_ok=True)
        for name, script in configure.items():
            content, mode = script if isinstance(script, tuple) else (script, 0o755)
            (scripts / name).write_text(content)
            (scripts / name).chmod(mode)
    if links is not None:
        path = host_path(root, links_file(pkg_manifest))
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text("".join(json.dumps(link) + "\n" for link in links))
        for link in links:
            made = host_path(root, link["to"])
            made.parent.mkdir(parents=True, exist_ok=True)
            os.symlink(store_dir(pkg_manifest) + "/" + link["from"], made)


def store_tree(root: Root, pkg_manifest: dict) -> Dict[str, tuple]:
    """Every entry below the package's store directory (the directory itself as "."), by its
    path, as a copy keeps it: its kind, mode and number of links, then for a file its size,
    content digest and modification time, for a directory its modification time, for a link its
    text and its own modification time as a separate last field (a link gets the time it was
    made)."""
    top = host_path(root, store_dir(pkg_manifest))
    found = {}
    for path in [top, *sorted(top.rglob("*"))]:
        status = path.lstat()
        kind = next(name for name, is_kind in KINDS.items() if is_kind(status.st_mode))
        entry: tuple = (kind, oct(stat.S_IMODE(status.st_mode)), status.st_nlink)
        if kind == "file":
            entry += (status.st_size, hashlib.sha256(path.read_bytes()).hexdigest()[:16],
                      status.st_mtime_ns)
        elif kind == "dir":
            entry += (status.st_mtime_ns,)
        elif kind == "symlink":
            entry += (os.readlink(path), status.st_mtime_ns)
        found[str(path.relative_to(top))] = entry
    return found


# ---- The whole state of a root, to compare two runs -----------------------------------------

@dataclasses.dataclass(frozen=True)
class Database:
    """An SQLite file taken by its rows: `ignored` names the columns that hold clock readings
    or row numbers, which two equal runs need not share."""
    ignored: FrozenSet[str] = frozenset()


# A file by what it holds: its kind and mode, then its content's digest, its link text or, for
# a database, its tables and their rows.
State = Dict[str, tuple]


def _database_rows(path: pathlib.Path, database: Database) -> tuple:
    # Read-only, so that taking a state never rolls a journal back: a hot journal shows as the
    # database failing to read, as it would for a reader.
    uri = path.as_uri() + "?mode=ro"
    try:
        with contextlib.closing(sqlite3.connect(uri, uri=True)) as db:
            tables = [(name, sql) for name, sql in db.execute(
                "SELECT name, sql FROM sqlite_master WHERE type = 'table' "
                "AND name <> 'sqlite_sequence' ORDER BY name")]
            content = []
            for name, sql in tables:
                cursor = db.execute(f'SELECT * FROM "{name}" ORDER BY rowid')
                columns = [column[0] for column in cursor.description]
                kept = [i for i, column in enumerate(columns) if column not in database.ignored]
                content.append((name, sql, tuple(tuple(row[i] for i in kept) for row in cursor)))
            return ("database", tuple(content))
    except sqlite3.Error as error:
        return ("database that does not read", str(error))


def _entry_state(path: pathlib.Path, timed: bool) -> tuple:
    status = path.lstat()
    mode = stat.S_IMODE(status.st_mode)
    time = (status.st_mtime_ns,) if timed else ()
    if stat.S_ISLNK(status.st_mode):
        return ("symlink", os.readlink(path))
    if stat.S_ISDIR(status.st_mode):
        return ("dir", oct(mode))
    if stat.S_ISREG(status.st_mode):
        digest = hashlib.sha256(path.read_bytes()).hexdigest()[:16]
        return ("file", oct(mode), status.st_size, digest) + time
    return ("other", oct(status.st_mode))


def state(top: pathlib.Path, skipped: Collection[str] = (),
          databases: Optional[Mapping[str, Database]] = None,
          timed: Collection[str] = ()) -> State:
    """Every entry below `top` by its path relative to it, except the trees named in `skipped`;
    the files named in `databases` by their rows; regular files below a directory named in
    `timed` (payloads, which keep their files' times) with their modification time."""
    databases = databases or {}
    found: State = {}
    for parent, dirs, files in os.walk(top):
        here = pathlib.Path(parent)
        dirs[:] = [name for name in dirs
                   if str((here / name).relative_to(top)) not in skipped]
        for name in sorted(dirs + files):
            path = here / name
            relative = str(path.relative_to(top))
            if relative in databases:
                found[relative] = _database_rows(path, databases[relative])
            else:
                is_timed = any(relative.startswith(t + "/") for t in timed)
                found[relative] = _entry_state(path, is_timed)
    return found


def _shown(value, limit: int = 40) -> str:
    text = repr(value)
    return text if len(text) <= limit else text[:limit - 3] + "..."


def _row_difference(row: tuple, other: tuple) -> str:
    changed = [f"column {i + 1}: {_shown(a)} != {_shown(b)}"
               for i, (a, b) in enumerate(zip(row, other)) if a != b]
    return ", ".join(changed) or f"{_shown(row)} != {_shown(other)}"


def _first_row_difference(expected: tuple, actual: tuple) -> str:
    if expected[0] != "database" or actual[0] != "database":
        return f"{_shown(expected, 60)} != {_shown(actual, 60)}"
    expected_tables, actual_tables = dict(
        (name, (sql, rows)) for name, sql, rows in expected[1]), dict(
        (name, (sql, rows)) for name, sql, rows in actual[1])
    if sorted(expected_tables) != sorted(actual_tables):
        return f"tables {sorted(expected_tables)} != {sorted(actual_tables)}"
    for name, (sql, rows) in expected_tables.items():
        other_sql, other_rows = actual_tables[name]
        if sql != other_sql:
            return f"table {name} is made otherwise"
        for i, (row, other) in enumerate(zip(rows, other_rows)):
            if row != other:
                return f"table {name} row {i + 1}: {_row_difference(row, other)}"
        if len(rows) != len(other_rows):
            return f"table {name}: {len(rows)} rows != {len(other_rows)} rows"
    return "equal"


def differences(expected: State, actual: State) -> List[str]:
    """What `actual` holds otherwise than `expected`, one text per path, in path order."""
    found = []
    for path in sorted(set(expected) | set(actual)):
        if path not in actual:
            found.append(f"{path}: missing")
        elif path not in expected:
            found.append(f"{path}: left over {actual[path][:2]}")
        elif expected[path] != actual[path]:
            if expected[path][0].startswith("database") or actual[path][0].startswith("database"):
                found.append(f"{path}: {_first_row_difference(expected[path], actual[path])}")
            else:
                found.append(f"{path}: {_shown(expected[path], 60)} != {_shown(actual[path], 60)}")
    return found


# --- Deep trees and limits -------------------------------------------------------------------

def chain_path(levels: int, name: str = "d") -> str:
    """The path of a chain of `levels` directories named `name` ("d/d/…/d")."""
    return "/".join([name] * levels)


def chain_depth(top: pathlib.Path, name: str = "d") -> int:
    """How many directories named `name` lie one inside the other below `top`, followed by
    descriptors, since the chain may be longer than any path the system takes."""
    depth = 0
    fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
    try:
        while True:
            try:
                inner = os.open(name, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=fd)
            except FileNotFoundError:
                return depth
            os.close(fd)
            fd, depth = inner, depth + 1
    finally:
        os.close(fd)


def remove_chain(top: pathlib.Path, name: str = "d") -> None:
    """Removes the chain of directories named `name` below `top`, with the files they hold,
    from the deepest up through descriptors; `top` itself stays."""
    fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
    depth = chain_depth(top, name)
    for _ in range(depth):
        inner = os.open(name, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=fd)
        os.close(fd)
        fd = inner
    try:
        for _ in range(depth):
            for entry in os.listdir(fd):
                os.unlink(entry, dir_fd=fd)
            parent = os.open("..", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = parent
            os.rmdir(name, dir_fd=fd)
    finally:
        os.close(fd)


def descriptor_limit(count: int) -> Callable[[], None]:
    """A `preexec_fn` that lets the program hold at most `count` open descriptors."""
    import resource

    def limit() -> None:
        resource.setrlimit(resource.RLIMIT_NOFILE, (count, count))

    return limit


# Runs the command after its first argument and writes the peak resident memory of it and of
# everything it waited for (in KiB) to the file that argument names; exits with its status.
_PEAK_MEMORY = ("import resource, subprocess, sys\n"
                "status = subprocess.call(sys.argv[2:])\n"
                "usage = resource.getrusage(resource.RUSAGE_CHILDREN)\n"
                "open(sys.argv[1], 'w').write(str(usage.ru_maxrss))\n"
                "sys.exit(status)\n")


def peak_memory_prefix(record: pathlib.Path) -> List[str]:
    """A `prefix` for a run whose peak resident memory (KiB) is written to `record`."""
    import sys
    return [sys.executable, "-c", _PEAK_MEMORY, str(record)]
