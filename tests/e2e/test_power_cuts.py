"""Power cuts: what a command reports done is on the disk when it returns, and a cut at any
moment is mended by the next run of the same command. Each root or served directory lives on
the power-cut disk (support/powercut.py); after a cut the backing directory is what a machine
would find on its disk after the reboot.

The sweep runs each command of support/sweeps.py once on the disk under strace, to learn the
calls that change a file and the syncs it asks for, then, in a fresh copy of the same starting
state for each moment: cuts the power there (a kill at every CHANGE_STEP-th call that changes a
file, or at a sync call that the disk is not told of, then the cut; or the disk's own cut as the
n-th sync request reaches it, for every n), and on the backing directory alone reads the package
with info and print, runs the same command again and compares the whole state, file by file by
content, with an uninterrupted run's. The cut just after the uninterrupted run returns must
lose nothing of what it did.
"""
import contextlib
import dataclasses
import json
import os
import pathlib
import re
import shutil
import subprocess
from typing import List, Sequence, Union

import pytest

from support import kills, packages, powercut, scenario, served, sweeps
from support.checks import Check
from support.powercut import Disks, PowerCutDisk, mounts_below
from support.roots import ScratchRoot
from support.sweeps import Sweep, outcome, runner_in

FOO = packages.manifest("foo", "1.0.0")


@pytest.fixture
def disk(tmp_path):
    """A scratch root on a power-cut disk: `disk.mountpoint` is the root to run in, and a new
    disk over the same backing directory is mounted by `remount`."""
    backing = tmp_path / "backing"
    ScratchRoot.create(backing)
    mounted = [PowerCutDisk(backing, tmp_path / "root")]
    yield mounted
    mounted[-1].cut()


def remount(mounted):
    mounted.append(PowerCutDisk(mounted[-1].backing, mounted[-1].mountpoint))
    return mounted[-1]


def test_a_download_is_on_the_disk_once_the_command_returns(disk, run_cli, nginx, tmp_path):
    archive = packages.build_package(tmp_path / "foo.pkg", FOO, bundle={"f": packages.File("x")})
    scenario.assert_ran(run_cli("repo-admin", nginx.root, "-a", archive), 0)
    root = disk[-1].mountpoint
    scenario.assert_ran(run_cli("--chroot", root, "init-db"), 0)
    backing = ScratchRoot(disk[-1].backing)
    # Straight onto the disk: the test's own files are not what a cut is about.
    scenario.configure_repository(backing, nginx.url("/"))
    scenario.assert_ran(run_cli("--chroot", root, "update"), 0, stderr=re.compile(".*", re.S))
    disk[-1].cut()
    cache = backing.cache_dir / "repo" / "main"
    assert (cache / "repo.db").read_bytes() == (nginx.root / "repo.db").read_bytes()

    root = remount(disk).mountpoint
    scenario.assert_ran(run_cli("--chroot", root, "install", "-y", "foo"), 0,
                        stdout=re.compile(".*", re.S), stderr="y\n")
    disk[-1].cut()
    name = packages.ident(FOO) + ".pkg"
    assert (cache / name).read_bytes() == (nginx.root / name).read_bytes()


def test_an_installed_package_is_on_the_disk_once_install_returns(disk, run_cli, tmp_path):
    root = disk[-1].mountpoint
    scenario.assert_ran(run_cli("--chroot", root, "init-db"), 0)
    bundle = {"bin/tool": packages.File("#!/bin/sh\necho tool\n", 0o755),
              "share/deep/data": packages.File(b"\x00data" * 1000),
              "share/link": packages.Symlink("deep/data")}
    links = [{"from": "bin/tool", "to": "/usr/bin/tool", "default": True}]
    configure = {"10-note": "#!/bin/sh\nexit 0\n"}
    archive = scenario.package_file(ScratchRoot(disk[-1].backing), FOO, bundle=bundle,
                                    links=links, configure=configure)
    scenario.assert_ran(run_cli("--chroot", root, "install", "--file", archive), 0)
    disk[-1].cut()

    backing = ScratchRoot(disk[-1].backing)
    store = scenario.host_path(backing, scenario.store_dir(FOO))
    assert (store / "bin/tool").read_text() == "#!/bin/sh\necho tool\n"
    assert (store / "share/deep/data").read_bytes() == b"\x00data" * 1000
    assert (store / "share/link").readlink().as_posix() == "deep/data"
    links_file = scenario.host_path(backing, scenario.links_file(FOO))
    assert links_file.read_text() == "".join(json.dumps(link) + "\n" for link in links)
    script = scenario.host_path(backing, scenario.configure_dir(FOO)) / "10-note"
    assert script.read_text() == configure["10-note"]
    # The machine boots on what the disk holds: the package reads as installed.
    scenario.assert_ran(run_cli("--chroot", backing.path, "info", "foo"), 0,
                        stdout=re.compile(r"^Package name: foo\n", re.M))


