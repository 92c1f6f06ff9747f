"""install: with --file each archive named is installed in order, with nothing printed; without
it the items are specs, planned against the repositories' cached indexes, shown as the change
table with the sizes, confirmed, downloaded from the repository and installed in plan order."""
import dataclasses
import hashlib
import json
import os
import pathlib
import random
import re
import shutil
import stat
import struct
import time
from typing import Optional

import pytest

from support import environment, packages, scenario
from support.checks import Check
from support.packages import CharDevice, File, HardLink, Symlink
from support.roots import ScratchRoot
from support.scenario import installed, store_dir
from support.served import Offer, ServedRepository, archive_name, cached_archives
from support.servers import OUTLASTS_A_SILENT_PEER, TOO_SLOW

HELLO = packages.manifest("hello", "1.2.0")
RECORDER = '#!/bin/sh\necho "$ACTION $PREFIX $INTERACTIVE" >> /configure.log\n'


def hello_archive(root, compression="zstd", **contents) -> str:
    return scenario.package_file(
        root, HELLO, name=f"hello.{compression}.pkg", compression=compression,
        bundle={"bin/hello": File("#!/bin/sh\necho hello\n", 0o755), "share/doc": File("doc")},
        links=[{"from": "bin/hello", "to": "/usr/bin/hello", "default": True},
               {"from": "share/doc", "to": "/usr/share/doc/hello", "default": False}],
        configure={"10-record": RECORDER}, **contents)


# --- Package files ---------------------------------------------------------------------------

@pytest.mark.parametrize("compression", ["zstd", "gzip"])
def test_a_file_is_installed_with_its_records_links_and_configure_run(
        run_in_root, scratch_root, compression):
    archive = hello_archive(scratch_root, compression)
    # --yes changes nothing on this path: still not a line printed.
    scenario.assert_ran(run_in_root("install", "--file", "--yes", archive), 0)

    ident = packages.ident(HELLO)
    assert installed(scratch_root) == [(ident, "hello", "")]
    store = store_dir(HELLO)
    assert scenario.host_path(scratch_root, f"{store}/bin/hello").read_text() == \
        "#!/bin/sh\necho hello\n"
    assert scenario.assert_exists(scratch_root, f"{store}/bin/hello", "file").st_mode & 0o111
    assert scenario.host_path(scratch_root, f"{store}/share/doc").read_text() == "doc"
    links_file = scratch_root.state_dir / "links_files" / ident
    assert [json.loads(line)["to"] for line in links_file.read_text().splitlines()] == \
        ["/usr/bin/hello", "/usr/share/doc/hello"]
    assert (scratch_root.state_dir / "configure" / ident / "10-record").read_text() == RECORDER
    # Only the default link is made.
    assert scenario.assert_exists(scratch_root, "/usr/bin/hello", "symlink")
    assert scenario.host_path(scratch_root, "/usr/bin/hello").readlink() == \
        pathlib.Path(f"{store}/bin/hello")
    scenario.assert_absent(scratch_root, "/usr/share/doc/hello")
    assert scenario.host_path(scratch_root, "/configure.log").read_text() == \
        f"install {store} 1\n"


def test_files_are_installed_in_order_until_the_first_that_fails(run_in_root, scratch_root):
    first = scenario.package_file(scratch_root, packages.manifest("first"))
    plain = scenario.package_file(scratch_root, packages.manifest("plain"), compression="none")
    third = scenario.package_file(scratch_root, packages.manifest("third"))
    scenario.assert_ran(
        run_in_root("install", "-f", first, plain, third), 1,
        stderr="error: failed to open package file: Unknown compression algorithm\n")
    assert [row[0] for row in installed(scratch_root)] == \
        [packages.ident(packages.manifest("first"))]


@pytest.mark.parametrize("failing", [None, 6], ids=["all", "the seventh is refused"])
def test_a_long_run_installs_links_and_configures_each_in_order(run_in_root, scratch_root,
                                                                 failing):
    """More packages than are put in place ahead of their commits: each one's rows commit while
    the next ones are put in place, yet its link and configure scripts come in the order given,
    and a refused package keeps exactly those before it, each whole."""
    manifests = [packages.manifest(f"p{i}", dependencies=["ghost"] if i == failing else [])
                 for i in range(8)]
    archives = [scenario.package_file(
        scratch_root, manifest, bundle={"bin/tool": File(manifest["name"])},
        links=[{"from": "bin/tool", "to": f"/usr/bin/{manifest['name']}", "default": True}],
        configure={"10-record": RECORDER}) for manifest in manifests]
    if failing is None:
        scenario.assert_ran(run_in_root("install", "--file", *archives), 0)
    else:
        scenario.assert_ran(run_in_root("install", "--file", *archives), 1,
                            stderr=re.compile(r"^error: .*\bghost\b.*\n\Z"))
    kept = manifests[:failing]
    assert [row[0] for row in installed(scratch_root)] == [packages.ident(m) for m in kept]
    assert scenario.host_path(scratch_root, "/configure.log").read_text() == \
        "".join(f"install {store_dir(m)} 1\n" for m in kept)
    for manifest in kept:
        assert scenario.host_path(scratch_root, f"/usr/bin/{manifest['name']}").readlink() == \
            pathlib.Path(f"{store_dir(manifest)}/bin/tool")
    for manifest in manifests[len(kept):]:
        scenario.assert_absent(scratch_root, store_dir(manifest))
    # Nothing unpacked or half-placed stays in the store root.
    assert sorted(p.name for p in scenario.host_path(scratch_root, "/pkg").iterdir()) == \
        sorted(store_dir(m).rpartition("/")[2] for m in kept)


