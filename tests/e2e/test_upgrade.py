"""upgrade: installed packages with a newer candidate in the repositories are replaced, every
old version removed before any new one is installed, each step a numbered line above the bar."""
import re

import pytest

from support import scenario
from support.checks import Check
from support.packages import HOST_ARCH, File, ident, manifest
from support.scenario import installed, store_dir
from support.served import Offer


def install_by_hand(root, pkg_manifest, install_spec=None, depends_on=()):
    """The state an install of `pkg_manifest` leaves: its row, its store directory with one file
    and its (empty) links file."""
    scenario.install_by_hand(root, pkg_manifest, install_spec, depends_on=depends_on,
                             payload={"payload": ident(pkg_manifest)}, links=[])


@pytest.fixture
def serve(run_in_root, root, served_repository):
    """serve(offered, missing=(), installed_size=3072): a repository "main" kept with repo-admin
    and served by nginx, holding the packages `offered` (their archives on the server except
    those in `missing`), each row declaring `installed_size`; configured in the root and
    brought into its cache with update."""

    def serve_repository(offered, missing=(), installed_size=3072):
        repo = served_repository()
        repo.offer(*(Offer(m, {"bundle": {"data.txt": File(ident(m))}},
                           installed_size=installed_size, served=m not in missing)
                     for m in offered))
        repo.use_in(root, run_in_root)

    return serve_repository


@pytest.fixture
def root(initialised):
    return initialised


OLD = manifest("foo", "1.0.0")
NEW = manifest("foo", "2.0.0")


def table(*rows):
    lines = [" pkgspec | version | operation | notes ", "---------+---------+-----------+-------"]
    lines += [f" {spec:<7} | {version:<7} | {operation:<9} |       " for spec, version, operation in rows]
    return "\n".join(lines) + "\n"


def plan_text(rows, download, installed_size):
    return ("The following packages are to be changed during upgradation:\n\n" + table(*rows)
            + f"\nDownload size: {download}\nInstalled size: {installed_size}\n")


@pytest.mark.parametrize("installs, offered, items", [
    ([], [], []),
    ([OLD], [OLD], []),
    ([NEW], [OLD, NEW], []),
    ([OLD], [OLD, NEW], ["bar"]),
], ids=["nothing installed", "no newer version", "newest installed", "spec matches nothing"])
def test_nothing_to_do(run_in_root, root, serve, installs, offered, items):
    for pkg_manifest in installs:
        install_by_hand(root, pkg_manifest)
    serve(offered)
    before = installed(root)
    scenario.assert_ran(run_in_root("upgrade", "-y", *items), 0, stderr="Nothing to do today.\n")
    assert installed(root) == before


def test_one_newer_version_replaces_the_old(run_in_root, root, nginx, serve):
    install_by_hand(root, OLD, install_spec=f"foo @{HOST_ARCH}")
    serve([OLD, NEW])
    download = len((nginx.root / f"{ident(NEW)}.pkg").read_bytes())
    result = run_in_root("upgrade", "--yes")
    spec = f"foo @{HOST_ARCH}"
    expected = ("The following packages are to be changed during upgradation:\n\n"
                f" {'pkgspec':<{len(spec)}} | version | operation | notes \n"
                f"{'-' * (len(spec) + 2)}+---------+-----------+-------\n"
                f" {spec} | 2.0.0   | install   |       \n"
                f" {'foo':<{len(spec)}} | 1.0.0   | remove    |       \n"
                f"\nDownload size: {download} B\nInstalled size: 3.00 KiB\n")
    scenario.assert_ran(result, 0, stdout=expected, stderr="y\n")
    assert installed(root) == [(ident(NEW), spec, "")]
    assert not root.inside(store_dir(OLD)).exists()
    assert (root.inside(store_dir(NEW)) / "data.txt").read_text() == ident(NEW)


def test_sizes_count_the_installs_only(run_in_root, root, nginx, serve):
    dependency = manifest("bar", "1.0.0")
    new = manifest("foo", "2.0.0", dependencies=["bar"])
    install_by_hand(root, OLD)
    serve([OLD, new, dependency], installed_size=1024)
    download = sum(len((nginx.root / f"{ident(m)}.pkg").read_bytes()) for m in (new, dependency))
    result = run_in_root("upgrade", "-y")
    scenario.assert_ran(result, 0, stdout=plan_text(
        [("bar", "1.0.0", "install"), ("foo", "2.0.0", "install"), ("foo", "1.0.0", "remove")],
        f"{download} B", "2.00 KiB"), stderr="y\n")
    assert installed(root) == [(ident(dependency), "bar", "auto-install "), (ident(new), "foo", "")]


def test_each_new_package_gets_the_auto_install_mark_of_its_plan_entry(run_in_root, root, serve):
    dependency = manifest("bar", "1.0.0")
    new = manifest("foo", "2.0.0", dependencies=["bar"])
    install_by_hand(root, OLD)
    serve([OLD, new, dependency])
    scenario.assert_ran(run_in_root("upgrade", "-y"), 0, stdout=re.compile("."), stderr="y\n")
    # The replacement is asked for; the dependency it newly needs is pulled in.
    assert [(row["pkg_name"], row["install_flags"])
            for row in scenario.local_rows(root, "installation")] == \
        [("bar", "auto-install "), ("foo", "")]


