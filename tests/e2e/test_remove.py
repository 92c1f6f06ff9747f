"""remove: the named installed packages are shown, confirmed and taken out one after the other.

The installed state is written by hand, as an install would have left it: the rows of local.db,
the store directory with its payload, the configure scripts, the links file and the links."""
import re
from typing import Sequence

import pytest

from support import packages, scenario
from support.packages import HOST_ARCH
from support.scenario import configure_dir, links_file, store_dir

# Each configure script appends what it saw to this file: the action, its prefix, and the first
# line of the payload, read through the prefix while the store directory is still there.
SCRIPT_LOG = "/script.log"
LOGGING_SCRIPT = ('#!/bin/sh\nread payload < "$PREFIX/share/data"\n'
                  f'echo "$ACTION $PREFIX $payload" >> {SCRIPT_LOG}\n')

HEADER = (" pkgspec | version | operation | notes \n"
          "---------+---------+-----------+-------\n")
PLAN_HEAD = "The following packages are to be removed:\n\n"


def ident(pkg_manifest: dict) -> str:
    return packages.ident(pkg_manifest)


def link_path(pkg_manifest: dict) -> str:
    return f"/usr/bin/{pkg_manifest['name']}-{pkg_manifest['version']}"


def install_by_hand(root, pkg_manifest: dict, spec: str = None,
                    depends_on: Sequence[dict] = ()) -> None:
    """Everything an install of the package leaves behind: its rows (installation, the
    concept it provides, its dependencies), its payload, one logging configure script, its
    links file with one link description and that link."""
    scenario.install_by_hand(
        root, pkg_manifest, spec, concepts=[pkg_manifest["name"] + "-concept"],
        depends_on=depends_on,
        payload={"share/data": f"payload of {ident(pkg_manifest)}\n", "bin/tool": "#!/bin/sh\n"},
        configure={"10-log": LOGGING_SCRIPT},
        links=[{"from": "bin/tool", "to": link_path(pkg_manifest)}])


def idents_in(root, table: str, column: str) -> list:
    return [row[column] for row in scenario.local_rows(root, table)]


def assert_installed(root, pkg_manifest: dict) -> None:
    text = ident(pkg_manifest)
    assert [pkg_manifest["name"], pkg_manifest["version"]] in [
        [row["pkg_name"], row["pkg_version"]]
        for row in scenario.local_rows(root, "installation")]
    assert text in idents_in(root, "concept", "provider")
    scenario.assert_exists(root, store_dir(pkg_manifest) + "/share/data", "file")
    scenario.assert_exists(root, configure_dir(pkg_manifest) + "/10-log", "file")
    scenario.assert_exists(root, links_file(pkg_manifest), "file")
    scenario.assert_exists(root, link_path(pkg_manifest), "symlink")


def assert_removed(root, pkg_manifest: dict) -> None:
    text = ident(pkg_manifest)
    assert (pkg_manifest["name"], pkg_manifest["version"]) not in [
        (row["pkg_name"], row["pkg_version"])
        for row in scenario.local_rows(root, "installation")]
    assert text not in idents_in(root, "concept", "provider")
    assert text not in idents_in(root, "dependency", "pkg_ident_a")
    for path in (store_dir(pkg_manifest), configure_dir(pkg_manifest), links_file(pkg_manifest),
                 link_path(pkg_manifest)):
        scenario.assert_absent(root, path)


def script_log(root) -> str:
    path = scenario.host_path(root, SCRIPT_LOG)
    return path.read_text() if path.exists() else ""


def removal_logged(pkg_manifest: dict) -> str:
    return f"remove {store_dir(pkg_manifest)} payload of {ident(pkg_manifest)}\n"


def step(number: int, count: int, pkg_manifest: dict) -> str:
    return f"[{number}/{count}] Removing package {ident(pkg_manifest)} ...\n"


FOO = packages.manifest("foo", "1.0", HOST_ARCH)
LIBBAR = packages.manifest("libbar", "2.5.1", HOST_ARCH)
# foo as the table shows it: the spec it was installed by, its version, the operation.
FOO_ROW = " foo     | 1.0     | remove    |       \n"
FOO_PLAN = PLAN_HEAD + HEADER + FOO_ROW + "\n"


@pytest.fixture
def foo_installed(scratch_root, initialised):
    install_by_hand(scratch_root, FOO)


def test_yes_removes_every_trace_of_the_package(run_in_root, scratch_root, foo_installed):
    install_by_hand(scratch_root, LIBBAR)
    result = run_in_root("remove", "-y", "foo")
    # Everything on standard output, also with both streams redirected; no bar off a terminal.
    scenario.assert_ran(result, 0, stdout=FOO_PLAN + "y\n" + step(1, 1, FOO))
    assert_removed(scratch_root, FOO)
    # The script ran once, for removal, while the payload could still be read.
    assert script_log(scratch_root) == removal_logged(FOO)
    assert_installed(scratch_root, LIBBAR)


