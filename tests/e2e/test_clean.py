"""clean: the downloaded archives leave the cache; everything else stays."""
import pytest

from support import scenario
from support.checks import Check


def repo_dir(root, name):
    path = root.cache_dir / "repo" / name
    path.mkdir(parents=True, exist_ok=True)
    return path


def test_an_empty_cache_prints_nothing(run_in_root, scratch_root):
    scenario.assert_ran(run_in_root("clean"), 0)
    assert (scratch_root.cache_dir / "repo").is_dir()


@pytest.mark.parametrize("flags", [(), ("-p",), ("--packages",)])
def test_only_archives_are_removed(run_in_root, scratch_root, flags):
    main = repo_dir(scratch_root, "main")
    for name in ("foo=1.0@x.pkg", ".pkg", "pkg", "repo.db", "notes.pkg.txt"):
        (main / name).write_text("x")
    (main / "bar=2.0@x.pkg.tmp").write_text("partial")
    # The partial download is meant to stay.
    result = run_in_root("clean", *flags, unchecked={Check.NO_CACHE_TEMPORARIES})
    scenario.assert_ran(result, 0)
    assert sorted(p.name for p in main.iterdir()) == [
        "bar=2.0@x.pkg.tmp", "notes.pkg.txt", "pkg", "repo.db"]


def test_verbose_reports_each_removal(run_in_root, scratch_root):
    (repo_dir(scratch_root, "main") / "foo=1.0@x.pkg").write_text("x")
    scenario.assert_ran(run_in_root("clean", "-v"), 0,
                        stderr='Removing file "/var/cache/korvel/repo/main/foo=1.0@x.pkg".\n')


def test_warnings_do_not_stop_the_walk(run_in_root, scratch_root):
    (repo_dir(scratch_root, "main") / "a.pkg").mkdir()
    (scratch_root.cache_dir / "repo" / "plain").write_text("not a directory")
    locked = repo_dir(scratch_root, "locked")
    (locked / "b.pkg").write_text("x")
    locked.chmod(0)
    (repo_dir(scratch_root, "other") / "c.pkg").write_text("x")
    try:
        result = run_in_root("clean")
    finally:
        locked.chmod(0o755)
    assert result.returncode == 0
    assert sorted(result.stderr.decode().splitlines()) == sorted([
        'warning: failed to remove file "/var/cache/korvel/repo/main/a.pkg": '
        "Is a directory (os error 21)",
        'warning: failed to read cache directory of repository "plain": '
        "Not a directory (os error 20)",
        'warning: failed to read cache directory of repository "locked": '
        "Permission denied (os error 13)",
    ])
    assert (locked / "b.pkg").exists()
    assert not (scratch_root.cache_dir / "repo" / "other" / "c.pkg").exists()


def test_warning_in_japanese(run_in_root, scratch_root):
    (repo_dir(scratch_root, "main") / "a.pkg").mkdir()
    result = run_in_root("clean", env={"LANG": "ja_JP.UTF-8"})
    scenario.assert_ran(result, 0, stderr='警告：ファイル "/var/cache/korvel/repo/main/a.pkg" '
                                          "の削除に失敗しました：Is a directory (os error 21)\n")
