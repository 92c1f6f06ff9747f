"""The archive builder writes every kind of member as tarfile reads it back."""
import io
import json
import tarfile

import pytest

from support import packages
from support.packages import (BlockDevice, CharDevice, Dir, Fifo, File, HardLink, Symlink,
                              SETGID, SETUID, STICKY)

MAGIC = {"zstd": b"\x28\xb5\x2f\xfd", "gzip": b"\x1f\x8b", "none": b"PkgManifest.json"}


@pytest.mark.parametrize("compression", sorted(MAGIC))
def test_the_builder_writes_a_package_in_each_compression(tmp_path, compression):
    doc = packages.manifest("hello", "1.2.3")
    path = packages.build_package(
        tmp_path / "hello.pkg", doc,
        bundle={"bin": Dir(), "bin/hello": File("#!/bin/sh\n", 0o755), "lib": Symlink("bin")},
        links=[{"from": "bin/hello", "to": "/usr/bin/hello", "default": True}],
        configure={"10-setup": "#!/bin/sh\nexit 0\n"}, compression=compression)
    assert path.read_bytes().startswith(MAGIC[compression])
    with tarfile.open(fileobj=io.BytesIO(packages.decompress(path.read_bytes()))) as tar:
        assert json.load(tar.extractfile("PkgManifest.json")) == doc
        assert tar.extractfile("_links").read() == \
            b'{"from": "bin/hello", "to": "/usr/bin/hello", "default": true}\n'
        assert tar.extractfile("bundle/bin/hello").read() == b"#!/bin/sh\n"
    members = {m.name: m for m in packages.read_members(path)}
    assert sorted(members) == ["PkgManifest.json", "_links", "bundle", "bundle/bin",
                               "bundle/bin/hello", "bundle/lib", "configure",
                               "configure/10-setup"]
    assert (members["bundle/bin/hello"].mode, members["configure/10-setup"].mode) == \
        (0o755, 0o755)
    assert (members["bundle/lib"].issym(), members["bundle/lib"].linkname) == (True, "bin")
    assert packages.ident(doc) == f"hello=1.2.3@{packages.HOST_ARCH}"


@pytest.mark.parametrize("compression", sorted(MAGIC))
def test_the_same_description_gives_the_same_bytes(tmp_path, compression):
    def build(name):
        return packages.build_package(tmp_path / name, packages.manifest("same"),
                                      bundle={"f": File("x")}, compression=compression)

    assert build("a.pkg").read_bytes() == build("b.pkg").read_bytes()


KINDS = [
    (File("data", mode=0o644 | SETUID | SETGID, mtime=1_000_000),
     lambda m: m.isreg() and m.mode == 0o6644 and m.mtime == 1_000_000 and m.size == 4),
    (Dir(mode=0o777 | STICKY, mtime=2_000_000),
     lambda m: m.isdir() and m.mode == 0o1777 and m.mtime == 2_000_000),
    (Symlink("../../etc/passwd", mtime=3_000_000),
     lambda m: m.issym() and m.linkname == "../../etc/passwd" and m.mtime == 3_000_000),
    (HardLink("target"), lambda m: m.islnk() and m.linkname == "bundle/target"),
    (Fifo(mode=0o600), lambda m: m.isfifo() and m.mode == 0o600),
    (CharDevice(1, 3), lambda m: m.ischr() and (m.devmajor, m.devminor) == (1, 3)),
    (BlockDevice(8, 1), lambda m: m.isblk() and (m.devmajor, m.devminor) == (8, 1)),
]


@pytest.mark.parametrize("entry, reads_back", KINDS,
                         ids=[type(entry).__name__ for entry, _ in KINDS])
def test_each_member_kind_reads_back_as_itself(tmp_path, entry, reads_back):
    path = packages.build_package(tmp_path / "kinds.pkg", packages.manifest("kinds"),
                                  bundle={"target": File("t"), "member": entry})
    members = {m.name: m for m in packages.read_members(path)}
    assert reads_back(members["bundle/member"]), vars(members["bundle/member"])


def test_a_hard_link_follows_its_target_whatever_their_names(tmp_path):
    path = packages.build_package(tmp_path / "p.pkg", packages.manifest("p"),
                                  bundle={"a": HardLink("z"), "z": File("x")})
    assert [m.name for m in packages.read_members(path)][-2:] == ["bundle/z", "bundle/a"]


def test_raw_members_keep_their_names_and_order(tmp_path):
    raw = [("bundle/escape", Symlink("/etc")), ("bundle/escape/passwd", File("x")),
           ("../outside", File("y")), ("/absolute", File("z")), ("bundle/" + "n" * 150, File()),
           ("bundle/hard", HardLink("/absolute"))]
    path = packages.build_package(tmp_path / "p.pkg", packages.manifest("p"), raw=raw)
    members = packages.read_members(path)
    assert [m.name for m in members][-len(raw):] == [name for name, _ in raw]
    assert (members[-1].islnk(), members[-1].linkname) == (True, "/absolute")


def test_extra_members_replace_or_leave_out_those_of_the_package(tmp_path):
    path = packages.build_package(tmp_path / "p.pkg", packages.manifest("p"),
                                  extra={"bundle": File("not a directory"),
                                         "PkgManifest.json": None})
    members = packages.read_members(path)
    assert [(m.name, m.isreg()) for m in members] == [("bundle", True)]
