#!/usr/bin/env python3
"""Writes COUNT packages p0 .. p<COUNT-1> of version 1.0, each with FILES files of SIZE random
bytes spread over directories of at most 200 files, twice over with the same payload: as korvel
archives (OUT/korvel/p<n>.pkg: PkgManifest.json and bundle/share/p<n>/...) and as pacman
packages (OUT/pacman/p<n>-1.0-1-<arch>.pkg.tar.zst: .PKGINFO and usr/share/p<n>/...), and
three times over as Debian packages (OUT/deb/p<n>_1.0_<arch>.deb: control.tar.zst with the
control file, data.tar.zst with ./usr/share/p<n>/..., no maintainer scripts), every tar stream
compressed by zstd at its default level (the .deb's ar container is written here, as
`dpkg-deb -Zzstd --build` would, without a process per package); OUT/pacman/bench.db is the
pacman sync database of those packages, for serving them as the repository "bench".

    gen_packages.py OUT COUNT FILES SIZE
"""
import hashlib
import io
import json
import os
import pathlib
import platform
import shutil
import subprocess
import sys
import tarfile

DIR_FILES = 200
CHUNK = 1 << 20
MTIME = 1_600_000_000


def write_random(path: pathlib.Path, size: int) -> None:
    with open(path, "wb") as out:
        for offset in range(0, size, CHUNK):
            out.write(os.urandom(min(CHUNK, size - offset)))
    os.utime(path, (MTIME, MTIME))


def owned_by_root(info: tarfile.TarInfo) -> tarfile.TarInfo:
    info.uid = info.gid = 0
    info.uname = info.gname = "root"
    return info


def pack(stage: pathlib.Path, members: list, archive: pathlib.Path) -> None:
    """Writes the plain tar stream; `main` compresses them all in one zstd run."""
    with tarfile.open(archive, "w", format=tarfile.GNU_FORMAT) as tar:
        for member in members:
            tar.add(stage / member, arcname=member, filter=owned_by_root)


def make_package(out: pathlib.Path, n: int, files: int, size: int, deb_arch: str) -> None:
    name = f"p{n}"
    stage = out / "stage" / name
    korvel_files = stage / "korvel" / "bundle" / "share" / name
    pacman_files = stage / "pacman" / "usr" / "share" / name
    deb_files = stage / "deb" / "data" / "usr" / "share" / name
    for i in range(files):
        relative = pathlib.Path(f"d{i // DIR_FILES}") / f"f{i}"
        for tree in (korvel_files, pacman_files, deb_files):
            (tree / relative.parent).mkdir(parents=True, exist_ok=True)
        write_random(korvel_files / relative, size)
        os.link(korvel_files / relative, pacman_files / relative)
        os.link(korvel_files / relative, deb_files / relative)

    manifest = {"name": name, "version": "1.0", "arch": f"{platform.machine()}-tamrel-linux",
                "description": "", "maintainers": [], "dependencies": [],
                "recommendations": [], "provides": []}
    (stage / "korvel" / "PkgManifest.json").write_text(json.dumps(manifest))
    pack(stage / "korvel", ["PkgManifest.json", "bundle"], out / "korvel" / f"{name}.pkg.tar")

    arch = platform.machine()
    (stage / "pacman" / ".PKGINFO").write_text(
        f"pkgname = {name}\npkgbase = {name}\npkgver = 1.0-1\npkgdesc = bench package\n"
        f"url = https://example.invalid/\nbuilddate = {MTIME}\npackager = Bench\n"
        f"size = {files * size}\narch = {arch}\n")
    pack(stage / "pacman", [".PKGINFO", "usr"],
         out / "pacman" / f"{name}-1.0-1-{arch}.pkg.tar")

    # dpkg-deb's layout: members named "./...", every directory its own member.
    deb = stage / "deb"
    (deb / "control").mkdir()
    (deb / "control" / "control").write_text(
        f"Package: {name}\nVersion: 1.0\nArchitecture: {deb_arch}\n"
        f"Maintainer: Bench <bench@example.invalid>\n"
        f"Installed-Size: {-(-files * size // 1024)}\nDescription: bench package\n")
    for part in ("control", "data"):
        with tarfile.open(out / "deb" / f"{name}.{part}.tar", "w",
                          format=tarfile.GNU_FORMAT) as tar:
            tar.add(deb / part, arcname=".", filter=owned_by_root)
    shutil.rmtree(stage)


