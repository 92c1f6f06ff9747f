"""Power cuts: what a command reports done is on the disk when it returns. Each root lives on
the power-cut disk (support/powercut.py); after a cut the backing directory is what a machine
would find on its disk after the reboot."""
import re

import pytest

from support import packages, scenario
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
