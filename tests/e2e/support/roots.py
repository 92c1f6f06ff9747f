"""Scratch root file systems for running korvel-cli with --chroot."""
import dataclasses
import pathlib
import shutil

BUSYBOX = pathlib.Path("/bin/busybox")


@dataclasses.dataclass
class ScratchRoot:
    path: pathlib.Path

    @classmethod
    def create(cls, path: pathlib.Path) -> "ScratchRoot":
        (path / "bin").mkdir(parents=True)
        # A static shell, so that "#!/bin/sh" scripts run inside the root with nothing else there.
        shutil.copy2(BUSYBOX, path / "bin" / "sh")
        (path / "tmp").mkdir(mode=0o1777)
        return cls(path)

    def inside(self, path: str) -> pathlib.Path:
        """The host path of an absolute path as seen inside the root."""
        return self.path / path.lstrip("/")

    # The directories korvel-cli keeps its state in, as seen from the host.
    @property
    def state_dir(self) -> pathlib.Path:
        return self.inside("/var/lib/korvel")

    @property
    def cache_dir(self) -> pathlib.Path:
        return self.inside("/var/cache/korvel")

    @property
    def config_dir(self) -> pathlib.Path:
        return self.inside("/var/config/korvel")

    @property
    def pkg_dir(self) -> pathlib.Path:
        return self.inside("/pkg")
