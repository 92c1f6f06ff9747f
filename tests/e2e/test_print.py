"""print: one configuration value by its dotted key."""
import pytest

from support import packages, scenario
from support.packages import HOST_ARCH
from support.scenario import store_dir


def test_host_arch(run_in_root, initialised):
    scenario.assert_ran(run_in_root("print", "profile.host_arch"), 0, stdout=HOST_ARCH + "\n")


@pytest.mark.parametrize("key, error", [
    ("profile.host_arch.x", "unsupported profile key"),
    ("profile.pkg_dir", "unsupported profile key"),
    ("profile", "unsupported profile key"),
    ("package", "unsupported profile key"),
    ("package.version", "unsupported profile key"),
    ("package.prefix.", "package not found"),
    ("package.prefix.foo", "package not found"),
    ("package.prefix.foo (", "invalid version number"),
    ("somethingelse", "unknown key somethingelse to print"),
    ("", "unknown key  to print"),
    ("Profile.host_arch", "unknown key Profile.host_arch to print"),
])
def test_failing_keys(run_in_root, initialised, key, error):
    scenario.assert_ran(run_in_root("print", key), 1, stderr=f"error: {error}\n")


def test_store_directory_of_the_first_match(run_in_root, scratch_root, initialised):
    older = packages.manifest("foo", "1.0")
    newer = packages.manifest("foo", "2.0")
    scenario.record_installation(scratch_root, older)
    scenario.record_installation(scratch_root, newer)
    scenario.assert_ran(run_in_root("print", "package.prefix.foo"), 0,
                        stdout=store_dir(older) + "\n")
    # The dots of the requirement belong to the spec.
    scenario.assert_ran(run_in_root("print", "package.prefix.foo (=2.0)"), 0,
                        stdout=store_dir(newer) + "\n")


def test_unknown_key_opens_nothing(run_in_root, scratch_root):
    scenario.assert_ran(run_in_root("print", "other"), 1,
                        stderr="error: unknown key other to print\n")
    assert not scratch_root.state_dir.exists()


@pytest.mark.parametrize("key", ["profile.host_arch", "profile.unsupported", "package.prefix.foo"])
def test_without_database_every_profile_key_fails(run_in_root, scratch_root, key):
    scenario.assert_ran(run_in_root("print", key), 1,
                        stderr="error: unable to open database file: /var/lib/korvel/local.db\n")
    assert not scratch_root.state_dir.exists()


@pytest.mark.parametrize("args", [(), ("a", "b")])
def test_usage_errors(run_in_root, args):
    assert run_in_root("print", *args).returncode == 2