def test_the_long_flag_and_the_spec_the_package_was_installed_by(run_in_root, scratch_root,
                                                                 initialised):
    install_by_hand(scratch_root, LIBBAR, spec="libbar (>=2)")
    result = run_in_root("remove", "libbar(=2.5.1)", "--yes")
    scenario.assert_ran(result, 0, stdout=(
        PLAN_HEAD
        + " pkgspec      | version | operation | notes \n"
        "--------------+---------+-----------+-------\n"
        " libbar (>=2) | 2.5.1   | remove    |       \n"
        "\ny\n" + step(1, 1, LIBBAR)))
    assert_removed(scratch_root, LIBBAR)


@pytest.mark.parametrize("lang, heading, aborting", [
    ("C.UTF-8", "The following packages are to be removed:", "Aborting."),
    ("ja_JP.UTF-8", "以下のパッケージを削除します：", "中止します。"),
])
def test_without_a_terminal_the_confirmation_is_declined(run_in_root, scratch_root, foo_installed,
                                                         lang, heading, aborting):
    result = run_in_root("remove", "foo", env={"LANG": lang})
    scenario.assert_ran(result, 0, stdout=heading + "\n\n" + HEADER + FOO_ROW + "\n" + aborting
                        + "\n")
    assert_installed(scratch_root, FOO)
    assert script_log(scratch_root) == ""


PLAN_ON_SCREEN = [
    "The following packages are to be removed:",
    "",
    " pkgspec | version | operation | notes",
    "---------+---------+-----------+-------",
    " foo     | 1.0     | remove    |",
    "",
]


@pytest.mark.parametrize("keys, answer", [
    ("\r", "no"),  # the default
    ("n\r", "no"),
    ("y\r", "yes"),
    ("yny\r", "yes"),
])
def test_the_prompt_on_a_terminal(runner, scratch_root, foo_installed, keys, answer):
    with runner.terminal("--chroot", scratch_root.path, "remove", "foo") as term:
        assert term.read_until("Confirm to remove?").lines[-1] == "Confirm to remove? [y/N]"
        term.send(keys)
        finished = term.finish()
    assert finished.status == 0
    lines = finished.display.lines
    assert lines[:len(PLAN_ON_SCREEN)] == PLAN_ON_SCREEN
    assert lines[len(PLAN_ON_SCREEN)] == "Confirm to remove? " + answer
    after = lines[len(PLAN_ON_SCREEN) + 1:]
    if answer == "no":
        assert after == ["Aborting."]
        assert_installed(scratch_root, FOO)
        assert script_log(scratch_root) == ""
        return
    # The numbered line stands above the finished bar: 76 columns of bar, then " 1/1".
    assert after == [step(1, 1, FOO).rstrip("\n"), "█" * 76 + " 1/1"]
    assert finished.display.runs(len(PLAN_ON_SCREEN) + 1) == [
        ("[1/1] Removing package ", "default"), (ident(FOO), "red"), (" ...", "default")]
    assert_removed(scratch_root, FOO)
    assert script_log(scratch_root) == removal_logged(FOO)


def test_the_table_cells_are_red_on_a_terminal(run_on_terminal, scratch_root, foo_installed):
    finished = run_on_terminal("--chroot", scratch_root.path, "remove", "-y", "foo")
    assert finished.status == 0
    row = PLAN_ON_SCREEN.index(" foo     | 1.0     | remove    |")
    assert finished.display.runs(row) == [
        (" ", "default"), ("foo", "red"), ("     | ", "default"), ("1.0", "red"),
        ("     | ", "default"), ("remove", "red"), ("    |", "default")]
    assert finished.display.lines[row + 2] == "y"


DUP_1 = packages.manifest("dup", "1.0", HOST_ARCH)
DUP_2 = packages.manifest("dup", "2.0", HOST_ARCH)


@pytest.mark.parametrize("items, stderr", [
    (("foo", "missing"), 'error: The specified package "missing" was not found.\n'),
    (("missing", "foo"), 'error: The specified package "missing" was not found.\n'),
    # The error shows the spec's text form, not the text as typed.
    (("foo", "missing(>=1)"), 'error: The specified package "missing (>=1)" was not found.\n'),
    (("foo", "dup"), 'error: The specified package spec "dup" was not unique.\n'
                     "note: The following packages were matched:\n"
                     f" - {ident(DUP_1)}\n - {ident(DUP_2)}\n\n"),
])
def test_every_item_is_looked_up_before_anything_goes(run_in_root, scratch_root, foo_installed,
                                                      items, stderr):
    install_by_hand(scratch_root, DUP_1)
    install_by_hand(scratch_root, DUP_2)
    scenario.assert_ran(run_in_root("remove", "-y", *items), 1, stderr=stderr)
    for pkg_manifest in (FOO, DUP_1, DUP_2):
        assert_installed(scratch_root, pkg_manifest)
    assert script_log(scratch_root) == ""


