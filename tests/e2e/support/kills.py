"""Kills korvel-cli at a chosen system call with strace's fault injection, fails that call with
an error, or stops it there while a test works beside it, and finds in the trace of an uninterrupted run the calls that
change files, the moments worth a kill.

A kill by SIGKILL loses nothing the kernel already holds, so the states a kill can leave are
exactly those just before each call that changes a file: a kill on entering every such call
covers them all. strace counts the calls subject to injection per system call and per process,
so a moment is named by the call and its number among the calls of that name (`KillPoint`).
Only the command's own process is traced: a configure script that it starts counts on its own,
and killing the script alone would be a failing script, not a crash of the command.
"""
import dataclasses
import os
import pathlib
import re
import select
import shutil
import signal
import subprocess
import threading
import time
from typing import Callable, List, Optional, Sequence

STRACE = shutil.which("strace") or "/usr/bin/strace"

# The calls that can change a file or a directory entry.
WRITE_PATH = (
    "openat", "open", "creat", "write", "writev", "pwrite64", "pwritev", "pwritev2",
    "ftruncate", "truncate", "fallocate", "copy_file_range", "sendfile",
    "mkdir", "mkdirat", "rmdir", "rename", "renameat", "renameat2", "unlink", "unlinkat",
    "symlink", "symlinkat", "link", "linkat", "chmod", "fchmod", "fchmodat",
    "utimensat", "utimes", "futimesat",
)

# The calls that can take room on a disk: a full one fails them with ENOSPC.
FILLING_CALLS = (
    "openat", "open", "creat", "write", "writev", "pwrite64", "pwritev", "pwritev2",
    "fallocate", "copy_file_range", "sendfile", "mkdir", "mkdirat", "symlink", "symlinkat",
    "link", "linkat", "rename", "renameat", "renameat2",
)

# The calls that ask for written data to reach the disk. They change no file, but a power cut
# as one is asked for loses what it would have kept.
SYNC_CALLS = ("fsync", "fdatasync", "sync_file_range", "syncfs", "sync")

# The calls that take and drop file locks. They change no file, but a run held just after one
# has let go of a lock that another run waits for.
LOCK_CALLS = ("fcntl", "flock")

_CALL = re.compile(r"^(?P<name>[a-z0-9_]+)\((?P<args>.*)\)\s+= (?P<result>-?\d+|\?)")
_QUOTED = re.compile(r'"((?:[^"\\]|\\.)*)"')
# An open that cannot change anything: neither creates nor truncates.
_CHANGING_OPEN = re.compile(r"O_CREAT|O_TRUNC|O_TMPFILE")
# The calls whose file is named by a descriptor, and the argument that holds it.
_BY_DESCRIPTOR = {"write": 0, "writev": 0, "pwrite64": 0, "pwritev": 0, "pwritev2": 0,
                  "ftruncate": 0, "fallocate": 0, "fchmod": 0, "copy_file_range": 2,
                  "sendfile": 0, "fsync": 0, "fdatasync": 0, "sync_file_range": 0, "syncfs": 0}
# The calls that name a path relative to a directory descriptor in their first argument.
_AT_DIRECTORY = ("openat", "mkdirat", "unlinkat", "renameat", "renameat2", "fchmodat",
                 "utimensat", "linkat", "futimesat")
_STANDARD_STREAMS = ("0", "1", "2")


@dataclasses.dataclass(frozen=True)
class KillPoint:
    """The `count`-th call named `syscall` (counting every call of that name), the `position`-th
    file-changing call of the run, on the file `target`."""
    syscall: str
    count: int
    position: int
    target: str
    # The call's arguments as the trace shows them (a write's bytes cut short by strace).
    args: str = dataclasses.field(default="", compare=False, repr=False)

    def __str__(self) -> str:
        return f"call {self.position}, {self.syscall}#{self.count} on {self.target}"


class _Files:
    """The paths behind the descriptors a trace opens (as far as its calls show them)."""

    def __init__(self):
        self._paths = {"AT_FDCWD": ""}

    def path(self, directory: str, name: str) -> str:
        if name.startswith("/") or directory not in self._paths:
            return name
        base = self._paths[directory]
        return f"{base}/{name}" if base else name

    def of(self, descriptor: str) -> str:
        return self._paths.get(descriptor, f"descriptor {descriptor}")

    def opened(self, descriptor: str, path: str) -> None:
        self._paths[descriptor] = path


