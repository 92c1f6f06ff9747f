"""The power-cut disk keeps exactly what was synced, as a disk does across a power cut."""
import os

import pytest

from support.powercut import PowerCutDisk, mounts_below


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