TWO_PLAN_ROWS = {
    "foo": " foo     | 1.0     | remove    |       \n",
    "libbar": " libbar  | 2.5.1   | remove    |       \n",
}
BY_NAME = {"foo": FOO, "libbar": LIBBAR}
DEPENDENTS_FAILURE = ("error: Failed to remove the specified package: "
                      "some packages depends on the package to be removed\n")
NOT_FOUND_FAILURE = "error: Failed to remove the specified package: package not found\n"


@pytest.mark.parametrize("order, status, steps, stderr, removed", [
    # The dependent first: both go, in the order named.
    (("foo", "libbar"), 0, 2, "", ("foo", "libbar")),
    # The dependency first: refused at once, and the package after it is not tried.
    (("libbar", "foo"), 1, 1, DEPENDENTS_FAILURE, ()),
    # Named twice: the second removal no longer finds it.
    (("foo", "foo"), 1, 2, NOT_FOUND_FAILURE, ("foo",)),
])
def test_removals_in_command_line_order(run_in_root, scratch_root, initialised, order, status,
                                        steps, stderr, removed):
    install_by_hand(scratch_root, LIBBAR)
    install_by_hand(scratch_root, FOO, depends_on=[LIBBAR])
    result = run_in_root("remove", "-y", *order)
    plan = PLAN_HEAD + HEADER + "".join(TWO_PLAN_ROWS[name] for name in order) + "\n"
    lines = "".join(step(i + 1, len(order), BY_NAME[order[i]]) for i in range(steps))
    scenario.assert_ran(result, status, stdout=plan + "y\n" + lines, stderr=stderr)
    for name, pkg_manifest in BY_NAME.items():
        (assert_removed if name in removed else assert_installed)(scratch_root, pkg_manifest)
    assert script_log(scratch_root) == "".join(removal_logged(BY_NAME[name]) for name in removed)


@pytest.mark.parametrize("args", [(), ("-y",)])
def test_no_items_opens_the_handle_and_fails(run_in_root, scratch_root, args):
    scenario.assert_ran(run_in_root("remove", *args), 1,
                        stderr="error: No packages specified to remove.\n")
    # The handle was opened: it made the local database.
    scenario.assert_exists(scratch_root, "/" + scenario.LOCAL_DB, "file")


@pytest.mark.parametrize("items, fault", [
    (("foo (",), "invalid version number"),
    (("foo", "a b"), "invalid package name"),
    (("foo/x", "foo"), "invalid package name"),
])
def test_a_spec_that_does_not_parse_is_a_usage_error(run_in_root, scratch_root, items, fault):
    result = run_in_root("remove", "-y", *items)
    assert result.returncode == 2
    assert result.stdout == b""
    err = result.stderr.decode()
    assert err.startswith("error: ") and fault in err, err
    assert "Usage: korvel-cli remove" in err
    # Refused before the handle was opened: nothing was created.
    assert not scratch_root.state_dir.exists()


def test_one_of_two_versions_goes_when_the_spec_names_it(run_in_root, scratch_root, initialised):
    install_by_hand(scratch_root, DUP_1)
    install_by_hand(scratch_root, DUP_2)
    result = run_in_root("remove", "-y", "dup(=2.0)")
    scenario.assert_ran(result, 0, stdout=(
        PLAN_HEAD + HEADER + " dup     | 2.0     | remove    |       \n\ny\n" + step(1, 1, DUP_2)))
    assert_removed(scratch_root, DUP_2)
    assert_installed(scratch_root, DUP_1)


def test_a_deep_payload_is_removed_under_a_low_descriptor_limit(run_in_root, scratch_root,
                                                                 initialised):
    # Installed by the program itself (its paths are too long to write by hand) with room to
    # spare, then removed with far fewer descriptors than the payload has levels.
    deep = packages.manifest("deep", "1.0", HOST_ARCH)
    levels = 3000
    archive = scenario.package_file(
        scratch_root, deep, bundle={scenario.chain_path(levels) + "/leaf": packages.File("x"),
                                    "bin/tool": packages.File("#!/bin/sh\n", 0o755)},
        links=[{"from": "bin/tool", "to": link_path(deep), "default": True}])
    scenario.assert_ran(run_in_root("install", "--file", archive,
                                    preexec_fn=scenario.descriptor_limit(8192)), 0)
    store = scenario.host_path(scratch_root, store_dir(deep))
    assert scenario.chain_depth(store) == levels
    result = run_in_root("remove", "-y", "deep", preexec_fn=scenario.descriptor_limit(256))
    scenario.assert_ran(result, 0, stdout=re.compile(r"Removing package deep=1\.0@"))
    assert scenario.installed(scratch_root) == []
    scenario.assert_absent(scratch_root, store_dir(deep))
    scenario.assert_absent(scratch_root, link_path(deep))
