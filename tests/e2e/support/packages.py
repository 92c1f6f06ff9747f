"""Builds package archives for tests: a tar stream compressed with zstd or gzip (or left plain),
holding "PkgManifest.json", the payload directory "bundle", optionally "_links" and "configure".

Every kind of tar member can be written, whatever the rights of the test: the builder writes
headers only, so a device node or a set-user-ID file needs no privilege on the host."""
import dataclasses
import gzip
import io
import json
import pathlib
import platform
import subprocess
import tarfile
from typing import Mapping, Optional, Sequence, Tuple, Union

# Members carry this time unless they name their own, so that an archive built twice from the
# same description is the same bytes (and has the same checksum).
DEFAULT_MTIME = 1_600_000_000

SETUID, SETGID, STICKY = 0o4000, 0o2000, 0o1000


@dataclasses.dataclass
class File:
    content: Union[str, bytes] = b""
    mode: int = 0o644
    mtime: Optional[float] = None


@dataclasses.dataclass
class Dir:
    mode: int = 0o755
    mtime: Optional[float] = None


@dataclasses.dataclass
class Symlink:
    target: str
    mtime: Optional[float] = None


@dataclasses.dataclass
class HardLink:
    """A second name for an earlier member. In `bundle` the target is a payload path like the
    member names there; elsewhere it is the archive path as written into the header."""
    target: str


@dataclasses.dataclass
class Fifo:
    mode: int = 0o644


@dataclasses.dataclass
class CharDevice:
    major: int = 1
    minor: int = 3
    mode: int = 0o666


@dataclasses.dataclass
class BlockDevice:
    major: int = 7
    minor: int = 0
    mode: int = 0o660


Entry = Union[File, Dir, Symlink, HardLink, Fifo, CharDevice, BlockDevice]
# A dict is written in name order (parents before children, hard links after what they name);
# a sequence of (name, entry) pairs is written exactly in its order.
Members = Union[Mapping[str, Entry], Sequence[Tuple[str, Entry]]]


# The architecture of the machine the tests run on, as the program names its own.
HOST_ARCH = f"{platform.machine()}-tamrel-linux"


def manifest(name: str, version: str = "1.0.0", arch: str = HOST_ARCH,
             **fields) -> dict:
    """A manifest with its eight keys in their order; extra fields replace the defaults."""
    doc = {"name": name, "version": version, "arch": arch, "description": "",
           "maintainers": [], "dependencies": [], "recommendations": [], "provides": []}
    doc.update(fields)
    return doc


def _content(data: Union[str, bytes]) -> bytes:
    return data.encode() if isinstance(data, str) else data


def _info(name: str, entry: Entry) -> Tuple[tarfile.TarInfo, Optional[bytes]]:
    info = tarfile.TarInfo(name)
    info.mtime = DEFAULT_MTIME
    info.uname = info.gname = "root"
    data = None
    if isinstance(entry, File):
        data = _content(entry.content)
        info.size, info.mode = len(data), entry.mode
    elif isinstance(entry, Dir):
        info.type, info.mode = tarfile.DIRTYPE, entry.mode
    elif isinstance(entry, Symlink):
        info.type, info.linkname, info.mode = tarfile.SYMTYPE, entry.target, 0o777
    elif isinstance(entry, HardLink):
        info.type, info.linkname, info.mode = tarfile.LNKTYPE, entry.target, 0o644
    elif isinstance(entry, Fifo):
        info.type, info.mode = tarfile.FIFOTYPE, entry.mode
    else:
        info.type = tarfile.CHRTYPE if isinstance(entry, CharDevice) else tarfile.BLKTYPE
        info.devmajor, info.devminor, info.mode = entry.major, entry.minor, entry.mode
    mtime = getattr(entry, "mtime", None)
    if mtime is not None:
        info.mtime = mtime
    return info, data


def _ordered(members: Members) -> Sequence[Tuple[str, Entry]]:
    if not isinstance(members, Mapping):
        return list(members)
    return sorted(members.items(), key=lambda item: (isinstance(item[1], HardLink), item[0]))


