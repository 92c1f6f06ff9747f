"""The program as a whole: help and the exit statuses of the command line, and what every
command settles before anything else (the mask it creates with, what a closed output does)."""
import os
import re
import stat

import pytest

from support import packages, scenario
from support.packages import File
from support.scenario import assert_ran
from support.served import Offer

NO_SUCH_FILE = "No such file or directory (os error 2)"


def test_help_goes_to_standard_output_with_status_zero(run_cli):
    assert_ran(run_cli("--help"), 0, stdout=re.compile(r"^Usage: korvel-cli "))


def test_no_argument_prints_help_on_standard_error_with_status_two(run_cli):
    assert_ran(run_cli(), 2, stderr=re.compile(r"^Usage: korvel-cli "))


def test_help_on_a_terminal(run_on_terminal):
    finished = run_on_terminal("--help", rows=30, cols=100)
    assert finished.status == 0
    assert finished.display.lines[0] == "Usage: korvel-cli [OPTIONS] [SUBCOMMAND]"
    assert "  init-db                     Explicitly initialize the database" in \
        finished.display.lines


@pytest.mark.parametrize("args", [["help"], ["help", "install"], ["install", "--help"],
                                  ["init-db", "-h"]])
def test_help_subcommand_and_help_flags_print_on_standard_output(run_cli, args):
    assert_ran(run_cli(*args), 0, stdout=re.compile(r"Usage: korvel-cli"))


def test_help_of_a_subcommand_describes_it(run_cli):
    assert_ran(run_cli("help", "install"), 0, stdout=re.compile("Install one or more packages"))


@pytest.mark.parametrize("args, mentioned", [
    (["--version"], "--version"),
    (["--chroot", "ROOT", "--chroot", "ROOT", "init-db"], "--chroot"),
    (["--chroot", "ROOT"], "requires a subcommand"),
    (["init-db", "--chroot", "ROOT"], "--chroot"),
    (["no-such-subcommand"], "no-such-subcommand"),
])
def test_usage_errors_exit_with_two_on_standard_error(run_cli, tmp_path, args, mentioned):
    result = run_cli(*(tmp_path if arg == "ROOT" else arg for arg in args))
    assert_ran(result, 2, stderr=re.compile(rf"^error: .*{re.escape(mentioned)}"))
    # The parse ended the program before anything was created.
    assert list(tmp_path.iterdir()) == []


def test_a_missing_root_fails_with_the_system_error(run_cli, tmp_path):
    assert_ran(run_cli("--chroot", tmp_path / "missing", "init-db"), 1,
               stderr=f"error: {NO_SUCH_FILE}\n")


@pytest.mark.parametrize("lang, prefix", [
    ("zh_CN.UTF-8", "错误："), ("ja_JP.UTF-8", "エラー："), ("zh_CN.utf8", "error: "),
    ("ja_JP", "error: "), ("", "error: "), (None, "error: "), ("C.UTF-8", "error: "),
])
def test_the_error_line_follows_lang(run_cli, tmp_path, lang, prefix):
    result = run_cli("--chroot", tmp_path / "missing", "init-db", env={"LANG": lang})
    assert_ran(result, 1, stderr=f"{prefix}{NO_SUCH_FILE}\n")


@pytest.mark.parametrize("lang, prefix", [("C.UTF-8", "error: "), ("ja_JP.UTF-8", "エラー：")])
def test_the_error_line_is_red_on_a_terminal(run_on_terminal, tmp_path, lang, prefix):
    finished = run_on_terminal("--chroot", tmp_path / "missing", "init-db", env={"LANG": lang})
    assert finished.status == 1
    assert finished.display.runs(0) == [(prefix + NO_SUCH_FILE, "red")]
    assert finished.display.lines == [prefix + NO_SUCH_FILE]


def test_error_colour_follows_standard_output_into_a_file(run_on_terminal, cli_binary, tmp_path):
    # Standard output on a terminal, standard error into a file: the file gets the colour.
    captured = tmp_path / "stderr.txt"
    finished = run_on_terminal("-c", 'exec "$0" "$@" 2>"$STDERR_FILE"', cli_binary,
                               "--chroot", tmp_path / "missing", "init-db", program="/bin/sh",
                               env={"STDERR_FILE": str(captured)})
    assert (finished.status, finished.display.lines) == (1, [])
    assert captured.read_text() == f"\x1b[31merror: {NO_SUCH_FILE}\x1b[0m\n"


