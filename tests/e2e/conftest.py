"""Fixtures shared by the end-to-end tests: the built binary, scratch roots and runners, and the
guard that keeps the host's own state directories as they were."""
import os
import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).parent))

from support import host_guard, kills, scenario, sweeps  # noqa: E402
from support.roots import ScratchRoot  # noqa: E402
from support.served import ServedRepository  # noqa: E402
from support.servers import FaultServer, Nginx  # noqa: E402
from support.runner import Runner  # noqa: E402

REPO = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture(scope="session")
def cli_binary() -> pathlib.Path:
    binary = pathlib.Path(os.environ.get("KORVEL_CLI", REPO / "build" / "korvel-cli"))
    if not binary.is_file():
        pytest.fail(f"korvel-cli not built at {binary}")
    return binary


@pytest.fixture(autouse=True)
def host_state_unchanged():
    """Fails the test after which a korvel-cli state directory of the host appeared, vanished
    or changed."""
    before = host_guard.snapshot()
    yield
    changes = host_guard.changes(before, host_guard.snapshot())
    if changes:
        pytest.fail("korvel-cli state on the host: " + "; ".join(changes))


@pytest.fixture
def runner(cli_binary, tmp_path_factory) -> Runner:
    # TMPDIR of the runs without --chroot, beside tmp_path so that the test's own tree stays
    # as the test made it.
    return Runner(cli_binary, tmp_path_factory.mktemp("tmpdir"))


@pytest.fixture
def run_cli(runner):
    """Runs korvel-cli (see `Runner.run`): run_cli(*args, env=None, unchecked=(), **kwargs)."""
    return runner.run


@pytest.fixture
def run_on_terminal(runner):
    """Runs korvel-cli on a pseudo-terminal to its end (see `Runner.run_on_terminal`)."""
    return runner.run_on_terminal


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


@pytest.fixture
def initialised(run_in_root, scratch_root) -> ScratchRoot:
    """The scratch root after init-db, for tests that write an installed state by hand."""
    scenario.assert_ran(run_in_root("init-db"), 0)
    return scratch_root


@pytest.fixture
def nginx(tmp_path):
    """A real nginx serving the directory `nginx.root` (tmp_path/served) on 127.0.0.1."""
    served = tmp_path / "served"
    served.mkdir()
    server = Nginx(served, tmp_path / "nginx")
    yield server
    server.stop()


@pytest.fixture
def served_repository(run_cli, nginx, tmp_path):
    """served_repository(path="") -> a repository in the directory `path` below nginx's root,
    kept with repo-admin, its archives built in tmp_path/archives (see support/served.py)."""

    def make(path: str = "") -> ServedRepository:
        where = f"/{path}/" if path else "/"
        return ServedRepository(nginx.root / path, run_cli, tmp_path / "archives",
                                nginx.url(where))

    return make


@pytest.fixture
def fault_server(tmp_path):
    """The fault server on 127.0.0.1, with routes set by the test (see support/servers.py)."""
    server = FaultServer(tmp_path / "fault-server")
    yield server
    server.stop()


@pytest.fixture
def world(runner, nginx, tmp_path) -> sweeps.World:
    """The served repositories and starting states of the sweeps (see support/sweeps.py)."""
    reason = kills.available()
    if reason:
        pytest.fail(reason)
    return sweeps.World(runner, nginx, tmp_path / "world")
