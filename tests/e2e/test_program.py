"""The program as a whole: help and the exit statuses of the command line."""
import re

import pytest

from support.scenario import assert_ran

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