def test_links_and_emptied_store_directories_are_synced(initialised, run_in_root, tmp_path):
    """The disk above keeps names at once, so what a cut could take back from a directory is
    shown by the syncs that follow each change of it."""
    reason = kills.available()
    if reason:
        pytest.fail(reason)
    bundle = {"data": packages.File("x")}
    links = [{"from": "data", "to": "/usr/share/made/here/data", "default": True}]
    archive = scenario.package_file(initialised, FOO, bundle=bundle, links=links)
    root = str(initialised.path)

    def traced_run(name: str, *args) -> str:
        trace = tmp_path / name
        scenario.assert_ran(run_in_root(*args, prefix=[
            kills.STRACE, "-y", "-o", trace, "-e",
            "trace=symlink,symlinkat,unlink,unlinkat,rmdir,fsync,pwrite64", "--"]),
            0, stdout=re.compile(".*", re.S))
        return trace.read_text()

    made = kills.synced_after(traced_run("install", "install", "--file", archive),
                        re.compile(r"symlink.*/usr/share/made/here/data"))
    # The link's directory, then each directory made for it by the one that holds it.
    assert made[:4] == [root + "/usr/share/made/here", root + "/usr/share/made",
                        root + "/usr/share", root + "/usr"], made

    trace = traced_run("remove", "remove", "-y", "foo")
    emptied = kills.synced_after(trace, re.compile(r"unlink.*/usr/share/made/here/data"))
    # Every directory above the link held nothing else: the root holds what went last.
    assert emptied[0] == root, emptied
    # The store directory's going is on disk before the rows' transaction begins.
    after_store = trace[trace.index(f'rmdir("{scenario.store_dir(FOO)}")'):]
    assert re.search(r"\bfsync\(\d+<([^>]*)>", after_store).group(1) == root + "/pkg", after_store
    assert after_store.index(f"<{root}/pkg>") < after_store.index("local.db-journal>"), after_store


# ---- The sweep -------------------------------------------------------------------------------

# A cut falls at every how many of the calls that change a file (besides every sync and the
# return): each costs a mount and a handful of short runs, and this keeps the sweep to minutes.
CHANGE_STEP = 1
# The sync calls the disk never hears of (the kernel keeps them from a FUSE file system): a kill
# as one is made stands for the cut. fsync and fdatasync reach the disk, which counts them in
# the order they arrive, from every thread; strace, which counts per thread, could not.
UNSEEN_SYNCS = ("sync_file_range", "syncfs", "sync")
MOUNTPOINT = "mnt"


@dataclasses.dataclass(frozen=True)
class SyncCut:
    """The power fails as the `number`-th of the `total` sync requests reaches the disk."""
    number: int
    total: int

    def __str__(self) -> str:
        return f"sync {self.number} of {self.total}"


class AfterReturn:
    def __str__(self) -> str:
        return "the return"


Moment = Union[kills.KillPoint, SyncCut, AfterReturn]


@pytest.fixture
def disks(tmp_path):
    """The power-cut disks of a test: all cut and detached at its end, whatever happened."""
    mounted = Disks()
    yield mounted
    mounted.cut_all()
    left = mounts_below(tmp_path)
    for point in left:
        subprocess.run(["umount", "--lazy", str(point)], check=False)
    # A loop device that a copy of its mount in another mount namespace holds goes once that
    # lets go: detached, it is no fault of the test.
    for device in powercut.attached_below(tmp_path):
        powercut.detach(device, check=False)
    assert not left, f"left mounted: {left}"