def test_file_with_no_items_does_nothing(run_in_root, scratch_root):
    scenario.assert_ran(run_in_root("install", "--file"), 0)
    assert installed(scratch_root) == []


def truncated(path: pathlib.Path) -> None:
    path.write_bytes(path.read_bytes()[:-20])


def three_bytes(path: pathlib.Path) -> None:
    path.write_bytes(b"\x28\xb5\x2f")


@pytest.mark.parametrize("contents, damage, error", [
    ({"compression": "none"}, None,
     "error: failed to open package file: Unknown compression algorithm\n"),
    ({}, three_bytes, "error: failed to open package file: failed to fill whole buffer\n"),
    ({}, truncated, re.compile(r"^error: failed to open package file: .+\n\Z")),
    ({"compression": "gzip"}, truncated,
     re.compile(r"^error: failed to open package file: .+\n\Z")),
    ({"extra": {"PkgManifest.json": File("{not json")}}, None, re.compile(r"^error: .+\n\Z")),
    ({"extra": {"PkgManifest.json": None}}, None, re.compile(r"^error: .+\n\Z")),
], ids=["plain-tar", "three-bytes", "truncated-zstd", "truncated-gzip", "broken-manifest",
        "no-manifest"])
def test_what_is_no_package_archive_installs_nothing(run_in_root, scratch_root, contents, damage,
                                                     error):
    archive = scenario.package_file(scratch_root, HELLO, bundle={"a": File("x" * 5000)},
                                    **contents)
    if damage is not None:
        damage(scenario.host_path(scratch_root, archive))
    # The harness also checks that no ".tmp" directory is left in the root's TMPDIR.
    scenario.assert_ran(run_in_root("install", "--file", archive), 1, stderr=error)
    assert installed(scratch_root) == []
    assert list(scratch_root.pkg_dir.iterdir()) == []


# --- Hostile archives ------------------------------------------------------------------------

@dataclasses.dataclass
class Hostile:
    raw: list
    outside: str  # a path inside the root that the archive must not create or change


HOSTILE = {
    "dot-dot": Hostile([("bundle/../../escaped", File("x"))], "/pkg/escaped"),
    "absolute": Hostile([("/escaped", File("x"))], "/escaped"),
    "through-symlink": Hostile([("bundle/out", Symlink("/victim")),
                                ("bundle/out/planted", File("x"))], "/victim/planted"),
    "hard-link-out": Hostile([("bundle/stolen", HardLink("../../secret"))], "/secret"),
    "hard-link-absolute": Hostile([("bundle/stolen", HardLink("/secret"))], "/secret"),
    "device": Hostile([("bundle/null", CharDevice())], "/escaped"),
}


@pytest.mark.parametrize("case", HOSTILE.values(), ids=HOSTILE.keys())
def test_a_hostile_archive_is_refused_and_writes_nothing_outside(run_in_root, scratch_root, case):
    scenario.host_path(scratch_root, "/victim").mkdir()
    secret = scenario.host_path(scratch_root, "/secret")
    secret.write_text("secret")
    archive = scenario.package_file(scratch_root, HELLO, raw=case.raw)
    before = scenario.tree(scratch_root)
    scenario.assert_ran(run_in_root("install", "--file", archive), 1,
                        stderr=re.compile(r"^error: failed to open package file: .+\n\Z"))
    assert installed(scratch_root) == []
    assert list(scratch_root.pkg_dir.iterdir()) == []
    if case.outside != "/secret":
        scenario.assert_absent(scratch_root, case.outside)
    assert secret.read_text() == "secret" and secret.stat().st_nlink == 1
    # Only the state directories the handle makes are new.
    made = {"pkg", "var", "var/cache", "var/cache/korvel", "var/config", "var/config/korvel",
            "var/lib", "var/lib/korvel", "var/lib/korvel/korvel.lock", "var/lib/korvel/local.db"}
    assert set(scenario.tree(scratch_root)) - set(before) <= made


@pytest.mark.parametrize("case", packages.MISSHAPEN, ids=packages.MISSHAPEN.keys())
def test_a_package_whose_entries_are_misshapen_is_refused_with_its_fault(run_in_root,
                                                                        scratch_root, case):
    extra, text = packages.MISSHAPEN[case]
    archive = scenario.package_file(scratch_root, HELLO, extra=extra)
    scenario.assert_ran(run_in_root("install", "--file", archive), 1, stderr=f"error: {text}\n")
    assert installed(scratch_root) == []
    assert list(scratch_root.pkg_dir.iterdir()) == []


