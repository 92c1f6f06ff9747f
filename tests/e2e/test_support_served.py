"""The served-repository builder makes the index and the server say what each offer declares,
and leaves the rest as repo-admin made it."""
import contextlib
import hashlib
import io
import json
import re
import sqlite3
import tarfile
import urllib.request

from support import packages, scenario
from support.packages import File
from support.served import Offer, cached_archives

PLAIN = packages.manifest("plain")
SIZED = packages.manifest("sized")
SWAPPED = packages.manifest("swapped")
WITHHELD = packages.manifest("withheld")


def rows(directory):
    with contextlib.closing(sqlite3.connect(directory / "repo.db")) as db:
        return {name: (download, installed, checksum) for name, download, installed, checksum in
                db.execute('SELECT "pkg_name", "download_size", "installed_size", "checksum" '
                           'FROM "package"')}


def test_each_offer_is_served_as_declared(served_repository, run_in_root, initialised):
    contents = {"bundle": {"f": File("x" * 100)}}
    repo = served_repository("main").offer(
        Offer(PLAIN, contents), Offer(SIZED, contents, download_size=7, installed_size=9),
        Offer(SWAPPED, contents, archive_manifest=packages.manifest("swapped", provides=["x"])),
        Offer(WITHHELD, contents, served=False))
    found = rows(repo.directory)

    plain = repo.archive(PLAIN).read_bytes()
    assert found["plain"][0] == len(plain)
    assert found["plain"][2] == "sha3-512:" + hashlib.sha3_512(plain).hexdigest()
    assert found["sized"][:2] == (7, 9)
    swapped = repo.archive(SWAPPED).read_bytes()
    with tarfile.open(fileobj=io.BytesIO(packages.decompress(swapped))) as tar:
        assert json.load(tar.extractfile("PkgManifest.json"))["provides"] == ["x"]
    assert found["swapped"][0::2] == (len(swapped),
                                      "sha3-512:" + hashlib.sha3_512(swapped).hexdigest())
    assert "withheld" in found and not repo.archive(WITHHELD).exists()
    with urllib.request.urlopen(repo.url + "repo.db") as answer:
        assert answer.read() == (repo.directory / "repo.db").read_bytes()

    repo.use_in(initialised, run_in_root)
    assert (initialised.cache_dir / "repo" / "main" / "repo.db").read_bytes() == \
        (repo.directory / "repo.db").read_bytes()
    assert cached_archives(initialised) == []
    scenario.assert_ran(run_in_root("install", "-y", "plain"), 0, stdout=re.compile("."),
                        stderr="y\n")
    assert cached_archives(initialised) == [packages.ident(PLAIN) + ".pkg"]


def test_an_index_may_be_any_bytes(served_repository):
    repo = served_repository("raw").write_index(b"not a database")
    with urllib.request.urlopen(repo.url + "repo.db") as answer:
        assert answer.read() == b"not a database"
