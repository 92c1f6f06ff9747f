"""Checks made after every run of korvel-cli: whatever the command did, it ended by itself, left
the lock free, took its temporary files with it and finished the operation it began."""
import enum
import fcntl
import os
import pathlib
from typing import Collection, List, Optional


class Check(enum.Enum):
    """One check after a run; a test that is about the very thing a check forbids names it in
    `unchecked` of its run."""
    NOT_KILLED = "ended by itself, not by a signal"
    LOCK_FREE = "the lock file can be taken"
    NO_CACHE_TEMPORARIES = "no temporary file left in the cache directory"
    NO_TMPDIR_TEMPORARIES = "no temporary file left in TMPDIR"
    NO_STORE_TEMPORARIES = "no unpacking directory or half-built payload left in the store root"
    NO_OPERATION_RECORD = "no record of an unfinished operation left in the state directory"


LOCK_FILE = "var/lib/korvel/korvel.lock"
CACHE_DIR = "var/cache/korvel"
STORE_ROOT = "pkg"
# What install, remove and upgrade keep while they work, and drop once done.
OPERATION_RECORD = "var/lib/korvel/operation"


def lock_is_free(lock: pathlib.Path) -> bool:
    """Whether the lock file can be taken at once; a missing lock file is free. Never creates
    the file."""
    try:
        fd = os.open(lock, os.O_RDONLY | os.O_CLOEXEC)
    except FileNotFoundError:
        return True
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        return False
    finally:
        os.close(fd)
    return True


def is_temporary(name: str) -> bool:
    """A partial download ends in ".tmp"; an unpacking directory begins with it."""
    return name.endswith(".tmp") or name.startswith(".tmp")


def temporaries(directory: pathlib.Path) -> List[pathlib.Path]:
    """Every temporary file or directory below `directory`, which may be missing."""
    found = []
    for parent, names, files in os.walk(directory):
        found.extend(pathlib.Path(parent, name) for name in names + files if is_temporary(name))
        # What lies inside a temporary is part of it, and a deep one would outrun the walk.
        names[:] = [name for name in names if not is_temporary(name)]
    return sorted(found)


def store_temporaries(root: pathlib.Path) -> List[pathlib.Path]:
    """The entries of the root's store root (which may be missing) that an install makes for
    the while: its unpacking directory and the payload it builds, both named ".tmp…"."""
    store = root / STORE_ROOT
    if not store.is_dir():
        return []
    return sorted(path for path in store.iterdir() if path.name.startswith(".tmp"))


def faults_after_run(returncode: int, root: Optional[pathlib.Path], tmpdir: pathlib.Path,
                     unchecked: Collection[Check] = ()) -> List[str]:
    """What a finished run left wrong, one text per fault; `root` is the --chroot root (None
    for a run without one) and `tmpdir` the host path of the TMPDIR the run was given."""
    faults = []
    done = set(Check) - set(unchecked)
    if Check.NOT_KILLED in done and returncode < 0:
        faults.append(f"killed by signal {-returncode}")
    if root is not None and Check.LOCK_FREE in done and not lock_is_free(root / LOCK_FILE):
        faults.append(f"{root / LOCK_FILE} is still locked")
    if root is not None and Check.NO_CACHE_TEMPORARIES in done:
        faults.extend(f"left behind: {path}" for path in temporaries(root / CACHE_DIR))
    if root is not None and Check.NO_STORE_TEMPORARIES in done:
        faults.extend(f"left behind: {path}" for path in store_temporaries(root))
    if root is not None and Check.NO_OPERATION_RECORD in done and \
            os.path.lexists(root / OPERATION_RECORD):
        faults.append(f"left behind: {root / OPERATION_RECORD}")
    if Check.NO_TMPDIR_TEMPORARIES in done:
        faults.extend(f"left behind: {path}" for path in temporaries(tmpdir))
    return faults
