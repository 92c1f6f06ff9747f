"""A kill at any moment of install, remove, upgrade or repo-admin leaves a state that the next
run of the same command mends: it ends in the state an uninterrupted run leaves (or its first line
names the one command that does), and info and print work in between.

Each sweep runs its command once uninterrupted under strace to learn the calls that change a
file, then, for each of a spread of those calls, in a fresh copy of the same starting state:
kills the command on entering that call, reads the package with info and print, runs the same
command again and compares the whole state with the uninterrupted one.
"""
import concurrent.futures
import dataclasses
import os
import pathlib
import platform
import re
import shutil
import subprocess
from typing import Callable, List, Optional, Sequence, Tuple

import pytest

from support import checks, kills, packages, scenario
from support.checks import Check
from support.packages import File
from support.roots import ScratchRoot
from support.runner import Runner

ARCH = f"{platform.machine()}-tamrel-linux"

# The points of one sweep, spread over the run, and the runs at a time. Every point costs a
# handful of short runs; these keep a sweep to seconds.
POINTS_PER_SWEEP = 40
WORKERS = min(8, os.cpu_count() or 1)

LIBGREET = packages.manifest("libgreet", "1.0.0", ARCH, provides=["greeting"])


def hello(version: str) -> dict:
    return packages.manifest("hello", version, ARCH, description=f"hello {version}",
                             dependencies=["libgreet (>=1.0)"], provides=["greeter"])


# Writes where the package lives on install and takes it back on remove, so that a run that is
# missed or doubled shows in the root.
CONFIGURE = """#!/bin/sh
case "$ACTION" in
  install) mkdir -p /etc/hello && echo "$PREFIX" > /etc/hello/prefix ;;
  remove) rm -f /etc/hello/prefix ;;
esac
"""


def build_hello(directory: pathlib.Path, version: str, text: str) -> pathlib.Path:
    directory.mkdir(parents=True, exist_ok=True)
    return packages.build_package(
        directory / f"{packages.ident(hello(version))}.pkg", hello(version),
        bundle={"bin/hello": File(f"#!/bin/sh\necho {text}\n", mode=0o755),
                "share/hello/greeting.txt": File(text * 40),
                "share/hello/empty": File(b"", mode=0o600)},
        links=[{"from": "bin/hello", "to": "/usr/bin/hello", "default": True},
               {"from": "share/hello/greeting.txt", "to": "/usr/share/greeting.txt"}],
        configure={"10-prefix": CONFIGURE})


def build_libgreet(directory: pathlib.Path) -> pathlib.Path:
    directory.mkdir(parents=True, exist_ok=True)
    return packages.build_package(
        directory / f"{packages.ident(LIBGREET)}.pkg", LIBGREET,
        bundle={"lib/libgreet.so": File(b"\x7fELF" + b"g" * 3000),
                "lib/sub/deeper/data": File("data")})


# ---- One sweep -------------------------------------------------------------------------------

ROOT_DATABASES = {
    scenario.LOCAL_DB: scenario.Database(frozenset({"id", "install_date", "update_date"}))}
SERVED_DATABASES = {"repo.db": scenario.Database(frozenset({"id"}))}
# The killed runs get a TMPDIR of their own, outside the state. A killed repo-admin leaves its
# unpacking directory there, as any killed program may leave files in /tmp: runs on one served
# directory hold no common lock, so none can tell another's from a dead one's. The commands in a
# root unpack into the store root, which is part of the state, and must leave nothing here.
KILLED_TMPDIR = "killed-tmp"


@dataclasses.dataclass
class Sweep:
    """One command swept over copies of the starting state `start`, a directory holding
    "root" (the command runs there with --chroot, and `read_back` names the package info and
    print read after a kill) or "served" (a served repository, the command is repo-admin)."""
    name: str
    start: pathlib.Path
    args: Callable[[pathlib.Path], List]  # the command's arguments for a copy
    read_back: Optional[str] = None

    @property
    def in_root(self) -> bool:
        return self.read_back is not None

    def command(self, top: pathlib.Path, args: Optional[Sequence] = None) -> List:
        args = list(self.args(top) if args is None else args)
        return ["--chroot", top / "root", *args] if self.in_root else args

    def subcommand(self, command: Sequence) -> str:
        return str(command[2] if self.in_root else command[0])

    def state(self, top: pathlib.Path) -> scenario.State:
        if self.in_root:
            # The root's /tmp belongs to the system, not to the state.
            return scenario.state(top / "root", skipped={"tmp", KILLED_TMPDIR},
                                  databases=ROOT_DATABASES, timed={"pkg"})
        return scenario.state(top / "served", databases=SERVED_DATABASES)

    def killed_host_tmpdir(self, top: pathlib.Path) -> pathlib.Path:
        return (top / "root" if self.in_root else top) / KILLED_TMPDIR

    def killed_tmpdir(self, top: pathlib.Path) -> str:
        """The TMPDIR of a killed run, made empty; as the program sees it."""
        host = self.killed_host_tmpdir(top)
        host.mkdir()
        return "/" + KILLED_TMPDIR if self.in_root else str(host)

    def tmpdir(self, runner: Runner) -> str:
        """The TMPDIR of an uninterrupted run, as the program sees it."""
        return "/tmp" if self.in_root else str(runner.host_tmpdir)


