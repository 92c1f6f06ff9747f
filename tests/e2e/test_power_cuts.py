"""Power cuts: what a command reports done is on the disk when it returns. Each root lives on
the power-cut disk (support/powercut.py); after a cut the backing directory is what a machine
would find on its disk after the reboot."""
import json
import re

import pytest

from support import kills, packages, scenario
from support.checks import Check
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


BAR = packages.manifest("bar", "1.0.0")


def journal_removal_after_payload_move(trace: str, manifest: dict) -> kills.KillPoint:
    """The call after the first removal of the database's journal (a commit) that follows the
    move of `manifest`'s payload into its store directory."""
    points = kills.kill_points(trace)
    store = scenario.store_dir(manifest)
    moved = next(i for i, point in enumerate(points)
                 if point.syscall.startswith("rename") and point.args.rstrip().endswith(
                     f'"{store}"'))
    removal = next(i for i in range(moved, len(points))
                   if points[i].syscall.startswith("unlink") and
                   points[i].target.endswith("local.db-journal"))
    return points[removal + 1]


def test_a_package_committed_while_the_next_goes_to_disk_is_whole_after_a_kill_and_a_cut(
        disk, runner, tmp_path):
    if reason := kills.available():
        pytest.skip(reason)
    bundles = {"foo": {"share/foo/data": packages.File(b"foo data\n" * 4096)},
               "bar": {"share/bar/data": packages.File(b"bar data\n" * 4096)}}
    # Where to kill: foo's commit, which comes once bar is put in place.
    traced = ScratchRoot.create(tmp_path / "traced")
    scenario.assert_ran(runner.run("--chroot", traced.path, "init-db"), 0)
    archives = [scenario.package_file(traced, manifest, bundle=bundles[manifest["name"]])
                for manifest in (FOO, BAR)]
    trace = tmp_path / "trace.txt"
    scenario.assert_ran(runner.run("--chroot", traced.path, "install", "--file", *archives,
                                   prefix=kills.traced(trace)), 0)
    point = journal_removal_after_payload_move(trace.read_text(), BAR)

    root = disk[-1].mountpoint
    backing = ScratchRoot(disk[-1].backing)
    scenario.assert_ran(runner.run("--chroot", root, "init-db"), 0)
    for manifest in (FOO, BAR):
        scenario.package_file(backing, manifest, bundle=bundles[manifest["name"]])
    killed = runner.run("--chroot", root, "install", "--file", *archives,
                        prefix=kills.killed_at(point), unchecked=set(Check))
    assert killed.returncode == -9, killed.stderr
    disk[-1].cut()

    # foo was committed: after the cut its files are all there.
    store = scenario.host_path(backing, scenario.store_dir(FOO))
    assert (store / "share/foo/data").read_bytes() == b"foo data\n" * 4096
    # The unpacking directories wait for the next writing command.
    scenario.assert_ran(runner.run("--chroot", backing.path, "info", "foo",
                                   unchecked={Check.NO_STORE_TEMPORARIES}), 0,
                        stdout=re.compile(r"^Package name: foo\n", re.M))
    # bar was not, though it was put in place before foo's commit: its store directory, named
    # by no row, gives way to its next install.
    assert scenario.host_path(backing, scenario.store_dir(BAR)).is_dir()
    root = remount(disk).mountpoint
    finished = runner.run("--chroot", root, "install", "--file", archives[1])
    disk[-1].cut()
    assert finished.returncode == 0, finished.stderr
    store = scenario.host_path(backing, scenario.store_dir(BAR))
    assert (store / "share/bar/data").read_bytes() == b"bar data\n" * 4096
