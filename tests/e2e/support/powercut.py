"""A disk that loses what was not synced: tests/support/powercut_fs.cpp mounted over a backing
directory. What a program writes to a file stays in the file system's memory until it syncs
that file; `cut()` ends the file system as a power cut ends a machine, and the backing
directory then holds what the disk would hold after the reboot.
"""
import os
import pathlib
import re
import subprocess
import threading
from typing import List, Optional

CUT_TIMEOUT = 10


def powercut_binary() -> pathlib.Path:
    """The built file system, beside the korvel-cli that the tests run."""
    cli = pathlib.Path(os.environ.get("KORVEL_CLI", pathlib.Path(__file__).resolve().parents[3]
                                      / "build" / "korvel-cli"))
    return cli.parent / "powercut-fs"


_OCTAL = re.compile(r"\\([0-7]{3})")


def mounts_below(top: pathlib.Path) -> List[pathlib.Path]:
    """The mount points at or below `top` in this process's view, a dead file system's too
    (whose mount point no longer answers a stat)."""
    found = []
    with open("/proc/self/mountinfo", encoding="utf-8") as mountinfo:
        for line in mountinfo:
            # The mount point is the fifth field, with blanks and backslashes escaped in octal.
            point = pathlib.Path(_OCTAL.sub(lambda code: chr(int(code[1], 8)), line.split()[4]))
            if point == top or top in point.parents:
                found.append(point)
    return found


class PowerCutDisk:
    """The backing directory `backing` mounted at `mountpoint` until `cut()`; with
    `cut_at_sync`, the power fails by itself as the program asks for that sync (counting every
    sync request from 1), which is not applied."""

    def __init__(self, backing: pathlib.Path, mountpoint: pathlib.Path,
                 cut_at_sync: Optional[int] = None):
        self.backing = backing
        self.mountpoint = mountpoint
        self._syncs = 0
        self._cut = False
        # Whether the file system has ended by its own cut at a sync; final once cut.
        self.ended_by_itself = False
        backing.mkdir(parents=True, exist_ok=True)
        mountpoint.mkdir(parents=True, exist_ok=True)
        # As the mount table names it; a dead file system's mount point cannot be resolved.
        self._mounted_at = mountpoint.resolve()
        extra = [] if cut_at_sync is None else [str(cut_at_sync)]
        self._process = subprocess.Popen(
            [str(powercut_binary()), str(backing), str(mountpoint), *extra],
            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
        line = self._process.stdout.readline()
        if line != "mounted\n":
            self._process.kill()
            self._process.wait()
            self._process.stdout.close()
            raise RuntimeError(f"powercut-fs did not mount {mountpoint}: {line!r}")
        # Read as it comes, so that a long run never fills the pipe and stalls the disk.
        self._counter = threading.Thread(target=self._count_syncs)
        self._counter.start()

    def _count_syncs(self) -> None:
        for line in self._process.stdout:
            if line == "synced\n":
                self._syncs += 1
            elif line == "cut\n":
                self.ended_by_itself = True

    def cut(self) -> None:
        """The power cut: the file system ends at once, with every unsynced byte. Detaches
        the mount whether the file system was still running or had ended by itself."""
        if self._cut:
            return
        self._cut = True
        if self._process.poll() is None:
            self._process.kill()
        self._process.wait(timeout=CUT_TIMEOUT)
        self._counter.join()
        self._process.stdout.close()
        # The mount of a file system whose process is gone stays until it is detached.
        if self._mounted_at in mounts_below(self._mounted_at):
            subprocess.run(["umount", "--lazy", str(self.mountpoint)], check=True)

    @property
    def syncs(self) -> int:
        """The sync requests answered so far; all of them once cut."""
        return self._syncs

    def __enter__(self) -> "PowerCutDisk":
        return self

    def __exit__(self, *exc) -> None:
        self.cut()


class Disks:
    """The power-cut disks of a test, mounted from any thread; `cut_all` cuts those still
    running and detaches what any of them left mounted."""

    def __init__(self):
        self._disks: List[PowerCutDisk] = []
        self._lock = threading.Lock()

    def mount(self, backing: pathlib.Path, mountpoint: pathlib.Path,
              cut_at_sync: Optional[int] = None) -> PowerCutDisk:
        disk = PowerCutDisk(backing, mountpoint, cut_at_sync)
        with self._lock:
            self._disks.append(disk)
        return disk

    def cut_all(self) -> None:
        with self._lock:
            for disk in self._disks:
                disk.cut()
