"""A disk that loses what was not synced: tests/support/powercut_fs.cpp mounted over a backing
directory. What a program writes to a file stays in the file system's memory until it syncs
that file; `cut()` ends the file system as a power cut ends a machine, and the backing
directory then holds what the disk would hold after the reboot.
"""
import os
import pathlib
import subprocess

CUT_TIMEOUT = 10


def powercut_binary() -> pathlib.Path:
    """The built file system, beside the korvel-cli that the tests run."""
    cli = pathlib.Path(os.environ.get("KORVEL_CLI", pathlib.Path(__file__).resolve().parents[3]
                                      / "build" / "korvel-cli"))
    return cli.parent / "powercut-fs"


class PowerCutDisk:
    """The backing directory `backing` mounted at `mountpoint` until `cut()`."""

    def __init__(self, backing: pathlib.Path, mountpoint: pathlib.Path):
        self.backing = backing
        self.mountpoint = mountpoint
        backing.mkdir(parents=True, exist_ok=True)
        mountpoint.mkdir(parents=True, exist_ok=True)
        self._process = subprocess.Popen(
            [str(powercut_binary()), str(backing), str(mountpoint)],
            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
        line = self._process.stdout.readline()
        if line != "mounted\n":
            self._process.kill()
            self._process.wait()
            raise RuntimeError(f"powercut-fs did not mount {mountpoint}: {line!r}")

    def cut(self) -> None:
        """The power cut: the file system ends at once, with every unsynced byte."""
        if self._process.poll() is None:
            self._process.kill()
            self._process.wait(timeout=CUT_TIMEOUT)
            # The mount of a file system whose process is gone stays until it is detached.
            subprocess.run(["umount", "--lazy", str(self.mountpoint)], check=True)
        self._process.stdout.close()

    def __enter__(self) -> "PowerCutDisk":
        return self

    def __exit__(self, *exc) -> None:
        self.cut()
