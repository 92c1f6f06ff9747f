"""Served repositories for tests: a directory kept with repo-admin (served by nginx when it lies
below the server's root), declared by what it offers, then changed where a test needs the index
to say what the archives do not: sizes, archives missing from the server, an archive that holds
another manifest than its row, or an index file that is no database at all.

    repo = served_repository()
    repo.offer(Offer(LIB, {"bundle": {...}}, installed_size=1024), Offer(APP, served=False))
    repo.use_in(root, run_in_root)       # configured as "main", its index fetched with update
"""
import contextlib
import dataclasses
import hashlib
import pathlib
import shutil
import sqlite3
import subprocess
import tempfile
from typing import Any, Callable, List, Mapping, Optional, Union

from support import packages, scenario

INDEX = "repo.db"
# The tables of an index, as repo-admin makes them.
INDEX_SCHEMA = """
CREATE TABLE "package"("pkg_name" TEXT NOT NULL, "pkg_version" TEXT NOT NULL,
    "pkg_arch" TEXT NOT NULL, "pkg_manifest" TEXT NOT NULL, "download_size" INTEGER NOT NULL,
    "installed_size" INTEGER NOT NULL, "checksum" TEXT NOT NULL,
    PRIMARY KEY("pkg_name", "pkg_version", "pkg_arch"));
CREATE TABLE "concept"("id" INTEGER PRIMARY KEY AUTOINCREMENT, "concept_ident" TEXT NOT NULL,
    "provider" TEXT NOT NULL);
"""


def index_bytes(*concepts: str) -> bytes:
    """The bytes of an index without packages whose "concept" table holds one row for each of
    `concepts`, so that indexes made with different ones differ."""
    with tempfile.TemporaryDirectory() as directory:
        path = pathlib.Path(directory, INDEX)
        with contextlib.closing(sqlite3.connect(path)) as db, db:
            db.executescript(INDEX_SCHEMA)
            db.executemany('INSERT INTO "concept"("concept_ident", "provider") VALUES(?, ?)',
                           [(concept, "nobody=1@x") for concept in concepts])
        return path.read_bytes()


@dataclasses.dataclass(frozen=True)
class Offer:
    """One package the repository offers: its archive built from `contents` (the keyword
    arguments of `packages.build_package`); the index row declares `download_size` and
    `installed_size` instead of the real ones when they are given; `archive_manifest` is what
    the served archive holds instead of the row's manifest (its checksum still matches); an
    offer that is not `served` has its row but no archive on the server."""
    manifest: dict
    contents: Mapping[str, Any] = dataclasses.field(default_factory=dict)
    download_size: Optional[int] = None
    installed_size: Optional[int] = None
    archive_manifest: Optional[dict] = None
    served: bool = True


def archive_name(pkg_manifest: dict) -> str:
    """The name of the package's archive in a served repository and in the cache."""
    return packages.ident(pkg_manifest) + ".pkg"


