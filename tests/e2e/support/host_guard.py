"""Notices korvel-cli state made on the host: every run of the tests goes through --chroot, so
the state directories of the host itself must stay as they were."""
import os
import pathlib
from typing import Dict, Iterable, List, Optional, Tuple

HOST_STATE_PATHS = tuple(pathlib.Path(p) for p in
                         ("/pkg", "/var/lib/korvel", "/var/cache/korvel", "/var/config/korvel"))

# One entry of a tree: its path below the top, file type and permission bits, size, mtime.
TreeEntry = Tuple[str, int, int, int]
Snapshot = Dict[pathlib.Path, Optional[List[TreeEntry]]]


def _entry(path: pathlib.Path, top: pathlib.Path) -> TreeEntry:
    status = path.lstat()
    return str(path.relative_to(top)), status.st_mode, status.st_size, status.st_mtime_ns


def _tree(top: pathlib.Path) -> Optional[List[TreeEntry]]:
    if not os.path.lexists(top):
        return None
    entries = [_entry(top, top)]
    if top.is_dir() and not top.is_symlink():
        for directory, names, files in os.walk(top):
            entries.extend(_entry(pathlib.Path(directory, name), top) for name in names + files)
    return sorted(entries)


def snapshot(paths: Iterable[pathlib.Path] = HOST_STATE_PATHS) -> Snapshot:
    """For each path: None when nothing is there, else every entry of the tree below it."""
    return {path: _tree(path) for path in paths}


def changes(before: Snapshot, after: Snapshot) -> List[str]:
    """What differs between two snapshots of the same paths, one text per path."""
    found = []
    for path, old in before.items():
        new = after[path]
        if old is None and new is not None:
            found.append(f"{path} was created")
        elif old is not None and new is None:
            found.append(f"{path} was removed")
        elif old != new:
            changed = sorted({entry[0] for entry in set(old) ^ set(new)})
            found.append(f"{path} changed: {', '.join(changed)}")
    return found