def after_return_faults(sweep: Sweep, binary: pathlib.Path, top: pathlib.Path,
                        expected: scenario.State) -> List[str]:
    """What the cut just after an uninterrupted run returned took of what it did, and what
    info and print say then."""
    runner = runner_in(binary, top)
    faults = sweeps.reading_faults(runner, top / "root", sweep.read_back) if sweep.in_root else []
    differences = scenario.differences(expected, sweep.state(top))
    if differences:
        faults.append(f"lost: {sweeps.summary(differences)}")
    return faults


def uninterrupted(sweep: Sweep, binary: pathlib.Path, work: pathlib.Path, disks: Disks):
    """The state an uninterrupted run leaves (off the disk), and from a run on the disk under
    strace: the calls that change a file, the syncs the disk never hears of, the number of sync
    requests it answered, and what its cut just after that run returned leaves wrong."""
    plain = sweeps.fresh_copy(sweep, work, "plain")
    sweeps.run_uninterrupted(sweep, binary, plain)
    expected = sweep.state(plain)
    traced = sweeps.fresh_copy(sweep, work, "traced")
    trace = work / "trace.txt"
    mounted = traced / MOUNTPOINT
    disk = disks.mount(traced / sweep.disk, mounted)
    try:
        sweeps.run_uninterrupted(sweep, binary, traced, place=mounted,
                                 prefix=kills.traced(trace, kills.SYNC_CALLS))
        sweeps.assert_alike(sweep, sweep.state(traced, place=mounted), expected)
    finally:
        disk.cut()
    points = kills.kill_points(trace.read_text(),
                               ignored=[sweep.tmpdir(runner_in(binary, traced))])
    changes = [point for point in points if point.syscall not in kills.SYNC_CALLS]
    unseen = [point for point in points if point.syscall in UNSEEN_SYNCS]
    assert changes, f"{sweep.name}: the trace holds no call that changes a file"
    return expected, changes, unseen, disk.syncs, after_return_faults(sweep, binary, traced,
                                                                      expected)


def faults_after_cut(sweep: Sweep, binary: pathlib.Path, work: pathlib.Path,
                     expected: scenario.State, moment: Moment, disks: Disks) -> List[str]:
    """Everything wrong after a cut at `moment`, on the backing directory alone, and after the
    runs that must mend it."""
    top = sweeps.fresh_copy(sweep, work, re.sub(r"\W+", "-", str(moment)))
    runner = runner_in(binary, top)
    tmpdir = sweep.killed_tmpdir(top)
    mounted = top / MOUNTPOINT
    at_sync = isinstance(moment, SyncCut)
    disk = disks.mount(top / sweep.disk, mounted, moment.number if at_sync else None)
    try:
        cut = runner.run(*sweep.command(top, place=mounted), env={"TMPDIR": tmpdir},
                         prefix=() if at_sync else kills.killed_at(moment), unchecked=set(Check))
    finally:
        disk.cut()
    if at_sync and not disk.ended_by_itself:
        return [f"the disk answered {disk.syncs} syncs, and no cut came ({outcome(cut)})"]
    if not at_sync and cut.returncode != -9:
        return [f"the run was not killed there ({outcome(cut)})"]
    faults = sweeps.mending_faults(sweep, runner, top, expected)
    shutil.rmtree(top)
    return faults


def run_cut_sweep(sweep: Sweep, binary: pathlib.Path, work: pathlib.Path, disks: Disks) -> None:
    expected, changes, unseen, syncs, after_return = uninterrupted(sweep, binary, work, disks)
    moments: List[Moment] = [*kills.every_nth(changes, CHANGE_STEP), *unseen,
                             *(SyncCut(number, syncs) for number in range(1, syncs + 1))]
    outcomes = [(AfterReturn(), after_return), *sweeps.judge_all(
        moments, lambda moment: faults_after_cut(sweep, binary, work, expected, moment, disks))]
    every = "each" if CHANGE_STEP == 1 else f"one in {CHANGE_STEP}"
    sweeps.fail_on_faults(
        sweep, outcomes, "cuts", f"{every} of {len(changes)} calls that change a file, "
        f"{len(unseen)} sync calls the disk is not told of, each of {syncs} sync requests, and "
        f"the return", work / "traced")


