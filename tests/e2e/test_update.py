"""update: every configured repository's index is fetched again from the first of its URLs that
answers; each failed URL is one line above the bar, and the command ends with status 0."""
import re

import pytest

from support import packages, scenario
from support.checks import Check
from support.scenario import installed
from support.served import Offer, archive_name, index_bytes
from support.servers import OUTLASTS_A_SILENT_PEER, TOO_SLOW, served_file

OLD_INDEX = b"the index of yesterday\n"
NEW_INDEX = index_bytes("new")  # several blocks, so the bar moves on the way
FIRST, THIRD = index_bytes("first"), index_bytes("third")
COLUMNS = 160


def cached_index(root, name):
    return root.cache_dir / "repo" / name / "repo.db"


def put_cached_index(root, name, data):
    path = cached_index(root, name)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    return path


def serve_index(served_repository, name, data=NEW_INDEX):
    """The URL of a repository served by nginx whose index holds `data`."""
    return served_repository(name).write_index(data).url


def update_on_terminal(run_on_terminal, root, failing=False, **settings):
    """Runs update on a terminal wide enough that no line wraps: its status, the lines printed
    above the bar and the bar's head (prefix and figures), after checking that the finished
    bar closes the screen. A run with `failing` URLs may leave their partial files behind."""
    unchecked = {Check.NO_CACHE_TEMPORARIES} if failing else set()
    finished = run_on_terminal("--chroot", root.path, "update", cols=COLUMNS,
                               unchecked=unchecked, **settings)
    lines = finished.display.lines
    assert len(lines) >= 2, lines
    head, bar = lines[-2:]
    assert bar and set(bar) <= {"█", "░"}, lines
    return finished.status, lines[:-2], head


def begin(name):
    return f'Synchronizing repository "{name}"...'


def failed(name, url, error):
    return f'failed to update repository "{name}" from "{url}": {error}'


def test_no_repository_prints_no_line(run_on_terminal, run_in_root, scratch_root):
    status, lines, _ = update_on_terminal(run_on_terminal, scratch_root)
    assert (status, lines) == (0, [])
    scenario.assert_ran(run_in_root("update"), 0)
    assert scratch_root.cache_dir.is_dir()  # the handle was opened


def test_a_present_index_is_fetched_again(run_on_terminal, scratch_root, served_repository):
    scenario.configure_repositories(scratch_root, {"main": serve_index(served_repository, "main")})
    put_cached_index(scratch_root, "main", OLD_INDEX)
    status, lines, head = update_on_terminal(run_on_terminal, scratch_root)
    assert (status, lines) == (0, [begin("main")])
    assert head.split()[:2] == ["main", "Speed:"]
    assert cached_index(scratch_root, "main").read_bytes() == NEW_INDEX


# The URLs configured for "main", tried in order: a directory on the fault server, SERVED for
# the repository nginx serves (its index NEW_INDEX), or a URL as it is.
SERVED = "served"
MAILTO = "mailto:someone@example.com"

# Each case: the fault server's routes (a route of bytes serves them as the file), the URLs, the
# index cached before the run (None: none), the failures shown above the bar as (URL, error),
# the fault server's requests, and the index cached afterwards (None: none).
FAILOVER = {
    "a failed url is reported and the next one replaces the index": (
        {}, ["/main/", SERVED], OLD_INDEX, [("/main/", "http status: 404")], ["/main/repo.db"],
        NEW_INDEX),
    "the urls after the one that succeeds are not tried": (
        {"/first/repo.db": NEW_INDEX}, ["/first/", "/second/"], None, [], ["/first/repo.db"],
        NEW_INDEX),
    "a repository whose urls all fail keeps its index": (
        {"/b/repo.db": {"status": 503}}, ["/a/", "/b/"], OLD_INDEX,
        [("/a/", "http status: 404"), ("/b/", "http status: 503")],
        ["/a/repo.db", "/b/repo.db"], OLD_INDEX),
    "an empty url list gives its begin line only": ({}, [], None, [], [], None),
    "a url that cannot be a base is invalid without a request": (
        {"/main/repo.db": NEW_INDEX}, [MAILTO, "/main/"], None, [(MAILTO, "INVALID_URL")],
        ["/main/repo.db"], NEW_INDEX),
}


@pytest.mark.parametrize("routes, urls, before, failures, requests, after",
                         FAILOVER.values(), ids=FAILOVER.keys())
