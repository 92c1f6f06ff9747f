"""Runs korvel-cli for a test, with its own TMPDIR, and checks what every run leaves behind."""
import dataclasses
import os
import pathlib
import subprocess
from typing import Collection, Optional, Sequence, Tuple

from support import kills
from support.checks import Check, faults_after_run
from support.environment import child_env
from support.terminal import Finished, Terminal


@dataclasses.dataclass(frozen=True)
class Place:
    """Where a run keeps its state: the --chroot root on the host (None without one) and its
    TMPDIR, as given to the program and as seen from the host."""
    root: Optional[pathlib.Path]
    tmpdir: str
    host_tmpdir: pathlib.Path


def place_of(args: Sequence, host_tmpdir: pathlib.Path) -> Place:
    """A run that begins with --chroot ROOT uses ROOT's own /tmp; any other the test's
    directory `host_tmpdir`."""
    if len(args) >= 2 and str(args[0]) == "--chroot":
        root = pathlib.Path(args[1])
        return Place(root, "/tmp", root / "tmp")
    return Place(None, str(host_tmpdir), host_tmpdir)


@dataclasses.dataclass
class Runner:
    binary: pathlib.Path
    host_tmpdir: pathlib.Path  # TMPDIR of the runs without --chroot

    def _check(self, place: Place, args: Sequence, returncode: int,
               unchecked: Collection[Check], output: str = "") -> None:
        faults = faults_after_run(returncode, place.root, place.host_tmpdir, unchecked)
        if faults:
            raise AssertionError(f"after korvel-cli {' '.join(map(str, args))}:\n  "
                                 + "\n  ".join(faults) + f"\nits error output:\n{output}")

    def _env(self, place: Place, env: Optional[dict]) -> dict:
        return {"TMPDIR": place.tmpdir, **(env or {})}

    def run(self, *args, env: Optional[dict] = None, unchecked: Collection[Check] = (),
            prefix: Sequence[str] = (), **kwargs) -> subprocess.CompletedProcess:
        """Runs korvel-cli with standard input closed and both outputs captured, then checks
        what it left (see `Check`); a variable given as None in `env` is left out. `prefix`
        is a command that runs korvel-cli, such as strace and its options."""
        place = place_of(args, self.host_tmpdir)
        result = subprocess.run([*map(str, prefix), str(self.binary), *map(str, args)],
                                env=child_env(self._env(place, env)), stdin=subprocess.DEVNULL,
                                capture_output=True, timeout=60, **kwargs)
        self._check(place, args, result.returncode, unchecked,
                    result.stderr.decode(errors="replace"))
        return result

    def run_piped(self, *args, reader: Optional[Sequence[str]] = None,
                  env: Optional[dict] = None, unchecked: Collection[Check] = (),
                  **kwargs) -> Tuple[subprocess.CompletedProcess, bytes]:
        """Runs korvel-cli as `run` does, but with its standard output a pipe into the command
        `reader` (such as head -n 1, which ends after one line), or, with none, a pipe whose
        reading end is closed before korvel-cli starts, so that every write to it fails.
        Gives korvel-cli's run (no standard output) and what the reader printed."""
        place = place_of(args, self.host_tmpdir)
        read, write = os.pipe()
        reading = None
        try:
            if reader is not None:
                reading = subprocess.Popen([*map(str, reader)], stdin=read,
                                           stdout=subprocess.PIPE)
        finally:
            os.close(read)
        try:
            result = subprocess.run([str(self.binary), *map(str, args)],
                                    env=child_env(self._env(place, env)),
                                    stdin=subprocess.DEVNULL, stdout=write,
                                    stderr=subprocess.PIPE, timeout=60, **kwargs)
        finally:
            os.close(write)
        read_output = reading.communicate(timeout=60)[0] if reading is not None else b""
        self._check(place, args, result.returncode, unchecked,
                    result.stderr.decode(errors="replace"))
        return result, read_output

    def held(self, point: kills.KillPoint, *args, env: Optional[dict] = None,
             unchecked: Collection[Check] = ()) -> kills.Held:
        """korvel-cli started with `args` and held just after the call `point` (see
        `kills.Held`); its `resume()` lets it run to its end and checks it as `run` does."""
        place = place_of(args, self.host_tmpdir)
        return kills.Held([str(self.binary), *map(str, args)], point,
                          child_env(self._env(place, env)),
                          after=lambda status, output: self._check(place, args, status,
                                                                   unchecked, output))

    def terminal(self, *args, program=None, env: Optional[dict] = None,
                 unchecked: Collection[Check] = (), **settings) -> Terminal:
        """korvel-cli (or `program` given these arguments) on a pseudo-terminal, checked when
        it finishes; settings as for `Terminal` (rows, cols, timeout)."""
        place = place_of(args, self.host_tmpdir)
        return Terminal(
            program or self.binary, args, env=self._env(place, env),
            after_finish=lambda status: self._check(place, args, status, unchecked), **settings)

    def run_on_terminal(self, *args, **settings) -> Finished:
        """Runs `terminal(*args, **settings)` to its end."""
        with self.terminal(*args, **settings) as term:
            return term.finish()
