"""select: the installed package that provides a shared link is chosen from a list on the
terminal, or the link is taken away. The installed state is written by hand: installation rows,
links files and store directories holding the link targets."""
import json
import os
import re
import shlex
from typing import List, Optional

import pytest

from support import kills, packages, scenario
from support.checks import lock_is_free
from support.scenario import store_dir

TOOL = "/usr/bin/tool"
PROMPT = "Select the package to use for the link"
NOT_A_LINK = ("The existing file is not a link managed by Korvel. "
              "Please remove it manually.")
EMPTY_LIST = "No package provided the given link"
RELATIVE_NOTE = ("A relative path is specified, and Korvel resolves path based on your current "
                 "directory. If this is not expected, provide an absolute path instead.")
FILE_EXISTS = "File exists (os error 17)"

FOO = packages.manifest("foo", "1.0")
BAR = packages.manifest("bar", "2.0")
PLAIN = packages.manifest("plain", "1.0")  # no links file
OTHER = packages.manifest("other", "1.0")  # links, but not TOOL


def link_line(source: str, to: str, default: bool = False) -> str:
    return json.dumps({"from": source, "to": to, "default": default})


class World:
    """The root with init-db run, and installations recorded in it one by one."""

    def __init__(self, root):
        self.root = root

    def install(self, pkg_manifest: dict, links: Optional[List[str]],
                targets=("bin/tool", "bin/tool2")) -> None:
        scenario.record_installation(self.root, pkg_manifest)
        if links is not None:
            path = self.root.state_dir / "links_files" / packages.ident(pkg_manifest)
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text("".join(line + "\n" for line in links))
        for target in targets:
            file = self.root.inside(store_dir(pkg_manifest) + "/" + target)
            file.parent.mkdir(parents=True, exist_ok=True)
            file.write_text(packages.ident(pkg_manifest))

    def inside(self, path: str):
        return self.root.inside(path)

    def link_text(self, path: str = TOOL) -> str:
        return os.readlink(self.inside(path))


@pytest.fixture
def world(run_in_root, scratch_root) -> World:
    scenario.assert_ran(run_in_root("init-db"), 0)
    return World(scratch_root)


@pytest.fixture
def two_providers(world) -> World:
    """plain (no links file), foo and bar declaring TOOL, other declaring something else."""
    world.install(PLAIN, None)
    world.install(FOO, [link_line("bin/tool", TOOL, True)])
    world.install(OTHER, [link_line("bin/tool", "/usr/bin/elsewhere")])
    # bar declares TOOL twice: its first line counts.
    world.install(BAR, ["not json", link_line("bin/tool", TOOL), link_line("bin/tool2", TOOL)])
    return world


def select_on_terminal(runner, world: World, keys: str, file: str = TOOL, cols: int = 200,
                       prefix=()):
    """Runs select (through the command `prefix`, strace and its options, when given),
    checks the list it shows, types `keys` and gives the finished run."""
    args = ["--chroot", world.root.path, "select", file]
    if prefix:
        terminal = runner.terminal(*prefix[1:], runner.binary, *args, program=prefix[0],
                                   cols=cols)
    else:
        terminal = runner.terminal(*args, cols=cols)
    with terminal as term:
        shown = term.read_until("  " + packages.ident(BAR))
        assert shown.lines == [PROMPT + ":", "  Disabled", "  " + packages.ident(FOO),
                               "  " + packages.ident(BAR)]
        assert shown.runs(2) == [("  ", "default"), (packages.ident(FOO), "green")]
        term.send(keys)
        return term.finish()


