"""Small disks for tests of a full disk: tmpfs mounts of a fixed size, and a filler file that
leaves exactly as many bytes free as a test wants.

    disks = SmallDisks(tmp_path)
    top = disks.mount("full")        # skips the test where no tmpfs can be mounted
    fill(top, 3 * PAGE)              # 3 pages free; remove top / FILLER to make room again
    disks.unmount_all()
"""
import os
import pathlib
import subprocess
from typing import List

import pytest

DISK_SIZE = 16 * 1024 * 1024
PAGE = 4096
FILLER = "filler"


class SmallDisks:
    """tmpfs mounts of DISK_SIZE each below `work`; those still mounted go at `unmount_all`."""

    def __init__(self, work: pathlib.Path):
        self.work = work
        self.mounted: List[pathlib.Path] = []

    def mount(self, name: str) -> pathlib.Path:
        path = self.work / name
        path.mkdir()
        made = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={DISK_SIZE},mode=0755",
                               "tmpfs", str(path)], capture_output=True, text=True)
        if made.returncode != 0:
            pytest.skip(f"a tmpfs cannot be mounted here: {made.stderr.strip()}")
        self.mounted.append(path)
        return path

    def unmount(self, path: pathlib.Path) -> None:
        subprocess.run(["umount", str(path)], check=True)
        self.mounted.remove(path)

    def unmount_all(self) -> None:
        for path in list(self.mounted):
            self.unmount(path)


def free_bytes(path: pathlib.Path) -> int:
    status = os.statvfs(path)
    return status.f_bavail * status.f_frsize


def pages(size: int) -> int:
    """The pages a file of `size` bytes takes on a tmpfs."""
    return -(-size // PAGE)


def fill(top: pathlib.Path, left: int) -> None:
    """Fills the file system at `top` until `left` bytes are free."""
    with open(top / FILLER, "wb") as filler:
        filler.write(b"\0" * (free_bytes(top) - left))
    assert free_bytes(top) == left, f"{free_bytes(top)} bytes free, not {left}"
