"""Power cuts: what a command reports done is on the disk when it returns. Each root lives on
the power-cut disk (support/powercut.py); after a cut the backing directory is what a machine
would find on its disk after the reboot."""
import json
import re
from typing import List

import pytest

from support import kills, packages, scenario
from support.powercut import PowerCutDisk
from support.roots import ScratchRoot

FOO = packages.manifest("foo", "1.0.0")


@pytest.fixture
def disk(tmp_path):
    """A scratch root on a power-cut disk: `disk.mountpoint` is the root to run in, and a new
    disk over the same backing directory is mounted by `remount`."""
    backing = tmp_path / "backing"
    ScratchRoot.create(backing)
    mounted = [PowerCutDisk(backing, tmp_path / "root")]
    yield mounted
    mounted[-1].cut()


def remount(mounted):
    mounted.append(PowerCutDisk(mounted[-1].backing, mounted[-1].mountpoint))
    return mounted[-1]


def test_a_download_is_on_the_disk_once_the_command_returns(disk, run_cli, nginx, tmp_path):
    archive = packages.build_package(tmp_path / "foo.pkg", FOO, bundle={"f": packages.File("x")})
    scenario.assert_ran(run_cli("repo-admin", nginx.root, "-a", archive), 0)
    root = disk[-1].mountpoint
    scenario.assert_ran(run_cli("--chroot", root, "init-db"), 0)
    backing = ScratchRoot(disk[-1].backing)
    # Straight onto the disk: the test's own files are not what a cut is about.
    scenario.configure_repository(backing, nginx.url("/"))
    scenario.assert_ran(run_cli("--chroot", root, "update"), 0, stderr=re.compile(".*", re.S))
    disk[-1].cut()
    cache = backing.cache_dir / "repo" / "main"
    assert (cache / "repo.db").read_bytes() == (nginx.root / "repo.db").read_bytes()

    root = remount(disk).mountpoint
    scenario.assert_ran(run_cli("--chroot", root, "install", "-y", "foo"), 0,
                        stdout=re.compile(".*", re.S), stderr="y\n")
    disk[-1].cut()
    name = packages.ident(FOO) + ".pkg"
    assert (cache / name).read_bytes() == (nginx.root / name).read_bytes()


def test_an_installed_package_is_on_the_disk_once_install_returns(disk, run_cli, tmp_path):
    root = disk[-1].mountpoint
    scenario.assert_ran(run_cli("--chroot", root, "init-db"), 0)
    bundle = {"bin/tool": packages.File("#!/bin/sh\necho tool\n", 0o755),
              "share/deep/data": packages.File(b"\x00data" * 1000),
              "share/link": packages.Symlink("deep/data")}
    links = [{"from": "bin/tool", "to": "/usr/bin/tool", "default": True}]
    configure = {"10-note": "#!/bin/sh\nexit 0\n"}
    archive = scenario.package_file(ScratchRoot(disk[-1].backing), FOO, bundle=bundle,
                                    links=links, configure=configure)
    scenario.assert_ran(run_cli("--chroot", root, "install", "--file", archive), 0)
    disk[-1].cut()

    backing = ScratchRoot(disk[-1].backing)
    store = scenario.host_path(backing, scenario.store_dir(FOO))
    assert (store / "bin/tool").read_text() == "#!/bin/sh\necho tool\n"
    assert (store / "share/deep/data").read_bytes() == b"\x00data" * 1000
    assert (store / "share/link").readlink().as_posix() == "deep/data"
    links_file = scenario.host_path(backing, scenario.links_file(FOO))
    assert links_file.read_text() == "".join(json.dumps(link) + "\n" for link in links)
    script = scenario.host_path(backing, scenario.configure_dir(FOO)) / "10-note"
    assert script.read_text() == configure["10-note"]
    # The machine boots on what the disk holds: the package reads as installed.
    scenario.assert_ran(run_cli("--chroot", backing.path, "info", "foo"), 0,
                        stdout=re.compile(r"^Package name: foo\n", re.M))


def synced_after(trace: str, marker: re.Pattern) -> List[str]:
    """The directories fsynced after the first call that `marker` matches, in order."""
    lines = trace.splitlines()
    start = next(i for i, line in enumerate(lines) if marker.search(line))
    return [match.group(1) for line in lines[start + 1:]
            if (match := re.search(r"\bfsync\(\d+<([^>]*)>\)", line))]


def test_links_and_emptied_store_directories_are_synced(initialised, run_in_root, tmp_path):
    """The disk above keeps names at once, so what a cut could take back from a directory is
    shown by the syncs that follow each change of it."""
    reason = kills.available()
    if reason:
        pytest.fail(reason)
    bundle = {"data": packages.File("x")}
    links = [{"from": "data", "to": "/usr/share/made/here/data", "default": True}]
    archive = scenario.package_file(initialised, FOO, bundle=bundle, links=links)
    root = str(initialised.path)

    def traced_run(name: str, *args) -> str:
        trace = tmp_path / name
        scenario.assert_ran(run_in_root(*args, prefix=[
            kills.STRACE, "-y", "-o", trace, "-e",
            "trace=symlink,symlinkat,unlink,unlinkat,rmdir,fsync,pwrite64", "--"]),
            0, stdout=re.compile(".*", re.S))
        return trace.read_text()

    made = synced_after(traced_run("install", "install", "--file", archive),
                        re.compile(r"symlink.*/usr/share/made/here/data"))
    # The link's directory, then each directory made for it by the one that holds it.
    assert made[:4] == [root + "/usr/share/made/here", root + "/usr/share/made",
                        root + "/usr/share", root + "/usr"], made

    trace = traced_run("remove", "remove", "-y", "foo")
    emptied = synced_after(trace, re.compile(r"unlink.*/usr/share/made/here/data"))
    # Every directory above the link held nothing else: the root holds what went last.
    assert emptied[0] == root, emptied
    # The store directory's going is on disk before the rows' transaction begins.
    after_store = trace[trace.index(f'rmdir("{scenario.store_dir(FOO)}")'):]
    assert re.search(r"\bfsync\(\d+<([^>]*)>", after_store).group(1) == root + "/pkg", after_store
    assert after_store.index(f"<{root}/pkg>") < after_store.index("local.db-journal>"), after_store