def runner_in(binary: pathlib.Path, top: pathlib.Path) -> Runner:
    # A TMPDIR of each copy's own: runs at the same time never see each other's temporaries.
    tmpdir = top / "host-tmp"
    tmpdir.mkdir(exist_ok=True)
    return Runner(binary, tmpdir)


def fresh_copy(sweep: Sweep, work: pathlib.Path, label: str) -> pathlib.Path:
    top = work / label
    shutil.copytree(sweep.start, top, symlinks=True)
    return top


def uninterrupted(sweep: Sweep, binary: pathlib.Path,
                  work: pathlib.Path) -> Tuple[scenario.State, List[kills.KillPoint]]:
    """The state an uninterrupted run leaves, and the kill points its trace gives; a second
    uninterrupted run, without strace, must leave the same state or the sweep cannot judge."""
    trace = work / "trace.txt"
    states, tmpdir = [], ""
    for label, prefix in (("traced", kills.traced(trace)), ("plain", ())):
        top = fresh_copy(sweep, work, label)
        runner = runner_in(binary, top)
        tmpdir = tmpdir or sweep.tmpdir(runner)
        result = runner.run(*sweep.command(top), prefix=prefix)
        assert result.returncode == 0, f"{sweep.name} uninterrupted: {result.stderr.decode()}"
        states.append(sweep.state(top))
    differences = scenario.differences(states[0], states[1])
    assert not differences, f"{sweep.name}: two uninterrupted runs differ: {differences}"
    points = kills.kill_points(trace.read_text(), ignored=[tmpdir])
    assert points, f"{sweep.name}: the trace holds no call that changes a file"
    return states[1], points


def reading_faults(runner: Runner, root: pathlib.Path, name: str) -> List[str]:
    """What info and print say wrongly about the package `name` in the root: each may find
    it or not, but nothing else."""
    # A download the kill cut short stays for the next run to continue, and what the kill left
    # in the store root for the next writing command to clear.
    unchecked = {Check.NO_CACHE_TEMPORARIES, Check.NO_STORE_TEMPORARIES}
    faults = []
    info = runner.run("--chroot", root, "info", name, unchecked=unchecked)
    if not ((info.returncode == 0 and info.stdout.startswith(f"Package name: {name}\n".encode()))
            or (info.returncode, info.stderr)
            == (1, b"error: The specified package was not found.\n")):
        faults.append(f"info {name}: status {info.returncode}, {info.stderr.decode()!r}")
    printed = runner.run("--chroot", root, "print", f"package.prefix.{name}",
                         unchecked=unchecked)
    if not ((printed.returncode == 0 and re.fullmatch(rb"/pkg/[0-9a-f]{56}\n", printed.stdout))
            or (printed.returncode, printed.stderr) == (1, b"error: package not found\n")):
        faults.append(f"print package.prefix.{name}: status {printed.returncode}, "
                      f"{printed.stderr.decode()!r}")
    return faults


def outcome(result) -> str:
    """The status of a run with its first line and its error line on standard error."""
    lines = result.stderr.decode(errors="replace").splitlines()
    shown = lines[:1] + [line for line in lines[1:] if line.startswith("error: ")][:1]
    return ", ".join([f"status {result.returncode}"] + [repr(line) for line in shown])


