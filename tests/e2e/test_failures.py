"""A failure part-way through install, remove or upgrade loses nothing: a full store, a read-only
store, a full state directory or an I/O error either stops the command before it changes what is
installed, or leaves its record for the next writing command to finish, with a line naming the
command that does; and the same command run again once the cause is gone ends where an
uninterrupted run ends.

The faults are made for real where they can be (small tmpfs mounts, read-only bind mounts) and
with strace's fault injection elsewhere; the sweep at the end fails, one at a time, each of a
spread of the calls that change a file in an uninterrupted run of each command.
"""
import os
import pathlib
import random
import re
import shutil
import subprocess
from typing import Callable, List, NamedTuple, Optional, Sequence

import pytest

from support import checks, kills, packages, scenario, sweeps
from support.checks import Check
from support.packages import HOST_ARCH, File
from support.roots import ScratchRoot
from support.scenario import installed, store_dir
from support.served import Offer
from support.sweeps import Sweep, outcome, runner_in

RECORD = checks.OPERATION_RECORD
# What a failed run may leave for the next writing command: its record, what it unpacked into
# the store root, and a download cut short.
FAILED = {Check.NO_OPERATION_RECORD, Check.NO_STORE_TEMPORARIES, Check.NO_CACHE_TEMPORARIES}
ANYTHING = re.compile("(?s).*")


# ---- Mounts ----------------------------------------------------------------------------------

class Mounts:
    """tmpfs and read-only bind mounts made on the host below a test's roots (the program's
    own namespace sees them); those still mounted go at `unmount_all`, the last first."""

    def __init__(self):
        self.mounted: List[pathlib.Path] = []

    def _mount(self, *args: str, path: pathlib.Path) -> None:
        made = subprocess.run(["mount", *args, str(path)], capture_output=True, text=True)
        if made.returncode != 0:
            pytest.skip(f"cannot mount here: {made.stderr.strip()}")

    def tmpfs(self, path: pathlib.Path, size: str) -> None:
        """A tmpfs of `size` at `path`, holding what `path` held, with its mode."""
        path.mkdir(parents=True, exist_ok=True)
        held = path.with_name(path.name + "-held")
        shutil.copytree(path, held, symlinks=True)
        mode = oct(path.stat().st_mode & 0o7777)[2:]
        self._mount("-t", "tmpfs", "-o", f"size={size},mode={mode}", "tmpfs", path=path)
        self.mounted.append(path)
        shutil.copytree(held, path, symlinks=True, dirs_exist_ok=True)
        shutil.rmtree(held)

    def resize(self, path: pathlib.Path, size: str) -> None:
        self._mount("-o", f"remount,size={size}", path=path)

    def read_only(self, path: pathlib.Path) -> None:
        """`path` bound onto itself, read-only."""
        self._mount("--bind", str(path), path=path)
        self.mounted.append(path)
        self._mount("-o", "remount,bind,ro", path=path)

    def unmount(self, path: pathlib.Path) -> None:
        subprocess.run(["umount", str(path)], check=True)
        self.mounted.remove(path)

    def unmount_all(self) -> None:
        for path in reversed(list(self.mounted)):
            self.unmount(path)


@pytest.fixture
def mounts():
    made = Mounts()
    yield made
    made.unmount_all()


def free_bytes(path: pathlib.Path) -> int:
    status = os.statvfs(path)
    return status.f_bavail * status.f_frsize


def fill(directory: pathlib.Path, left: int) -> pathlib.Path:
    """Fills the file system of `directory` until `left` bytes are free; gives the filler."""
    filler = directory / "filler"
    with open(filler, "wb") as out:
        out.write(b"\0" * (free_bytes(directory) - left))
    assert free_bytes(directory) == left, f"{free_bytes(directory)} bytes free, not {left}"
    return filler


# ---- The package b ---------------------------------------------------------------------------

B1 = packages.manifest("b", "1.0.0", HOST_ARCH)
B2 = packages.manifest("b", "2.0.0", HOST_ARCH)
# Writes where the package lives on install and takes it back on remove, so that a script run
# missed shows in the root; LOGGED also keeps every run, so that one run too many shows.
PREFIX = """#!/bin/sh
case "$ACTION" in
  install) mkdir -p /etc/b && echo "$PREFIX" > /etc/b/prefix ;;
  remove) rm -f /etc/b/prefix ;;
esac
"""
LOGGED = PREFIX + 'echo "$ACTION $PREFIX" >> /etc/b.log\n'