def test_no_error_colour_when_standard_output_is_redirected(run_on_terminal, cli_binary, tmp_path):
    # Standard error on a terminal, standard output redirected: no colour.
    finished = run_on_terminal("-c", 'exec "$0" "$@" >/dev/null', cli_binary,
                               "--chroot", tmp_path / "missing", "init-db", program="/bin/sh")
    assert finished.status == 1
    assert finished.display.runs(0) == [(f"error: {NO_SUCH_FILE}", "default")]
    assert b"\x1b" not in finished.output


@pytest.mark.parametrize("env", [{"NO_COLOR": "1"}, {"TERM": "dumb"}, {"CLICOLOR": "0"}])
def test_colours_turned_off_by_the_environment(run_on_terminal, tmp_path, env):
    finished = run_on_terminal("--chroot", tmp_path / "missing", "init-db", env=env)
    assert finished.status == 1
    assert finished.display.runs(0) == [(f"error: {NO_SUCH_FILE}", "default")]
    assert b"\x1b" not in finished.output


# --- What every command settles first ---------------------------------------------------------

TOOL = packages.manifest("tool", "1.0")
# What a configure script was started with: its umask, and whether SIGPIPE ends a shell it
# starts (status 141) or is ignored (the shell lives on to exit with 0).
SETTINGS_RECORDER = ("#!/bin/sh\numask > /script-umask\n"
                     "sh -c 'kill -s PIPE $$; exit 0'\necho $? > /script-sigpipe\n")


def mode_of(root, path: str) -> str:
    return oct(stat.S_IMODE(os.lstat(root.inside(path)).st_mode))


@pytest.mark.parametrize("caller_umask", [0o000, 0o077])
def test_what_commands_create_does_not_follow_the_callers_umask(
        run_in_root, scratch_root, served_repository, caller_umask):
    repo = served_repository().offer(Offer(TOOL, {
        "bundle": {"bin/tool": File("#!/bin/sh\n", 0o755)},
        "links": [{"from": "bin/tool", "to": "/usr/local/bin/tool", "default": True}],
        "configure": {"10-settings": SETTINGS_RECORDER}}))
    repo.use_in(scratch_root)
    assert_ran(run_in_root("update", umask=caller_umask), 0, stdout=re.compile(".*", re.S))
    assert_ran(run_in_root("install", "-y", "tool", umask=caller_umask), 0,
               stdout=re.compile(".", re.S), stderr="y\n")

    ident = packages.ident(TOOL)
    directories = ["/pkg", scenario.store_dir(TOOL), "/var/lib/korvel",
                   "/var/lib/korvel/configure", scenario.configure_dir(TOOL),
                   "/var/lib/korvel/links_files", "/usr", "/usr/local", "/usr/local/bin",
                   "/var/cache", "/var/cache/korvel", "/var/cache/korvel/repo",
                   "/var/cache/korvel/repo/main"]
    files = [scenario.links_file(TOOL), "/var/lib/korvel/korvel.lock",
             "/var/lib/korvel/local.db", "/var/cache/korvel/repo/main/repo.db",
             f"/var/cache/korvel/repo/main/{ident}.pkg"]
    assert {path: mode_of(scratch_root, path) for path in directories + files} == {
        **{path: "0o755" for path in directories}, **{path: "0o644" for path in files}}
    # The package's own modes are its archive's.
    assert mode_of(scratch_root, scenario.store_dir(TOOL) + "/bin/tool") == "0o755"
    assert mode_of(scratch_root, scenario.configure_dir(TOOL) + "/10-settings") == "0o755"
    assert scratch_root.inside("/script-umask").read_text() == "0022\n"
    # The command ignores SIGPIPE; the script it starts does not.
    assert scratch_root.inside("/script-sigpipe").read_text() == "141\n"


PACKAGES = [packages.manifest(f"p{number}", "1.0") for number in range(15)]


@pytest.mark.parametrize("reader", [None, ["head", "-n", "1"]], ids=["gone", "head"])
def test_a_command_whose_output_goes_away_still_does_all_its_work(runner, initialised, reader):
    for pkg_manifest in PACKAGES:
        scenario.install_by_hand(initialised, pkg_manifest, payload={"f": "x"})
    result, shown = runner.run_piped("--chroot", initialised.path, "remove", "-y",
                                     *(m["name"] for m in PACKAGES), reader=reader)
    # What could not be written is lost; the removal is done and succeeded.
    assert (result.returncode, result.stderr) == (0, b"")
    assert scenario.installed(initialised) == []
    assert [scenario.store_dir(m) for m in PACKAGES
            if initialised.inside(scenario.store_dir(m)).exists()] == []
    assert shown == (b"" if reader is None else b"The following packages are to be removed:\n")
