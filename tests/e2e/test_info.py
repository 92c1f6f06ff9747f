"""info: the manifest and installation record of the one installed package a spec names."""
import fcntl
import shutil
import sqlite3

import pytest

from support import packages, scenario
from support.checks import Check

ARCH = packages.manifest("x")["arch"]
UTC = {"TZ": "UTC"}


def full_manifest():
    return packages.manifest(
        "foo", "1.2.0", description="A tool.\nSecond line.",
        maintainers=["Ann <ann@example.org>", "Bo"],
        dependencies=["bar(>=1.0)", "baz@" + ARCH],
        recommendations=["qux (<=2.0)"], provides=["virt"])


FULL_VALUES = [
    "foo", "1.2.0", ARCH, "A tool.\nSecond line.",
    ["Ann <ann@example.org>", "Bo"], ["bar (>=1.0)", "baz @" + ARCH], ["qux (<=2.0)"],
    "foo (>=1)", "2023-11-14 22:13:20 +00:00", "1.50 KiB",
]
ENGLISH = ["Package name", "Package version", "Package architecture", "Description",
           "Maintainers", "Dependencies", "Recommendations", "Install package spec",
           "Install date", "Installed size"]
JAPANESE = ["パッケージ名", "バージョン", "アーキテクチャ", "説明", "メンテナー", "依存関係",
            "推奨パッケージ", "インストール要求", "インストール日時", "インストール後サイズ"]


def shown(labels, values):
    """The lines info prints for these labels and values, in their order."""
    text = ""
    for label, value in zip(labels, values):
        if isinstance(value, list):
            text += f"{label}:\n" + "".join(f"    - {element}\n" for element in value)
        else:
            text += f"{label}: {value}\n"
    return text


@pytest.mark.parametrize("lang, labels", [("C.UTF-8", ENGLISH), ("ja_JP.UTF-8", JAPANESE)])
def test_every_line_in_its_order(run_in_root, scratch_root, initialised, lang, labels):
    scenario.record_installation(scratch_root, full_manifest(), "foo (>=1)", date=1_700_000_000,
                                 size=1536)
    scenario.assert_ran(run_in_root("info", "foo", env={"LANG": lang, **UTC}), 0,
                        stdout=shown(labels, FULL_VALUES))


def test_a_bare_package_prints_six_lines(run_in_root, scratch_root, initialised):
    scenario.record_installation(scratch_root, packages.manifest("foo"), date=0, size=100)
    result = run_in_root("info", "foo", env=UTC)
    scenario.assert_ran(result, 0, stdout=shown(
        [ENGLISH[i] for i in (0, 1, 2, 7, 8, 9)],
        ["foo", "1.0.0", ARCH, "foo", "1970-01-01 00:00:00 +00:00", "100 B"]))
    assert len(result.stdout.splitlines()) == 6


@pytest.mark.parametrize("field, value, label", [
    ("maintainers", ["Ann"], "Maintainers"),
    ("dependencies", ["bar"], "Dependencies"),
    ("recommendations", ["bar"], "Recommendations"),
])
def test_each_list_alone(run_in_root, scratch_root, initialised, field, value, label):
    scenario.record_installation(scratch_root, packages.manifest("foo", **{field: value}))
    lines = run_in_root("info", "foo", env=UTC).stdout.decode().splitlines()
    assert lines[3:5] == [f"{label}:", "    - " + value[0]]
    assert len(lines) == 8


@pytest.mark.parametrize("zone, seconds, date", [
    ("UTC", 0, "1970-01-01 00:00:00 +00:00"),
    ("Asia/Tokyo", 0, "1970-01-01 09:00:00 +09:00"),
    ("UTC", 1_700_000_000, "2023-11-14 22:13:20 +00:00"),
    ("Asia/Tokyo", 1_700_000_000, "2023-11-15 07:13:20 +09:00"),
    ("UTC", -1, "1969-12-31 23:59:59 +00:00"),
])
def test_install_date_in_the_local_zone(run_in_root, scratch_root, initialised, zone, seconds,
                                        date):
    zone_file = scratch_root.inside("/usr/share/zoneinfo/Asia/Tokyo")
    zone_file.parent.mkdir(parents=True)
    shutil.copy("/usr/share/zoneinfo/Asia/Tokyo", zone_file)
    scenario.record_installation(scratch_root, packages.manifest("foo"), date=seconds)
    lines = run_in_root("info", "foo", env={"TZ": zone}).stdout.decode().splitlines()
    assert lines[4] == f"Install date: {date}"


