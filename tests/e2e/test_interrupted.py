"""An interrupted package operation: install, remove and upgrade keep a record of their steps in
the state directory while they work, and the next writing command finishes what a kill left,
from the archives already in the cache, with one line on standard error."""
import hashlib
import os
import re
import shutil
import subprocess

import pytest

from support import checks, kills, packages, scenario
from support.powercut import PowerCutDisk
from support.checks import Check
from support.packages import HOST_ARCH, File
from support.roots import ScratchRoot
from support.scenario import installed, store_dir
from support.served import ServedRepository

ANYTHING = re.compile("")
RECORD = checks.OPERATION_RECORD
# Appends its action to /configure.log; a script given KILL_FIRST also kills the command that
# runs it the first time, while the package is committed and its configure run under way.
RECORDER = '#!/bin/sh\necho "$ACTION" >> /configure.log\n'
KILL_FIRST = ('#!/bin/sh\necho "$ACTION" >> /configure.log\ncp /var/lib/korvel/operation /record\n'
              'if [ ! -e /killed ]; then : > /killed; kill -9 "$PPID"; fi\n')
# What a killed run leaves: the lock is free again, but the run ended by a signal and left its
# record and its unpacking directory in the store root, for the next writing command to finish
# and clear.
KILLED = {Check.NOT_KILLED, Check.NO_STORE_TEMPORARIES, Check.NO_OPERATION_RECORD}
# The name of an unpacking directory.
UNPACKING = re.compile(r"\.tmp[A-Za-z0-9]{6}")

LIB = packages.manifest("lib", "1.0.0", HOST_ARCH)
APP = packages.manifest("app", "1.0.0", HOST_ARCH, dependencies=["lib"])
OLD = packages.manifest("foo", "1.0.0", HOST_ARCH)
NEW = packages.manifest("foo", "2.0.0", HOST_ARCH)


def configure_runs(root) -> list:
    log = root.inside("/configure.log")
    return log.read_text().splitlines() if log.exists() else []


def build(directory, pkg_manifest: dict, script: str = RECORDER):
    """An archive named as the cache names it, with a default link and a configure script."""
    return packages.build_package(
        directory / f"{packages.ident(pkg_manifest)}.pkg", pkg_manifest,
        bundle={"bin/tool": File(packages.ident(pkg_manifest), 0o755)},
        links=[{"from": "bin/tool", "to": f"/usr/bin/{pkg_manifest['name']}", "default": True}],
        configure={"10-record": script})


class Served:
    """A repository "main" kept with repo-admin, served by nginx, configured in the root and
    brought into its cache with update after each package added."""

    def __init__(self, repo: ServedRepository, run_in_root, root, nginx):
        self.repo, self.run_in_root, self.root, self.nginx = repo, run_in_root, root, nginx
        self.archives = repo.archives
        self.archives.mkdir()
        repo.use_in(root)

    def add(self, pkg_manifest: dict, script: str = RECORDER):
        archive = build(self.archives, pkg_manifest, script)
        self.repo.offer(archive)
        scenario.assert_ran(self.run_in_root("update"), 0)
        return archive

    def cache(self, pkg_manifest: dict):
        """The archive in the cache, as a download leaves it."""
        cached = self.root.cache_dir / "repo" / "main" / f"{packages.ident(pkg_manifest)}.pkg"
        shutil.copyfile(self.archives / cached.name, cached)
        return cached


@pytest.fixture
def served(served_repository, run_in_root, scratch_root, nginx):
    return Served(served_repository(), run_in_root, scratch_root, nginx)


def file_fields(root, path: str) -> str:
    """Which file `path` is, as the record keeps it: device, inode, size, modification time."""
    status = root.inside(path).stat()
    seconds, nanoseconds = divmod(status.st_mtime_ns, 10**9)
    return f"{status.st_dev} {status.st_ino} {status.st_size} {seconds} {nanoseconds}"


def write_record(root, *lines):
    root.inside("/" + RECORD).write_text("".join(line + "\n" for line in lines))


def upgrade_record(done_removal: bool):
    """The record of an upgrade of foo 1.0.0 to 2.0.0, its removal done or not."""
    return (["korvel-operation 1 upgrade 2", f"remove {packages.ident(OLD)}",
             f"install-cached 0 main {packages.ident(NEW)} foo"]
            + (["done 0"] if done_removal else []))


