"""upgrade: installed packages with a newer candidate in the repositories are replaced, every
old version removed before any new one is installed, each step a numbered line above the bar."""
import hashlib
import re
import sqlite3
import contextlib
import json

import pytest

from support import scenario
from support.checks import Check
from support.packages import File, build_package, ident, manifest

ARCH = "x86_64-tamrel-linux"


def install_by_hand(root, pkg_manifest, install_spec=None):
    """The state an install of `pkg_manifest` leaves: its row, its store directory with one file
    and its (empty) links file."""
    scenario.record_installation(root, pkg_manifest, install_spec=install_spec)
    text = ident(pkg_manifest)
    store = store_dir(root, pkg_manifest)
    store.mkdir(parents=True)
    (store / "payload").write_text(text)
    links = root.state_dir / "links_files" / text
    links.parent.mkdir(parents=True, exist_ok=True)
    links.write_text("")


def store_dir(root, pkg_manifest):
    return root.pkg_dir / hashlib.sha3_224(ident(pkg_manifest).encode()).hexdigest()


def serve_repository(root, nginx, offered, missing=(), installed_size=3072):
    """Serves a repository "main" holding the packages `offered` (their archives on the server
    except those in `missing`), configures it and puts its index in the cache."""
    index = nginx.root / "repo.db"
    with contextlib.closing(sqlite3.connect(index)) as db, db:
        db.execute('CREATE TABLE "package"("pkg_name" TEXT NOT NULL, "pkg_version" TEXT NOT '
                   'NULL, "pkg_arch" TEXT NOT NULL, "pkg_manifest" TEXT NOT NULL, '
                   '"download_size" INTEGER NOT NULL, "installed_size" INTEGER NOT NULL, '
                   '"checksum" TEXT NOT NULL, PRIMARY KEY("pkg_name", "pkg_version", '
                   '"pkg_arch"))')
        db.execute('CREATE TABLE "concept"("id" INTEGER PRIMARY KEY AUTOINCREMENT, '
                   '"concept_ident" TEXT NOT NULL, "provider" TEXT NOT NULL)')
        for pkg_manifest in offered:
            archive = build_package(nginx.root / f"{ident(pkg_manifest)}.pkg", pkg_manifest,
                                    bundle={"data.txt": File(ident(pkg_manifest))})
            data = archive.read_bytes()
            if pkg_manifest in missing:
                archive.unlink()
            db.execute('INSERT INTO "package" VALUES(?, ?, ?, ?, ?, ?, ?)',
                       (pkg_manifest["name"], pkg_manifest["version"], pkg_manifest["arch"],
                        json.dumps(pkg_manifest), len(data), installed_size,
                        "sha3-512:" + hashlib.sha3_512(data).hexdigest()))
    repos_d = root.config_dir / "repos.d"
    repos_d.mkdir(parents=True, exist_ok=True)
    (repos_d / "main.toml").write_text(f'[main]\nurl = "{nginx.url("/")}"\n')
    cached = root.cache_dir / "repo" / "main"
    cached.mkdir(parents=True, exist_ok=True)
    (cached / "repo.db").write_bytes(index.read_bytes())


def installed(root):
    return [(row["pkg_name"], row["pkg_version"], row["install_pkgspec"])
            for row in scenario.local_rows(root, "installation")]


@pytest.fixture
def root(run_in_root, scratch_root):
    scenario.assert_ran(run_in_root("init-db"), 0)
    return scratch_root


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
def test_nothing_to_do(run_in_root, root, nginx, installs, offered, items):
    for pkg_manifest in installs:
        install_by_hand(root, pkg_manifest)
    serve_repository(root, nginx, offered)
    before = installed(root)
    scenario.assert_ran(run_in_root("upgrade", "-y", *items), 0, stderr="Nothing to do today.\n")
    assert installed(root) == before


