"""Sweeps: one command run in fresh copies of one starting state, each copy interrupted at one
moment of the run (a kill, a power cut), then judged by what follows: info and print read the
package, the same command runs again and must end in the state an uninterrupted run leaves (or
its first line names the one command that does), compared file by file by content.

`World` makes the served repositories and starting states, `SWEEPS` names the commands swept;
the interruption is the test's own (test_crash_safety.py kills, test_power_cuts.py cuts).
"""
import concurrent.futures
import dataclasses
import os
import pathlib
import re
import shutil
from typing import Callable, List, Optional, Sequence, Tuple

import pytest

from support import checks, packages, scenario
from support.checks import Check
from support.packages import HOST_ARCH, File
from support.roots import ScratchRoot
from support.runner import Runner
from support.served import ServedRepository


# The runs at a time of a sweep.
WORKERS = min(8, os.cpu_count() or 1)

LIBGREET = packages.manifest("libgreet", "1.0.0", HOST_ARCH, provides=["greeting"])


def hello(version: str) -> dict:
    return packages.manifest("hello", version, HOST_ARCH, description=f"hello {version}",
                             dependencies=["libgreet (>=1.0)"], provides=["greeter"])


# Writes where the package lives on install and takes it back on remove, so that a run that is
# missed or doubled shows in the root. What it writes it syncs, as a script must whose work is
# to survive a power cut.
CONFIGURE = """#!/bin/sh
case "$ACTION" in
  install) mkdir -p /etc/hello && echo "$PREFIX" > /etc/hello/prefix && sync /etc/hello/prefix ;;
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
# The interrupted runs get a TMPDIR of their own, outside the state. A killed repo-admin leaves
# its unpacking directory there, as any killed program may leave files in /tmp: runs on one
# served directory hold no common lock, so none can tell another's from a dead one's. The
# commands in a root unpack into the store root, which is part of the state, and must leave
# nothing here.
KILLED_TMPDIR = "killed-tmp"


@dataclasses.dataclass
class Sweep:
    """One command swept over copies of the starting state `start`, a directory holding the
    directory `disk`: "root" (the command runs there with --chroot, and `read_back` names the
    package info and print read after an interruption) or "served" (a served repository, the
    command is repo-admin)."""
    name: str
    start: pathlib.Path
    # The command's arguments, given the `disk` directory as the command reaches it.
    args: Callable[[pathlib.Path], List]
    read_back: Optional[str] = None

    @property
    def in_root(self) -> bool:
        return self.read_back is not None

    @property
    def disk(self) -> str:
        return "root" if self.in_root else "served"

    def command(self, top: pathlib.Path, args: Optional[Sequence] = None,
                place: Optional[pathlib.Path] = None) -> List:
        """The command in the copy `top`, reaching its disk directory at `place` (itself in
        `top` unless given: a power-cut disk mounted over it)."""
        place = place or top / self.disk
        args = list(self.args(place) if args is None else args)
        return ["--chroot", place, *args] if self.in_root else args

    def subcommand(self, command: Sequence) -> str:
        return str(command[2] if self.in_root else command[0])

    def state(self, top: pathlib.Path, place: Optional[pathlib.Path] = None) -> scenario.State:
        """The state of the copy `top`, read at `place` as `command` reaches it."""
        place = place or top / self.disk
        if self.in_root:
            # The root's /tmp belongs to the system, not to the state.
            return scenario.state(place, skipped={"tmp", KILLED_TMPDIR},
                                  databases=ROOT_DATABASES, timed={"pkg"})
        return scenario.state(place, databases=SERVED_DATABASES)

    def killed_host_tmpdir(self, top: pathlib.Path) -> pathlib.Path:
        return (top / "root" if self.in_root else top) / KILLED_TMPDIR

    def killed_tmpdir(self, top: pathlib.Path) -> str:
        """The TMPDIR of an interrupted run, made empty; as the program sees it."""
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


def run_uninterrupted(sweep: Sweep, binary: pathlib.Path, top: pathlib.Path,
                      prefix: Sequence[str] = (), place: Optional[pathlib.Path] = None) -> None:
    result = runner_in(binary, top).run(*sweep.command(top, place=place), prefix=prefix)
    assert result.returncode == 0, f"{sweep.name} uninterrupted: {result.stderr.decode()}"


def assert_alike(sweep: Sweep, first: scenario.State, second: scenario.State) -> None:
    """Two uninterrupted runs must leave the same state, or the sweep cannot judge."""
    differences = scenario.differences(first, second)
    assert not differences, f"{sweep.name}: two uninterrupted runs differ: {differences}"


def reading_faults(runner: Runner, root: pathlib.Path, name: str) -> List[str]:
    """What info and print say wrongly about the package `name` in the root: each may find
    it or not, but nothing else."""
    # A download the interruption cut short stays for the next run to continue, and what it
    # left in the store root and its record for the next writing command to clear and finish.
    unchecked = {Check.NO_CACHE_TEMPORARIES, Check.NO_STORE_TEMPORARIES,
                 Check.NO_OPERATION_RECORD}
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


def summary(differences: Sequence[str]) -> str:
    """The first of `differences`, with how many more there are."""
    more = f" (+{len(differences) - 1} more)" if len(differences) > 1 else ""
    return differences[0] + more


def mending_faults(sweep: Sweep, runner: Runner, top: pathlib.Path,
                   expected: scenario.State) -> List[str]:
    """Everything wrong in the copy `top` after an interrupted run and the runs that must mend
    it: what info and print say, then how the state differs after the same command runs again
    (and, when that one's first line names a command, after that command), then what the
    interrupted run left in its TMPDIR."""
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
            faults.append(f"after {' then '.join(runs)}: {summary(differences)}")
    if sweep.in_root:
        faults.extend(f"left behind by the interruption: {path}"
                      for path in checks.temporaries(sweep.killed_host_tmpdir(top)))
    return faults


# The moment a sweep interrupts its command at, and what is wrong after it.
Outcome = Tuple[object, List[str]]


def judge_all(moments: Sequence, judge: Callable[[object], List[str]]) -> List[Outcome]:
    """`judge` of each moment, WORKERS at a time; the moments with their faults."""
    with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
        return list(pool.map(lambda moment: (moment, judge(moment)), moments))


def fail_on_faults(sweep: Sweep, outcomes: Sequence[Outcome], what: str, chosen: str,
                   shown_from: pathlib.Path) -> None:
    """Fails the test with the first fault after each moment that has one: "N of M `what`
    fail (`chosen`)". Paths below `shown_from` are shown relative to it."""
    failed = [(moment, faults) for moment, faults in outcomes if faults]
    if not failed:
        return
    shown = "\n".join(
        f"  {what[:-1]} at {str(moment).replace(str(shown_from) + '/', '')}:\n"
        f"    {summary(faults)}" for moment, faults in failed)
    # The message alone: the values behind it are long and say nothing more.
    pytest.fail(f"{sweep.name}: {len(failed)} of {len(outcomes)} {what} fail ({chosen}); the "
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
        ServedRepository(directory, self.runner.run, self.archives).offer(*archives)

    def run_in(self, top: pathlib.Path, *args) -> None:
        result = runner_in(self.runner.binary, top).run("--chroot", top / "root", *args)
        assert result.returncode == 0, result.stderr.decode()

    def use_repository(self, top: pathlib.Path, name: str, updated: bool = True) -> None:
        scenario.configure_repository(top / "root", self.nginx.url(f"/{name}/"))
        if updated:
            self.run_in(top, "update")

    def root(self, label: str, *, installed: bool, repository: str, updated: bool = True,
             files: Sequence[pathlib.Path] = ()) -> pathlib.Path:
        """A root whose repository "main" was v1 (hello installed from it when `installed`)
        and is now `repository`, its index fetched when `updated`, with the archives `files`
        in its /packages."""
        top = self.work / label
        ScratchRoot.create(top / "root")
        self.run_in(top, "init-db")
        self.use_repository(top, "v1")
        if installed:
            self.run_in(top, "install", "--yes", "hello")
        if repository != "v1":
            self.use_repository(top, repository, updated)
        for archive in files:
            (top / "root" / "packages").mkdir(exist_ok=True)
            shutil.copy(archive, top / "root" / "packages")
        return top

    def served(self, label: str, *archives: pathlib.Path) -> pathlib.Path:
        top = self.work / label
        self.serve(top / "served", *archives)
        return top

    def empty(self, label: str) -> pathlib.Path:
        """A starting state whose served directory holds nothing yet."""
        top = self.work / label
        (top / "served").mkdir(parents=True)
        return top


def label(name: str) -> str:
    return name.replace(" ", "-")


def root_sweep(world: World, name: str, args: Sequence[str], **start) -> Sweep:
    return Sweep(name, world.root(label(name), **start), lambda root: list(args),
                 read_back="hello")


def served_sweep(world: World, name: str, archives: Sequence[pathlib.Path],
                 args: Sequence) -> Sweep:
    return Sweep(name, world.served(label(name), *archives),
                 lambda served: ["repo-admin", served, *args])


def in_packages(archive: pathlib.Path) -> str:
    return f"/packages/{archive.name}"


SWEEPS = {
    # Safe already: the control that shows the sweep itself leaves nothing behind.
    "update": lambda w: root_sweep(w, "update", ["update"], installed=True, repository="v2",
                                   updated=False),
    "install": lambda w: root_sweep(w, "install", ["install", "--yes", "hello"],
                                    installed=False, repository="v1"),
    # Each archive in the order given, the dependency first.
    "install --file": lambda w: root_sweep(
        w, "install --file", ["install", "--file", in_packages(w.libgreet),
                              in_packages(w.hello1)],
        installed=False, repository="v1", files=[w.hello1, w.libgreet]),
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
    # Into a directory that the clone makes.
    "repo-admin clone": lambda w: Sweep(
        "repo-admin clone", w.empty("repo-admin-clone"),
        lambda served: ["repo-admin", served / "mirror", "-c", w.nginx.url("/v2/")]),
}