def test_a_kill_in_the_configure_run_is_finished_by_the_next_command(run_in_root, scratch_root,
                                                                      served):
    served.add(LIB)
    served.add(APP, KILL_FIRST)

    killed = run_in_root("install", "-y", "app", unchecked=KILLED)
    assert killed.returncode == -9, killed.stderr
    # The record as the running command kept it: both steps, the first marked done.
    assert scratch_root.inside("/record").read_text() == (
        "korvel-operation 1 install 2\n"
        f"install-cached 1 main {packages.ident(LIB)} lib\n"
        f"install-cached 0 main {packages.ident(APP)} app\n"
        "done 0\n")
    assert configure_runs(scratch_root) == ["install", "install"]

    scenario.assert_ran(run_in_root("install", "-y", "app"), 0,
                        stderr="Finishing the interrupted install first.\n"
                               "No packages to install.\n")
    # app's configure run was done again, whole; lib's was not.
    assert configure_runs(scratch_root) == ["install", "install", "install"]
    assert installed(scratch_root) == [(packages.ident(LIB), "lib", "auto-install "),
                                       (packages.ident(APP), "app", "")]
    assert scratch_root.inside("/usr/bin/app").readlink().as_posix() == \
        store_dir(APP) + "/bin/tool"
    scenario.assert_absent(scratch_root, "/" + RECORD)


def test_package_files_are_finished_by_their_paths_and_the_identities_found(run_in_root,
                                                                          scratch_root):
    build(scratch_root.inside("/"), LIB)
    build(scratch_root.inside("/"), APP, KILL_FIRST)
    lib, app = (f"/{packages.ident(m)}.pkg" for m in (LIB, APP))

    killed = run_in_root("install", "--file", lib, app, unchecked=KILLED)
    assert killed.returncode == -9, killed.stderr
    assert scratch_root.inside("/record").read_text() == (
        f"korvel-operation 1 install 2\ninstall-file {lib}\ninstall-file {app}\n"
        f"file 0 {file_fields(scratch_root, lib)}\n"
        f"ident 0 {packages.ident(LIB)} {file_fields(scratch_root, lib)}\n"
        f"file 1 {file_fields(scratch_root, app)}\ndone 0\n"
        f"ident 1 {packages.ident(APP)} {file_fields(scratch_root, app)}\n")
    # Finished from another command, which needs neither file any more.
    scratch_root.inside(app).unlink()

    scenario.assert_ran(run_in_root("install", "-y"), 0,
                        stderr="Finishing the interrupted install first.\n"
                               "No packages to install.\n")
    assert configure_runs(scratch_root) == ["install", "install", "install"]
    assert installed(scratch_root) == [(packages.ident(LIB), "lib", ""),
                                       (packages.ident(APP), "app", "")]
    scenario.assert_absent(scratch_root, "/" + RECORD)


def unpacking_dirs(root) -> list:
    """Every directory in the root named as an unpacking directory, by its path there."""
    return sorted(str(path.relative_to(root.path)) for path in root.path.rglob(".tmp*")
                  if UNPACKING.fullmatch(path.name) and path.is_dir())


def payload_move(trace: str) -> kills.KillPoint:
    """The rename that moves the unpacked payload to its store directory."""
    return next(point for point in kills.kill_points(trace)
                if point.syscall.startswith("rename") and point.target.endswith("/bundle"))


@pytest.mark.parametrize("moment", ["payload move", "configure run"])
def test_the_next_writing_command_clears_a_killed_installs_unpacking_directory(
        runner, run_in_root, scratch_root, tmp_path, moment):
    archive = "/" + build(scratch_root.inside("/"), OLD,
                          KILL_FIRST if moment == "configure run" else RECORDER).name
    if moment == "payload move":
        traced = ScratchRoot.create(tmp_path / "traced")
        shutil.copy(scratch_root.inside(archive), traced.inside(archive))
        trace = tmp_path / "trace.txt"
        scenario.assert_ran(runner.run("--chroot", traced.path, "install", "--file", archive,
                                       prefix=kills.traced(trace)), 0)
        prefix = kills.killed_at(payload_move(trace.read_text()))
    else:
        prefix = []
    killed = run_in_root("install", "--file", archive, prefix=prefix, unchecked=set(Check))
    assert killed.returncode == -9, killed.stderr
    assert len(unpacking_dirs(scratch_root)) == 1
    # Another program's directory of the same name rule is none of ours.
    foreign = scratch_root.inside("/tmp/.tmpZz9Zz9")
    foreign.mkdir()
    (foreign / "data").write_text("kept")

    scenario.assert_ran(run_in_root("clean", unchecked={Check.NO_TMPDIR_TEMPORARIES}), 0,
                        stderr="Finishing the interrupted install first.\n")
    assert unpacking_dirs(scratch_root) == ["tmp/.tmpZz9Zz9"]
    assert (foreign / "data").read_text() == "kept"
    assert installed(scratch_root) == [(packages.ident(OLD), "foo", "")]


