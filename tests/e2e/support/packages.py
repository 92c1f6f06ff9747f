"""Builds package archives for tests: a tar stream compressed with zstd or gzip, holding
"PkgManifest.json", the payload directory "bundle", optionally "_links" and "configure"."""
import dataclasses
import gzip
import io
import json
import pathlib
import subprocess
import tarfile
import time
from typing import Optional, Union


@dataclasses.dataclass
class File:
    content: Union[str, bytes] = b""
    mode: int = 0o644
    mtime: Optional[float] = None


@dataclasses.dataclass
class Dir:
    mode: int = 0o755


@dataclasses.dataclass
class Symlink:
    target: str


Entry = Union[File, Dir, Symlink]


def manifest(name: str, version: str = "1.0.0", arch: str = "x86_64-tamrel-linux",
             **fields) -> dict:
    """A manifest with its eight keys in their order; extra fields replace the defaults."""
    doc = {"name": name, "version": version, "arch": arch, "description": "",
           "maintainers": [], "dependencies": [], "recommendations": [], "provides": []}
    doc.update(fields)
    return doc


def _add(tar: tarfile.TarFile, name: str, entry: Entry) -> None:
    info = tarfile.TarInfo(name)
    info.mtime = int(time.time())
    data = None
    if isinstance(entry, Dir):
        info.type, info.mode = tarfile.DIRTYPE, entry.mode
    elif isinstance(entry, Symlink):
        info.type, info.linkname, info.mode = tarfile.SYMTYPE, entry.target, 0o777
    else:
        data = entry.content.encode() if isinstance(entry.content, str) else entry.content
        info.size, info.mode = len(data), entry.mode
        if entry.mtime is not None:
            info.mtime = entry.mtime
    tar.addfile(info, io.BytesIO(data) if data is not None else None)


def tar_bytes(entries: dict) -> bytes:
    """A tar stream of `entries` (archive path -> Entry), parents listed before children."""
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=tarfile.GNU_FORMAT) as tar:
        for name in sorted(entries):
            _add(tar, name, entries[name])
    return buffer.getvalue()


def compress(data: bytes, compression: str) -> bytes:
    if compression == "gzip":
        return gzip.compress(data)
    if compression == "zstd":
        return subprocess.run(["zstd", "-q", "-c"], input=data, capture_output=True,
                              check=True).stdout
    if compression == "none":
        return data
    raise ValueError(compression)


def build_package(path: pathlib.Path, pkg_manifest: dict, bundle: Optional[dict] = None,
                  links: Optional[list] = None, configure: Optional[dict] = None,
                  compression: str = "zstd", extra: Optional[dict] = None) -> pathlib.Path:
    """Writes a package archive to `path`.

    bundle: payload path -> Entry (below "bundle"); links: link descriptions written one JSON
    object a line to "_links"; configure: script name -> script text (made executable);
    extra: raw archive entries added as they are, for malformed packages."""
    entries: dict = {"PkgManifest.json": File(json.dumps(pkg_manifest)), "bundle": Dir()}
    for name, entry in (bundle or {}).items():
        entries[f"bundle/{name}"] = entry
    if links is not None:
        entries["_links"] = File("".join(json.dumps(link) + "\n" for link in links))
    if configure is not None:
        entries["configure"] = Dir()
        for name, script in configure.items():
            entries[f"configure/{name}"] = File(script, mode=0o755)
    entries.update(extra or {})
    path.write_bytes(compress(tar_bytes(entries), compression))
    return path


def ident(pkg_manifest: dict) -> str:
    """The identity text of a manifest's package: name=version@arch."""
    return f"{pkg_manifest['name']}={pkg_manifest['version']}@{pkg_manifest['arch']}"


def decompress(data: bytes) -> bytes:
    """The tar stream inside an archive written by `compress`."""
    if data.startswith(b"\x1f\x8b"):
        return gzip.decompress(data)
    if data.startswith(b"\x28\xb5\x2f\xfd"):
        return subprocess.run(["zstd", "-q", "-d", "-c"], input=data, capture_output=True,
                              check=True).stdout
    return data