def tar_bytes(members: Members) -> bytes:
    """A tar stream of `members` (archive path -> Entry, or ordered pairs), names as given:
    "../x", "/abs" or a path through a symbolic link are written as they are."""
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=tarfile.GNU_FORMAT) as tar:
        for name, entry in _ordered(members):
            info, data = _info(name, entry)
            tar.addfile(info, io.BytesIO(data) if data is not None else None)
    return buffer.getvalue()


def compress(data: bytes, compression: str) -> bytes:
    """`data` compressed with "zstd" or "gzip", or as it is for "none"."""
    if compression == "gzip":
        return gzip.compress(data, mtime=0)
    if compression == "zstd":
        return subprocess.run(["zstd", "-q", "-c"], input=data, capture_output=True,
                              check=True).stdout
    if compression == "none":
        return data
    raise ValueError(compression)


def _in_bundle(name: str, entry: Entry) -> Tuple[str, Entry]:
    if isinstance(entry, HardLink):
        entry = HardLink(f"bundle/{entry.target}")
    return f"bundle/{name}", entry


def package_members(pkg_manifest: dict, bundle: Optional[Mapping[str, Entry]] = None,
                    links: Optional[list] = None, configure: Optional[Mapping[str, str]] = None,
                    extra: Optional[Mapping[str, Optional[Entry]]] = None) -> dict:
    """The members of a package archive by name; see `build_package`."""
    members: dict = {"PkgManifest.json": File(json.dumps(pkg_manifest)), "bundle": Dir()}
    members.update(_in_bundle(name, entry) for name, entry in (bundle or {}).items())
    if links is not None:
        members["_links"] = File("".join(json.dumps(link) + "\n" for link in links))
    if configure is not None:
        members["configure"] = Dir()
        for name, script in configure.items():
            members[f"configure/{name}"] = File(script, mode=0o755)
    members.update(extra or {})
    return {name: entry for name, entry in members.items() if entry is not None}


def build_package(path: pathlib.Path, pkg_manifest: dict,
                  bundle: Optional[Mapping[str, Entry]] = None, links: Optional[list] = None,
                  configure: Optional[Mapping[str, str]] = None, compression: str = "zstd",
                  extra: Optional[Mapping[str, Optional[Entry]]] = None,
                  raw: Sequence[Tuple[str, Entry]] = ()) -> pathlib.Path:
    """Writes a package archive to `path` and returns `path`.

    bundle: payload path -> Entry (below "bundle"); links: link descriptions written one JSON
    object a line to "_links"; configure: script name -> script text (made executable);
    extra: archive members by their own names, replacing those the package would have (None
    leaves a member out), for malformed packages; raw: (name, Entry) pairs written after all the
    others in their order, names untouched, e.g. a link and then a path through it."""
    members = list(_ordered(package_members(pkg_manifest, bundle, links, configure, extra)))
    path.write_bytes(compress(tar_bytes(members + list(raw)), compression))
    return path


# Packages whose entries are not of the kinds installation takes, as `extra` members of
# `build_package` (with an empty bundle), each with the fault's text: none of them is installed
# or served, and no symbolic link among them is followed.
MISSHAPEN = {
    "bundle-link": ({"bundle": Symlink("/bin")},
                    'failed to read package bundle: "bundle" is a symbolic link, not a directory'),
    "links-link": ({"_links": Symlink("/etc/passwd")},
                   'invalid package links file: "_links" is a symbolic link, not a regular file'),
    "links-directory": ({"_links": Dir()},
                        'invalid package links file: "_links" is not a regular file'),
    "configure-link": ({"configure": Dir(), "configure/run": Symlink("/bin/sh")},
                       'invalid package configure script: "configure/run" is a symbolic link, '
                       'not a regular file'),
    "configure-directory": ({"configure": Dir(), "configure/sub": Dir()},
                            'invalid package configure script: "configure/sub" is not a regular '
                            'file'),
}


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


def read_members(path: pathlib.Path) -> list:
    """The members of the archive at `path` as tarfile reads them back, in archive order."""
    with tarfile.open(fileobj=io.BytesIO(decompress(path.read_bytes()))) as tar:
        return tar.getmembers()