@pytest.mark.parametrize("keys, chosen", [("jj\r", FOO), ("k ", BAR), ("\x1b[B\x1b[B\x1b[B\r", BAR)])
def test_the_chosen_package_provides_the_link(runner, two_providers, keys, chosen):
    rows_before = scenario.local_rows(two_providers.root, "installation")
    links_before = sorted((p.name, p.read_bytes())
                          for p in (two_providers.root.state_dir / "links_files").iterdir())
    finished = select_on_terminal(runner, two_providers, keys)
    assert finished.status == 0
    assert finished.display.lines == [f"{PROMPT}: {packages.ident(chosen)}"]
    assert two_providers.link_text() == store_dir(chosen) + "/bin/tool"
    # Only the file system at the path changes.
    assert scenario.local_rows(two_providers.root, "installation") == rows_before
    assert sorted((p.name, p.read_bytes())
                  for p in (two_providers.root.state_dir / "links_files").iterdir()) == links_before


@pytest.mark.parametrize("present, chosen", [(FOO, BAR), (BAR, FOO), (FOO, FOO)])
def test_a_link_already_there_is_replaced_by_the_chosen_one(runner, two_providers, present,
                                                             chosen):
    os.makedirs(two_providers.inside("/usr/bin"))
    os.symlink(store_dir(present) + "/bin/tool", two_providers.inside(TOOL))
    finished = select_on_terminal(runner, two_providers, "jj\r" if chosen is FOO else "jjj\r")
    assert finished.status == 0
    assert two_providers.link_text() == store_dir(chosen) + "/bin/tool"


def two_providers_of_a_deep_link(world) -> str:
    """FOO and BAR both offer /opt/a/b/tool, FOO's link is there, and /opt holds a file of its
    own beside it; the link's place."""
    deep = "/opt/a/b/tool"
    world.install(FOO, [link_line("bin/tool", deep)])
    world.install(BAR, [link_line("bin/tool", deep)])
    os.makedirs(world.inside("/opt/a/b"))
    (world.inside("/opt/kept")).write_text("")
    os.symlink(store_dir(FOO) + "/bin/tool", world.inside(deep))
    return deep


def test_disabled_removes_the_link_and_the_directories_it_leaves_empty(runner, world):
    deep = two_providers_of_a_deep_link(world)
    finished = select_on_terminal(runner, world, "j\r", file=deep)
    assert finished.status == 0
    assert finished.display.lines == [f"{PROMPT}: Disabled"]
    scenario.assert_absent(world.root, "/opt/a")
    scenario.assert_exists(world.root, "/opt/kept", "file")
    scenario.assert_exists(world.root, store_dir(FOO) + "/bin/tool", "file")


def test_disabled_puts_the_removal_on_disk(runner, world, tmp_path):
    """The disk under a power cut keeps what the syncs made durable: a link whose directory
    is not synced after its unlink could come back."""
    reason = kills.available()
    if reason:
        pytest.fail(reason)
    deep = two_providers_of_a_deep_link(world)
    trace = tmp_path / "trace"
    finished = select_on_terminal(runner, world, "j\r", file=deep, prefix=[
        kills.STRACE, "-y", "-o", trace, "-e", "trace=unlink,unlinkat,rmdir,fsync", "--"])
    assert finished.status == 0
    scenario.assert_absent(world.root, "/opt/a")
    # /opt held /opt/a, the highest directory emptied with the link: its entries go to disk.
    synced = kills.synced_after(trace.read_text(), re.compile(r"unlink.*" + re.escape(deep)))
    assert synced[:1] == [str(world.root.path) + "/opt"], synced


def make_regular_file(world):
    os.makedirs(world.inside("/usr/bin"))
    world.inside(TOOL).write_text("mine")


def make_dangling_link(world):
    os.makedirs(world.inside("/usr/bin"))
    os.symlink("/pkg/gone/bin/tool", world.inside(TOOL))


@pytest.mark.parametrize("make, keys, status, error, kept", [
    # Nothing there: Disabled has nothing to do.
    (None, "j\r", 0, None, None),
    (make_regular_file, "j\r", 1, NOT_A_LINK, "file"),
    # A dangling link counts as nothing there, and stays.
    (make_dangling_link, "j\r", 0, None, "symlink"),
    # The path is taken: the link cannot be made, and what is there stays.
    (make_regular_file, "jj\r", 1, FILE_EXISTS, "file"),
    (make_dangling_link, "jjj\r", 1, FILE_EXISTS, "symlink"),
], ids=["disabled-nothing", "disabled-file", "disabled-dangling", "choose-file",
        "choose-dangling"])