def test_special_mode_bits_are_dropped(run_in_root, scratch_root):
    archive = scenario.package_file(
        scratch_root, HELLO,
        bundle={"bin/su": File("x", 0o755 | packages.SETUID),
                "bin/sg": File("x", 0o755 | packages.SETGID),
                "tmp": packages.Dir(0o777 | packages.STICKY)})
    scenario.assert_ran(run_in_root("install", "--file", archive), 0)
    store = store_dir(HELLO)
    for path in ("bin/su", "bin/sg", "tmp"):
        mode = scenario.assert_exists(scratch_root, f"{store}/{path}").st_mode
        assert mode & (stat.S_ISUID | stat.S_ISGID | stat.S_ISVTX) == 0, (path, oct(mode))


def test_a_payload_directory_that_cannot_be_read_fails_and_leaves_no_unpacked_directory(
        run_in_root, scratch_root):
    archive = scenario.package_file(
        scratch_root, HELLO,
        bundle={"locked": packages.Dir(0o311), "locked/file": File("x"),
                "locked/none": packages.Dir(0o000), "locked/none/file": File("y")})
    # The harness also checks that no ".tmp" directory is left in the root's TMPDIR.
    scenario.assert_ran(run_in_root("install", "--file", archive), 1,
                        stderr="error: failed to read package bundle: "
                               "Permission denied (os error 13)\n")
    assert installed(scratch_root) == []
    assert list(scratch_root.pkg_dir.iterdir()) == []


# --- One store tree, whether the payload is moved or copied ---------------------------------

# A payload unpacked on the store's file system is moved into its store directory; where that
# cannot be (here a default ACL on the store root, whose modes a move cannot give), it is
# copied. Either way the store directory and the outcome are the copy's.
BEFORE_1970 = "modification time before 1970-01-01 cannot be kept"
DENIED = "Permission denied (os error 13)"
OLD = 1_000_000_000


@dataclasses.dataclass
class Payload:
    bundle: dict
    error: Optional[str] = None  # the end of the error line when the install fails


PAYLOADS = {
    # Every directory is an archive member, with a time of its own.
    "hard links": Payload({"a": File("one", 0o640, mtime=OLD), "b": HardLink("a"),
                           "sub": packages.Dir(mtime=OLD + 3), "sub/c": HardLink("a"),
                           "sub/d": File("two", 0o600),
                           "sub/e": HardLink("sub/d")}),
    "hard links in a read-only directory": Payload({
        "ro": packages.Dir(0o555, mtime=OLD + 5), "ro/x": File("x", 0o444, mtime=OLD + 9),
        "ro/y": HardLink("ro/x")}),
    "symbolic links": Payload({"a": File("a"), "rel": Symlink("a", mtime=OLD),
                               "abs": Symlink("/etc/passwd", mtime=OLD),
                               "dangling": Symlink("../nowhere", mtime=OLD),
                               "sub": packages.Dir(0o700, mtime=OLD), "sub/up": Symlink("..")}),
    "modes and times": Payload({
        "bin": packages.Dir(0o751, mtime=OLD), "bin/run": File("#!/bin/sh\n", 0o755),
        "empty": File(b"", 0o600, mtime=0), "deep/er/est": File("x", 0o604, mtime=OLD + 7),
        "deep": packages.Dir(0o500, mtime=OLD + 1), "deep/er": packages.Dir(0o711)}),
    "a file before 1970": Payload({"ok": File("x"), "old": File("x", mtime=-1)},
                                  f'/old" to "/pkg/.tmp-DIGEST/old": {BEFORE_1970}'),
    "a directory before 1970": Payload(
        {"old": packages.Dir(mtime=-86400), "old/inner": File("x")},
        f'/old" to "/pkg/.tmp-DIGEST/old": {BEFORE_1970}'),
    "an unreadable file in a directory before 1970": Payload(
        {"old": packages.Dir(mtime=-5), "old/secret": File("x", 0o000)},
        f'/old/secret" to "/pkg/.tmp-DIGEST/old/secret": {DENIED}'),
    "a file without read right": Payload({"secret": File("x", 0o000), "other": File("y")},
                                         f'/secret" to "/pkg/.tmp-DIGEST/secret": {DENIED}'),
    "a hard-linked file without read right": Payload(
        {"secret": File("x", 0o200), "again": HardLink("secret")},
        f'" to "/pkg/.tmp-DIGEST/{{name}}": {DENIED}'),
    "a directory without search right": Payload(
        {"shut": packages.Dir(0o600), "shut/file": File("x")},
        f"failed to read package bundle: {DENIED}"),
}


def copying_store_root(root) -> None:
    """Gives the store root a default ACL that grants what the umask does, so that a payload
    is copied rather than moved into it and the copy's modes come out as a move's."""
    mask = os.umask(0)
    os.umask(mask)
    entries = [(0x01, 7 & ~(mask >> 6)), (0x04, 7 & ~(mask >> 3)), (0x20, 7 & ~mask)]
    acl = struct.pack("<I", 2) + b"".join(struct.pack("<HHI", tag, perm, 0xFFFFFFFF)
                                          for tag, perm in entries)
    try:
        os.setxattr(root.pkg_dir, "system.posix_acl_default", acl)
    except OSError as error:
        pytest.skip(f"the store root takes no default ACL here: {error}")