def test_one_newer_version_replaces_the_old(run_in_root, root, nginx):
    install_by_hand(root, OLD, install_spec="foo @x86_64-tamrel-linux")
    serve_repository(root, nginx, [OLD, NEW])
    download = len((nginx.root / f"{ident(NEW)}.pkg").read_bytes())
    result = run_in_root("upgrade", "--yes")
    spec = "foo @x86_64-tamrel-linux"
    expected = ("The following packages are to be changed during upgradation:\n\n"
                f" pkgspec                  | version | operation | notes \n"
                f"--------------------------+---------+-----------+-------\n"
                f" {spec} | 2.0.0   | install   |       \n"
                f" foo                      | 1.0.0   | remove    |       \n"
                f"\nDownload size: {download} B\nInstalled size: 3.00 KiB\n")
    scenario.assert_ran(result, 0, stdout=expected, stderr="y\n")
    assert installed(root) == [("foo", "2.0.0", spec)]
    assert not store_dir(root, OLD).exists()
    assert (store_dir(root, NEW) / "data.txt").read_text() == ident(NEW)


def test_sizes_count_the_installs_only(run_in_root, root, nginx):
    dependency = manifest("bar", "1.0.0")
    new = manifest("foo", "2.0.0", dependencies=["bar"])
    install_by_hand(root, OLD)
    serve_repository(root, nginx, [OLD, new, dependency], installed_size=1024)
    download = sum(len((nginx.root / f"{ident(m)}.pkg").read_bytes()) for m in (new, dependency))
    result = run_in_root("upgrade", "-y")
    scenario.assert_ran(result, 0, stdout=plan_text(
        [("bar", "1.0.0", "install"), ("foo", "2.0.0", "install"), ("foo", "1.0.0", "remove")],
        f"{download} B", "2.00 KiB"), stderr="y\n")
    assert installed(root) == [("bar", "1.0.0", "bar"), ("foo", "2.0.0", "foo")]


def test_each_new_package_gets_the_auto_install_mark_of_its_plan_entry(run_in_root, root, nginx):
    dependency = manifest("bar", "1.0.0")
    new = manifest("foo", "2.0.0", dependencies=["bar"])
    install_by_hand(root, OLD)
    serve_repository(root, nginx, [OLD, new, dependency])
    scenario.assert_ran(run_in_root("upgrade", "-y"), 0, stdout=re.compile("."), stderr="y\n")
    # The replacement is asked for; the dependency it newly needs is pulled in.
    assert [(row["pkg_name"], row["install_flags"])
            for row in scenario.local_rows(root, "installation")] == \
        [("bar", "auto-install "), ("foo", "")]


@pytest.mark.parametrize("installed_size, shown", [
    (-5, "0 B"),
    (2**63 - 1, "16.00 EiB"),
], ids=["negative counts as nothing", "largest signed size, summed without wrapping"])
def test_a_hostile_installed_size_shows_sanely(run_in_root, root, nginx, installed_size, shown):
    dependency = manifest("bar", "1.0.0")
    new = manifest("foo", "2.0.0", dependencies=["bar"])
    install_by_hand(root, OLD)
    serve_repository(root, nginx, [OLD, new, dependency], installed_size=installed_size)
    result = run_in_root("upgrade", "-y")
    assert f"\nInstalled size: {shown}\n" in result.stdout.decode()
    scenario.assert_ran(result, 0, stdout=re.compile("."), stderr="y\n")


def step_lines(display):
    return [line for line in display.lines if re.match(r"\[\d+/\d+\] (Removing|Installing)", line)]


def test_steps_are_numbered_across_removals_and_installs(run_on_terminal, root, nginx):
    dependency = manifest("bar", "1.0.0")
    new = manifest("foo", "2.0.0", dependencies=["bar"])
    install_by_hand(root, OLD)
    serve_repository(root, nginx, [OLD, new, dependency])
    finished = run_on_terminal("--chroot", root.path, "upgrade", "-y", cols=160)
    assert finished.status == 0
    lines = step_lines(finished.display)
    assert lines == ['[1/3] Removing "foo=1.0.0@x86_64-tamrel-linux"...',
                     '[2/3] Installing "bar"...', '[3/3] Installing "foo"...']
    rows = [finished.display.lines.index(line) for line in lines]
    assert (ident(OLD), "red") in finished.display.runs(rows[0])
    assert ("bar", "green") in finished.display.runs(rows[1])
    assert finished.display.lines[-1].endswith(" 3/3")


