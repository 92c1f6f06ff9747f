"""The terminal runner shows what a person would see on a screen of the given size."""
import pytest

from support.checks import Check


def run_shell(run_on_terminal, script, **settings):
    return run_on_terminal("-c", script, program="/bin/sh", **settings)


def test_the_screen_shows_colours_and_a_hidden_cursor(run_on_terminal):
    finished = run_shell(run_on_terminal,
                         r"printf '\033[?25l\033[31mred\033[0m plain\n\033[32mok\033[0m\n'")
    assert finished.status == 0
    assert finished.display.lines == ["red plain", "ok"]
    assert finished.display.runs(0) == [("red", "red"), (" plain", "default")]
    assert finished.display.runs(1) == [("ok", "green")]
    assert finished.display.cursor_hidden
    assert finished.display.cursor == (2, 0)


def test_the_cursor_shows_again_when_the_program_asks(run_on_terminal):
    finished = run_shell(run_on_terminal, r"printf '\033[?25lbusy\r\033[K\033[?25hdone'")
    assert (finished.display.lines, finished.display.cursor_hidden) == (["done"], False)


def test_the_terminal_has_the_size_asked_for_and_wraps_long_lines(run_on_terminal):
    finished = run_shell(run_on_terminal, "stty size; printf '%040d\\n' 0", rows=7, cols=33)
    assert finished.display.lines == ["7 33", "0" * 33, "0" * 7]


def test_lines_scrolled_off_the_top_are_gone(run_on_terminal):
    finished = run_shell(run_on_terminal, "i=1; while [ $i -le 30 ]; do echo $i; i=$((i+1)); done",
                         rows=24)
    assert finished.display.lines == [str(i) for i in range(8, 31)]


def test_a_line_drawn_again_in_place_shows_its_last_form(run_on_terminal):
    finished = run_shell(run_on_terminal, r"printf '[  10%%]\r[ 100%%]\n'")
    assert finished.display.lines == ["[ 100%]"]


def test_keys_typed_after_a_prompt_reach_the_program(runner):
    with runner.terminal("-c", 'printf "name? "; read name; echo "hello $name"',
                         program="/bin/sh") as term:
        assert term.read_until("name?").lines == ["name?"]
        term.send("korvel\r")
        finished = term.finish()
    assert (finished.status, finished.display.lines) == (0, ["name? korvel", "hello korvel"])


def test_waiting_for_text_that_never_comes_fails_with_the_screen(runner):
    with runner.terminal("-c", "echo something else", program="/bin/sh") as term:
        with pytest.raises(AssertionError, match="'wanted' never appeared; the screen shows:\n"
                                                 "something else"):
            term.read_until("wanted")


def test_a_program_ended_by_a_signal_fails_the_run_unless_told(runner):
    script = "kill -TERM $$"
    with pytest.raises(AssertionError, match="killed by signal 15"):
        runner.run_on_terminal("-c", script, program="/bin/sh")
    finished = runner.run_on_terminal("-c", script, program="/bin/sh",
                                      unchecked={Check.NOT_KILLED})
    assert finished.status == -15