def install_payload(runner, root, archive: pathlib.Path, copied: bool):
    """Installs `archive` in a fresh root; returns the outcome and the store tree (None when
    nothing was installed), the unpacking directory's random name masked."""
    ScratchRoot.create(root.path)
    scenario.assert_ran(runner.run("--chroot", root.path, "init-db"), 0)
    if copied:
        copying_store_root(root)
    shutil.copy(archive, root.inside("/payload.pkg"))
    made_after = time.time_ns() - 1_000_000_000  # the file system's clock is coarser
    result = runner.run("--chroot", root.path, "install", "--file", "/payload.pkg")
    stderr = re.sub(r"\.tmp[A-Za-z0-9]{6}/", ".tmpXXXXXX/", result.stderr.decode())
    stderr = stderr.replace(hashlib.sha3_224(packages.ident(HELLO).encode()).hexdigest(),
                            "DIGEST")
    if result.returncode != 0:
        assert installed(root) == [] and list(root.pkg_dir.iterdir()) == []
        return (result.returncode, stderr), None
    tree = scenario.store_tree(root, HELLO)
    for path, entry in tree.items():
        if path == "." or entry[0] == "symlink":
            # The root's time is the install's, and so is a link's: made anew, not kept.
            assert entry[-1] >= made_after, (path, entry)
            tree[path] = entry[:-1]
    return (result.returncode, stderr), tree


@pytest.mark.parametrize("case", PAYLOADS.values(), ids=PAYLOADS.keys())
def test_a_payload_gives_the_copys_store_tree_whether_moved_or_copied(runner, tmp_path, case):
    archive = packages.build_package(tmp_path / "payload.pkg", HELLO, bundle=case.bundle)
    moved = install_payload(runner, ScratchRoot(tmp_path / "moved"), archive, copied=False)
    copied = install_payload(runner, ScratchRoot(tmp_path / "copied"), archive, copied=True)
    assert moved == copied
    (status, stderr), tree = moved
    if case.error is None:
        assert (status, stderr) == (0, "")
        # Every file is a file of its own, with its archive's mode and time.
        assert all(entry[2] == 1 for entry in tree.values() if entry[0] == "file")
        for name, entry in case.bundle.items():
            if isinstance(entry, File):
                mtime = packages.DEFAULT_MTIME if entry.mtime is None else entry.mtime
                assert tree[name][1] == oct(entry.mode) and tree[name][5] == mtime * 10**9
        return
    assert status == 1
    # Hard links are listed in no set order: the copy fails on whichever comes first.
    expected = [case.error.replace("{name}", name) for name in case.bundle]
    assert any(stderr.startswith("error: ") and stderr.endswith(end + "\n") for end in expected), \
        stderr


def test_a_directory_without_rights_is_removed_without_following_a_planted_link(
        run_in_root, scratch_root):
    # No /proc is mounted in the changed root: the package plants the names a process's
    # descriptors have there, each a link to a file of the root.
    victim = scenario.host_path(scratch_root, "/victim")
    victim.write_text("victim")
    victim.chmod(0o644)
    links = [{"from": "/victim", "to": f"/proc/self/fd/{fd}", "default": True}
             for fd in range(3, 64)]
    archive = scenario.package_file(scratch_root, HELLO, bundle={"data": File("d")},
                                    links=links, extra={"x": packages.Dir(0o000)})
    # The harness also checks that no ".tmp" directory is left in the root's TMPDIR.
    scenario.assert_ran(run_in_root("install", "--file", archive), 0)
    assert installed(scratch_root) == [(packages.ident(HELLO), "hello", "")]
    assert scenario.host_path(scratch_root, "/proc/self/fd/3").is_symlink()
    assert stat.S_IMODE(victim.stat().st_mode) == 0o644
    assert victim.read_text() == "victim"


# --- Deep trees ------------------------------------------------------------------------------

def test_a_deep_archive_unpacks_and_installs_under_a_low_descriptor_limit(
        run_in_root, scratch_root):
    # More directories, each an entry of the archive, than descriptors may be open.
    levels = 1100
    bundle = {scenario.chain_path(level): packages.Dir(0o555) for level in range(1, levels + 1)}
    bundle[scenario.chain_path(levels) + "/leaf"] = File("leaf")
    archive = scenario.package_file(scratch_root, HELLO, bundle=bundle)
    scenario.assert_ran(run_in_root("install", "--file", archive,
                                    preexec_fn=scenario.descriptor_limit(1024)), 0)
    assert installed(scratch_root) == [(packages.ident(HELLO), "hello", "")]
    store = scenario.host_path(scratch_root, store_dir(HELLO))
    assert scenario.chain_depth(store) == levels
    deepest = store / scenario.chain_path(levels)
    assert (deepest / "leaf").read_text() == "leaf"
    # Each directory got its own mode once its contents were in.
    assert stat.S_IMODE(deepest.stat().st_mode) == 0o555
    scenario.remove_chain(store)