def test_a_kill_between_the_removals_and_the_installs_of_an_upgrade(run_in_root, scratch_root,
                                                                     served):
    served.add(OLD)
    scenario.assert_ran(run_in_root("install", "-y", "foo"), 0, stdout=ANYTHING,
                        stderr="y\n")
    served.add(NEW)
    # The state the upgrade's removal leaves, with the new archive downloaded before it.
    scenario.assert_ran(run_in_root("remove", "-y", "foo"), 0, stdout=ANYTHING)
    served.cache(NEW)
    write_record(scratch_root, *upgrade_record(done_removal=True))

    scenario.assert_ran(run_in_root("upgrade", "-y"), 0,
                        stderr="Finishing the interrupted upgrade first.\nNothing to do today.\n")
    assert installed(scratch_root) == [(packages.ident(NEW), "foo", "")]
    assert configure_runs(scratch_root) == ["install", "remove", "install"]
    assert scratch_root.inside("/usr/bin/foo").readlink().as_posix() == \
        store_dir(NEW) + "/bin/tool"
    scenario.assert_absent(scratch_root, store_dir(OLD))
    scenario.assert_absent(scratch_root, "/" + RECORD)


def test_a_removal_cut_after_its_store_directory_is_finished(run_in_root, scratch_root):
    archive = build(scratch_root.inside("/"), OLD)
    scenario.assert_ran(run_in_root("install", "--file", "/" + archive.name), 0)
    ident = packages.ident(OLD)
    # The removal ran the scripts and took the configure directory, the links and the store
    # directory; its rows and links file remain.
    shutil.rmtree(scratch_root.state_dir / "configure" / ident)
    scratch_root.inside("/usr/bin/foo").unlink()
    shutil.rmtree(scratch_root.inside(store_dir(OLD)))
    write_record(scratch_root, "korvel-operation 1 remove 1", f"remove {ident}")

    # The same command again finds its work done, which is no failure.
    scenario.assert_ran(run_in_root("remove", "-y", "foo"), 0,
                        stderr="Finishing the interrupted remove first.\n")
    assert installed(scratch_root) == []
    assert scenario.local_rows(scratch_root, "dependency") == []
    scenario.assert_absent(scratch_root, f"/var/lib/korvel/links_files/{ident}")
    scenario.assert_absent(scratch_root, "/" + RECORD)


def test_an_archive_gone_from_the_cache_names_the_command_that_finishes(run_in_root,
                                                                         scratch_root, served):
    served.add(OLD)
    scenario.assert_ran(run_in_root("install", "-y", "foo"), 0, stdout=ANYTHING,
                        stderr="y\n")
    served.add(NEW)
    scenario.assert_ran(run_in_root("remove", "-y", "foo"), 0, stdout=ANYTHING)
    write_record(scratch_root, *upgrade_record(done_removal=True))
    # Nor can it be had again while the repository does not serve it.
    served_archive = served.repo.archive(NEW)
    hidden = served_archive.rename(served.archives / "hidden.pkg")

    archive = f"/var/cache/korvel/repo/main/{packages.ident(NEW)}.pkg"
    scenario.assert_ran(run_in_root("upgrade", "-y", unchecked={Check.NO_CACHE_TEMPORARIES}), 0,
                        stderr=f'The interrupted upgrade cannot be finished: "{archive}" is '
                               'gone; run `korvel-cli install foo` to finish it.\n'
                               "Nothing to do today.\n")
    # Said once: the record is gone, and the command named does the rest.
    scenario.assert_absent(scratch_root, "/" + RECORD)
    hidden.rename(served_archive)
    scenario.assert_ran(run_in_root("upgrade", "-y", unchecked={Check.NO_CACHE_TEMPORARIES}), 0,
                        stderr="Nothing to do today.\n")
    scenario.assert_ran(run_in_root("install", "-y", "foo"), 0, stdout=ANYTHING,
                        stderr="y\n")
    assert installed(scratch_root) == [(packages.ident(NEW), "foo", "")]


MIXED = ["korvel-operation 1 install 2", f"install-cached 0 main {packages.ident(OLD)} foo",
         "install-file /foo.pkg"]