@pytest.mark.parametrize("name", sweeps.SWEEPS)
def test_a_power_cut_at_any_moment_is_mended_by_the_next_run(world, disks, cli_binary, tmp_path,
                                                             name):
    sweep = sweeps.SWEEPS[name](world)
    work = tmp_path / "sweep"
    work.mkdir()
    run_cut_sweep(sweep, cli_binary, work, disks)


BAR = packages.manifest("bar", "1.0.0")


def journal_removal_after_payload_move(trace: str, manifest: dict) -> kills.KillPoint:
    """The call after the first removal of the database's journal (a commit) that follows the
    move of `manifest`'s payload into its store directory."""
    points = kills.kill_points(trace)
    store = scenario.store_dir(manifest)
    moved = next(i for i, point in enumerate(points)
                 if point.syscall.startswith("rename") and point.args.rstrip().endswith(
                     f'"{store}"'))
    removal = next(i for i in range(moved, len(points))
                   if points[i].syscall.startswith("unlink") and
                   points[i].target.endswith("local.db-journal"))
    return points[removal + 1]


def test_a_package_committed_while_the_next_goes_to_disk_is_whole_after_a_kill_and_a_cut(
        disk, runner, tmp_path):
    if reason := kills.available():
        pytest.skip(reason)
    # The kill point is a call's number in a run traced on another disk, where the store may
    # be synced the other way; a sanitizer's own writes differ between the two ways, so the
    # number would name another moment. The plain build's run keeps this test.
    if os.environ.get("ASAN_OPTIONS"):
        pytest.skip("a sanitizer's own calls shift a kill point counted on another disk")
    bundles = {"foo": {"share/foo/data": packages.File(b"foo data\n" * 4096)},
               "bar": {"share/bar/data": packages.File(b"bar data\n" * 4096)}}
    # Where to kill: foo's commit, which comes once bar is put in place.
    traced = ScratchRoot.create(tmp_path / "traced")
    scenario.assert_ran(runner.run("--chroot", traced.path, "init-db"), 0)
    archives = [scenario.package_file(traced, manifest, bundle=bundles[manifest["name"]])
                for manifest in (FOO, BAR)]
    trace = tmp_path / "trace.txt"
    scenario.assert_ran(runner.run("--chroot", traced.path, "install", "--file", *archives,
                                   prefix=kills.traced(trace)), 0)
    point = journal_removal_after_payload_move(trace.read_text(), BAR)

    root = disk[-1].mountpoint
    backing = ScratchRoot(disk[-1].backing)
    scenario.assert_ran(runner.run("--chroot", root, "init-db"), 0)
    for manifest in (FOO, BAR):
        scenario.package_file(backing, manifest, bundle=bundles[manifest["name"]])
    killed = runner.run("--chroot", root, "install", "--file", *archives,
                        prefix=kills.killed_at(point), unchecked=set(Check))
    assert killed.returncode == -9, killed.stderr
    disk[-1].cut()

    # foo was committed: after the cut its files are all there.
    store = scenario.host_path(backing, scenario.store_dir(FOO))
    assert (store / "share/foo/data").read_bytes() == b"foo data\n" * 4096
    # The unpacking directories and the record wait for the next writing command.
    scenario.assert_ran(runner.run("--chroot", backing.path, "info", "foo",
                                   unchecked={Check.NO_STORE_TEMPORARIES,
                                              Check.NO_OPERATION_RECORD}), 0,
                        stdout=re.compile(r"^Package name: foo\n", re.M))
    # bar was not, though it was put in place before foo's commit: its store directory, named
    # by no row, gives way to its next install.
    assert scenario.host_path(backing, scenario.store_dir(BAR)).is_dir()
    root = remount(disk).mountpoint
    finished = runner.run("--chroot", root, "install", "--file", archives[1])
    disk[-1].cut()
    assert finished.returncode == 0, finished.stderr
    store = scenario.host_path(backing, scenario.store_dir(BAR))
    assert (store / "share/bar/data").read_bytes() == b"bar data\n" * 4096