def build_b(path: pathlib.Path, pkg_manifest: dict, data_size: int = 3000,
            script: str = PREFIX) -> pathlib.Path:
    """b with a default link, its configure script and `data_size` bytes that do not
    compress."""
    path.parent.mkdir(parents=True, exist_ok=True)
    data = random.Random(pkg_manifest["version"]).randbytes(data_size)
    return packages.build_package(
        path, pkg_manifest,
        bundle={"bin/b": File(f"#!/bin/sh\necho {pkg_manifest['version']}\n", 0o755),
                "share/b/data": File(data)},
        links=[{"from": "bin/b", "to": "/usr/bin/b", "default": True}],
        configure={"10-prefix": script})


def root_state(root: ScratchRoot, without: Sequence[str] = ()) -> scenario.State:
    """The whole state of the root, local.db by its rows, the payloads with their times; the
    root's /tmp and the trees `without` left out."""
    return scenario.state(root.path, skipped={"tmp", *without},
                          databases=sweeps.ROOT_DATABASES, timed={"pkg"})


def assert_same(expected: scenario.State, actual: scenario.State, what: str) -> None:
    differences = scenario.differences(expected, actual)
    assert not differences, f"{what}, but {len(differences)} paths differ:\n  " + \
        "\n  ".join(differences)


def error_line_index(lines: Sequence[str]) -> int:
    index = next((i for i, line in enumerate(lines) if line.startswith("error: ")), None)
    assert index is not None, f"no error line: {lines}"
    return index


def command_after_error(stderr: bytes) -> Optional[List[str]]:
    """The command named by the line that follows the error line, if any."""
    lines = stderr.decode(errors="replace").splitlines(keepends=True)
    following = lines[error_line_index(lines) + 1:]
    return scenario.named_command("".join(following).encode()) if following else None


# ---- An upgrade that finds no room -----------------------------------------------------------

def test_an_upgrade_whose_replacement_does_not_fit_keeps_the_old_version(
        run_cli, served_repository, tmp_path, mounts):
    repo = served_repository()
    repo.offer(build_b(tmp_path / "archives" / "b1.pkg", B1, script=LOGGED))
    # The same story twice: in a store of 1 MiB, and in one with room for the upgrade.
    full, roomy = (ScratchRoot.create(tmp_path / name) for name in ("full", "roomy"))
    for root, size in ((full, "1m"), (roomy, "8m")):
        mounts.tmpfs(root.pkg_dir, size)
        repo.use_in(root, lambda *args: run_cli("--chroot", root.path, *args))
        scenario.assert_ran(run_cli("--chroot", root.path, "install", "-y", "b"), 0,
                            stdout=ANYTHING, stderr="y\n")
    repo.offer(build_b(tmp_path / "archives" / "b2.pkg", B2, 2 * 1024 * 1024, script=LOGGED))
    for root in (full, roomy):
        scenario.assert_ran(run_cli("--chroot", root.path, "update"), 0)
    scenario.assert_ran(run_cli("--chroot", roomy.path, "upgrade", "-y"), 0, stdout=ANYTHING,
                        stderr="y\n")
    upgraded = root_state(roomy)
    before = root_state(full, without=["var/cache"])

    failed = run_cli("--chroot", full.path, "upgrade", "-y")
    assert failed.returncode == 1, failed.stderr
    assert re.search(r"^error: .*No space left on device", failed.stderr.decode(), re.M), \
        failed.stderr
    # b 1.0.0 whole: its payload, link, script's effect and rows; its remove script never ran.
    assert_same(before, root_state(full, without=["var/cache"]), "b 1.0.0 must stay whole")
    assert installed(full) == [(packages.ident(B1), "b", "")]

    mounts.resize(full.pkg_dir, "8m")
    scenario.assert_ran(run_cli("--chroot", full.path, "upgrade", "-y"), 0, stdout=ANYTHING,
                        stderr="y\n")
    assert_same(upgraded, root_state(full), "the upgrade with room must end as one uninterrupted")


# ---- A removal that fails part-way -----------------------------------------------------------

def install_b_file(run_cli, root: ScratchRoot) -> None:
    build_b(root.inside("/b.pkg"), B1)
    scenario.assert_ran(run_cli("--chroot", root.path, "install", "--file", "/b.pkg"), 0)


def read_only_store(root, mounts, points):
    mounts.read_only(root.pkg_dir)
    return (), lambda: mounts.unmount(root.pkg_dir)


def full_state_directory(root, mounts, points):
    mounts.tmpfs(root.state_dir, "1m")
    filler = fill(root.state_dir, 4096)
    return (), filler.unlink


def eio_at(choose: Callable[[List[kills.KillPoint]], kills.KillPoint]):
    def cause(root, mounts, points):
        return kills.failed_at(choose(points), "EIO"), lambda: None
    return cause


def store_calls(points):
    return [p for p in points if p.target.startswith(store_dir(B1))]