def _target(name: str, args: str, files: _Files) -> str:
    """The file a call changes, as the trace names it."""
    words = [word.strip() for word in args.split(",")]
    if name in _BY_DESCRIPTOR:
        return files.of(words[_BY_DESCRIPTOR[name]])
    quoted = _QUOTED.findall(args)
    if not quoted:  # utimensat(fd, NULL, ...), sync()
        return files.of(words[0]) if words[0] else ""
    if name in ("symlink", "symlinkat"):
        return files.path(words[1] if name == "symlinkat" else "AT_FDCWD", quoted[-1])
    return files.path(words[0] if name in _AT_DIRECTORY else "AT_FDCWD", quoted[0])


def _changes_a_file(name: str, args: str) -> bool:
    if name in ("openat", "open"):
        return bool(_CHANGING_OPEN.search(args))
    if name in ("write", "writev"):
        return args.split(",")[0] not in _STANDARD_STREAMS
    return True


def kill_points(trace: str, ignored: Sequence[str] = ()) -> List[KillPoint]:
    """The calls of a trace (strace -o of one process, `-e trace=` WRITE_PATH) that change a
    file, in order, except those on a file below a directory of `ignored`; lines of other
    calls or of signals only count."""
    counts: dict = {}
    files = _Files()
    points = []
    for line in trace.splitlines():
        call = _CALL.match(line)
        if call is None:
            continue
        name, args = call["name"], call["args"]
        counts[name] = counts.get(name, 0) + 1
        target = _target(name, args, files)
        if name in ("openat", "open") and not call["result"].startswith("-"):
            files.opened(call["result"], target)
        if not _changes_a_file(name, args) or any(
                target == top or target.startswith(top.rstrip("/") + "/") for top in ignored):
            continue
        points.append(KillPoint(name, counts[name], len(points) + 1, target, args))
    return points


def point_after(points: Sequence[KillPoint], syscall: str, holding: str) -> KillPoint:
    """The point that follows the first call `syscall` whose arguments hold `holding`: a kill
    there leaves what that call did and nothing after it."""
    for point, following in zip(points, points[1:]):
        if point.syscall == syscall and holding in point.args:
            return following
    raise AssertionError(f"no {syscall} holding {holding!r} followed by another change")


def distinct(points: Sequence[KillPoint]) -> List[KillPoint]:
    """`points` without those inside a run of calls on the same file: the first and the last
    call of each run stay, which leave the file untouched and all but complete."""
    kept = []
    for i, point in enumerate(points):
        first = i == 0 or points[i - 1].target != point.target
        last = i + 1 == len(points) or points[i + 1].target != point.target
        if first or last:
            kept.append(point)
    return kept


def every_nth(points: Sequence[KillPoint], step: int) -> List[KillPoint]:
    """Every `step`-th of `points` from the first, and the last."""
    chosen = list(points[::step])
    if points and chosen[-1] != points[-1]:
        chosen.append(points[-1])
    return chosen


def spread(points: Sequence[KillPoint], limit: int) -> List[KillPoint]:
    """At most `limit` of `points`, evenly spread from the first to the last."""
    if len(points) <= limit:
        return list(points)
    step = (len(points) - 1) / (limit - 1)
    return [points[round(i * step)] for i in range(limit)]


def traced(trace_file: pathlib.Path, also: Sequence[str] = ()) -> List[str]:
    """The command prefix that writes the file-changing calls of a run to `trace_file`, and
    the calls `also` (such as LOCK_CALLS or SYNC_CALLS), which `kill_points` then gives as
    well."""
    return [STRACE, "-o", str(trace_file), "-e", "trace=" + ",".join([*WRITE_PATH, *also]),
            "--"]


def killed_at(point: KillPoint) -> List[str]:
    """The command prefix that kills the run on entering the call `point` names."""
    return [STRACE, "-o", "/dev/null", "-e", f"trace={point.syscall}",
            "-e", f"inject={point.syscall}:signal=KILL:when={point.count}", "--"]


