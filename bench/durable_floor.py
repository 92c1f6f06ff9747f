#!/usr/bin/env python3
"""The durable floor: what writing the files of an installation and putting them on disk costs on
this machine by each method, with nothing else of a package manager around it. Each method writes
DIRS new directories of FILES files of SIZE bytes (the 200 small packages of install.sh by
default) below a fresh directory in SCRATCH, then makes them durable its way; the directories'
entries are synced too where the method syncs files one by one. Beside them, the synced commits
of one row each that the installation makes, one after another and all in one transaction.

    durable_floor.py [--scratch DIR] [--dirs 200] [--files 20] [--size 16384] [--runs 5]
                     [--dirty-gib N]

With --dirty-gib, a `dd` writes N GiB into SCRATCH without syncing them, started before the
methods and kept running: what each method pays when other programs have much unwritten data on
the same file system. Prints the median of RUNS for each method, and /proc/meminfo's "Dirty:"
before each set.
"""
import argparse
import concurrent.futures
import ctypes
import os
import shutil
import sqlite3
import statistics
import subprocess
import tempfile
import time

libc = ctypes.CDLL(None, use_errno=True)
THREADS = 32


def syncfs(path: str) -> None:
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        if libc.syncfs(fd) != 0:
            raise OSError(ctypes.get_errno(), "syncfs")
    finally:
        os.close(fd)


def sync_file_range_write(fd: int, length: int) -> None:
    # SYNC_FILE_RANGE_WRITE: start writing out, wait for nothing.
    libc.sync_file_range(fd, ctypes.c_longlong(0), ctypes.c_longlong(length), 2)


def fsync_path(path: str, directory: bool) -> None:
    fd = os.open(path, os.O_RDONLY | (os.O_DIRECTORY if directory else 0))
    try:
        (os.fsync if directory else os.fdatasync)(fd)
    finally:
        os.close(fd)


class Tree:
    def __init__(self, root: str, dirs: int, files: int, size: int):
        self.root, self.dirs, self.files = root, dirs, files
        self.data = os.urandom(size)

    def dir_path(self, d: int) -> str:
        return os.path.join(self.root, f"d{d}")

    def write(self, each=None) -> list:
        os.mkdir(self.root)
        written = []
        for d in range(self.dirs):
            os.mkdir(self.dir_path(d))
            for f in range(self.files):
                path = os.path.join(self.dir_path(d), f"f{f}")
                fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
                os.write(fd, self.data)
                if each is not None:
                    each(fd, path)
                os.close(fd)
                written.append(path)
        return written


def method_nothing(tree: Tree, pool) -> None:
    tree.write()


def method_each_file(tree: Tree, pool) -> None:
    # Each file's sync started as soon as it is written, on the pool.
    futures = []
    tree.write(lambda fd, path: futures.append(pool.submit(fsync_path, path, False)))
    futures += [pool.submit(fsync_path, tree.dir_path(d), True) for d in range(tree.dirs)]
    futures.append(pool.submit(fsync_path, tree.root, True))
    for future in futures:
        future.result()


def method_all_files(tree: Tree, pool, hint: bool = False) -> None:
    written = tree.write(
        (lambda fd, path: sync_file_range_write(fd, len(tree.data))) if hint else None)
    paths = [(p, False) for p in written] + [(tree.dir_path(d), True) for d in range(tree.dirs)]
    paths.append((tree.root, True))
    list(pool.map(lambda item: fsync_path(*item), paths))


def method_hinted(tree: Tree, pool) -> None:
    method_all_files(tree, pool, hint=True)


def method_syncfs(tree: Tree, pool) -> None:
    tree.write()
    syncfs(tree.root)


def commits(path: str, count: int, together: bool) -> None:
    db = sqlite3.connect(path, isolation_level=None)
    db.execute('CREATE TABLE IF NOT EXISTS "row"("n" INTEGER, "text" TEXT)')
    if together:
        db.execute("BEGIN IMMEDIATE")
    for n in range(count):
        if not together:
            db.execute("BEGIN IMMEDIATE")
        db.execute('INSERT INTO "row" VALUES(?, ?)', (n, "x" * 400))
        if not together:
            db.execute("COMMIT")
    if together:
        db.execute("COMMIT")
    db.close()


def dirty_kib() -> int:
    with open("/proc/meminfo") as meminfo:
        for line in meminfo:
            if line.startswith("Dirty:"):
                return int(line.split()[1])
    return -1


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--scratch", default=tempfile.gettempdir())
    parser.add_argument("--dirs", type=int, default=200)
    parser.add_argument("--files", type=int, default=20)
    parser.add_argument("--size", type=int, default=16384)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--dirty-gib", type=int, default=0)
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="durable-floor.", dir=args.scratch)
    dd = None
    try:
        if args.dirty_gib:
            dd = subprocess.Popen(["dd", "if=/dev/zero", f"of={work}/dd", "bs=1M",
                                   f"count={args.dirty_gib << 10}"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(1.0)  # under way before the first method
        methods = [
            ("write only, nothing synced", method_nothing),
            (f"fdatasync after each file, {THREADS} threads", method_each_file),
            (f"write all, then fdatasync all, {THREADS} threads", method_all_files),
            (f"sync_file_range as written, then fdatasync all, {THREADS} threads", method_hinted),
            ("write all, then one syncfs", method_syncfs),
        ]
        shape = f"{args.dirs * args.files} files of {args.size} B in {args.dirs} directories"
        print(f"== durable floor: {shape}; load {os.getloadavg()[0]:.2f}"
              + (f"; beside a dd of {args.dirty_gib} GiB" if dd else ""))
        with concurrent.futures.ThreadPoolExecutor(THREADS) as pool:
            for title, method in methods:
                dirty = dirty_kib()
                times = []
                for run in range(args.runs):
                    os.sync() if dd is None else None
                    tree = Tree(os.path.join(work, f"t{run}"), args.dirs, args.files, args.size)
                    start = time.monotonic()
                    method(tree, pool)
                    times.append(time.monotonic() - start)
                    shutil.rmtree(tree.root)
                print(f"  {statistics.median(times):8.3f} s  {title}  (Dirty: {dirty >> 10} MiB)")
        for title, together in ((f"{args.dirs} commits of one row, one after another", False),
                                (f"the same {args.dirs} rows in one commit", True)):
            times = []
            for run in range(args.runs):
                db = os.path.join(work, f"c{run}.db")
                start = time.monotonic()
                commits(db, args.dirs, together)
                times.append(time.monotonic() - start)
                os.unlink(db)
            print(f"  {statistics.median(times):8.3f} s  {title}")
    finally:
        if dd is not None:
            dd.kill()
            dd.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