def journal_calls(points):
    return [p for p in points if p.target == "/var/lib/korvel/local.db-journal"]


def database_writes(points):
    return [p for p in points if p.target == "/var/lib/korvel/local.db"
            and p.syscall.startswith("pwrite")]


REMOVAL_FAILURES = {
    "read-only store": read_only_store,
    "full state directory": full_state_directory,
    "EIO at the first deletion in the store": eio_at(lambda points: store_calls(points)[0]),
    "EIO at the store directory's own deletion": eio_at(lambda points: store_calls(points)[-1]),
    "EIO at the journal of the rows' deletion": eio_at(lambda points: journal_calls(points)[0]),
    "EIO at the write of the rows' deletion": eio_at(lambda points: database_writes(points)[-1]),
    "EIO at the commit of the rows' deletion": eio_at(lambda points: journal_calls(points)[-1]),
}


@pytest.mark.parametrize("cause", REMOVAL_FAILURES)
def test_a_removal_that_fails_part_way_keeps_its_record_and_is_finished_next(
        run_cli, tmp_path, mounts, cause):
    # The uninterrupted removal, traced for the calls an error is injected at.
    twin = ScratchRoot.create(tmp_path / "twin")
    install_b_file(run_cli, twin)
    trace = tmp_path / "trace.txt"
    scenario.assert_ran(run_cli("--chroot", twin.path, "remove", "-y", "b",
                                prefix=kills.traced(trace)), 0, stdout=ANYTHING)
    removed = root_state(twin)
    root = ScratchRoot.create(tmp_path / "root")
    install_b_file(run_cli, root)
    prefix, cure = REMOVAL_FAILURES[cause](root, mounts, kills.kill_points(trace.read_text()))

    failed = run_cli("--chroot", root.path, "remove", "-y", "b", prefix=prefix,
                     unchecked=FAILED)
    assert failed.returncode == 1, failed.stderr
    record = root.inside("/" + RECORD)
    assert record.is_file(), f"no record kept: {failed.stderr.decode()}"
    assert record.read_text().startswith(
        f"korvel-operation 1 remove 1\nremove {packages.ident(B1)}\n"), record.read_text()
    named = command_after_error(failed.stderr)
    assert named is not None and named[0] == "remove", failed.stderr.decode()

    cure()
    again = run_cli("--chroot", root.path, "remove", "-y", "b")
    assert again.returncode == 0, again.stderr.decode()
    assert again.stderr.decode().splitlines()[:1] == ["Finishing the interrupted remove first."]
    assert_same(removed, root_state(root), "the removal must end as one uninterrupted")


# ---- An upgrade whose later removal is refused -----------------------------------------------

def test_an_upgrade_checks_every_removal_before_it_removes_anything(
        run_in_root, initialised, served_repository):
    first, lib = packages.manifest("a", "1.0.0"), packages.manifest("lib", "1.0.0")
    user = packages.manifest("c", "1.0.0", dependencies=["lib"])
    # In this order, so that a's removal comes before lib's in the plan.
    for pkg_manifest, depends_on in ((first, ()), (lib, ()), (user, (lib,))):
        scenario.install_by_hand(initialised, pkg_manifest, depends_on=depends_on,
                                 payload={"payload": packages.ident(pkg_manifest)}, links=[])
    offered = [first, packages.manifest("a", "2.0.0"), lib, packages.manifest("lib", "2.0.0"),
               user]
    repo = served_repository()
    repo.offer(*(Offer(m, {"bundle": {"data.txt": File(packages.ident(m))}}) for m in offered))
    repo.use_in(initialised, run_in_root)
    before = root_state(initialised, without=["var/cache"])

    # The archives may be downloaded before the plan is refused.
    result = run_in_root("upgrade", "-y", unchecked={Check.NO_CACHE_TEMPORARIES})
    assert result.returncode == 1, result.stderr
    assert result.stderr.decode().endswith(
        "error: some packages depends on the package to be removed\n"), result.stderr
    assert_same(before, root_state(initialised, without=["var/cache"]),
                "nothing may be removed or installed")


# ---- Package files installed again after a failure ------------------------------------------

A = packages.manifest("a", "1.0.0", HOST_ARCH)


def with_two_files(root: ScratchRoot) -> List[str]:
    packages.build_package(root.inside("/a.pkg"), A, bundle={"bin/a": File("a", 0o755)},
                           links=[{"from": "bin/a", "to": "/usr/bin/a", "default": True}])
    build_b(root.inside("/b.pkg"), B1)
    return ["install", "--file", "/a.pkg", "/b.pkg"]