def test_a_deep_payload_takes_memory_linear_in_its_depth(run_in_root, scratch_root, tmp_path):
    # One file 4000 levels down: a path kept per level would take hundreds of megabytes.
    levels = 4000
    archive = scenario.package_file(
        scratch_root, HELLO, bundle={scenario.chain_path(levels) + "/leaf": File("leaf")})
    record = tmp_path / "peak"
    scenario.assert_ran(run_in_root("install", "--file", archive,
                                    prefix=scenario.peak_memory_prefix(record),
                                    env=environment.without_sanitizer_quarantine()), 0)
    assert installed(scratch_root) == [(packages.ident(HELLO), "hello", "")]
    assert scenario.chain_depth(scenario.host_path(scratch_root, store_dir(HELLO))) == levels
    scenario.remove_chain(scenario.host_path(scratch_root, store_dir(HELLO)))
    peak_kib = int(record.read_text())
    assert peak_kib < 64 * 1024, f"peak resident memory {peak_kib} KiB"


def test_state_and_store_directories_may_be_links_to_directories(run_in_root, scratch_root):
    # Syncing what an install made follows such a link, as making it did.
    for inside in ("/pkg", "/var/lib/korvel"):
        elsewhere = scratch_root.inside("/elsewhere" + inside)
        elsewhere.mkdir(parents=True)
        link = scratch_root.inside(inside)
        link.parent.mkdir(parents=True, exist_ok=True)
        # Relative, so that it leads to the same place inside the changed root.
        link.symlink_to(os.path.relpath(elsewhere, link.parent))
    scenario.assert_ran(run_in_root("init-db"), 0)
    scenario.assert_ran(run_in_root("install", "--file", hello_archive(scratch_root)), 0)
    assert installed(scratch_root) == [(packages.ident(HELLO), "hello", "")]
    assert scenario.host_path(scratch_root, store_dir(HELLO)).is_dir()


# --- Install errors --------------------------------------------------------------------------

def test_an_installed_package_is_not_installed_again(run_in_root, scratch_root):
    archive = hello_archive(scratch_root)
    scenario.assert_ran(run_in_root("install", "--file", archive), 0)
    before = scenario.tree(scratch_root)
    rows = installed(scratch_root)
    scenario.assert_ran(run_in_root("install", "--file", archive), 1,
                        stderr=re.compile(r"^error: .*already installed.*\n\Z", re.I))
    assert installed(scratch_root) == rows
    assert scenario.tree(scratch_root) == before
    # The configure script ran once only.
    assert scenario.host_path(scratch_root, "/configure.log").read_text().count("install") == 1


def test_an_unsatisfied_dependency_changes_nothing(run_in_root, scratch_root):
    archive = scenario.package_file(scratch_root, packages.manifest("app", dependencies=["lib"]),
                                    bundle={"a": File("a")})
    scenario.assert_ran(run_in_root("install", "--file", archive), 1,
                        stderr=re.compile(r"^error: .*\blib\b.*\n\Z"))
    assert installed(scratch_root) == []
    assert list(scratch_root.pkg_dir.iterdir()) == []


def test_a_failing_configure_script_still_installs(run_in_root, scratch_root):
    archive = scenario.package_file(scratch_root, HELLO, bundle={"a": File("a")},
                                    configure={"10-fail": "#!/bin/sh\nexit 3\n"})
    scenario.assert_ran(run_in_root("install", "--file", archive), 0)
    assert installed(scratch_root) == [(packages.ident(HELLO), "hello", "")]


# --- From a repository -----------------------------------------------------------------------

LIB = packages.manifest("lib", "2.0.0")
EXTRA = packages.manifest("extra", "0.1.0")
APP = packages.manifest("app", "1.0.0", dependencies=["lib (>=2.0.0)"],
                        recommendations=["extra"])
# Declared sizes: downloads total 2048 bytes, installed payloads 1536. A declared download size
# bounds the archive's download, so each is above the few hundred bytes an archive here takes.
SIZES = {"lib": (1024, 1024), "extra": (512, 512), "app": (512, 0)}


def offer(pkg_manifest: dict, configure=None, archive_manifest=None) -> Offer:
    """The package with one file and a configure script when one is given, declaring its
    SIZES; the archive may hold another manifest than the index says."""
    download_size, installed_size = SIZES[pkg_manifest["name"]]
    contents = {"bundle": {"f": File(pkg_manifest["name"])}}
    if configure is not None:
        contents["configure"] = configure
    return Offer(pkg_manifest, contents, download_size, installed_size, archive_manifest)


@pytest.fixture
def repository(run_in_root, scratch_root, served_repository) -> ServedRepository:
    """A repository served by nginx and configured in the root as "main", its index already
    in the root's cache."""
    repo = served_repository().offer(*(offer(m, {"10-record": RECORDER})
                                       for m in (LIB, EXTRA, APP)))
    repo.use_in(scratch_root, run_in_root)
    return repo


