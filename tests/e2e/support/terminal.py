"""Runs a program on a pseudo-terminal and keeps a model of the screen it draws, so that tests
of prompts, colours and progress bars compare what a person sees rather than escape codes."""
import dataclasses
import time
from typing import Callable, List, Optional, Sequence, Tuple, Union

import pexpect
import pyte

from support.environment import child_env


@dataclasses.dataclass(frozen=True)
class Display:
    """The screen at one moment."""
    lines: List[str]  # each row without trailing blanks; blank rows at the bottom left out
    cursor: Tuple[int, int]  # row, column
    cursor_hidden: bool
    # Per row, the runs of text of one foreground colour (pyte's names: "default", "red", …).
    colour_runs: List[List[Tuple[str, str]]]

    @property
    def text(self) -> str:
        return "\n".join(self.lines)

    def runs(self, row: int) -> List[Tuple[str, str]]:
        """The row's text cut where its foreground colour changes, trailing blanks left out."""
        return self.colour_runs[row]


def _runs(line, columns: int) -> List[Tuple[str, str]]:
    runs: List[Tuple[str, str]] = []
    for column in range(columns):
        char = line[column]
        if runs and runs[-1][1] == char.fg:
            runs[-1] = (runs[-1][0] + char.data, char.fg)
        else:
            runs.append((char.data, char.fg))
    while runs and runs[-1][0].strip() == "" and runs[-1][1] == "default":
        runs.pop()
    if runs and runs[-1][1] == "default":
        runs[-1] = (runs[-1][0].rstrip(), "default")
    return runs


def display_of(screen: pyte.Screen) -> Display:
    lines = [line.rstrip() for line in screen.display]
    while lines and not lines[-1]:
        lines.pop()
    runs = [_runs(screen.buffer[row], screen.columns) for row in range(screen.lines)]
    return Display(lines, (screen.cursor.y, screen.cursor.x), screen.cursor.hidden, runs)


@dataclasses.dataclass(frozen=True)
class Finished:
    status: int  # the exit status, or minus the signal that ended the program
    display: Display
    output: bytes  # every byte the program wrote to the terminal


class Terminal:
    """A program running on a terminal of `rows` x `cols` with TERM=xterm. Use it as a context
    manager: a program still running at the end of the block is ended."""

    def __init__(self, program, args: Sequence = (), rows: int = 24, cols: int = 80,
                 env: Optional[dict] = None, timeout: float = 30,
                 after_finish: Optional[Callable[[int], None]] = None):
        self.screen = pyte.Screen(cols, rows)
        self._stream = pyte.ByteStream(self.screen)
        self._output = bytearray()
        self._timeout = timeout
        self._after_finish = after_finish
        self.child = pexpect.spawn(str(program), [str(arg) for arg in args],
                                   env=child_env(env, TERM="xterm"), dimensions=(rows, cols),
                                   timeout=timeout, encoding=None)
        # pexpect's own pauses before each send and after closing: the tests wait for what
        # they need on the screen instead, and the program has been waited for before close.
        self.child.delaybeforesend = None
        self.child.delayafterclose = self.child.ptyproc.delayafterclose = 0

    def __enter__(self) -> "Terminal":
        return self

    def __exit__(self, *exc) -> None:
        if self.child.isalive():
            self.child.close(force=True)

    @property
    def display(self) -> Display:
        return display_of(self.screen)

    def send(self, keys: Union[str, bytes]) -> None:
        """Types `keys` on the terminal."""
        self.child.send(keys)

    def _read(self, timeout: float) -> bool:
        """Feeds what the program writes next to the screen; False once it has closed the
        terminal."""
        try:
            data = self.child.read_nonblocking(65536, timeout=max(timeout, 0))
        except pexpect.EOF:
            return False
        except pexpect.TIMEOUT:
            raise AssertionError(f"no output for {self._timeout} s; the screen shows:\n"
                                 f"{self.display.text}") from None
        self._output += data
        self._stream.feed(data)
        return True

    def read_until(self, text: str) -> Display:
        """Reads until `text` is on the screen (within one row), and returns the screen."""
        deadline = time.monotonic() + self._timeout
        while not any(text in line for line in self.screen.display):
            if not self._read(deadline - time.monotonic()):
                raise AssertionError(f"{text!r} never appeared; the screen shows:\n"
                                     f"{self.display.text}")
        return self.display

    def finish(self) -> Finished:
        """Reads until the program ends and returns its status and last screen."""
        deadline = time.monotonic() + self._timeout
        while self._read(deadline - time.monotonic()):
            pass
        self.child.wait()
        self.child.close()
        status = self.child.exitstatus
        if status is None:
            status = -self.child.signalstatus
        if self._after_finish is not None:
            self._after_finish(status)
        return Finished(status, self.display, bytes(self._output))

