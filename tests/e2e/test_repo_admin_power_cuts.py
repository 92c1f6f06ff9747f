"""repo-admin across power cuts: the served directory lives on the power-cut disk
(support/powercut.py), and after a cut its backing directory is what the machine finds on its
disk after the reboot. What a run reported done is there, and the next run of the same command
ends where an uninterrupted run ends."""
import contextlib
import dataclasses
import pathlib
import re
import shutil
import sqlite3
from typing import Callable, List

import pytest

from support import kills, packages, scenario
from support.checks import Check
from support.packages import HOST_ARCH, File
from support.powercut import PowerCutDisk

ALPHA = packages.manifest("alpha", "1.0.0", HOST_ARCH, provides=["virt"])
BETA = packages.manifest("beta", "2.1.0", HOST_ARCH)


def served_state(directory: pathlib.Path) -> dict:
    """Each file of the directory by name: an archive's bytes, the index's rows as a reader
    gets them (or why it cannot read them)."""
    state = {}
    for path in sorted(directory.iterdir()):
        if path.name != "repo.db":
            state[path.name] = path.read_bytes()
            continue
        try:
            uri = path.as_uri() + "?mode=ro"
            with contextlib.closing(sqlite3.connect(uri, uri=True)) as db:
                state["repo.db"] = {table: sorted(db.execute(f'SELECT * FROM "{table}"'))
                                    for table in ("package", "concept")}
        except sqlite3.Error as error:
            state["repo.db"] = f"unreadable: {error}"
    return state


@dataclasses.dataclass
class Story:
    """A served directory "srv" made in `start` and the repo-admin arguments run on it."""
    start: pathlib.Path
    args: Callable[[], List]

    def command(self, top: pathlib.Path) -> list:
        return ["repo-admin", top / "srv", *self.args()]


@pytest.fixture
def sources(tmp_path, run_cli, nginx) -> dict:
    """Archives off the disk, and the upstream repository of ALPHA and BETA that nginx
    serves."""
    directory = tmp_path / "sources"
    directory.mkdir()
    built = {
        "alpha": packages.build_package(directory / "alpha.pkg", ALPHA,
                                        bundle={"a": File("alpha" * 400)}),
        "alpha rebuilt": packages.build_package(directory / "alpha-rebuilt.pkg", ALPHA,
                                                bundle={"a": File("rebuilt" * 400)}),
        "beta": packages.build_package(directory / "beta.pkg", BETA,
                                       bundle={"b": File("beta" * 400)}),
    }
    scenario.assert_ran(run_cli("repo-admin", nginx.root, "-a", built["alpha"],
                                "-a", built["beta"]), 0)
    return built


STORIES = {
    "add": (["alpha"], lambda s, url: ["-a", s["beta"]]),
    "replace": (["alpha", "beta"], lambda s, url: ["-a", s["alpha rebuilt"]]),
    "remove": (["alpha", "beta"], lambda s, url: ["-r", packages.ident(ALPHA)]),
    "clone": (None, lambda s, url: ["-c", url]),
    "new index": ([], lambda s, url: []),
}


@pytest.fixture
def story(request, tmp_path, run_cli, sources, nginx) -> Story:
    """The story named by the test's parameter: "srv" served with the archives listed (absent
    for a clone, empty for a new index)."""
    served, args = STORIES[request.param]
    start = tmp_path / "start"
    start.mkdir()
    if served is not None:
        (start / "srv").mkdir()
    added = [arg for name in served or () for arg in ("-a", sources[name])]
    if added:
        scenario.assert_ran(run_cli("repo-admin", start / "srv", *added), 0)
    return Story(start, lambda: args(sources, nginx.url("/")))


def copy_of(story: Story, top: pathlib.Path) -> pathlib.Path:
    shutil.copytree(story.start, top)
    return top


def uninterrupted(story: Story, run_cli, top: pathlib.Path) -> dict:
    scenario.assert_ran(run_cli(*story.command(copy_of(story, top))), 0)
    return served_state(top / "srv")


@pytest.mark.parametrize("story", STORIES, indirect=True)
def test_what_a_run_reported_done_survives_a_cut_just_after_it(story, run_cli, tmp_path):
    expected = uninterrupted(story, run_cli, tmp_path / "plain")
    backing = copy_of(story, tmp_path / "backing")
    with PowerCutDisk(backing, tmp_path / "disk") as disk:
        scenario.assert_ran(run_cli(*story.command(disk.mountpoint)), 0)
    assert served_state(backing / "srv") == expected


def killed_then_cut(story: Story, run_cli, tmp_path, point: kills.KillPoint) -> pathlib.Path:
    """The story's command killed at `point` on the disk, then the cut; gives the backing
    directory."""
    backing = copy_of(story, tmp_path / "backing")
    with PowerCutDisk(backing, tmp_path / "disk") as disk:
        killed = run_cli(*story.command(disk.mountpoint), prefix=kills.killed_at(point),
                         unchecked=set(Check))
        assert killed.returncode == -9, killed.stderr.decode()
    return backing