@pytest.mark.parametrize("args", [["install", "-y"], ["remove", "-y", "foo"], ["upgrade", "-y"],
                                  ["clean"], ["select", "/usr/bin/foo"],
                                  ["reconfigure", "foo"]], ids=lambda args: args[0])
def test_every_writing_command_drops_a_record_it_cannot_take_whole(run_in_root, scratch_root,
                                                                   args):
    scenario.assert_ran(run_in_root("init-db"), 0)
    build(scratch_root.inside("/"), OLD)
    # Planned packages and a given file: no command writes both in one record.
    write_record(scratch_root, *MIXED)

    with_record = run_in_root(*args)
    lines = with_record.stderr.decode().splitlines(keepends=True)
    assert lines[:1] == ["The record of an interrupted operation was dropped: damaged record "
                         "of an interrupted operation: steps of another command\n"]
    scenario.assert_absent(scratch_root, "/" + RECORD)
    assert installed(scratch_root) == []
    # Then the command did what it does without a record.
    without = run_in_root(*args)
    assert (with_record.returncode, with_record.stdout, "".join(lines[1:])) == \
        (without.returncode, without.stdout, without.stderr.decode())


@pytest.mark.parametrize("lines, fault", [
    (["not a record"], "not a record of this program"),
    (["korvel-operation 1 remove 2", f"remove {packages.ident(OLD)}"],
     "fewer step lines than the head counts"),
    (["korvel-operation 1 install 1", "install-file relative/foo.pkg"], "line 2: not a step"),
    (["korvel-operation 1 install 1", "install-cached 0 .. foo=1.0.0@x foo"],
     "line 2: not a step"),
    (["korvel-operation 1 remove 1", "install-file /foo.pkg"], "steps of another command"),
], ids=["foreign", "cut short", "relative file", "repository outside the cache",
        "steps of another kind"])
def test_a_damaged_record_is_dropped_and_runs_nothing(run_in_root, scratch_root, lines, fault):
    scenario.assert_ran(run_in_root("init-db"), 0)
    scenario.record_installation(scratch_root, OLD)
    build(scratch_root.inside("/"), OLD)
    write_record(scratch_root, *lines)

    scenario.assert_ran(run_in_root("install", "-y"), 0,
                        stderr="The record of an interrupted operation was dropped: damaged "
                               f"record of an interrupted operation: {fault}\n"
                               "No packages to install.\n")
    assert installed(scratch_root) == [(packages.ident(OLD), "foo", "")]
    assert configure_runs(scratch_root) == []
    scenario.assert_absent(scratch_root, "/" + RECORD)


# ---- What finishing takes away, and from what

# Kills the command that runs it for removal once /arm exists, and disarms itself.
REMOVE_KILLER = ('#!/bin/sh\nif [ "$ACTION" = remove ] && [ -e /arm ]; then rm /arm; '
                 'kill -9 "$PPID"; fi\n')
LINKED = packages.manifest("p", "1.0.0", HOST_ARCH)


def prepare_linked(run, root):
    """p installed from its file: its default link made in directories made for it, and a
    link that is not default, never made, whose directory /srv/keep/sub holds nothing."""
    packages.build_package(
        root.inside("/p.pkg"), LINKED,
        bundle={"bin/q": File("q", 0o755), "bin/tool": File("tool", 0o755)},
        links=[{"from": "bin/q", "to": "/srv/keep/sub/q"},
               {"from": "bin/tool", "to": "/opt/made/deep/tool", "default": True}],
        configure={"10-remove": REMOVE_KILLER})
    root.inside("/srv/keep/sub").mkdir(parents=True)
    scenario.assert_ran(run("--chroot", root.path, "install", "--file", "/p.pkg"), 0)
    scenario.assert_exists(root, "/opt/made/deep/tool", "symlink")


def kill_after_the_link_goes(run_cli, tmp_path):
    """The kill on the call after the removal of p's link, before its directories go, found
    in the trace of a removal in a root of its own."""
    twin = ScratchRoot.create(tmp_path / "twin")
    prepare_linked(run_cli, twin)
    trace = tmp_path / "trace"
    scenario.assert_ran(run_cli("--chroot", twin.path, "remove", "-y", "p",
                                prefix=kills.traced(trace)), 0, stdout=ANYTHING)
    point = kills.point_after(kills.kill_points(trace.read_text()), "unlink",
                              '"/opt/made/deep/tool"')
    return kills.killed_at(point)