def synced_data_before_each_commit(trace: str, root: str) -> List[tuple]:
    """For each transaction of local.db (its journal made), in order: the store directories
    whose files' data syncs had all returned by then, or that a sync of their whole file system
    begun once they were in place had put on disk by then; and those with a file's sync still
    running or yet to come. Calls of several threads are followed across strace's
    unfinished/resumed lines, so a sync counts from its return."""
    running = {}
    returned = []  # (line number, store directory) of each file sync that returned
    placed = {}  # store directory: line number of its rename into place
    whole = []  # (line number begun, line number returned) of each sync of the store's disk
    journals = []  # line number of each journal made
    store = re.escape(root + "/pkg/") + r"([0-9a-f]{56})"
    for number, line in enumerate(trace.splitlines()):
        pid, _, call = line.partition(" ")
        call = call.lstrip()  # strace pads short process IDs
        if call.startswith("fdatasync("):
            directory = re.match(r"fdatasync\(\d+<" + store + "/", call)
            if "<unfinished" in call:
                running[pid] = directory
            elif directory:
                returned.append((number, directory.group(1)))
        elif call.startswith("<... fdatasync resumed>"):
            directory = running.pop(pid, None)
            if directory:
                returned.append((number, directory.group(1)))
        elif call.startswith("syncfs(") and re.match(r"syncfs\(\d+<" + re.escape(root), call):
            if "<unfinished" in call:
                running[pid] = number
            else:
                whole.append((number, number))
        elif call.startswith("<... syncfs resumed>") and pid in running:
            whole.append((running.pop(pid), number))
        # The command runs in the root, whose paths it names from there.
        elif (moved := re.match(r'rename\w*\(.*"(?:' + re.escape(root) + r')?/pkg/([0-9a-f]{56})"',
                                call)) and "= 0" in call:
            placed[moved.group(1)] = number
        elif re.match(r"openat\(.*local\.db-journal.*O_CREAT", call):
            journals.append(number)

    def whole_before(journal: int) -> frozenset:
        return frozenset(d for d, at in placed.items()
                         if any(at < begun and done < journal for begun, done in whole))
    return [(frozenset(d for n, d in returned if n < journal) | whole_before(journal),
             frozenset(d for n, d in returned if n > journal)) for journal in journals]


def test_each_package_is_on_disk_before_its_rows_commit(initialised, run_in_root, tmp_path):
    """While one package commits, the next one's files go to disk: the order is shown by the
    trace of every thread, since the power-cut disk would need a cut in that very window."""
    if reason := kills.available():
        pytest.skip(reason)
    manifests = [packages.manifest(name, "1.0.0") for name in ("foo", "bar", "baz")]
    archives = [scenario.package_file(
        initialised, manifest,
        bundle={f"share/{manifest['name']}/{i}": packages.File(f"{i}" * 5000) for i in range(8)})
        for manifest in manifests]
    stores = [scenario.store_dir(manifest).rpartition("/")[2] for manifest in manifests]
    # One package alone, whose commit follows its syncs at once; then two, one ahead.
    for run, (first, last) in enumerate([(0, 1), (1, 3)]):
        trace = tmp_path / f"trace{run}"
        scenario.assert_ran(run_in_root("install", "--file", *archives[first:last], prefix=[
            kills.STRACE, "-f", "-y", "-o", trace, "-e",
            "trace=fdatasync,syncfs,openat,rename,renameat,renameat2",
            # Each sync starts late, so that a commit which did not wait for it would show.
            "-e", "inject=fdatasync,syncfs:delay_enter=50000", "--"]), 0)
        commits = synced_data_before_each_commit(trace.read_text(), str(initialised.path))
        assert len(commits) == last - first, commits
        for store, (before, after) in zip(stores[first:last], commits):
            # Every file of the package is synced before its commit, none of them after it.
            assert store in before and store not in after, (store, before, after)