@pytest.mark.parametrize("size, text", [
    (0, "0 B"), (100, "100 B"), (1023, "1023 B"), (1536, "1.50 KiB"),
    (1048575, "1024.00 KiB"), (1048576, "1.00 MiB"), (5 * 2**40, "5.00 TiB"),
])
def test_installed_size(run_in_root, scratch_root, initialised, size, text):
    scenario.record_installation(scratch_root, packages.manifest("foo"), size=size)
    lines = run_in_root("info", "foo", env=UTC).stdout.decode().splitlines()
    assert lines[5] == f"Installed size: {text}"


def test_a_spec_matching_a_provided_concept(run_in_root, scratch_root, initialised):
    provider = packages.manifest("bar", provides=["virt"])
    scenario.record_installation(scratch_root, provider)
    with sqlite3.connect(scratch_root.inside("/" + scenario.LOCAL_DB)) as db:
        db.execute('INSERT INTO "concept"("concept_ident", "provider") VALUES(?, ?)',
                   ("virt", packages.ident(provider)))
    lines = run_in_root("info", "virt", env=UTC).stdout.decode().splitlines()
    assert lines[0] == "Package name: bar"


def test_two_matches_print_the_error_and_the_matches(run_in_root, scratch_root, initialised):
    older, newer = packages.manifest("foo", "1.0"), packages.manifest("foo", "2.0")
    scenario.record_installation(scratch_root, older)
    scenario.record_installation(scratch_root, newer)
    scenario.assert_ran(
        run_in_root("info", "foo"), 1,
        stderr="error: The specified package spec was not unique.\n"
               "note: The following packages were matched:\n"
               f" - {packages.ident(older)}\n - {packages.ident(newer)}\n\n")
    # A requirement that only one of them meets names it alone.
    assert run_in_root("info", "foo (>=2)", env=UTC).stdout.startswith(
        b"Package name: foo\nPackage version: 2.0\n")


@pytest.mark.parametrize("spec", ["nothere", "foo (>=2)", "foo @other-arch", "Foo"])
def test_no_match(run_in_root, scratch_root, initialised, spec):
    scenario.record_installation(scratch_root, packages.manifest("foo", "1.0"))
    scenario.assert_ran(run_in_root("info", spec), 1,
                        stderr="error: The specified package was not found.\n")


def test_without_database_fails_and_creates_nothing(run_in_root, scratch_root):
    before = scenario.tree(scratch_root)
    scenario.assert_ran(run_in_root("info", "foo"), 1,
                        stderr="error: unable to open database file: /var/lib/korvel/local.db\n")
    assert scenario.tree(scratch_root) == before
    assert not scratch_root.state_dir.exists()


def test_reads_without_the_lock_and_creates_nothing(run_in_root, scratch_root, initialised):
    scenario.record_installation(scratch_root, packages.manifest("foo"))
    for made_by_init_db in (scratch_root.cache_dir, scratch_root.config_dir,
                            scratch_root.pkg_dir):
        shutil.rmtree(made_by_init_db)
    lock = scratch_root.state_dir / "korvel.lock"
    lock.unlink()
    before = scenario.tree(scratch_root)
    scenario.assert_ran(run_in_root("info", "foo", env=UTC), 0,
                        stdout=scenario.re.compile("^Package name: foo\n"))
    assert scenario.tree(scratch_root) == before
    # Another instance holding the lock does not hold info up.
    with open(lock, "w") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        result = run_in_root("info", "foo", unchecked={Check.LOCK_FREE})
        assert result.returncode == 0 and result.stdout.startswith(b"Package name: foo\n")


@pytest.mark.parametrize("args", [(), ("foo (",), ("a b",), ("foo", "bar")])
def test_usage_errors_open_nothing(run_in_root, scratch_root, args):
    result = run_in_root("info", *args)
    scenario.assert_ran(result, 2, stderr=scenario.re.compile("^error: .*Usage: korvel-cli info",
                                                                scenario.re.S))
    assert not scratch_root.state_dir.exists()