@pytest.mark.parametrize("cut", ["none", "in its script", "after removing its link"])
def test_a_finished_removal_takes_only_the_directories_its_links_emptied(
        run_cli, run_in_root, scratch_root, tmp_path, cut):
    prepare_linked(run_cli, scratch_root)
    if cut == "none":
        scenario.assert_ran(run_in_root("remove", "-y", "p"), 0, stdout=ANYTHING)
    else:
        if cut == "in its script":
            scratch_root.inside("/arm").touch()
            prefix = ()
        else:
            prefix = kill_after_the_link_goes(run_cli, tmp_path)
        killed = run_in_root("remove", "-y", "p", prefix=prefix, unchecked=KILLED)
        assert killed.returncode == -9, killed.stderr
        scenario.assert_ran(run_in_root("clean"), 0,
                            stderr="Finishing the interrupted remove first.\n")

    # As the uninterrupted removal leaves it: the directories made for the link gone, the
    # empty one above the link never made kept.
    assert installed(scratch_root) == []
    scenario.assert_exists(scratch_root, "/srv/keep/sub", "dir")
    scenario.assert_absent(scratch_root, "/opt")
    scenario.assert_absent(scratch_root, store_dir(LINKED))
    scenario.assert_absent(scratch_root, "/" + RECORD)


GIVEN = packages.manifest("x", "1.0.0", HOST_ARCH)
OTHER = packages.manifest("y", "3.0.0", HOST_ARCH)
GIVEN_PATH = "/some/dir/x.pkg"


def build_given(path):
    # Bytes that do not compress, so that the other package fits in its size.
    noise = b"".join(hashlib.sha256(bytes([i])).digest() for i in range(64))
    path.parent.mkdir(parents=True, exist_ok=True)
    return packages.build_package(path, GIVEN, bundle={"share/x/noise": File(noise)})


def kill_after_the_file_is_identified(run_cli, tmp_path):
    """The kill on the first change after the record took the identity of x.pkg and which file
    it is, before the install changes anything, found in the trace of an install in a root of
    its own."""
    twin = ScratchRoot.create(tmp_path / "twin")
    build_given(twin.inside(GIVEN_PATH))
    trace = tmp_path / "trace"
    scenario.assert_ran(run_cli("--chroot", twin.path, "install", "--file", GIVEN_PATH,
                                prefix=kills.traced(trace)), 0)
    point = kills.point_after(kills.kill_points(trace.read_text(), ignored=["/tmp"]), "write",
                              '"ident 0 ')
    return kills.killed_at(point)


def replace_by_other(root, tmp_path):
    other = packages.build_package(tmp_path / "y.pkg", OTHER)
    os.replace(other, root.inside(GIVEN_PATH))


def rewrite_in_place_as_other(root, tmp_path):
    """The same file, its size and modification time kept, holding another package: the
    other archive ends in a skippable zstd frame that makes up the size."""
    path = root.inside(GIVEN_PATH)
    before = path.stat()
    other = packages.build_package(tmp_path / "y.pkg", OTHER).read_bytes()
    padding = before.st_size - len(other) - 8
    assert padding >= 0
    with open(path, "r+b") as file:
        file.write(other + b"\x50\x2a\x4d\x18" + padding.to_bytes(4, "little") + b"\0" * padding)
    os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))
    after = path.stat()
    assert (after.st_ino, after.st_size, after.st_mtime_ns) == \
        (before.st_ino, before.st_size, before.st_mtime_ns)


NOT_THE_FILE = (f'The interrupted install could not be finished: "{GIVEN_PATH}" is no longer '
                f'the package file it read; run `korvel-cli install --file {GIVEN_PATH}` to '
                'finish it.\n')


@pytest.mark.parametrize("change, stderr, left", [
    (None, "Finishing the interrupted install first.\n", [packages.ident(GIVEN)]),
    (replace_by_other, NOT_THE_FILE, []),
    # Found only once the file is unpacked and its manifest read.
    (rewrite_in_place_as_other, "Finishing the interrupted install first.\n" + NOT_THE_FILE, []),
], ids=["untouched", "replaced by another package", "rewritten in place as another package"])
def test_a_package_file_is_finished_only_while_it_is_the_file_read(
        run_cli, run_in_root, scratch_root, tmp_path, change, stderr, left):
    build_given(scratch_root.inside(GIVEN_PATH))
    killed = run_in_root("install", "--file", GIVEN_PATH,
                         prefix=kill_after_the_file_is_identified(run_cli, tmp_path),
                         unchecked=KILLED)
    assert killed.returncode == -9, killed.stderr
    assert f"ident 0 {packages.ident(GIVEN)} " in scratch_root.inside("/" + RECORD).read_text()
    if change:
        change(scratch_root, tmp_path)

    scenario.assert_ran(run_in_root("clean"), 0, stderr=stderr)
    assert [row[0] for row in installed(scratch_root)] == left
    scenario.assert_absent(scratch_root, store_dir(OTHER))
    scenario.assert_absent(scratch_root, "/" + RECORD)


