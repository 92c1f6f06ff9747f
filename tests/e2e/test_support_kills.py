"""The kill points read from a trace name the calls that change files, and a kill at one of them
stops the program exactly there."""
import subprocess

import pytest

from support import kills

TRACE = """\
openat(AT_FDCWD, "/etc/ld.so.cache", O_RDONLY|O_CLOEXEC) = 3
openat(AT_FDCWD, "/var/lib/korvel/korvel.lock", O_WRONLY|O_CREAT|O_CLOEXEC, 0666) = 3
write(2, "y\\n", 2)                      = 2
openat(AT_FDCWD, "/tmp/.tmpAbc", O_RDONLY|O_CLOEXEC|O_DIRECTORY) = 5
openat(5, "bundle", O_RDONLY|O_NOFOLLOW|O_CLOEXEC|O_DIRECTORY) = 6
unlinkat(6, "data", 0)                  = 0
openat(AT_FDCWD, "/pkg/a/f, with comma", O_WRONLY|O_CREAT|O_EXCL|O_CLOEXEC, 0644) = 7
copy_file_range(5, NULL, 7, NULL, 1073741824, 0) = 4
fchmod(7, 0644)                         = 0
utimensat(7, NULL, [UTIME_NOW, {tv_sec=1600000000, tv_nsec=0}], 0) = 0
--- SIGCHLD {si_signo=SIGCHLD, si_code=CLD_EXITED} ---
openat(AT_FDCWD, "/var/lib/korvel/local.db-journal", O_RDWR|O_CREAT, 0644) = -1 ENOSPC (No space)
pwrite64(4, "SQLite format 3\\0", 4096, 0) = 4096
write(9, "x", 1)                        = 1
symlink("/pkg/a/bin/hello", "/usr/bin/hello") = 0
rename("/pkg/.tmp1", "/pkg/a")          = 0
+++ exited with 0 +++
"""


def test_kill_points_are_the_calls_that_change_a_file_counted_by_name():
    points = kills.kill_points(TRACE)
    assert [(p.syscall, p.count, p.position, p.target) for p in points] == [
        ("openat", 2, 1, "/var/lib/korvel/korvel.lock"),
        ("unlinkat", 1, 2, "/tmp/.tmpAbc/bundle/data"),
        ("openat", 5, 3, "/pkg/a/f, with comma"),
        ("copy_file_range", 1, 4, "/pkg/a/f, with comma"),
        ("fchmod", 1, 5, "/pkg/a/f, with comma"),
        ("utimensat", 1, 6, "/pkg/a/f, with comma"),
        # A failed open is a moment all the same; its descriptor names nothing.
        ("openat", 6, 7, "/var/lib/korvel/local.db-journal"),
        ("pwrite64", 1, 8, "descriptor 4"),
        ("write", 2, 9, "descriptor 9"),
        ("symlink", 1, 10, "/usr/bin/hello"),
        ("rename", 1, 11, "/pkg/.tmp1"),
    ]
    assert str(points[2]) == "call 3, openat#5 on /pkg/a/f, with comma"


def test_kill_points_leave_out_the_ignored_directories():
    targets = [p.target for p in kills.kill_points(TRACE, ignored=["/tmp/", "/pkg/a/f, with"])]
    assert targets[:2] == ["/var/lib/korvel/korvel.lock", "/pkg/a/f, with comma"]
    assert "/tmp/.tmpAbc/bundle/data" not in targets


def test_point_after_is_the_change_that_follows_the_call_holding_a_text():
    points = kills.kill_points(TRACE)
    assert kills.point_after(points, "write", '"x"').position == 10
    assert kills.point_after(points, "symlink", "/usr/bin/hello").syscall == "rename"
    with pytest.raises(AssertionError):
        kills.point_after(points, "rename", "/pkg/.tmp1")  # nothing follows it


def test_sync_calls_are_points_on_the_file_they_sync():
    trace = ('openat(AT_FDCWD, "/pkg/a/f", O_WRONLY|O_CREAT|O_CLOEXEC, 0644) = 7\n'
             "sync_file_range(7, 0, 0, SYNC_FILE_RANGE_WRITE) = 0\n"
             "fdatasync(7)                            = 0\n"
             "syncfs(7)                               = 0\n"
             "sync()                                  = 0\n")
    assert [(p.syscall, p.target) for p in kills.kill_points(trace)] == [
        ("openat", "/pkg/a/f"), ("sync_file_range", "/pkg/a/f"), ("fdatasync", "/pkg/a/f"),
        ("syncfs", "/pkg/a/f"), ("sync", "")]


def test_distinct_keeps_the_first_and_last_call_of_each_run_on_one_file():
    points = kills.kill_points(TRACE)
    assert [p.position for p in kills.distinct(points)] == [1, 2, 3, 6, 7, 8, 9, 10, 11]


@pytest.mark.parametrize("count, limit, expected", [
    (5, 10, [1, 2, 3, 4, 5]),
    (9, 3, [1, 5, 9]),
    (10, 4, [1, 4, 7, 10]),
])
def test_spread_takes_evenly_from_first_to_last(count, limit, expected):
    points = [kills.KillPoint("write", i, i, "f") for i in range(1, count + 1)]
    assert [p.position for p in kills.spread(points, limit)] == expected


@pytest.mark.parametrize("count, step, expected", [
    (5, 1, [1, 2, 3, 4, 5]),
    (7, 3, [1, 4, 7]),
    (8, 3, [1, 4, 7, 8]),
    (0, 3, []),
])
def test_every_nth_takes_a_stride_and_the_last(count, step, expected):
    points = [kills.KillPoint("write", i, i, "f") for i in range(1, count + 1)]
    assert [p.position for p in kills.every_nth(points, step)] == expected


def test_a_kill_point_stops_the_program_on_entering_that_call(tmp_path):
    reason = kills.available()
    if reason:
        pytest.fail(reason)
    script = ["/bin/busybox", "sh", "-c", "echo a > one; echo b > two; echo c > three"]
    trace = tmp_path / "trace.txt"
    traced = subprocess.run(kills.traced(trace) + script, cwd=tmp_path)
    assert traced.returncode == 0
    creations = [p for p in kills.kill_points(trace.read_text()) if p.syscall == "openat"]
    assert [p.target for p in creations] == ["one", "two", "three"]
    for name in ("one", "two", "three"):
        (tmp_path / name).unlink()

    killed = subprocess.run(kills.killed_at(creations[1]) + script, cwd=tmp_path)
    assert killed.returncode == -9
    assert (tmp_path / "one").read_text() == "a\n"
    assert not (tmp_path / "two").exists() and not (tmp_path / "three").exists()


def test_a_failure_point_fails_that_call_alone_and_the_program_goes_on(tmp_path):
    reason = kills.available()
    if reason:
        pytest.fail(reason)
    script = ["/bin/busybox", "sh", "-c", "echo a > one; echo b > two; echo c > three"]
    trace = tmp_path / "trace.txt"
    assert subprocess.run(kills.traced(trace) + script, cwd=tmp_path).returncode == 0
    creations = [p for p in kills.kill_points(trace.read_text()) if p.syscall == "openat"]
    for name in ("one", "two", "three"):
        (tmp_path / name).unlink()

    failed = subprocess.run(kills.failed_at(creations[1], "ENOSPC") + script, cwd=tmp_path,
                            capture_output=True)
    assert failed.returncode == 0, failed.stderr
    assert b"No space left on device" in failed.stderr
    assert (tmp_path / "one").read_text() == "a\n"
    assert not (tmp_path / "two").exists()
    assert (tmp_path / "three").read_text() == "c\n"