def test_the_urls_are_tried_in_order_up_to_the_first_that_gives_the_index(
        run_on_terminal, scratch_root, served_repository, fault_server, tmp_path,
        routes, urls, before, failures, requests, after):
    def resolved(configured):
        if configured == SERVED:
            return serve_index(served_repository, "main")
        return fault_server.url(configured) if configured.startswith("/") else configured

    url = {configured: resolved(configured) for configured in urls}
    fault_server.set_routes({
        path: served_file(tmp_path / "files", "repo.db", route) if isinstance(route, bytes)
        else route
        for path, route in routes.items()})
    scenario.configure_repositories(scratch_root, {"main": [url[u] for u in urls]})
    if before is not None:
        put_cached_index(scratch_root, "main", before)
    # Only a run whose every URL fails may leave a partial file behind.
    status, lines, _ = update_on_terminal(run_on_terminal, scratch_root,
                                          failing=bool(urls) and len(failures) == len(urls))
    assert (status, lines) == (0, [begin("main")] + [failed("main", url[u], error)
                                                     for u, error in failures])
    assert [r["target"] for r in fault_server.requests()] == requests
    if after is None:
        assert not cached_index(scratch_root, "main").exists()
    else:
        assert cached_index(scratch_root, "main").read_bytes() == after


@pytest.mark.parametrize("userinfo, shown", [
    ("user:secret@", "user:***@"),
    (":secret@", ":***@"),
    ("user@", "user@"),
])
def test_a_password_in_a_failed_url_is_hidden(run_on_terminal, scratch_root, fault_server,
                                              userinfo, shown):
    url = fault_server.url("/main/").replace("http://", "http://" + userinfo)
    scenario.configure_repositories(scratch_root, {"main": url})
    status, lines, _ = update_on_terminal(run_on_terminal, scratch_root, failing=True)
    expected = fault_server.url("/main/").replace("http://", "http://" + shown)
    assert (status, lines) == (0, [begin("main"), failed("main", expected, "http status: 404")])


def test_every_repository_is_synchronised(run_on_terminal, scratch_root, served_repository,
                                          fault_server):
    scenario.configure_repositories(scratch_root, {"one": serve_index(served_repository, "one", FIRST),
                             "two": [fault_server.url("/two/")],
                             "three": serve_index(served_repository, "three", THIRD)})
    status, lines, _ = update_on_terminal(run_on_terminal, scratch_root, failing=True)
    assert status == 0
    # The repositories may come in any order; each one's lines stay together.
    groups = {}
    for line in lines:
        if line.startswith("Synchronizing"):
            current = groups.setdefault(line, [])
        else:
            current.append(line)
    assert groups == {begin("one"): [], begin("three"): [],
                      begin("two"): [failed("two", fault_server.url("/two/"),
                                            "http status: 404")]}
    assert cached_index(scratch_root, "one").read_bytes() == FIRST
    assert cached_index(scratch_root, "three").read_bytes() == THIRD


def test_nothing_is_printed_without_a_terminal(run_in_root, scratch_root, served_repository,
                                               fault_server):
    scenario.configure_repositories(scratch_root, {"good": serve_index(served_repository, "good"),
                             "bad": [fault_server.url("/bad/"), "mailto:x@example.com"]})
    scenario.assert_ran(run_in_root("update", unchecked={Check.NO_CACHE_TEMPORARIES}), 0)
    assert cached_index(scratch_root, "good").read_bytes() == NEW_INDEX
    assert len(fault_server.requests()) == 1


def test_a_partial_index_is_started_anew(run_on_terminal, scratch_root, fault_server, tmp_path):
    put_cached_index(scratch_root, "main", OLD_INDEX)
    partial = cached_index(scratch_root, "main").with_name("repo.db.tmp")
    partial.write_bytes(b"GARBAGE FROM AN EARLIER RUN")
    fault_server.set_routes(
        {"/main/repo.db": served_file(tmp_path / "files", "repo.db", NEW_INDEX)})
    scenario.configure_repositories(scratch_root, {"main": fault_server.url("/main/")})
    status, lines, _ = update_on_terminal(run_on_terminal, scratch_root)
    assert (status, lines) == (0, [begin("main")])
    assert cached_index(scratch_root, "main").read_bytes() == NEW_INDEX
    assert not partial.exists()
    assert [r["range"] for r in fault_server.requests()] == ["bytes=0-"]