@pytest.fixture
def mounts():
    """Mounts a tmpfs where asked; each goes when the test ends."""
    mounted = []

    def mount(path):
        made = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", str(path)],
                              capture_output=True, text=True)
        if made.returncode != 0:
            pytest.skip(f"a tmpfs cannot be mounted here: {made.stderr.strip()}")
        mounted.append(path)

    def unmount(path):
        subprocess.run(["umount", str(path)], check=True)
        mounted.remove(path)

    yield mount, unmount
    for path in reversed(mounted):
        subprocess.run(["umount", str(path)], check=False)


def test_an_upgrade_cut_in_its_removal_names_the_upgrade_that_finishes_it(
        run_in_root, scratch_root, served, mounts):
    mount, unmount = mounts
    served.add(OLD, RECORDER + REMOVE_KILLER.split("\n", 1)[1])
    scenario.assert_ran(run_in_root("install", "-y", "foo"), 0, stdout=ANYTHING, stderr="y\n")
    served.add(NEW)
    scratch_root.inside("/arm").touch()
    killed = run_in_root("upgrade", "-y", unchecked=KILLED)
    assert killed.returncode == -9, killed.stderr
    # A directory of the old payload that cannot be removed while a file system is mounted
    # on it: the removal fails again when it is finished.
    busy = scratch_root.inside(store_dir(OLD) + "/bin")
    mount(busy)

    finishing = run_in_root("clean")
    scenario.assert_ran(finishing, 0, stderr=re.compile(
        r"Finishing the interrupted upgrade first\.\n"
        r"The interrupted upgrade could not be finished: failed to remove package files: .*; "
        r"run `korvel-cli upgrade foo` to finish it\.\n"))
    assert installed(scratch_root) == [(packages.ident(OLD), "foo", "")]
    scenario.assert_absent(scratch_root, "/" + RECORD)

    unmount(busy)
    named = scenario.named_command(finishing.stderr.splitlines(keepends=True)[1])
    assert named == ["upgrade", "--yes", "foo"]
    scenario.assert_ran(run_in_root(*named), 0, stdout=ANYTHING, stderr="y\n")
    assert installed(scratch_root) == [(packages.ident(NEW), "foo", "")]
    scenario.assert_absent(scratch_root, store_dir(OLD))
    assert scratch_root.inside("/usr/bin/foo").readlink().as_posix() == \
        store_dir(NEW) + "/bin/tool"
    # The old scripts ran for removal when killed and when finished, and went then.
    assert configure_runs(scratch_root) == ["install", "remove", "remove", "install"]


# ---- What a power cut leaves: the marks lost, a cached archive damaged

# Rows by what they say, not by when or in which row they were written.
LOCAL_ROWS = scenario.Database(frozenset({"id", "install_date", "update_date"}))


def without_log(root) -> dict:
    """The whole state of the root but the configure scripts' log, local.db by its rows."""
    found = scenario.state(root.path, databases={"var/lib/korvel/local.db": LOCAL_ROWS})
    found.pop("configure.log", None)
    return found


def run_install_of_app(run_in_root, root, served):
    served.add(LIB)
    served.add(APP)
    scenario.assert_ran(run_in_root("install", "-y", "app"), 0, stdout=ANYTHING, stderr="y\n")
    return ["korvel-operation 1 install 2", f"install-cached 1 main {packages.ident(LIB)} lib",
            f"install-cached 0 main {packages.ident(APP)} app"]


def given_files(root):
    build(root.inside("/"), LIB)
    build(root.inside("/"), APP)
    return [f"/{packages.ident(m)}.pkg" for m in (LIB, APP)]


def run_install_of_files(run_in_root, root, served):
    files = given_files(root)
    scenario.assert_ran(run_in_root("install", "--file", *files), 0)
    return ["korvel-operation 1 install 2", *(f"install-file {path}" for path in files)]


