#!/usr/bin/env python3
"""Writes one synthetic package graph in the forms the planning benchmarks read: a korvel
repository index ("repo.db"), the same graph as an apt Packages file and a dpkg status file of
the installed part, and tiny korvel archives of the installed part (version 1.0) to install with
`install --file`.

The graph: packages p0 .. p<N-1>, all at version 2.0 in the index. The first CORE packages form a
binary tree (p<i> depends on p<2i+1> and p<2i+2> while those are below CORE), so the closure of
p0 is exactly CORE packages and every one of them is reached once; the others depend on nothing.
With --concepts every package provides the concept c<i> (one "concept" row each). With
--direct D the index also holds "top", which depends directly on p0 .. p<D-1>. The installed part
is p0 .. p<K-1> at version 1.0 with the same dependencies, so each has an upgrade waiting.

    gen_graph.py OUT --packages N [--core CORE] [--concepts] [--direct D] [--installed K]
"""
import argparse
import gzip
import hashlib
import io
import json
import pathlib
import platform
import sqlite3
import sys
import tarfile

REPO = pathlib.Path(__file__).resolve().parents[1]
HOST_ARCH = f"{platform.machine()}-tamrel-linux"
DEB_ARCH = {"x86_64": "amd64", "aarch64": "arm64"}.get(platform.machine(), platform.machine())
INDEX_VERSION, INSTALLED_VERSION = "2.0", "1.0"
PACKAGE_SIZE = 4096


def dependencies(i: int, core: int) -> list:
    return [f"p{child}" for child in (2 * i + 1, 2 * i + 2) if i < core and child < core]


def manifest(name: str, version: str, depends: list, provides: list) -> dict:
    return {"name": name, "version": version, "arch": HOST_ARCH, "description": "",
            "maintainers": [], "dependencies": depends, "recommendations": [],
            "provides": provides}


def compact(document: dict) -> str:
    return json.dumps(document, separators=(",", ":"))


def index_schema() -> str:
    """The index's own creation script, read from the source so the tables are exactly those
    repo-admin creates."""
    source = (REPO / "src" / "repo" / "index.cpp").read_text()
    start = source.index('CREATE TABLE IF NOT EXISTS "package"')
    return source[start:source.index(')sql"', start)]


def write_index(path: pathlib.Path, rows: list) -> None:
    """rows: (manifest, provides) pairs, written in this order (ascending "id" for concepts)."""
    path.unlink(missing_ok=True)
    db = sqlite3.connect(path)
    db.executescript(index_schema())
    db.executemany(
        'INSERT INTO "package"("pkg_name", "pkg_version", "pkg_arch", "pkg_manifest", '
        '"download_size", "installed_size", "checksum") VALUES(?, ?, ?, ?, ?, ?, ?)',
        ((m["name"], m["version"], m["arch"], compact(m), PACKAGE_SIZE, PACKAGE_SIZE,
          "sha3-512:" + hashlib.sha3_512(m["name"].encode()).hexdigest()) for m, _ in rows))
    db.executemany(
        'INSERT INTO "concept"("concept_ident", "provider") VALUES(?, ?)',
        ((concept, f"{m['name']}={m['version']}@{m['arch']}") for m, provides in rows
         for concept in provides))
    db.commit()
    db.close()


def deb_stanza(m: dict, installed: bool) -> str:
    lines = [f"Package: {m['name']}"]
    if installed:
        lines.append("Status: install ok installed")
    lines += ["Priority: optional", "Section: misc", "Installed-Size: 4",
              "Maintainer: Bench <bench@example.invalid>", f"Architecture: {DEB_ARCH}",
              f"Version: {m['version']}"]
    if m["dependencies"]:
        lines.append("Depends: " + ", ".join(m["dependencies"]))
    if m["provides"]:
        lines.append("Provides: " + ", ".join(m["provides"]))
    if not installed:
        lines += [f"Filename: pool/{m['name']}_{m['version']}_{DEB_ARCH}.deb",
                  f"Size: {PACKAGE_SIZE}",
                  "SHA256: " + hashlib.sha256(m["name"].encode()).hexdigest()]
    lines.append("Description: bench package")
    return "\n".join(lines) + "\n\n"


def write_archive(path: pathlib.Path, m: dict) -> None:
    """A package archive with an empty payload, gzip-compressed (cheap to make in bulk)."""
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=tarfile.GNU_FORMAT) as tar:
        data = json.dumps(m).encode()
        info = tarfile.TarInfo("PkgManifest.json")
        info.size, info.mtime = len(data), 1_600_000_000
        tar.addfile(info, io.BytesIO(data))
        info = tarfile.TarInfo("bundle")
        info.type, info.mode, info.mtime = tarfile.DIRTYPE, 0o755, 1_600_000_000
        tar.addfile(info)
    path.write_bytes(gzip.compress(buffer.getvalue(), mtime=0))


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("out", type=pathlib.Path)
    parser.add_argument("--packages", type=int, required=True)
    parser.add_argument("--core", type=int, default=2000)
    parser.add_argument("--concepts", action="store_true")
    parser.add_argument("--direct", type=int, default=0)
    parser.add_argument("--installed", type=int, default=0)
    args = parser.parse_args()
    out = args.out
    out.mkdir(parents=True, exist_ok=True)

    def provides(i: int) -> list:
        return [f"c{i}"] if args.concepts else []

    rows = [(manifest(f"p{i}", INDEX_VERSION, dependencies(i, args.core), provides(i)),
             provides(i)) for i in range(args.packages)]
    if args.direct:
        rows.append((manifest("top", INDEX_VERSION, [f"p{i}" for i in range(args.direct)], []),
                     []))
    write_index(out / "repo.db", rows)
    with open(out / "Packages", "w") as packages:
        packages.writelines(deb_stanza(m, installed=False) for m, _ in rows)

    installed = [manifest(f"p{i}", INSTALLED_VERSION, dependencies(i, args.core), provides(i))
                 for i in range(args.installed)]
    with open(out / "status", "w") as status:
        status.writelines(deb_stanza(m, installed=True) for m in installed)
    archives = out / "installed"
    archives.mkdir(exist_ok=True)
    for m in installed:
        write_archive(archives / f"{m['name']}.pkg", m)


if __name__ == "__main__":
    sys.exit(main())