# ---- The sweep on ext4 -----------------------------------------------------------------------
# The same commands, their disk directory in an ext4 image on the power-cut disk
# (support/powercut.py): there a cut loses what ext4 has not flushed, names as well as data. The
# disk holds what ext4's last flush left whatever moment after it the cut falls at, so the cuts
# fall at a spread of the flushes as they reach the disk, the last few always, and at a spread
# of the calls the run makes (a kill there, then the cut), those on its TMPDIR too: they change
# nothing on the disk, but each is a moment for which the disk holds what it holds. The two
# calls after each rename are always among them: a cut at the first may still take the rename
# back, at the second not.
#
# After a cut in a served directory, a client that fetches the index must find each row's
# archive. Only from the commit that writes a row to the rename that puts its archive in place
# may it not: the rows and the archive cannot change at once.

# The flushes and the calls cut at per command (besides the return and the calls after each
# rename): each costs a mount of the image, a run, an e2fsck and the runs that mend it.
EXT4_FLUSH_CUTS = 8
EXT4_KILLS = 8
# The last flushes, always among them: those of the syncs a run makes before it reports done.
EXT4_LAST_FLUSHES = 3
EXT4_START = "ext4-start"

Ext4Moment = Union[kills.KillPoint, SyncCut]


def ext4_start(sweep: Sweep, work: pathlib.Path) -> pathlib.Path:
    """The image holding the sweep's starting disk directory (with the TMPDIR of the
    interrupted runs in a root), which each cut starts from a copy of."""
    contents = work / EXT4_START / "contents"
    shutil.copytree(sweep.start / sweep.disk, contents / sweep.disk, symlinks=True)
    if sweep.in_root:
        (contents / sweep.disk / sweeps.KILLED_TMPDIR).mkdir()
    image = work / EXT4_START / powercut.IMAGE
    powercut.make_image(image, contents)
    return image


def copy_image(start: pathlib.Path, top: pathlib.Path) -> pathlib.Path:
    """A copy of the starting image in `top`/backing; gives that directory."""
    backing = top / "backing"
    backing.mkdir(parents=True, exist_ok=True)
    subprocess.run(["cp", "--sparse=always", str(start), str(backing)], check=True)
    return backing


def on_ext4(top: pathlib.Path, start: pathlib.Path, disks: Disks) -> powercut.Ext4Disk:
    """The copy `top` of the starting image on the power-cut disk, mounted: its disk directory
    is below "ext4"."""
    return disks.mount_ext4(copy_image(start, top), top / "fuse", top / "ext4")


def on_the_image(sweep: Sweep, top: pathlib.Path) -> pathlib.Path:
    return top / "ext4" / sweep.disk


@contextlib.contextmanager
def rebooted(sweep: Sweep, top: pathlib.Path, disk: powercut.Ext4Disk):
    """After the cut: the image repaired and mounted, its disk directory where the copy `top`
    keeps it off the disk, as the checks and the runs that mend it reach it."""
    with disk.rebooted(top / "rebooted") as mounted:
        with powercut.bound(mounted / sweep.disk, top / sweep.disk):
            yield


def served_repository(sweep: Sweep, top: pathlib.Path) -> pathlib.Path:
    """The directory that repo-admin keeps in the copy `top`."""
    return pathlib.Path(sweep.args(top / sweep.disk)[1])


def ext4_expected(sweep: Sweep, binary: pathlib.Path, work: pathlib.Path,
                  start: pathlib.Path) -> scenario.State:
    """The state an uninterrupted run leaves on a copy of the image mounted as it is: sizes
    of directories, and so of installed trees, are the file system's own."""
    top = work / "ext4-plain"
    with powercut.mounted_image(copy_image(start, top) / powercut.IMAGE, top / "ext4"):
        sweeps.run_uninterrupted(sweep, binary, top, place=on_the_image(sweep, top))
        return sweep.state(top, place=on_the_image(sweep, top))


@dataclasses.dataclass
class Ext4Run:
    """What an uninterrupted run on ext4 shows: the flushes ext4 made for it, the calls it
    made, and what the cut just after its return leaves wrong."""
    flushes: int
    points: List[kills.KillPoint]
    after_return: List[str]