def run_removal(run_in_root, root, served):
    scenario.assert_ran(run_in_root("install", "--file", *given_files(root)), 0)
    scenario.assert_ran(run_in_root("remove", "-y", "app", "lib"), 0, stdout=ANYTHING)
    return ["korvel-operation 1 remove 2", f"remove {packages.ident(APP)}",
            f"remove {packages.ident(LIB)}"]


def run_upgrade(run_in_root, root, served):
    served.add(OLD)
    scenario.assert_ran(run_in_root("install", "-y", "foo"), 0, stdout=ANYTHING, stderr="y\n")
    served.add(NEW)
    scenario.assert_ran(run_in_root("upgrade", "-y"), 0, stdout=ANYTHING, stderr="y\n")
    return upgrade_record(done_removal=False)


@pytest.mark.parametrize("command, run", [
    ("install", run_install_of_app), ("install", run_install_of_files),
    ("remove", run_removal), ("upgrade", run_upgrade),
], ids=["install", "install --file", "remove", "upgrade"])
def test_an_operation_whose_marks_a_cut_took_is_finished_from_what_local_db_holds(
        run_in_root, scratch_root, served, command, run):
    head = run(run_in_root, scratch_root, served)
    # The command that finishes, run once on the state the uninterrupted run left.
    scenario.assert_ran(run_in_root("install", "-y"), 0, stderr="No packages to install.\n")
    ended = without_log(scratch_root)
    # A cut keeps the synced head alone, every mark lost, and the default links made after
    # the commits may be lost with them.
    write_record(scratch_root, *head)
    for link in scratch_root.inside("/usr/bin").glob("*") if command != "remove" else []:
        link.unlink()

    scenario.assert_ran(run_in_root("install", "-y"), 0,
                        stderr=f"Finishing the interrupted {command} first.\n"
                               "No packages to install.\n")
    assert scenario.differences(ended, without_log(scratch_root)) == []


def damage(path, partial: bool):
    """The right name with the wrong bytes; or, `partial`, no archive and a partial download
    whose bytes never reached the disk."""
    size = path.stat().st_size
    if partial:
        path.unlink()
        path = path.with_name(path.name + ".tmp")
        size //= 2
    path.write_bytes(b"\0" * size)


@pytest.mark.parametrize("left", ["damaged", "partial"])
def test_a_damaged_cached_archive_is_downloaded_again_before_it_is_installed(
        run_in_root, scratch_root, served, left):
    head = run_install_of_app(run_in_root, scratch_root, served)
    ended = without_log(scratch_root)
    # Cut after lib's commit, before app's: app's archive is in the cache by its name only.
    scenario.assert_ran(run_in_root("remove", "-y", "app"), 0, stdout=ANYTHING)
    cached = scratch_root.cache_dir / "repo" / "main" / f"{packages.ident(APP)}.pkg"
    damage(cached, partial=left == "partial")
    write_record(scratch_root, *head, "done 0")

    scenario.assert_ran(run_in_root("install", "-y"), 0,
                        stderr="Finishing the interrupted install first.\n"
                               "No packages to install.\n")
    assert scenario.differences(ended, without_log(scratch_root)) == []
    assert cached.read_bytes() == (served.archives / cached.name).read_bytes()


def test_a_damaged_cached_archive_without_its_repository_names_the_command(
        run_in_root, scratch_root, served):
    head = run_install_of_app(run_in_root, scratch_root, served)
    scenario.assert_ran(run_in_root("remove", "-y", "app"), 0, stdout=ANYTHING)
    cached = scratch_root.cache_dir / "repo" / "main" / f"{packages.ident(APP)}.pkg"
    damage(cached, partial=False)
    write_record(scratch_root, *head)
    served.nginx.stop()

    archive = f"/var/cache/korvel/repo/main/{cached.name}"
    # The download tried leaves its partial file, as a failed download does.
    scenario.assert_ran(run_in_root("install", "-y", unchecked={Check.NO_CACHE_TEMPORARIES}), 0,
                        stderr=f'The interrupted install cannot be finished: "{archive}" is '
                               'gone; run `korvel-cli install app` to finish it.\n'
                               "No packages to install.\n")
    assert installed(scratch_root) == [(packages.ident(LIB), "lib", "auto-install ")]
    # Nothing trusts the damaged bytes by their name any more.
    scenario.assert_absent(scratch_root, archive)
    scenario.assert_absent(scratch_root, "/" + RECORD)


BAR_OLD = packages.manifest("bar", "1.0.0", HOST_ARCH)
BAR_NEW = packages.manifest("bar", "2.0.0", HOST_ARCH)


