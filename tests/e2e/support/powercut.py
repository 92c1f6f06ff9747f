"""A disk that loses what was not synced: tests/support/powercut_fs.cpp mounted over a backing
directory. What a program writes to a file stays in the file system's memory until it syncs
that file; `cut()` ends the file system as a power cut ends a machine, and the backing
directory then holds what the disk would hold after the reboot.

That disk keeps names at once; `Ext4Disk` puts a real file system on it, which loses unsynced
names too (see below).
"""
import contextlib
import fcntl
import os
import pathlib
import re
import shutil
import stat
import subprocess
import threading
from typing import Iterator, List, Optional, Union

import pytest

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
        self._armed = threading.Event()
        # Whether the file system has ended by its own cut at a sync; final once cut.
        self.ended_by_itself = False
        backing.mkdir(parents=True, exist_ok=True)
        mountpoint.mkdir(parents=True, exist_ok=True)
        # As the mount table names it; a dead file system's mount point cannot be resolved.
        self._mounted_at = mountpoint.resolve()
        extra = [] if cut_at_sync is None else [str(cut_at_sync)]
        self._process = subprocess.Popen(
            [str(powercut_binary()), str(backing), str(mountpoint), *extra],
            stdout=subprocess.PIPE, stdin=subprocess.PIPE, text=True)
        line = self._process.stdout.readline()
        if line != "mounted\n":
            self._process.kill()
            self._process.wait()
            self._process.stdout.close()
            self._process.stdin.close()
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
            elif line == "armed\n":
                self._armed.set()

    def arm(self, cut_at_sync: int) -> int:
        """Moves the cut to the `cut_at_sync`-th sync request from now (none for 0); gives
        the sync requests answered before now."""
        self._armed.clear()
        self._process.stdin.write(f"cut {cut_at_sync}\n")
        self._process.stdin.flush()
        if not self._armed.wait(CUT_TIMEOUT):
            raise RuntimeError(f"powercut-fs at {self.mountpoint} did not take its cut")
        return self._syncs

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
        with contextlib.suppress(BrokenPipeError):
            self._process.stdin.close()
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
        self._disks: List[Union[PowerCutDisk, "Ext4Disk"]] = []
        self._lock = threading.Lock()

    def mount(self, backing: pathlib.Path, mountpoint: pathlib.Path,
              cut_at_sync: Optional[int] = None) -> PowerCutDisk:
        disk = PowerCutDisk(backing, mountpoint, cut_at_sync)
        with self._lock:
            self._disks.append(disk)
        return disk

    def mount_ext4(self, backing: pathlib.Path, fuse_point: pathlib.Path,
                   mountpoint: pathlib.Path) -> "Ext4Disk":
        disk = Ext4Disk(backing, fuse_point, mountpoint)
        with self._lock:
            self._disks.append(disk)
        return disk

    def cut_all(self) -> None:
        with self._lock:
            for disk in self._disks:
                disk.cut()


# ---- A real file system on the disk -----------------------------------------------------------
# An ext4 file system in an image file on the power-cut disk, attached to a loop device and
# mounted with its journal committed only when a sync asks for it (commit=600). Every flush that
# ext4 makes (for an fsync, a syncfs, a journal commit) reaches the loop device, which fsyncs the
# image, which the disk keeps; what ext4 never flushed is gone at the cut, unsynced renames,
# unlinks and new directory entries as well as data. After the cut the image in the backing
# directory is the disk the machine reboots on: e2fsck replays its journal, and it is mounted
# again to be read.

IMAGE = "ext4.img"
IMAGE_SIZE = 64 * 1024 * 1024
# Committed by syncs alone: the five seconds of the default would commit whatever a slow run
# had done so far, and hide a sync it is missing.
EXT4_OPTIONS = "commit=600"
# The ioctl of /dev/loop-control that gives (and makes) the first free loop device.
_LOOP_CTL_GET_FREE = 0x4C82
# A free loop device may be taken by another program between its finding and its use.
_ATTACH_TURNS = 5


def _run(*command, **kwargs) -> subprocess.CompletedProcess:
    return subprocess.run([*map(str, command)], capture_output=True, text=True,
                          timeout=CUT_TIMEOUT * 3, **kwargs)


def _device_node(path: pathlib.Path, kind: int, sysfs_dev: pathlib.Path) -> None:
    """Makes the device node `path` from its numbers in sysfs ("MAJOR:MINOR") when missing: a
    /dev that is no devtmpfs (a container's) holds none but those made by hand."""
    if path.exists():
        return
    major, minor = map(int, sysfs_dev.read_text().split(":"))
    with contextlib.suppress(FileExistsError):
        os.mknod(path, kind | 0o660, os.makedev(major, minor))


def _loop_control() -> pathlib.Path:
    control = pathlib.Path("/dev/loop-control")
    numbers = pathlib.Path("/sys/class/misc/loop-control/dev")
    if not numbers.exists() and shutil.which("modprobe"):
        _run("modprobe", "loop")
    if numbers.exists():
        _device_node(control, stat.S_IFCHR, numbers)
    return control


def require_ext4() -> None:
    """Fails the test where the tools of an ext4 image are missing (scripts/install-deps.sh
    installs them); skips it only where the kernel has no loop devices."""
    for tool, package in (("losetup", "mount"), ("mkfs.ext4", "e2fsprogs"),
                          ("e2fsck", "e2fsprogs")):
        if shutil.which(tool) is None:
            pytest.fail(f"{tool} is not installed (the Debian package {package})")
    if not _loop_control().exists():
        pytest.skip("the kernel has no loop devices (no /dev/loop-control, no loop module)")