PLAN = [(packages.ident(LIB), "lib (>=2.0.0)", "auto-install "),
        (packages.ident(EXTRA), "extra", "auto-install "),
        (packages.ident(APP), "app", "")]


def assert_plan_shown(stdout: str) -> None:
    lines = stdout.splitlines()
    assert lines[:2] == ["The following packages are to be installed:", ""], lines
    assert lines[-3:] == ["", "Download size: 2.00 KiB", "Installed size: 1.50 KiB"], lines
    assert lines[2:-3] == [
        " pkgspec       | version | operation | notes ",
        "---------------+---------+-----------+-------",
        " lib (>=2.0.0) | 2.0.0   | install   |       ",
        " extra         | 0.1.0   | install   |       ",
        " app           | 1.0.0   | install   |       "], lines


def test_yes_installs_the_plan_in_order_with_its_records(run_in_root, scratch_root, repository):
    result = run_in_root("install", "-y", "app")
    scenario.assert_ran(result, 0, stdout=re.compile("."), stderr="y\n")
    assert_plan_shown(result.stdout.decode())
    assert installed(scratch_root) == PLAN
    assert scenario.local_rows(scratch_root, "dependency")[0]["pkg_ident_a"] == \
        packages.ident(APP)
    assert [row["pkg_ident_b"] for row in scenario.local_rows(scratch_root, "dependency")] == \
        [packages.ident(LIB)]
    # Each configure script ran once, in plan order.
    assert scenario.host_path(scratch_root, "/configure.log").read_text() == "".join(
        f"install {store_dir(m)} 1\n" for m in (LIB, EXTRA, APP))
    assert cached_archives(scratch_root) == sorted(packages.ident(m) + ".pkg"
                                                  for m in (LIB, EXTRA, APP))


def test_on_a_terminal_enter_confirms_and_each_install_is_numbered(runner, scratch_root,
                                                                    repository):
    with runner.terminal("--chroot", scratch_root.path, "install", "app", cols=200) as term:
        shown = term.read_until("Confirm to install? [Y/n]")
        assert "Installed size: 1.50 KiB" in shown.lines
        term.send("\r")
        finished = term.finish()
    assert finished.status == 0
    text = finished.display.text
    numbered = [line for line in finished.display.lines if line.startswith("[")]
    assert [line for line in numbered if "Installing" in line] == [
        '[1/3] Installing "lib (>=2.0.0)"...', '[2/3] Installing "extra"...',
        '[3/3] Installing "app"...'], text
    # The spec is green: standard output is the terminal, so colours are on.
    row = finished.display.lines.index('[1/3] Installing "lib (>=2.0.0)"...')
    assert ("lib (>=2.0.0)", "green") in finished.display.runs(row)
    # The last line is the install bar, finished at 3 of 3.
    assert finished.display.lines[-1].endswith(" 3/3"), text
    assert installed(scratch_root) == PLAN


@pytest.mark.parametrize("keys", ["n\r", "N\r"])
def test_on_a_terminal_no_aborts_before_any_download(runner, scratch_root, repository, keys):
    with runner.terminal("--chroot", scratch_root.path, "install", "app", cols=200) as term:
        term.read_until("Confirm to install? [Y/n]")
        term.send(keys)
        finished = term.finish()
    assert finished.status == 0
    assert finished.display.lines[-1] == "Aborting.", finished.display.text
    assert installed(scratch_root) == []
    assert cached_archives(scratch_root) == []


def test_without_a_terminal_or_yes_the_answer_is_no(run_in_root, scratch_root, repository):
    result = run_in_root("install", "app")
    scenario.assert_ran(result, 0, stdout=re.compile("."), stderr="Aborting.\n")
    assert_plan_shown(result.stdout.decode())
    assert installed(scratch_root) == []
    assert cached_archives(scratch_root) == []


# The cells of the change table of `install app`, each painted green when colours are on.
PLAN_CELLS = ["lib (>=2.0.0)", "2.0.0", "extra", "0.1.0", "app", "1.0.0"]


@pytest.mark.parametrize("on_terminal, env, coloured", [
    (True, {}, True),
    (True, {"NO_COLOR": "1"}, False),
    (True, {"NO_COLOR": ""}, False),
    (True, {"TERM": "dumb"}, False),
    (True, {"TERM": None}, False),
    (True, {"CLICOLOR": "0"}, False),
    (True, {"CLICOLOR": "0", "CLICOLOR_FORCE": "1"}, True),
    (False, {}, False),
    (False, {"CLICOLOR_FORCE": "1"}, True),
    (False, {"CLICOLOR_FORCE": "0"}, False),
], ids=["terminal", "NO_COLOR", "empty NO_COLOR", "dumb TERM", "no TERM", "CLICOLOR=0",
        "CLICOLOR_FORCE over CLICOLOR=0", "pipe", "pipe with CLICOLOR_FORCE",
        "pipe with CLICOLOR_FORCE=0"])