@pytest.mark.parametrize("served_again", [True, False], ids=["served", "not served"])
def test_an_upgrade_removes_nothing_more_before_the_archives_of_its_installs_are_whole(
        run_in_root, scratch_root, served, served_again):
    served.add(OLD)
    served.add(BAR_OLD)
    scenario.assert_ran(run_in_root("install", "-y", "foo", "bar"), 0, stdout=ANYTHING,
                        stderr="y\n")
    served.add(NEW)
    served.add(BAR_NEW)
    # Cut after the upgrade's first removal, its mark lost: foo 2.0.0's archive has its name
    # and not its bytes.
    scenario.assert_ran(run_in_root("remove", "-y", "foo"), 0, stdout=ANYTHING)
    damage(served.cache(NEW), partial=False)
    served.cache(BAR_NEW)
    write_record(scratch_root, "korvel-operation 1 upgrade 4", f"remove {packages.ident(OLD)}",
                 f"remove {packages.ident(BAR_OLD)}",
                 f"install-cached 0 main {packages.ident(NEW)} foo",
                 f"install-cached 0 main {packages.ident(BAR_NEW)} bar")
    if not served_again:
        served.repo.archive(NEW).unlink()

    finishing = run_in_root("install", "-y", unchecked={Check.NO_CACHE_TEMPORARIES})
    if served_again:
        scenario.assert_ran(finishing, 0, stderr="Finishing the interrupted upgrade first.\n"
                                                 "No packages to install.\n")
        assert installed(scratch_root) == [(packages.ident(NEW), "foo", ""),
                                           (packages.ident(BAR_NEW), "bar", "")]
        return
    archive = f"/var/cache/korvel/repo/main/{packages.ident(NEW)}.pkg"
    scenario.assert_ran(finishing, 0,
                        stderr=f'The interrupted upgrade cannot be finished: "{archive}" is '
                               'gone; run `korvel-cli upgrade bar` to finish it.\n'
                               "No packages to install.\n")
    # bar 1.0.0 is still whole: it goes only once what replaces it can be installed.
    assert installed(scratch_root) == [(packages.ident(BAR_OLD), "bar", "")]
    scenario.assert_exists(scratch_root, store_dir(BAR_OLD) + "/bin/tool", "file")
    scenario.assert_absent(scratch_root, "/" + RECORD)


def test_the_end_of_an_operation_outlasts_a_power_cut(run_cli, run_in_root, scratch_root,
                                                      tmp_path):
    archive = "/" + build(scratch_root.inside("/"), OLD).name
    trace = tmp_path / "trace"
    scenario.assert_ran(run_in_root("install", "--file", archive,
                                    prefix=kills.traced(trace, also=["fsync"])), 0)
    points = kills.kill_points(trace.read_text())
    dropped = max(i for i, point in enumerate(points)
                  if point.syscall.startswith("unlink") and point.target == "/" + RECORD)
    # The directory that held the record is synced once it is gone.
    assert [point.target for point in points[dropped + 1:] if point.syscall == "fsync"] == \
        ["/var/lib/korvel"]


def test_a_power_cut_that_takes_the_marks_of_an_install_is_finished_from_local_db(run_cli,
                                                                                  tmp_path):
    backing = ScratchRoot.create(tmp_path / "backing")
    build(backing.inside("/"), LIB)
    build(backing.inside("/"), APP, KILL_FIRST)
    lib, app = (f"/{packages.ident(m)}.pkg" for m in (LIB, APP))
    with PowerCutDisk(backing.path, tmp_path / "root") as disk:
        # Killed in app's configure run, both packages committed; then the power goes.
        killed = run_cli("--chroot", disk.mountpoint, "install", "--file", lib, app,
                         unchecked=KILLED)
        assert killed.returncode == -9, killed.stderr
    # The head of the record was synced, none of its marks.
    assert backing.inside("/" + RECORD).read_text() == (
        f"korvel-operation 1 install 2\ninstall-file {lib}\ninstall-file {app}\n")

    scenario.assert_ran(run_cli("--chroot", backing.path, "install", "-y"), 0,
                        stderr="Finishing the interrupted install first.\n"
                               "No packages to install.\n")
    assert installed(backing) == [(packages.ident(LIB), "lib", ""),
                                  (packages.ident(APP), "app", "")]
    for pkg_manifest in (LIB, APP):
        assert backing.inside(f"/usr/bin/{pkg_manifest['name']}").readlink().as_posix() == \
            store_dir(pkg_manifest) + "/bin/tool"
    scenario.assert_absent(backing, "/" + RECORD)