def ext4_uninterrupted(sweep: Sweep, binary: pathlib.Path, work: pathlib.Path,
                       start: pathlib.Path, expected: scenario.State, disks: Disks) -> Ext4Run:
    top = work / "ext4-whole"
    trace = work / "ext4-trace.txt"
    disk = on_ext4(top, start, disks)
    try:
        before = disk.arm(0)
        sweeps.run_uninterrupted(sweep, binary, top, place=on_the_image(sweep, top),
                                 prefix=kills.traced(trace, kills.SYNC_CALLS))
        sweeps.assert_alike(sweep, sweep.state(top, place=on_the_image(sweep, top)), expected)
    finally:
        disk.cut()
    with rebooted(sweep, top, disk):
        faults = after_return_faults(sweep, binary, top, expected)
        if not sweep.in_root:
            faults.extend(served.mismatched_rows(served_repository(sweep, top)))
    return Ext4Run(disk.flushes - before, kills.kill_points(trace.read_text()), faults)


def ext4_moments(run: Ext4Run) -> List[Ext4Moment]:
    last = max(1, run.flushes - EXT4_LAST_FLUSHES + 1)
    flushes = sorted({*kills.spread(range(1, last), EXT4_FLUSH_CUTS),
                      *range(last, run.flushes + 1)})
    points = run.points
    after_renames = {points[i + step] for i, point in enumerate(points)
                     if point.syscall.startswith("rename")
                     for step in (1, 2) if i + step < len(points)}
    calls = sorted({*kills.spread(points, EXT4_KILLS), *after_renames},
                   key=lambda point: point.position)
    return [*calls, *(SyncCut(number, run.flushes) for number in flushes)]


def archive_windows(points: Sequence[kills.KillPoint]) -> List[range]:
    """The positions of the calls at which a row may name an archive that is not in place yet:
    from the journal of the commit before each rename of a staged copy into its archive's
    name, to the call after that rename."""
    windows = []
    for i, point in enumerate(points):
        if point.syscall.startswith("rename") and '.pkg.staged"' in point.args:
            journals = [earlier.position for earlier in points[:i]
                        if earlier.target.endswith("/repo.db-journal")
                        and earlier.syscall.startswith("open")]
            windows.append(range(journals[-1] if journals else point.position,
                                 point.position + 2))
    return windows


def client_faults(sweep: Sweep, top: pathlib.Path, moment: Ext4Moment,
                  windows: Sequence[range]) -> List[str]:
    """What a client of the served directory reads wrongly after a cut at `moment`, outside
    the windows where the order of rows and archive allows it."""
    if sweep.in_root or not isinstance(moment, kills.KillPoint):
        return []
    if any(moment.position in window for window in windows):
        return []
    return [f"a client reads: {fault}"
            for fault in served.mismatched_rows(served_repository(sweep, top))]


def ext4_faults_after_cut(sweep: Sweep, binary: pathlib.Path, work: pathlib.Path,
                          start: pathlib.Path, expected: scenario.State, moment: Ext4Moment,
                          windows: Sequence[range], disks: Disks) -> List[str]:
    """Everything wrong after a cut at `moment` on ext4, on the image alone, and after the
    runs that must mend it."""
    top = work / ("ext4-" + re.sub(r"\W+", "-", str(moment)))
    top.mkdir()
    runner = runner_in(binary, top)
    # In a root, the directory made in the image; beside it, made here.
    tmpdir = "/" + sweeps.KILLED_TMPDIR if sweep.in_root else sweep.killed_tmpdir(top)
    at_flush = isinstance(moment, SyncCut)
    disk = on_ext4(top, start, disks)
    try:
        if at_flush:
            disk.arm(moment.number)
        cut = runner.run(*sweep.command(top, place=on_the_image(sweep, top)),
                         env={"TMPDIR": tmpdir}, unchecked=set(Check),
                         prefix=() if at_flush else kills.killed_at(moment))
    finally:
        disk.cut()
    with rebooted(sweep, top, disk):
        if at_flush and not disk.ended_by_itself and cut.returncode == 0:
            # Fewer flushes this time (syncs of several threads that one commit served): the
            # run ended whole, and the cut came after its return.
            faults = after_return_faults(sweep, binary, top, expected)
        elif at_flush and not disk.ended_by_itself:
            faults = [f"no cut came, and the run failed ({outcome(cut)})"]
        elif not at_flush and cut.returncode != -9:
            faults = [f"the run was not killed there ({outcome(cut)})"]
        else:
            faults = [*client_faults(sweep, top, moment, windows),
                      *sweeps.mending_faults(sweep, runner, top, expected)]
    shutil.rmtree(top)
    return faults