def test_every_row_of_the_change_table_follows_the_colour_rule(runner, run_in_root, scratch_root,
                                                                repository, on_terminal, env,
                                                                coloured):
    if on_terminal:
        with runner.terminal("--chroot", scratch_root.path, "install", "app", cols=200,
                             env=env) as term:
            term.read_until("Confirm to install? [Y/n]")
            term.send("n\r")
            finished = term.finish()
        assert finished.status == 0
        output = finished.output
    else:
        result = run_in_root("install", "app", env=env)
        scenario.assert_ran(result, 0, stdout=re.compile("."), stderr="Aborting.\n")
        output = result.stdout
    green = [f"\x1b[32m{cell}\x1b[0m".encode() for cell in PLAN_CELLS]
    if coloured:
        for painted in green:
            assert painted in output, output
        assert output.count(b"\x1b[32minstall\x1b[0m") == 3, output
    else:
        assert b"\x1b[32m" not in output, output
    assert installed(scratch_root) == []


@pytest.mark.parametrize("items, error", [
    (["app", "not a name"], "error: invalid package name\n"),
    (["app", "lib (>>"], re.compile(r"^error: .+\n\Z")),
    (["nope"], "error: item not found: nope\n"),
])
def test_an_item_that_cannot_be_planned_installs_nothing(run_in_root, scratch_root, repository,
                                                         items, error):
    scenario.assert_ran(run_in_root("install", "-y", *items), 1, stderr=error)
    assert installed(scratch_root) == []
    assert cached_archives(scratch_root) == []


def test_nothing_to_install(run_in_root, scratch_root, repository):
    scenario.assert_ran(run_in_root("install"), 0, stderr="No packages to install.\n")
    scenario.assert_ran(run_in_root("install", "-y", "app"), 0, stdout=re.compile("."),
                        stderr="y\n")
    before = scenario.tree(scratch_root)
    for items in (["app"], ["lib", "app"]):
        scenario.assert_ran(run_in_root("install", "-y", *items), 0,
                            stderr="No packages to install.\n")
    assert scenario.tree(scratch_root) == before
    assert installed(scratch_root) == PLAN


def test_a_failing_install_keeps_what_came_before_it(run_in_root, scratch_root,
                                                     served_repository):
    # The index promises "extra" but its archive needs a package nobody has.
    ghostly = packages.manifest("extra", "0.1.0", dependencies=["ghost"])
    served_repository().offer(offer(LIB), offer(EXTRA, archive_manifest=ghostly),
                              offer(APP)).use_in(scratch_root, run_in_root)
    scenario.assert_ran(run_in_root("install", "-y", "app"), 1, stdout=re.compile("."),
                        stderr=re.compile(r"^y\nerror: .*\bghost\b.*\n\Z"))
    assert installed(scratch_root) == PLAN[:1]
    # Every archive was downloaded before the first install.
    assert len(cached_archives(scratch_root)) == 3


# --- Downloads that go wrong -----------------------------------------------------------------

# An archive of about 20 KiB (its bytes do not compress), whose row declares its real size.
BIG = packages.manifest("b", "1.0.0")
BIG_CONTENTS = {"bundle": {"data": File(random.Random(7).randbytes(20000))}}


@pytest.fixture
def big_repository(run_in_root, scratch_root, served_repository) -> ServedRepository:
    """A repository served by nginx offering BIG, its index in the root's cache."""
    repo = served_repository().offer(Offer(BIG, BIG_CONTENTS))
    repo.use_in(scratch_root, run_in_root)
    return repo


def archive_route(repo: ServedRepository, **route) -> dict:
    """A fault-server route that serves BIG's archive as `route` says."""
    return {"body_file": str(repo.archive(BIG)), **route}


def install_big_on_terminal(runner, root, urls, **settings):
    """Configures "main" with `urls` and runs `install -y b` on a terminal: its status and
    the failure lines printed above the bar."""
    scenario.configure_repositories(root, {"main": urls}, "main.toml")
    finished = runner.run_on_terminal("--chroot", root.path, "install", "-y", "b", rows=40,
                                      cols=250, **settings)
    return finished.status, [line for line in finished.display.lines
                             if line.startswith("error: failed to download")]


def download_failed(url, error):
    return f'error: failed to download from "{url}": {error}'


# The URLs configured for "main", tried in order: a directory on the fault server, SERVED for
# the repository nginx serves, or a URL as it is.
SERVED = "served"
MAILTO = "mailto:someone@example.com"
BIG_ARCHIVE = archive_name(BIG)
# A fault-server route that serves BIG's archive, with these keys added.
ARCHIVE = "archive"