@pytest.mark.parametrize("keys, upgraded", [("\r", True), ("n\r", False), ("y\r", True)],
                         ids=["enter takes yes", "n aborts", "y upgrades"])
def test_confirmation(runner, root, nginx, keys, upgraded):
    install_by_hand(root, OLD)
    serve_repository(root, nginx, [OLD, NEW])
    with runner.terminal("--chroot", root.path, "upgrade", cols=160) as term:
        term.read_until("Confirm to continue?")
        term.send(keys)
        finished = term.finish()
    assert finished.status == 0
    assert any("Aborting." in line for line in finished.display.lines) != upgraded
    assert installed(root) == [("foo", "2.0.0" if upgraded else "1.0.0", "foo")]
    assert store_dir(root, OLD).exists() != upgraded


def test_no_terminal_and_no_yes_aborts(run_in_root, root, nginx):
    install_by_hand(root, OLD)
    serve_repository(root, nginx, [OLD, NEW])
    result = run_in_root("upgrade")
    assert result.returncode == 0
    assert result.stderr.decode().endswith("Aborting.\n")
    assert installed(root) == [("foo", "1.0.0", "foo")]
    assert not (root.cache_dir / "repo" / "main" / f"{ident(NEW)}.pkg").exists()


def test_named_items_limit_the_upgrade(run_in_root, root, nginx):
    other_old, other_new = manifest("baz", "1.0.0"), manifest("baz", "2.0.0")
    install_by_hand(root, OLD)
    install_by_hand(root, other_old)
    serve_repository(root, nginx, [OLD, NEW, other_old, other_new])
    scenario.assert_ran(run_in_root("upgrade", "-y", "baz"), 0,
                        stdout=re.compile(r"(?s).*baz .*"), stderr="y\n")
    assert sorted(installed(root)) == [("baz", "2.0.0", "baz"), ("foo", "1.0.0", "foo")]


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


def test_a_download_failure_ends_before_any_removal(run_in_root, root, nginx):
    install_by_hand(root, OLD)
    serve_repository(root, nginx, [OLD, NEW], missing=[NEW])
    # A failed fetch may keep its partial file for the next try.
    result = run_in_root("upgrade", "-y", unchecked={Check.NO_CACHE_TEMPORARIES})
    assert result.returncode == 1
    assert re.search(r"^error: .+", result.stderr.decode(), re.M), result.stderr
    assert installed(root) == [("foo", "1.0.0", "foo")]
    assert (store_dir(root, OLD) / "payload").exists()
    assert not store_dir(root, NEW).exists()


def test_a_package_still_needed_ends_at_its_removal(run_in_root, root, nginx):
    user = manifest("app", "1.0.0", dependencies=["foo"])
    install_by_hand(root, OLD)
    install_by_hand(root, user)
    with contextlib.closing(sqlite3.connect(root.state_dir / "local.db")) as db, db:
        db.execute('INSERT INTO "dependency"("pkg_ident_a", "pkg_ident_b") VALUES(?, ?)',
                   (ident(user), ident(OLD)))
    serve_repository(root, nginx, [OLD, NEW, user])
    result = run_in_root("upgrade", "-y")
    assert result.returncode == 1
    assert result.stderr.decode().endswith(
        "error: some packages depends on the package to be removed\n"), result.stderr
    assert sorted(installed(root)) == [("app", "1.0.0", "app"), ("foo", "1.0.0", "foo")]
    assert (store_dir(root, OLD) / "payload").exists()
    assert not store_dir(root, NEW).exists()