def traced_points(story: Story, run_cli, top: pathlib.Path) -> List[kills.KillPoint]:
    trace = top.parent / "trace.txt"
    scenario.assert_ran(run_cli(*story.command(copy_of(story, top)),
                                prefix=kills.traced(trace)), 0)
    return kills.kill_points(trace.read_text())


def first_index_page(points: List[kills.KillPoint]) -> kills.KillPoint:
    """The first write of a page into the new index file (not its journal)."""
    return next(point for point in points if point.syscall.startswith("pwrite")
                and "repo.db" in point.target and not point.target.endswith("-journal"))


def after_the_index_is_in_place(points: List[kills.KillPoint]) -> kills.KillPoint:
    """The call after the one that renames the fetched index into place, once the archives
    of its rows are there."""
    renamed = next(i for i, point in enumerate(points)
                   if point.syscall.startswith("rename") and '/repo.db"' in point.args)
    return points[renamed + 1]


# The moment of each story where a cut has the most to lose: just after the clone's index is
# put in place, and while the new index gets its first page.
MOMENTS = {
    "clone": after_the_index_is_in_place,
    "new index": first_index_page,
}


@pytest.mark.parametrize("story", MOMENTS, indirect=True)
def test_a_cut_in_the_middle_is_finished_by_the_next_run(story, request, run_cli, tmp_path):
    expected = uninterrupted(story, run_cli, tmp_path / "plain")
    moment = MOMENTS[request.node.callspec.params["story"]]
    point = moment(traced_points(story, run_cli, tmp_path / "traced"))
    backing = killed_then_cut(story, run_cli, tmp_path, point)
    left = served_state(backing / "srv")
    # What a reader fetches meanwhile is an index, or none yet.
    assert not isinstance(left.get("repo.db", {}), str), left["repo.db"]
    scenario.assert_ran(run_cli(*story.command(backing)), 0)
    assert served_state(backing / "srv") == expected


# ---- What the disk cannot show: names reach its backing directory at once ------------------

_TRACED = ("rename", "renameat", "renameat2", "unlink", "unlinkat", "fsync", "fdatasync")
_EVENT = re.compile(r"^(?P<call>[a-z0-9]+)\((?P<args>.*)\)\s+= (?P<result>-?\d+)")
_SYNCED_DIRECTORY = re.compile(r"^\d+<(?P<path>[^>]*)>")


def directory_events(trace: str, directory: pathlib.Path) -> List[str]:
    """The run's successful calls on `directory`'s entries in order: "sync", "journal gone"
    (the end of an index commit), "archive" (an archive renamed into place or removed), or
    "name" (any other name made, renamed or removed)."""
    events = []
    for line in trace.splitlines():
        found = _EVENT.match(line)
        if found is None or found["result"] != "0":
            continue
        call, args = found["call"], found["args"]
        if call in ("fsync", "fdatasync"):
            synced = _SYNCED_DIRECTORY.match(args)
            if synced and pathlib.Path(synced["path"]).resolve() == directory:
                events.append("sync")
            continue
        names = [pathlib.Path(name) for name in re.findall(r'"((?:[^"\\]|\\.)*)"', args)]
        if not any(name.parent.resolve() == directory for name in names if name.is_absolute()):
            continue
        last = names[-1].name
        if call.startswith("unlink") and last == "repo.db-journal":
            events.append("journal gone")
        elif last.endswith(".pkg"):
            events.append("archive")
        else:
            events.append("name")
    return events


@pytest.mark.parametrize("story", ["add", "replace", "remove", "clone", "new index"],
                         indirect=True)
def test_the_directory_is_synced_after_each_commit_and_before_success(story, run_cli,
                                                                      tmp_path):
    top = copy_of(story, tmp_path / "traced")
    trace = tmp_path / "trace.txt"
    scenario.assert_ran(run_cli(*story.command(top), prefix=[
        kills.STRACE, "-o", str(trace), "-y", "-e", "trace=" + ",".join(_TRACED), "--"]), 0)
    events = directory_events(trace.read_text(), (top / "srv").resolve())
    assert "archive" in events or story.args() == [], events
    # A commit ends when its journal's removal is on disk: no archive takes or leaves its
    # place before, or a cut could roll the rows back under it.
    unsynced_commit = False
    for event in events:
        unsynced_commit = (unsynced_commit or event == "journal gone") and event != "sync"
        assert not (event == "archive" and unsynced_commit), events
    # Nothing the run did to the directory's names is left unsynced when it reports success.
    assert events[-1] == "sync", events
