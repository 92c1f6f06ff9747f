"""The power-cut disk keeps exactly what was synced, as a disk does across a power cut."""
import os

import pytest

from support.powercut import Ext4Disk, PowerCutDisk, make_image, mounts_below, require_ext4


def write(path, data, sync=None, flags=os.O_WRONLY | os.O_CREAT):
    fd = os.open(path, flags, 0o644)
    try:
        os.write(fd, data)
        if sync is not None:
            sync(fd)
    finally:
        os.close(fd)


def test_a_cut_keeps_synced_data_and_loses_the_rest(tmp_path):
    disk = PowerCutDisk(tmp_path / "backing", tmp_path / "mnt")
    with disk:
        mnt = disk.mountpoint
        write(mnt / "fsynced", b"kept", os.fsync)
        write(mnt / "fdatasynced", b"kept too", os.fdatasync)
        write(mnt / "unsynced", b"lost")
        # Data written after a sync is lost, what the sync covered stays.
        write(mnt / "appended", b"first", os.fsync)
        write(mnt / "appended", b"+second", flags=os.O_WRONLY | os.O_APPEND)
        # A truncation is data too: until synced the old contents stay on the disk.
        write(mnt / "emptied", b"old", os.fsync)
        write(mnt / "emptied", b"", flags=os.O_WRONLY | os.O_TRUNC)
        # Names and directories reach the disk at once; a renamed file keeps its fate.
        (mnt / "dir").mkdir()
        write(mnt / "moved", b"synced before the move", os.fsync)
        os.rename(mnt / "moved", mnt / "dir" / "moved")
        os.symlink("fsynced", mnt / "link")
        # Before the cut every reader sees what was written.
        assert (mnt / "unsynced").read_bytes() == b"lost"
        assert (mnt / "appended").read_bytes() == b"first+second"
        assert os.stat(mnt / "emptied").st_size == 0
    backing = disk.backing
    assert {path.name: path.read_bytes() for path in backing.iterdir() if path.is_file()
            and not path.is_symlink()} == {
        "fsynced": b"kept", "fdatasynced": b"kept too", "unsynced": b"",
        "appended": b"first", "emptied": b"old"}
    assert (backing / "dir" / "moved").read_bytes() == b"synced before the move"
    assert os.readlink(backing / "link") == "fsynced"


def sync_directory(path):
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def test_every_sync_request_is_counted_and_a_cut_can_fall_on_one(tmp_path):
    with PowerCutDisk(tmp_path / "counted", tmp_path / "mnt") as disk:
        write(disk.mountpoint / "first", b"1", os.fsync)
        write(disk.mountpoint / "second", b"2", os.fdatasync)
        sync_directory(disk.mountpoint)
    assert disk.syncs == 3 and not disk.ended_by_itself

    disk = PowerCutDisk(tmp_path / "backing", tmp_path / "mnt", cut_at_sync=2)
    try:
        write(disk.mountpoint / "first", b"kept", os.fsync)
        # The power fails as the second sync is asked for: that one is not applied.
        with pytest.raises(OSError):
            write(disk.mountpoint / "second", b"lost", os.fdatasync)
    finally:
        disk.cut()
    assert disk.ended_by_itself and disk.syncs == 1
    assert (disk.backing / "first").read_bytes() == b"kept"
    assert (disk.backing / "second").read_bytes() == b""
    # The dead file system's mount is detached too.
    assert mounts_below(tmp_path) == []


def test_a_file_keeps_the_time_it_was_given_across_its_sync(tmp_path):
    given = 1_600_000_000 * 10**9
    with PowerCutDisk(tmp_path / "backing", tmp_path / "mnt") as disk:
        fd = os.open(disk.mountpoint / "timed", os.O_WRONLY | os.O_CREAT, 0o644)
        try:
            os.write(fd, b"data")
            os.utime(fd, ns=(given, given))
            os.fsync(fd)
        finally:
            os.close(fd)
        # A write changes the time at once, not when it is synced.
        write(disk.mountpoint / "written", b"x")
        os.utime(disk.mountpoint / "written", ns=(given, given))
        write(disk.mountpoint / "written", b"y", flags=os.O_WRONLY | os.O_APPEND)
        assert os.stat(disk.mountpoint / "written").st_mtime_ns > given
    assert os.stat(disk.backing / "timed").st_mtime_ns == given
    assert (disk.backing / "timed").read_bytes() == b"data"