def _make_free_loop_node() -> None:
    """The node of the first free loop device, made when /dev lacks it."""
    fd = os.open(_loop_control(), os.O_RDWR | os.O_CLOEXEC)
    try:
        number = fcntl.ioctl(fd, _LOOP_CTL_GET_FREE)
    finally:
        os.close(fd)
    _device_node(pathlib.Path(f"/dev/loop{number}"), stat.S_IFBLK,
                 pathlib.Path(f"/sys/block/loop{number}/dev"))


def attach(image: pathlib.Path) -> str:
    """The loop device that `image` is attached to now."""
    for _ in range(_ATTACH_TURNS):
        _make_free_loop_node()
        attached = _run("losetup", "--find", "--show", image)
        if attached.returncode == 0:
            return attached.stdout.strip()
    raise RuntimeError(f"losetup could not attach {image}: {attached.stderr.strip()}")


def detach(device: str, check: bool = True) -> None:
    """Detaches the loop device, at once or, while a file system on it is still in use (a
    lazy unmount; a copy of the mount in another program's mount namespace), once its last
    user lets go. Without `check`, a device that went meanwhile is no failure."""
    _run("losetup", "--detach", device, check=check)


def attached_below(top: pathlib.Path) -> List[str]:
    """The loop devices whose image lies at or below `top`."""
    listed = _run("losetup", "--list", "--noheadings", "--raw", "--output", "NAME,BACK-FILE")
    found = []
    for line in listed.stdout.splitlines():
        device, _, back = line.partition(" ")
        back = pathlib.Path(_OCTAL.sub(lambda code: chr(int(code[1], 8)), back))
        if back == top or top in back.parents:
            found.append(device)
    return found


def make_image(image: pathlib.Path, contents: pathlib.Path) -> None:
    """An ext4 file system of IMAGE_SIZE in the new file `image` holding a copy of the
    directory `contents`. mkfs.ext4 fills it without a mount: a mount is copied into every
    mount namespace another program makes meanwhile, and its unmount here would then write
    nothing out."""
    with open(image, "xb") as made:
        made.truncate(IMAGE_SIZE)
    # Every table written now: nothing is left for a thread of the kernel to write later.
    _run("mkfs.ext4", "-q", "-F", "-E", "nodiscard,lazy_itable_init=0,lazy_journal_init=0",
         "-d", contents, image, check=True)


@contextlib.contextmanager
def mounted_image(image: pathlib.Path, mountpoint: pathlib.Path,
                  options: str = "") -> Iterator[pathlib.Path]:
    """The ext4 in `image` mounted at `mountpoint` through a loop device, until the end."""
    device = attach(image)
    try:
        mountpoint.mkdir(exist_ok=True)
        _run("mount", "-t", "ext4", *(["-o", options] if options else []), device, mountpoint,
             check=True)
        try:
            yield mountpoint
        finally:
            _run("umount", mountpoint, check=True)
    finally:
        detach(device)


@contextlib.contextmanager
def bound(source: pathlib.Path, target: pathlib.Path) -> Iterator[pathlib.Path]:
    """`source` also seen at `target` (made when missing), until the end."""
    target.mkdir(exist_ok=True)
    _run("mount", "--bind", source, target, check=True)
    try:
        yield target
    finally:
        _run("umount", target, check=True)


class Ext4Disk:
    """The ext4 file system in `backing`/IMAGE (made by `make_image`), reached through a
    power-cut disk over `backing` mounted at `fuse_point`, and mounted itself at `mountpoint`
    until `cut()`; `arm` sets the flush the power fails at."""

    def __init__(self, backing: pathlib.Path, fuse_point: pathlib.Path,
                 mountpoint: pathlib.Path):
        self.image = backing / IMAGE
        self.mountpoint = mountpoint
        self.disk = PowerCutDisk(backing, fuse_point)
        self._device: Optional[str] = None
        self._mounted = False
        try:
            self._device = attach(fuse_point / IMAGE)
            mountpoint.mkdir(exist_ok=True)
            _run("mount", "-t", "ext4", "-o", EXT4_OPTIONS, self._device, mountpoint,
                 check=True)
            self._mounted = True
        except BaseException:
            self.cut()
            raise

    def arm(self, cut_at_flush: int) -> int:
        """Moves the cut to ext4's `cut_at_flush`-th flush from now (none for 0); gives the
        flushes before now."""
        return self.disk.arm(cut_at_flush)

    @property
    def flushes(self) -> int:
        """The flushes the disk kept so far; all of them once cut."""
        return self.disk.syncs

    @property
    def ended_by_itself(self) -> bool:
        return self.disk.ended_by_itself

    def cut(self) -> None:
        """The power cut: the disk ends with every unflushed block, then ext4 and its loop
        device are detached; nothing written after the cut reaches the image."""
        self.disk.cut()
        if self._mounted:
            self._mounted = False
            _run("umount", "--lazy", self.mountpoint, check=True)
        if self._device is not None:
            device, self._device = self._device, None
            detach(device)

    @contextlib.contextmanager
    def rebooted(self, mountpoint: pathlib.Path) -> Iterator[pathlib.Path]:
        """After the cut: the image checked and repaired as at boot (e2fsck replays the
        journal), then mounted at `mountpoint` until the end."""
        checked = _run("e2fsck", "-f", "-y", self.image)
        # 0: clean, 1: repaired (the free counts that a replayed journal leaves stale).
        if checked.returncode not in (0, 1):
            raise RuntimeError(f"e2fsck of {self.image} ended with {checked.returncode}:\n"
                               f"{checked.stdout}{checked.stderr}")
        with mounted_image(self.image, mountpoint) as mounted:
            yield mounted

    def __enter__(self) -> "Ext4Disk":
        return self

    def __exit__(self, *exc) -> None:
        self.cut()