@pytest.mark.parametrize("name", sweeps.SWEEPS)
def test_a_power_cut_on_ext4_is_mended_by_the_next_run(world, disks, cli_binary, tmp_path, name):
    powercut.require_ext4()
    sweep = sweeps.SWEEPS[name](world)
    work = tmp_path / "sweep"
    work.mkdir()
    start = ext4_start(sweep, work)
    expected = ext4_expected(sweep, cli_binary, work, start)
    run = ext4_uninterrupted(sweep, cli_binary, work, start, expected, disks)
    assert run.flushes > 0, f"{sweep.name}: ext4 made no flush"
    windows = archive_windows(run.points)
    moments = ext4_moments(run)
    outcomes = [(AfterReturn(), run.after_return), *sweeps.judge_all(
        moments, lambda moment: ext4_faults_after_cut(sweep, cli_binary, work, start, expected,
                                                      moment, windows, disks))]
    calls = sum(isinstance(moment, kills.KillPoint) for moment in moments)
    sweeps.fail_on_faults(
        sweep, outcomes, "cuts", f"{len(moments) - calls} of {run.flushes} flushes of ext4, "
        f"{calls} of {len(run.points)} calls, and the return", work / "ext4-whole")


@pytest.mark.parametrize("count", [3, 7])
def test_a_store_on_a_disk_with_little_unwritten_is_synced_whole_before_each_commit(
        initialised, run_in_root, tmp_path, count):
    """Where one sync of the store's whole file system is the cheaper flush (always so on a
    tmpfs, which has nothing to wait for), each package's commit follows such a sync begun once
    its store directory was in place, and packages put in place before one such sync share it;
    the power-cut disk never hears of that sync, so the trace shows it."""
    if reason := kills.available():
        pytest.skip(reason)
    store_root = initialised.path / "pkg"
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64m", "tmpfs", str(store_root)],
                             capture_output=True, text=True)
    if mounted.returncode != 0:
        pytest.skip(f"cannot mount here: {mounted.stderr.strip()}")
    try:
        manifests = [packages.manifest(f"p{n}", "1.0.0") for n in range(count)]
        archives = [scenario.package_file(
            initialised, manifest,
            bundle={f"share/{manifest['name']}/{i}": packages.File(f"{i}" * 5000)
                    for i in range(8)}) for manifest in manifests]
        stores = [scenario.store_dir(manifest).rpartition("/")[2] for manifest in manifests]
        trace = tmp_path / "trace"
        scenario.assert_ran(run_in_root("install", "--file", *archives, prefix=[
            kills.STRACE, "-f", "-y", "-o", trace, "-e",
            "trace=fdatasync,syncfs,openat,rename,renameat,renameat2",
            # Each sync starts late, later than the three are put in place, so that a commit
            # which did not wait for it would show.
            "-e", "inject=syncfs:delay_enter=500000", "--"]), 0)
        text = trace.read_text()
        root = str(initialised.path)
        syncs = len(re.findall(r"syncfs\(\d+<" + re.escape(root + "/pkg") + ">", text))
        if count == 3:
            # The three are in place before the first commit, which waits for one sync of all.
            assert syncs == 1, text
        else:
            # Those put in place while a sync runs need the next one, which they share.
            assert 2 <= syncs < count, text
        # No file of a package is synced one by one.
        assert not re.search(r"fdatasync\(\d+<" + re.escape(root + "/pkg/"), text), text
        commits = synced_data_before_each_commit(text, root)
        assert len(commits) == count, commits
        for store, (before, _) in zip(stores, commits):
            assert store in before, (store, before)
    finally:
        subprocess.run(["umount", str(store_root)], check=True)