def test_an_index_cut_off_is_never_put_in_place(run_on_terminal, run_in_root, scratch_root,
                                                 fault_server, tmp_path):
    index = served_file(tmp_path / "files", "repo.db", NEW_INDEX)
    fault_server.set_routes({"/cut/repo.db": {**index, "cut_after": 3000},
                             "/whole/repo.db": index})
    scenario.configure_repositories(scratch_root, {"main": [fault_server.url("/cut/")]})
    put_cached_index(scratch_root, "main", OLD_INDEX)
    # The partial file is what this run is expected to leave.
    status, lines, _ = update_on_terminal(run_on_terminal, scratch_root, failing=True)
    assert status == 0
    assert lines[0] == begin("main")
    assert len(lines) == 2
    assert lines[1].startswith(failed("main", fault_server.url("/cut/"), ""))
    assert cached_index(scratch_root, "main").read_bytes() == OLD_INDEX

    scenario.configure_repositories(scratch_root, {"main": [fault_server.url("/cut/"), fault_server.url("/whole/")]})
    scenario.assert_ran(run_in_root("update"), 0)
    assert cached_index(scratch_root, "main").read_bytes() == NEW_INDEX


def test_a_server_that_never_answers_fails_its_url_in_bounded_time(
        run_on_terminal, scratch_root, fault_server, tmp_path):
    index = served_file(tmp_path / "files", "repo.db", NEW_INDEX)
    fault_server.set_routes({"/silent/repo.db": {"stall": "head"}, "/main/repo.db": index})
    urls = [fault_server.url("/silent/"), fault_server.url("/main/")]
    scenario.configure_repositories(scratch_root, {"main": urls})
    put_cached_index(scratch_root, "main", OLD_INDEX)
    # The harness also checks that the lock was given up.
    status, lines, _ = update_on_terminal(run_on_terminal, scratch_root,
                                          timeout=OUTLASTS_A_SILENT_PEER)
    assert (status, lines) == (0, [begin("main"), failed("main", urls[0], TOO_SLOW)])
    assert cached_index(scratch_root, "main").read_bytes() == NEW_INDEX


def test_a_download_that_is_no_index_never_replaces_the_cached_one(
        run_on_terminal, run_in_root, scratch_root, served_repository, fault_server):
    item = packages.manifest("b")
    repo = served_repository().offer(Offer(item))
    repo.use_in(scratch_root, run_in_root)
    good = cached_index(scratch_root, "main").read_bytes()
    # What was asked for gzip-encoded decodes to 16 MiB of zeros.
    fault_server.set_routes({"/bomb/repo.db": {"gzip_bomb": 16 << 20},
                             "/bomb/" + archive_name(item): {"body_file": str(repo.archive(item))}})
    bomb = fault_server.url("/bomb/")
    scenario.configure_repository(scratch_root, bomb)
    status, lines, _ = update_on_terminal(run_on_terminal, scratch_root)
    assert (status, lines) == (0, [begin("main"), failed(
        "main", bomb, "not a repository index: file is not a database")])
    assert cached_index(scratch_root, "main").read_bytes() == good
    # The old index still offers its package.
    scenario.assert_ran(run_in_root("install", "-y", "b"), 0, stdout=re.compile("."),
                        stderr="y\n")
    assert [row[0] for row in installed(scratch_root)] == [packages.ident(item)]


def test_the_lines_follow_the_locale_but_the_failure_line_does_not(
        run_on_terminal, scratch_root, fault_server):
    scenario.configure_repositories(scratch_root, {"main": fault_server.url("/main/")})
    status, lines, _ = update_on_terminal(run_on_terminal, scratch_root, failing=True,
                                          env={"LANG": "ja_JP.UTF-8"})
    assert (status, lines) == (0, ['リポジトリ "main" を同期中...',
                                   failed("main", fault_server.url("/main/"),
                                          "http status: 404")])


def test_a_further_word_is_a_usage_error(run_in_root, scratch_root):
    result = run_in_root("update", "main")
    assert result.returncode == 2
    assert re.search(r"^error: ", result.stderr.decode(), re.M)
    # The handle was never opened.
    scenario.assert_absent(scratch_root, "/var/lib/korvel")


def test_a_handle_that_cannot_be_opened_fails(run_in_root, scratch_root):
    scratch_root.state_dir.mkdir(parents=True)
    scratch_root.state_dir.chmod(0o555)  # no lock file can be made there
    scenario.assert_ran(run_in_root("update"), 1, stderr=re.compile(
        r"^error: failed to lock korvel database: Permission denied \(os error 13\)\n\Z"))