@pytest.mark.parametrize("installed_size, shown", [
    (-5, "0 B"),
    (2**63 - 1, "16.00 EiB"),
], ids=["negative counts as nothing", "largest signed size, summed without wrapping"])
def test_a_hostile_installed_size_shows_sanely(run_in_root, root, serve, installed_size, shown):
    dependency = manifest("bar", "1.0.0")
    new = manifest("foo", "2.0.0", dependencies=["bar"])
    install_by_hand(root, OLD)
    serve([OLD, new, dependency], installed_size=installed_size)
    result = run_in_root("upgrade", "-y")
    assert f"\nInstalled size: {shown}\n" in result.stdout.decode()
    scenario.assert_ran(result, 0, stdout=re.compile("."), stderr="y\n")


def step_lines(display):
    return [line for line in display.lines if re.match(r"\[\d+/\d+\] (Removing|Installing)", line)]


def test_steps_are_numbered_across_removals_and_installs(run_on_terminal, root, serve):
    dependency = manifest("bar", "1.0.0")
    new = manifest("foo", "2.0.0", dependencies=["bar"])
    install_by_hand(root, OLD)
    serve([OLD, new, dependency])
    finished = run_on_terminal("--chroot", root.path, "upgrade", "-y", cols=160)
    assert finished.status == 0
    lines = step_lines(finished.display)
    assert lines == [f'[1/3] Removing "{ident(OLD)}"...',
                     '[2/3] Installing "bar"...', '[3/3] Installing "foo"...']
    rows = [finished.display.lines.index(line) for line in lines]
    assert (ident(OLD), "red") in finished.display.runs(rows[0])
    assert ("bar", "green") in finished.display.runs(rows[1])
    assert finished.display.lines[-1].endswith(" 3/3")


@pytest.mark.parametrize("keys, upgraded", [("\r", True), ("n\r", False), ("y\r", True)],
                         ids=["enter takes yes", "n aborts", "y upgrades"])
def test_confirmation(runner, root, serve, keys, upgraded):
    install_by_hand(root, OLD)
    serve([OLD, NEW])
    with runner.terminal("--chroot", root.path, "upgrade", cols=160) as term:
        term.read_until("Confirm to continue?")
        term.send(keys)
        finished = term.finish()
    assert finished.status == 0
    assert any("Aborting." in line for line in finished.display.lines) != upgraded
    assert installed(root) == [(ident(NEW if upgraded else OLD), "foo", "")]
    assert root.inside(store_dir(OLD)).exists() != upgraded


def test_no_terminal_and_no_yes_aborts(run_in_root, root, serve):
    install_by_hand(root, OLD)
    serve([OLD, NEW])
    result = run_in_root("upgrade")
    assert result.returncode == 0
    assert result.stderr.decode().endswith("Aborting.\n")
    assert installed(root) == [(ident(OLD), "foo", "")]
    assert not (root.cache_dir / "repo" / "main" / f"{ident(NEW)}.pkg").exists()


def test_named_items_limit_the_upgrade(run_in_root, root, serve):
    other_old, other_new = manifest("baz", "1.0.0"), manifest("baz", "2.0.0")
    install_by_hand(root, OLD)
    install_by_hand(root, other_old)
    serve([OLD, NEW, other_old, other_new])
    scenario.assert_ran(run_in_root("upgrade", "-y", "baz"), 0,
                        stdout=re.compile(r"(?s).*baz .*"), stderr="y\n")
    assert sorted(installed(root)) == [(ident(other_new), "baz", ""), (ident(OLD), "foo", "")]


@pytest.mark.parametrize("item, reason", [("foo bar", "invalid package name"),
                                          ("foo (=)", None)])
def test_a_bad_spec_is_a_usage_error(run_in_root, scratch_root, item, reason):
    result = run_in_root("upgrade", item)
    assert result.returncode == 2
    err = result.stderr.decode()
    assert err.startswith("error: ITEMS: "), err
    if reason is not None:
        assert reason in err
    assert not scratch_root.state_dir.exists()


def test_a_download_failure_ends_before_any_removal(run_in_root, root, serve):
    install_by_hand(root, OLD)
    serve([OLD, NEW], missing=[NEW])
    # A failed fetch may keep its partial file for the next try.
    result = run_in_root("upgrade", "-y", unchecked={Check.NO_CACHE_TEMPORARIES})
    assert result.returncode == 1
    assert re.search(r"^error: .+", result.stderr.decode(), re.M), result.stderr
    assert installed(root) == [(ident(OLD), "foo", "")]
    assert (root.inside(store_dir(OLD)) / "payload").exists()
    assert not root.inside(store_dir(NEW)).exists()


def test_a_package_still_needed_ends_at_its_removal(run_in_root, root, serve):
    user = manifest("app", "1.0.0", dependencies=["foo"])
    install_by_hand(root, OLD)
    install_by_hand(root, user, depends_on=[OLD])
    serve([OLD, NEW, user])
    result = run_in_root("upgrade", "-y")
    assert result.returncode == 1
    assert result.stderr.decode().endswith(
        "error: some packages depends on the package to be removed\n"), result.stderr
    assert sorted(installed(root)) == [(ident(user), "app", ""), (ident(OLD), "foo", "")]
    assert (root.inside(store_dir(OLD)) / "payload").exists()
    assert not root.inside(store_dir(NEW)).exists()