def failed_at(point: KillPoint, error: str) -> List[str]:
    """The command prefix that fails the call `point` names with the error `error` (a name
    such as "EIO" or "ENOSPC") instead of making it; the run goes on from there."""
    return [STRACE, "-o", "/dev/null", "-e", f"trace={point.syscall}",
            "-e", f"inject={point.syscall}:error={error}:when={point.count}", "--"]


def stopped_after(point: KillPoint, trace_fd: int) -> List[str]:
    """The command prefix that stops the run (SIGSTOP) at the call `point` names. Unlike a
    kill, a stop lets that call run first: the run is held just after it. strace writes its
    trace to the descriptor `trace_fd`, where the stop shows."""
    return [STRACE, "-o", f"/dev/fd/{trace_fd}", "-e", f"trace={point.syscall}",
            "-e", f"inject={point.syscall}:signal=STOP:when={point.count}", "--"]


# What strace writes once the traced process has stopped.
_STOPPED = "--- stopped by SIGSTOP ---"
HOLD_TIMEOUT = 30


class Held:
    """`command` started under strace and held just after the call `point`, until `resume` (or
    `go_on`, then `finish`).

    It runs in a session of its own, so that SIGCONT reaches strace and the command together.
    The constructor returns once strace reports the stop (or fails when the command ended, or
    did not stop within HOLD_TIMEOUT seconds). `after(status, error output)` runs when the
    command has ended, for the checks that follow every run.
    """

    def __init__(self, command: Sequence[str], point: KillPoint, env: dict,
                 after: Callable[[int, str], None] = lambda status, output: None):
        self._after = after
        read, write = os.pipe()
        try:
            self._process = subprocess.Popen(
                [*stopped_after(point, write), *command], pass_fds=(write,), env=env,
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                start_new_session=True)
        finally:
            os.close(write)
        # Kept open until the end: strace fails a run whose trace it cannot write.
        self._trace = os.fdopen(read, "rb")
        try:
            self._wait_for_stop(point)
        except BaseException as error:
            os.killpg(self._process.pid, signal.SIGKILL)
            _, stderr = self._process.communicate()
            self._trace.close()
            if isinstance(error, AssertionError):
                # What the command said tells why it never got there.
                raise AssertionError(f"{error}\nits error output: "
                                     f"{stderr.decode(errors='replace')}") from None
            raise

    def _wait_for_stop(self, point: KillPoint) -> None:
        deadline = time.monotonic() + HOLD_TIMEOUT
        seen = b""
        while _STOPPED.encode() not in seen:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self._trace], [], [], left)[0]:
                raise AssertionError(f"not stopped at {point} within {HOLD_TIMEOUT} s")
            block = os.read(self._trace.fileno(), 4096)
            if not block:
                raise AssertionError(f"ended before it stopped at {point}: "
                                     f"{seen.decode(errors='replace')}")
            seen += block

    def go_on(self) -> None:
        """Lets the command go on, without waiting for it (see `finish`)."""
        self._drain = threading.Thread(target=self._trace.read)
        self._drain.start()
        os.killpg(self._process.pid, signal.SIGCONT)

    def finish(self) -> subprocess.CompletedProcess:
        """Waits for the command that goes on to end; gives its status and outputs."""
        stdout, stderr = self._process.communicate(timeout=HOLD_TIMEOUT)
        self._drain.join()
        self._trace.close()
        output = stderr.decode(errors="replace")
        self._after(self._process.returncode, output)
        return subprocess.CompletedProcess(self._process.args, self._process.returncode,
                                           stdout, stderr)

    def resume(self) -> subprocess.CompletedProcess:
        """Lets the command go on to its end; gives its status and outputs."""
        self.go_on()
        return self.finish()


def synced_after(trace: str, marker: re.Pattern) -> List[str]:
    """The files and directories fsynced after the first call that `marker` matches, in order,
    as an strace -y trace names their descriptors."""
    lines = trace.splitlines()
    start = next(i for i, line in enumerate(lines) if marker.search(line))
    return [match.group(1) for line in lines[start + 1:]
            if (match := re.search(r"\bfsync\(\d+<([^>]*)>\)", line))]


def available() -> Optional[str]:
    """None when strace can run here, else why not."""
    if not pathlib.Path(STRACE).is_file():
        return "strace is not installed"
    return None