def ar_member(name: str, data: bytes) -> bytes:
    header = f"{name:<16}{MTIME:<12}{0:<6}{0:<6}{0o100644:<8o}{len(data):<10}`\n".encode()
    return header + data + (b"\n" if len(data) % 2 else b"")


def write_debs(deb: pathlib.Path, names: list, deb_arch: str) -> None:
    """Wraps each package's compressed control and data streams in the .deb's ar container."""
    for name in names:
        parts = [deb / f"{name}.{part}.tar.zst" for part in ("control", "data")]
        with open(deb / f"{name}_1.0_{deb_arch}.deb", "wb") as out:
            out.write(b"!<arch>\n" + ar_member("debian-binary", b"2.0\n"))
            for part in parts:
                out.write(ar_member(part.name.split(".", 1)[1], part.read_bytes()))
                part.unlink()


def write_sync_db(pacman: pathlib.Path, sizes: dict) -> None:
    """The sync database: one directory "<name>-<version>" with a "desc" file per package."""
    with tarfile.open(pacman / "bench.db", "w:gz") as db:
        for archive in sorted(pacman.glob("*.pkg.tar.zst")):
            name = archive.name.split("-")[0]
            fields = {"FILENAME": archive.name, "NAME": name, "BASE": name, "VERSION": "1.0-1",
                      "DESC": "bench package", "CSIZE": archive.stat().st_size,
                      "ISIZE": sizes[name], "SHA256SUM": hashlib.sha256(
                          archive.read_bytes()).hexdigest(),
                      "URL": "https://example.invalid/", "ARCH": platform.machine(),
                      "BUILDDATE": MTIME, "PACKAGER": "Bench"}
            desc = "".join(f"%{key}%\n{value}\n\n" for key, value in fields.items()).encode()
            entry = tarfile.TarInfo(f"{name}-1.0-1")
            entry.type, entry.mode, entry.mtime = tarfile.DIRTYPE, 0o755, MTIME
            db.addfile(entry)
            entry = tarfile.TarInfo(f"{name}-1.0-1/desc")
            entry.size, entry.mode, entry.mtime = len(desc), 0o644, MTIME
            db.addfile(entry, io.BytesIO(desc))


def main() -> None:
    out, count, files, size = pathlib.Path(sys.argv[1]), *map(int, sys.argv[2:5])
    (out / "korvel").mkdir(parents=True, exist_ok=True)
    (out / "pacman").mkdir(parents=True, exist_ok=True)
    (out / "deb").mkdir(parents=True, exist_ok=True)
    deb_arch = subprocess.run(["dpkg", "--print-architecture"], check=True,
                              capture_output=True, text=True).stdout.strip()
    for n in range(count):
        make_package(out, n, files, size, deb_arch)
    shutil.rmtree(out / "stage", ignore_errors=True)
    tars = sorted(str(path) for path in out.glob("*/*.tar"))
    subprocess.run(["zstd", "-q", "--rm", *tars], check=True)
    for path in (out / "korvel").glob("*.pkg.tar.zst"):
        path.rename(path.with_name(path.name.removesuffix(".tar.zst")))
    write_debs(out / "deb", [f"p{n}" for n in range(count)], deb_arch)
    write_sync_db(out / "pacman", {f"p{n}": files * size for n in range(count)})


if __name__ == "__main__":
    main()