# Each case: the fault server's routes, the URLs, the failures shown above the bar as (URL,
# error), the fault server's requests, whether the archive arrived (and b is installed), and
# the settings of the run.
FAILOVER = {
    "a failed url is reported and the next one gives the archive": (
        {}, ["/main/", SERVED], [("/main/", "http status: 404")], ["/main/" + BIG_ARCHIVE],
        True, {}),
    "the urls after the one that succeeds are not tried": (
        {"/first/" + BIG_ARCHIVE: {ARCHIVE: {}}}, ["/first/", "/second/"], [],
        ["/first/" + BIG_ARCHIVE], True, {}),
    "a repository whose urls all fail installs nothing": (
        {"/b/" + BIG_ARCHIVE: {"status": 503}}, ["/a/", "/b/"],
        [("/a/", "http status: 404"), ("/b/", "http status: 503")],
        ["/a/" + BIG_ARCHIVE, "/b/" + BIG_ARCHIVE], False, {}),
    "an empty url list installs nothing": ({}, [], [], [], False, {}),
    "a url that cannot be a base is invalid without a request": (
        {"/main/" + BIG_ARCHIVE: {ARCHIVE: {}}}, [MAILTO, "/main/"], [(MAILTO, "INVALID_URL")],
        ["/main/" + BIG_ARCHIVE], True, {}),
    "an archive download that stalls after its head gives way to the next url": (
        {"/stalled/" + BIG_ARCHIVE: {ARCHIVE: {"stall": "body"}}}, ["/stalled/", SERVED],
        [("/stalled/", TOO_SLOW)], ["/stalled/" + BIG_ARCHIVE], True,
        {"timeout": OUTLASTS_A_SILENT_PEER}),
}


@pytest.mark.parametrize("routes, urls, failures, requests, fetched, settings",
                         FAILOVER.values(), ids=FAILOVER.keys())
def test_the_urls_are_tried_in_order_up_to_the_first_that_gives_the_archive(
        runner, scratch_root, big_repository, fault_server, routes, urls, failures, requests,
        fetched, settings):
    def resolved(configured):
        if configured == SERVED:
            return big_repository.url
        return fault_server.url(configured) if configured.startswith("/") else configured

    url = {configured: resolved(configured) for configured in urls}
    fault_server.set_routes({
        path: archive_route(big_repository, **route[ARCHIVE]) if ARCHIVE in route else route
        for path, route in routes.items()})
    # Only a run whose every URL fails may leave a partial file behind.
    unchecked = {Check.NO_CACHE_TEMPORARIES} if urls and len(failures) == len(urls) else set()
    status, shown = install_big_on_terminal(runner, scratch_root, [url[u] for u in urls],
                                            unchecked=unchecked, **settings)
    # A failure is named by the URL the archive was asked from, or by the repository's URL
    # when the archive's name cannot be resolved against it.
    assert shown == [download_failed(url[u] if u == MAILTO else url[u] + BIG_ARCHIVE, error)
                     for u, error in failures]
    assert [r["target"] for r in fault_server.requests()] == requests
    if fetched:
        assert status == 0
        assert [row[0] for row in installed(scratch_root)] == [packages.ident(BIG)]
        assert cached_archives(scratch_root) == [BIG_ARCHIVE]
    else:
        assert status == 1
        assert installed(scratch_root) == []
        assert cached_archives(scratch_root) == []


def test_an_archive_trickled_byte_by_byte_fails_and_keeps_what_came(
        runner, run_in_root, scratch_root, big_repository, fault_server):
    fault_server.set_routes({"/slow/" + archive_name(BIG):
                             archive_route(big_repository, trickle=1)})
    scenario.configure_repository(scratch_root, fault_server.url("/slow/"))
    result = runner.run("--chroot", scratch_root.path, "install", "-y", "b",
                        unchecked={Check.NO_CACHE_TEMPORARIES})
    scenario.assert_ran(result, 1, stdout=re.compile("."), stderr="y\nerror: all tries failed\n")
    assert installed(scratch_root) == []
    # The bytes that came are the archive's first ones; the next try continues them.
    partial = scratch_root.cache_dir / "repo" / "main" / (archive_name(BIG) + ".tmp")
    assert big_repository.archive(BIG).read_bytes().startswith(partial.read_bytes())
    assert cached_archives(scratch_root) == []
    scenario.configure_repository(scratch_root, big_repository.url)
    scenario.assert_ran(run_in_root("install", "-y", "b"), 0, stdout=re.compile("."),
                        stderr="y\n")
    assert [row[0] for row in installed(scratch_root)] == [packages.ident(BIG)]


@pytest.mark.parametrize("route", [{"endless": 64 << 20}, {"gzip_bomb": 64 << 20}],
                         ids=["endless", "gzip-bomb"])
def test_an_archive_body_past_its_rows_size_fails_at_once_and_leaves_nothing(
        runner, scratch_root, big_repository, fault_server, route):
    fault_server.set_routes({"/huge/" + archive_name(BIG): route})
    huge = fault_server.url("/huge/")
    size = big_repository.archive(BIG).stat().st_size
    status, failures = install_big_on_terminal(runner, scratch_root, [huge])
    assert status == 1
    assert failures == [download_failed(huge + archive_name(BIG),
                                        f"body larger than the expected {size} bytes")]
    assert installed(scratch_root) == []
    # Nothing of the body is left in the cache to be continued into a bigger file.
    cache = scratch_root.cache_dir / "repo" / "main"
    assert sorted(path.name for path in cache.iterdir()) == ["repo.db"]