def faults_after_kill(sweep: Sweep, binary: pathlib.Path, work: pathlib.Path,
                      expected: scenario.State, point: kills.KillPoint) -> List[str]:
    """Everything wrong after a kill at `point` and the runs that must mend it: what info and
    print say, then how the state differs after the same command runs again (and, when that
    one's first line names a command, after that command)."""
    top = fresh_copy(sweep, work, f"{point.syscall}-{point.count}")
    runner = runner_in(binary, top)
    killed = runner.run(*sweep.command(top), prefix=kills.killed_at(point),
                        env={"TMPDIR": sweep.killed_tmpdir(top)}, unchecked=set(Check))
    if killed.returncode != -9:
        return [f"the run was not killed there ({outcome(killed)})"]
    faults = reading_faults(runner, top / "root", sweep.read_back) if sweep.in_root else []
    commands, runs = [sweep.command(top)], []
    for command in commands:
        try:
            result = runner.run(*command)
        except AssertionError as failure:  # the checks after every run
            faults.append(f"{sweep.subcommand(command)}: {str(failure).splitlines()[1].strip()}")
            break
        runs.append(f"{sweep.subcommand(command)} ({outcome(result)})")
        differences = scenario.differences(expected, sweep.state(top))
        further = scenario.named_command(result.stderr) if len(commands) == 1 else None
        if differences and further:
            commands.append(sweep.command(top, further))
        elif differences:
            faults.append(f"after {' then '.join(runs)}: {differences[0]}"
                          + (f" (+{len(differences) - 1} more)" if len(differences) > 1 else ""))
    if sweep.in_root:
        faults.extend(f"left behind by the kill: {path}"
                      for path in checks.temporaries(sweep.killed_host_tmpdir(top)))
    shutil.rmtree(top)
    return faults


def run_sweep(sweep: Sweep, binary: pathlib.Path, work: pathlib.Path) -> None:
    expected, points = uninterrupted(sweep, binary, work)
    distinct = kills.distinct(points)
    chosen = kills.spread(distinct, POINTS_PER_SWEEP)
    with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
        outcomes = list(pool.map(
            lambda point: (point, faults_after_kill(sweep, binary, work, expected, point)),
            chosen))
    failed = [(point, faults) for point, faults in outcomes if faults]
    if not failed:
        return
    shown = "\n".join(
        f"  kill at {str(point).replace(str(work / 'traced') + '/', '')}:\n    {faults[0]}"
        + (f" (+{len(faults) - 1} more)" if len(faults) > 1 else "") for point, faults in failed)
    # The message alone: the values behind it are long and say nothing more.
    pytest.fail(f"{sweep.name}: {len(failed)} of {len(chosen)} kills fail (chosen among "
                f"{len(distinct)} distinct of {len(points)} calls that change a file); the "
                f"first fault after each:\n{shown}", pytrace=False)


# ---- The starting states ---------------------------------------------------------------------

@dataclasses.dataclass
class World:
    """The served repositories and the starting states the sweeps copy, made on demand."""
    runner: Runner
    nginx: object
    work: pathlib.Path

    def __post_init__(self):
        self.archives = self.work / "archives"
        self.libgreet = build_libgreet(self.archives)
        self.hello1 = build_hello(self.archives, "1.0.0", "one")
        self.hello2 = build_hello(self.archives, "2.0.0", "two")
        self.hello1_rebuilt = build_hello(self.archives / "rebuilt", "1.0.0", "uno")
        self.serve(self.nginx.root / "v1", self.libgreet, self.hello1)
        self.serve(self.nginx.root / "v2", self.libgreet, self.hello1, self.hello2)

    def serve(self, directory: pathlib.Path, *archives: pathlib.Path) -> None:
        directory.mkdir(parents=True)
        added = [argument for archive in archives for argument in ("-a", archive)]
        scenario.assert_ran(self.runner.run("repo-admin", directory, *added), 0)

    def run_in(self, top: pathlib.Path, *args) -> None:
        result = runner_in(self.runner.binary, top).run("--chroot", top / "root", *args)
        assert result.returncode == 0, result.stderr.decode()

    def use_repository(self, top: pathlib.Path, name: str, updated: bool = True) -> None:
        scenario.configure_repository(top / "root", self.nginx.url(f"/{name}/"))
        if updated:
            self.run_in(top, "update")

    def root(self, label: str, *, installed: bool, repository: str,
             updated: bool = True) -> pathlib.Path:
        """A root whose repository "main" was v1 (hello installed from it when `installed`)
        and is now `repository`, its index fetched when `updated`."""
        top = self.work / label
        ScratchRoot.create(top / "root")
        self.run_in(top, "init-db")
        self.use_repository(top, "v1")
        if installed:
            self.run_in(top, "install", "--yes", "hello")
        if repository != "v1":
            self.use_repository(top, repository, updated)
        return top

    def served(self, label: str, *archives: pathlib.Path) -> pathlib.Path:
        top = self.work / label
        self.serve(top / "served", *archives)
        return top


@pytest.fixture
def world(runner, nginx, tmp_path) -> World:
    reason = kills.available()
    if reason:
        pytest.fail(reason)
    return World(runner, nginx, tmp_path / "world")


def label(name: str) -> str:
    return name.replace(" ", "-")


def root_sweep(world: World, name: str, args: Sequence[str], **start) -> Sweep:
    return Sweep(name, world.root(label(name), **start), lambda top: list(args),
                 read_back="hello")


def served_sweep(world: World, name: str, archives: Sequence[pathlib.Path],
                 args: Sequence) -> Sweep:
    return Sweep(name, world.served(label(name), *archives),
                 lambda top: ["repo-admin", top / "served", *args])