@dataclasses.dataclass
class ServedRepository:
    """The repository in `directory`, at `url` when a server serves it. `run_cli` runs
    korvel-cli on the host (checked, as `Runner.run`); the archives of offers are built in
    `archives` before repo-admin adds them."""
    directory: pathlib.Path
    run_cli: Callable[..., subprocess.CompletedProcess]
    archives: pathlib.Path
    url: Optional[str] = None

    def archive(self, pkg_manifest: dict) -> pathlib.Path:
        """The package's archive as the server has it."""
        return self.directory / archive_name(pkg_manifest)

    def _build(self, offer: Offer) -> pathlib.Path:
        self.archives.mkdir(parents=True, exist_ok=True)
        return packages.build_package(self.archives / archive_name(offer.manifest),
                                      offer.manifest, **offer.contents)

    def offer(self, *offered: Union[Offer, pathlib.Path]) -> "ServedRepository":
        """Adds the packages in one run of repo-admin (an archive already built is given by
        its path), then makes the index and the server say what each offer declares."""
        offers = [item for item in offered if isinstance(item, Offer)]
        built = [self._build(item) if isinstance(item, Offer) else item for item in offered]
        self.directory.mkdir(parents=True, exist_ok=True)
        added = [argument for archive in built for argument in ("-a", archive)]
        scenario.assert_ran(self.run_cli("repo-admin", self.directory, *added), 0)
        for item in offers:
            self._declare(item)
        return self

    def _declare(self, offer: Offer) -> None:
        key = (offer.manifest["name"], offer.manifest["version"], offer.manifest["arch"])
        changed = {}
        if offer.archive_manifest is not None:
            swapped = Offer(offer.archive_manifest, offer.contents)
            archive = self._build(swapped)
            shutil.copyfile(archive, self.archive(offer.manifest))
            changed["checksum"] = "sha3-512:" + hashlib.sha3_512(
                archive.read_bytes()).hexdigest()
            changed["download_size"] = archive.stat().st_size
        # The declared sizes, not the payload's, are what a plan sums: a hostile index may
        # declare anything.
        if offer.download_size is not None:
            changed["download_size"] = offer.download_size
        if offer.installed_size is not None:
            changed["installed_size"] = offer.installed_size
        if changed:
            columns = ", ".join(f'"{column}" = ?' for column in changed)
            with contextlib.closing(sqlite3.connect(self.directory / INDEX)) as db, db:
                db.execute(f'UPDATE "package" SET {columns} WHERE "pkg_name" = ? AND '
                           '"pkg_version" = ? AND "pkg_arch" = ?', (*changed.values(), *key))
        if not offer.served:
            self.archive(offer.manifest).unlink()

    def write_index(self, data: bytes) -> "ServedRepository":
        """Serves `data` as the index, whatever it holds."""
        self.directory.mkdir(parents=True, exist_ok=True)
        (self.directory / INDEX).write_bytes(data)
        return self

    def use_in(self, root: scenario.Root,
               run_in_root: Optional[Callable[..., subprocess.CompletedProcess]] = None) -> None:
        """Configures the repository as the root's one repository "main"; with `run_in_root`
        (runs korvel-cli in that root) also fetches its index into the root's cache."""
        assert self.url is not None, f"{self.directory} is not served"
        scenario.configure_repository(root, self.url)
        if run_in_root is not None:
            scenario.assert_ran(run_in_root("update"), 0)


def cached_archives(root: scenario.Root, name: str = "main") -> List[str]:
    """The names of the archives in the root's cache of repository `name`, sorted."""
    cache = scenario.host_path(root, f"/var/cache/korvel/repo/{name}")
    return sorted(path.name for path in cache.glob("*.pkg"))


def mismatched_rows(directory: pathlib.Path) -> List[str]:
    """The rows a client reads in the index of the served directory whose archive is missing
    or differs from the row's checksum. A client fetches the index file alone, never its
    journal: the rows are those of the file as it is."""
    index = directory / INDEX
    if not index.exists():
        return []
    try:
        with contextlib.closing(sqlite3.connect(index.as_uri() + "?immutable=1",
                                                uri=True)) as db:
            rows = list(db.execute(
                'SELECT "pkg_name", "pkg_version", "pkg_arch", "checksum" FROM "package"'))
    except sqlite3.Error as error:
        return [f"{INDEX} does not read: {error}"]
    mismatched = []
    for name, version, arch, checksum in rows:
        archive = directory / f"{name}={version}@{arch}.pkg"
        try:
            digest = "sha3-512:" + hashlib.sha3_512(archive.read_bytes()).hexdigest()
        except FileNotFoundError:
            digest = None
        if digest != checksum:
            shown = "is missing" if digest is None else "holds another archive"
            mismatched.append(f"the row of {archive.name[:-4]} names {archive.name}, which "
                              f"{shown}")
    return mismatched