def test_what_is_in_the_way(runner, two_providers, make, keys, status, error, kept):
    if make is not None:
        make(two_providers)
    finished = select_on_terminal(runner, two_providers, keys)
    assert finished.status == status
    assert finished.display.lines[1:] == ([f"error: {error}"] if error else [])
    assert finished.display.runs(1)[:1] == ([(f"error: {error}", "red")] if error else [])
    if kept is None:
        scenario.assert_absent(two_providers.root, TOOL)
    else:
        scenario.assert_exists(two_providers.root, TOOL, kept)
    if make is make_regular_file:
        assert two_providers.inside(TOOL).read_text() == "mine"
    if make is make_dangling_link:
        assert two_providers.link_text() == "/pkg/gone/bin/tool"


@pytest.mark.parametrize("file, note", [
    ("/usr/bin/../bin/tool", None),  # compared as written, never normalised
    ("/usr/bin/nothing", None),
    ("./usr/bin/tool", RELATIVE_NOTE),  # the dot segment stays: "/./usr/bin/tool"
    ("usr/bin/nothing", RELATIVE_NOTE),
])
def test_no_installation_declares_the_path(run_in_root, world, file, note):
    world.install(PLAIN, None)
    world.install(OTHER, [link_line("bin/tool", "/usr/bin/elsewhere")])
    world.install(FOO, [link_line("bin/tool", TOOL)])
    expected = f"error: {EMPTY_LIST}\n" + (f"note: {note}\n" if note else "")
    scenario.assert_ran(run_in_root("select", file), 1, stderr=expected)
    scenario.assert_absent(world.root, TOOL)


@pytest.mark.parametrize("file, declared", [
    # The working directory is the root's "/" after the change of root.
    ("usr/bin/tool", TOOL),
    ("./opt/tool", "/./opt/tool"),
])
def test_a_relative_file_is_joined_to_the_working_directory_as_written(runner, world, file,
                                                                       declared):
    world.install(FOO, [link_line("bin/tool", declared)])
    world.install(BAR, [link_line("bin/tool", declared)])
    finished = select_on_terminal(runner, world, "jj\r", file=file)
    assert finished.status == 0
    assert os.readlink(world.inside(declared)) == store_dir(FOO) + "/bin/tool"


def test_with_standard_error_redirected_the_prompt_fails(runner, cli_binary, two_providers,
                                                         tmp_path):
    # Standard input and output stay on the terminal; only standard error goes to a file.
    errors = tmp_path / "errors"
    command = (f"{shlex.quote(str(cli_binary))} --chroot {shlex.quote(str(two_providers.root.path))}"
               f" select {TOOL} 2>{shlex.quote(str(errors))}")
    with runner.terminal("-c", command, program="/bin/sh") as term:
        finished = term.finish()
    assert finished.status == 1
    assert finished.display.lines == []
    # Error lines take their colour from standard output, a terminal here.
    assert errors.read_text() == "\x1b[31merror: IO error: not a terminal\x1b[0m\n"
    scenario.assert_absent(two_providers.root, TOOL)


def test_without_any_terminal_the_prompt_fails(run_in_root, two_providers):
    scenario.assert_ran(run_in_root("select", TOOL), 1,
                        stderr="error: IO error: not a terminal\n")


def test_the_lock_is_held_while_the_list_waits(runner, two_providers):
    with runner.terminal("--chroot", two_providers.root.path, "select", TOOL) as term:
        term.read_until("  " + packages.ident(BAR))
        assert not lock_is_free(two_providers.root.state_dir / "korvel.lock")
        term.send("j\r")
        assert term.finish().status == 0