SWEEPS = {
    # Safe already: the control that shows the sweep itself leaves nothing behind.
    "update": lambda w: root_sweep(w, "update", ["update"], installed=True, repository="v2",
                                   updated=False),
    "install": lambda w: root_sweep(w, "install", ["install", "--yes", "hello"],
                                    installed=False, repository="v1"),
    "remove": lambda w: root_sweep(w, "remove", ["remove", "--yes", "hello", "libgreet"],
                                   installed=True, repository="v1"),
    "upgrade": lambda w: root_sweep(w, "upgrade", ["upgrade", "--yes"],
                                    installed=True, repository="v2"),
    "repo-admin add": lambda w: served_sweep(w, "repo-admin add", [w.libgreet],
                                             ["-a", w.hello1]),
    # The same identity again, from another archive.
    "repo-admin replace": lambda w: served_sweep(w, "repo-admin replace",
                                                 [w.libgreet, w.hello1],
                                                 ["-a", w.hello1_rebuilt]),
    "repo-admin remove": lambda w: served_sweep(w, "repo-admin remove", [w.libgreet, w.hello1],
                                                ["-r", packages.ident(hello("1.0.0"))]),
}


@pytest.mark.parametrize("name", SWEEPS)
def test_a_kill_at_any_moment_is_mended_by_the_next_run(world, cli_binary, tmp_path, name):
    sweep = SWEEPS[name](world)
    work = tmp_path / "sweep"
    work.mkdir()
    run_sweep(sweep, cli_binary, work)


# ---- A full disk -----------------------------------------------------------------------------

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


@pytest.fixture
def small_disks(tmp_path):
    disks = SmallDisks(tmp_path)
    yield disks
    disks.unmount_all()


def free_bytes(path: pathlib.Path) -> int:
    status = os.statvfs(path)
    return status.f_bavail * status.f_frsize


def fill(top: pathlib.Path, left: int) -> None:
    """Fills the file system at `top` until `left` bytes are free."""
    with open(top / FILLER, "wb") as filler:
        filler.write(b"\0" * (free_bytes(top) - left))
    assert free_bytes(top) == left, f"{free_bytes(top)} bytes free, not {left}"


def test_a_full_disk_at_each_step_of_an_install_is_mended_by_an_install_with_room(
        world, cli_binary, small_disks):
    sweep = root_sweep(world, "full-disk", ["install", "--yes", "hello"], installed=False,
                       repository="v1")

    def on_small_disk(name: str) -> pathlib.Path:
        top = small_disks.mount(name)
        shutil.copytree(sweep.start, top, symlinks=True, dirs_exist_ok=True)
        return top

    top = on_small_disk("room")
    before = free_bytes(top)
    result = runner_in(cli_binary, top).run(*sweep.command(top))
    assert result.returncode == 0, result.stderr.decode()
    expected = sweep.state(top)
    kept = (before - free_bytes(top)) // PAGE
    small_disks.unmount(top)

    def install_with(pages: int) -> Tuple[bool, Optional[str]]:
        """Whether the install went through with `pages` free, and what is wrong after an
        install with room then."""
        top = on_small_disk(f"free-{pages}")
        runner = runner_in(cli_binary, top)
        fill(top, pages * PAGE)
        # A download the full disk cut short stays for the next run to continue.
        full = runner.run(*sweep.command(top), unchecked={Check.NO_CACHE_TEMPORARIES})
        (top / FILLER).unlink()
        with_room = runner.run(*sweep.command(top))
        differences = scenario.differences(expected, sweep.state(top))
        small_disks.unmount(top)
        if not differences:
            return full.returncode == 0, None
        return full.returncode == 0, (
            f"{pages} pages free: install ({outcome(full)}), then with room "
            f"({outcome(with_room)}): {differences[0]} (+{len(differences) - 1} more)")

    # From no page free on, a batch at a time, until the install fits: it needs room for its
    # downloads and its unpacking besides the pages it keeps.
    outcomes: List[Tuple[bool, Optional[str]]] = []
    with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
        while not any(fits for fits, _ in outcomes):
            assert len(outcomes) <= 8 * kept, f"the install does not fit in {len(outcomes)} pages"
            outcomes += pool.map(install_with, range(len(outcomes), len(outcomes) + WORKERS))
    faults = [fault for _, fault in outcomes if fault]
    first_fit = next(pages for pages, (fits, _) in enumerate(outcomes) if fits)
    if faults:
        pytest.fail(f"{len(faults)} of {len(outcomes)} disks fail (the install keeps {kept} pages "
                    f"and fits in {first_fit}):\n  " + "\n  ".join(faults), pytrace=False)