def test_the_disk_keeps_the_pages_it_was_asked_to_and_no_others(tmp_path):
    page = 4096
    with PowerCutDisk(tmp_path / "backing", tmp_path / "mnt") as disk:
        path = disk.mountpoint / "image"
        write(path, b"a" * (4 * page), os.fsync)
        fd = os.open(path, os.O_RDWR)
        try:
            # One page changed and synced, then another changed, the file cut short and
            # grown again: only the synced page is new on the disk.
            os.pwrite(fd, b"b" * page, page)
            os.fsync(fd)
            os.pwrite(fd, b"c" * 10, 3 * page)
            os.truncate(fd, page + 5)
            os.truncate(fd, 3 * page)
            assert os.pread(fd, 3 * page, 0) == b"a" * page + b"b" * 5 + b"\0" * (2 * page - 5)
        finally:
            os.close(fd)
        # Cut short and grown, then synced: what lay past the cut is gone from the disk too.
        write(disk.mountpoint / "regrown", b"x" * (2 * page), os.fsync)
        fd = os.open(disk.mountpoint / "regrown", os.O_RDWR)
        try:
            os.truncate(fd, 10)
            os.pwrite(fd, b"y", 2 * page - 1)
            os.fsync(fd)
        finally:
            os.close(fd)
    assert (disk.backing / "image").read_bytes() == b"a" * page + b"b" * page + b"a" * (2 * page)
    assert (disk.backing / "regrown").read_bytes() == b"x" * 10 + b"\0" * (2 * page - 11) + b"y"


def test_a_cut_can_be_moved_to_a_sync_counted_from_later(tmp_path):
    disk = PowerCutDisk(tmp_path / "backing", tmp_path / "mnt")
    try:
        write(disk.mountpoint / "first", b"kept", os.fsync)
        assert disk.arm(2) == 1
        write(disk.mountpoint / "second", b"kept too", os.fsync)
        with pytest.raises(OSError):
            write(disk.mountpoint / "third", b"lost", os.fsync)
    finally:
        disk.cut()
    assert disk.ended_by_itself and disk.syncs == 2
    assert [(disk.backing / name).read_bytes() for name in ("first", "second", "third")] == [
        b"kept", b"kept too", b""]


@pytest.fixture
def ext4_image(tmp_path):
    """The backing directory of a power-cut disk holding an ext4 image with the empty directory
    "top"; nothing stays mounted below tmp_path after the test."""
    require_ext4()
    (tmp_path / "contents" / "top").mkdir(parents=True)
    backing = tmp_path / "backing"
    backing.mkdir()
    make_image(backing / "ext4.img", tmp_path / "contents")
    yield backing
    assert mounts_below(tmp_path) == []


def test_on_ext4_a_cut_keeps_what_was_synced_and_loses_unsynced_names(ext4_image, tmp_path):
    with Ext4Disk(ext4_image, tmp_path / "fuse", tmp_path / "ext4") as disk:
        top = disk.mountpoint / "top"
        write(top / "synced", b"kept" * 1000, os.fsync)
        write(top / "renamed", b"synced, renamed later", os.fsync)
        sync_directory(top)
        # Nothing syncs these: the journal holds them until the next commit, which never
        # comes.
        os.rename(top / "renamed", top / "new name")
        (top / "new directory").mkdir()
        write(top / "unsynced", b"lost")
        assert sorted(os.listdir(top)) == ["new directory", "new name", "synced", "unsynced"]
    with disk.rebooted(tmp_path / "rebooted") as rebooted:
        top = rebooted / "top"
        assert sorted(os.listdir(top)) == ["renamed", "synced"]
        assert (top / "synced").read_bytes() == b"kept" * 1000
        assert (top / "renamed").read_bytes() == b"synced, renamed later"


def test_on_ext4_a_cut_can_fall_on_a_flush(ext4_image, tmp_path):
    with Ext4Disk(ext4_image, tmp_path / "fuse", tmp_path / "ext4") as disk:
        top = disk.mountpoint / "top"
        write(top / "first", b"kept", os.fsync)
        flushes = disk.arm(0)
        write(top / "second", b"kept too", os.fsync)
        per_sync = disk.arm(1) - flushes
        assert per_sync > 0
        # The first flush of the third file's sync is never made: it fails, and the file and
        # its name are lost.
        with pytest.raises(OSError):
            write(top / "third", b"lost", os.fsync)
        assert disk.ended_by_itself
    with disk.rebooted(tmp_path / "rebooted") as rebooted:
        assert sorted(os.listdir(rebooted / "top")) == ["first", "second"]
        assert (rebooted / "top" / "second").read_bytes() == b"kept too"