def test_package_files_installed_again_after_a_failure_end_as_an_uninterrupted_run(
        run_cli, tmp_path):
    twin = ScratchRoot.create(tmp_path / "twin")
    command = with_two_files(twin)
    trace = tmp_path / "trace.txt"
    scenario.assert_ran(run_cli("--chroot", twin.path, *command, prefix=kills.traced(trace)), 0)
    expected = root_state(twin)
    # The first write of b's payload data, wherever the install writes it.
    payload = next(p for p in kills.kill_points(trace.read_text())
                   if p.syscall in ("write", "pwrite64", "copy_file_range")
                   and p.target.endswith("/share/b/data"))
    root = ScratchRoot.create(tmp_path / "root")
    with_two_files(root)

    failed = run_cli("--chroot", root.path, *command,
                     prefix=kills.failed_at(payload, "ENOSPC"), unchecked=FAILED)
    assert failed.returncode == 1, failed.stderr
    assert b"No space left on device" in failed.stderr, failed.stderr

    again = run_cli("--chroot", root.path, *command)
    assert again.returncode == 0, again.stderr.decode()
    assert_same(expected, root_state(root), "the install again must end as one uninterrupted")


# ---- The sweep -------------------------------------------------------------------------------

# The calls failed in one sweep, spread over the run, each with EIO and, when it can take room,
# again with ENOSPC.
POINTS_PER_SWEEP = 30
SWEPT = ("install", "install --file", "remove", "upgrade")


class Failure(NamedTuple):
    """A call failed with an error."""
    point: kills.KillPoint
    error: str

    def __str__(self) -> str:
        return f"{self.point} ({self.error})"


def failures(points: Sequence[kills.KillPoint]) -> List[Failure]:
    chosen = kills.spread(kills.distinct(points), POINTS_PER_SWEEP)
    return [Failure(point, error) for point in chosen
            for error in ("EIO", "ENOSPC")
            if error == "EIO" or point.syscall in kills.FILLING_CALLS]


def record_faults(root: pathlib.Path, failed: subprocess.CompletedProcess,
                  point: kills.KillPoint) -> List[str]:
    """A failed run that keeps its record must say which command finishes the work, in the
    line after its error line; a record that could not be dropped at the very end is none of
    that."""
    if failed.returncode == 0 or not os.path.lexists(root / RECORD) or \
            point.target == "/" + RECORD:
        return []
    lines = failed.stderr.decode(errors="replace").splitlines(keepends=True)
    errors = [i for i, line in enumerate(lines) if line.startswith("error: ")]
    if not errors:
        return [f"a record kept without an error line ({outcome(failed)})"]
    following = "".join(lines[errors[0] + 1:]).encode()
    if not following or scenario.named_command(following) is None:
        return [f"a record kept, and no command named after the error line "
                f"({outcome(failed)})"]
    return []


def faults_after_failure(sweep: Sweep, binary: pathlib.Path, work: pathlib.Path,
                         expected: scenario.State, failure: Failure) -> List[str]:
    """Everything wrong after the call of `failure` fails and the runs that must mend it."""
    point, error = failure
    top = sweeps.fresh_copy(sweep, work, f"{point.syscall}-{point.count}-{error}")
    runner = runner_in(binary, top)
    try:
        failed = runner.run(*sweep.command(top), prefix=kills.failed_at(point, error),
                            env={"TMPDIR": sweep.killed_tmpdir(top)}, unchecked=FAILED)
    except AssertionError as fault:  # killed, or the lock still held
        return [f"the failing run: {str(fault).splitlines()[1].strip()}"]
    faults = record_faults(top / "root", failed, point)
    faults += sweeps.mending_faults(sweep, runner, top, expected)
    shutil.rmtree(top)
    return faults


@pytest.mark.parametrize("name", SWEPT)
def test_a_failure_at_any_call_is_mended_by_the_next_run(world, cli_binary, tmp_path, name):
    sweep = sweeps.SWEEPS[name](world)
    work = tmp_path / "sweep"
    work.mkdir()
    trace = work / "trace.txt"
    traced = sweeps.fresh_copy(sweep, work, "traced")
    sweeps.run_uninterrupted(sweep, cli_binary, traced, prefix=kills.traced(trace))
    expected = sweep.state(traced)
    points = kills.kill_points(trace.read_text(),
                               ignored=[sweep.tmpdir(runner_in(cli_binary, traced))])
    assert points, f"{sweep.name}: the trace holds no call that changes a file"
    chosen = failures(points)
    outcomes = sweeps.judge_all(
        chosen, lambda failure: faults_after_failure(sweep, cli_binary, work, expected, failure))
    sweeps.fail_on_faults(sweep, outcomes, "failures", f"{len(chosen)} failures at calls spread "
                          f"over the {len(points)} calls that change a file", traced)
