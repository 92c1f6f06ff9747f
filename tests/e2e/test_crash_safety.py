"""A kill at any moment of install, remove, upgrade or repo-admin leaves a state that the next
run of the same command mends: it ends in the state an uninterrupted run leaves (or its first line
names the one command that does), and info and print work in between.

Each sweep runs its command once uninterrupted under strace to learn the calls that change a
file, then, for each of a spread of those calls, in a fresh copy of the same starting state:
kills the command on entering that call, reads the package with info and print, runs the same
command again and compares the whole state with the uninterrupted one.
"""
import concurrent.futures
import pathlib
import shutil
from typing import List, Optional, Tuple

import pytest

from support import kills, scenario, sweeps
from support.checks import Check
from support.disks import FILLER, PAGE, SmallDisks, fill, free_bytes
from support.sweeps import WORKERS, Sweep, outcome, root_sweep, runner_in

# The points of one sweep, spread over the run. Every point costs a handful of short runs;
# this keeps a sweep to seconds.
POINTS_PER_SWEEP = 40


def uninterrupted(sweep: Sweep, binary: pathlib.Path,
                  work: pathlib.Path) -> Tuple[scenario.State, List[kills.KillPoint]]:
    """The state an uninterrupted run leaves, and the kill points its trace gives; a second
    uninterrupted run, without strace, must leave the same state."""
    trace = work / "trace.txt"
    traced = sweeps.fresh_copy(sweep, work, "traced")
    plain = sweeps.fresh_copy(sweep, work, "plain")
    sweeps.run_uninterrupted(sweep, binary, traced, prefix=kills.traced(trace))
    sweeps.run_uninterrupted(sweep, binary, plain)
    expected = sweep.state(plain)
    sweeps.assert_alike(sweep, sweep.state(traced), expected)
    points = kills.kill_points(trace.read_text(),
                               ignored=[sweep.tmpdir(runner_in(binary, traced))])
    assert points, f"{sweep.name}: the trace holds no call that changes a file"
    return expected, points


def faults_after_kill(sweep: Sweep, binary: pathlib.Path, work: pathlib.Path,
                      expected: scenario.State, point: kills.KillPoint) -> List[str]:
    """Everything wrong after a kill at `point` and the runs that must mend it."""
    top = sweeps.fresh_copy(sweep, work, f"{point.syscall}-{point.count}")
    runner = runner_in(binary, top)
    killed = runner.run(*sweep.command(top), prefix=kills.killed_at(point),
                        env={"TMPDIR": sweep.killed_tmpdir(top)}, unchecked=set(Check))
    if killed.returncode != -9:
        return [f"the run was not killed there ({outcome(killed)})"]
    faults = sweeps.mending_faults(sweep, runner, top, expected)
    shutil.rmtree(top)
    return faults


def run_sweep(sweep: Sweep, binary: pathlib.Path, work: pathlib.Path) -> None:
    expected, points = uninterrupted(sweep, binary, work)
    distinct = kills.distinct(points)
    chosen = kills.spread(distinct, POINTS_PER_SWEEP)
    outcomes = sweeps.judge_all(
        chosen, lambda point: faults_after_kill(sweep, binary, work, expected, point))
    sweeps.fail_on_faults(sweep, outcomes, "kills", f"chosen among {len(distinct)} distinct of "
                          f"{len(points)} calls that change a file", work / "traced")


@pytest.mark.parametrize("name", sweeps.SWEEPS)
def test_a_kill_at_any_moment_is_mended_by_the_next_run(world, cli_binary, tmp_path, name):
    sweep = sweeps.SWEEPS[name](world)
    work = tmp_path / "sweep"
    work.mkdir()
    run_sweep(sweep, cli_binary, work)


# ---- A full disk -----------------------------------------------------------------------------

@pytest.fixture
def small_disks(tmp_path):
    disks = SmallDisks(tmp_path)
    yield disks
    disks.unmount_all()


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
        # A download the full disk cut short stays for the next run to continue, and so does
        # the record of an install that stopped after some of its packages.
        full = runner.run(*sweep.command(top),
                          unchecked={Check.NO_CACHE_TEMPORARIES, Check.NO_OPERATION_RECORD})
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
