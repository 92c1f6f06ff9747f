"""Fixtures shared by the end-to-end tests: the built binary, scratch roots and runners."""
import os
import pathlib
import subprocess
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).parent))

from support.environment import child_env  # noqa: E402
from support.roots import ScratchRoot  # noqa: E402

REPO = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture(scope="session")
def cli_binary() -> pathlib.Path:
    binary = pathlib.Path(os.environ.get("KORVEL_CLI", REPO / "build" / "korvel-cli"))
    if not binary.is_file():
        pytest.fail(f"korvel-cli not built at {binary}")
    return binary


@pytest.fixture
def run_cli(cli_binary):
    """Runs korvel-cli with standard input closed and both outputs captured; a variable given
    as None in `env` is left out of the environment."""

    def run(*args, env=None, **kwargs):
        return subprocess.run([str(cli_binary), *map(str, args)], env=child_env(env),
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=60,
                              **kwargs)

    return run


@pytest.fixture
def scratch_root(tmp_path) -> ScratchRoot:
    """An empty root file system for --chroot, with busybox as /bin/sh for configure scripts."""
    return ScratchRoot.create(tmp_path / "root")


@pytest.fixture
def run_in_root(run_cli, scratch_root):
    """Runs `korvel-cli --chroot ROOT …` in the test's scratch root."""

    def run(*args, **kwargs):
        return run_cli("--chroot", scratch_root.path, *args, **kwargs)

    return run
