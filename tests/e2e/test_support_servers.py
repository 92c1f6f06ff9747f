"""The test servers answer on 127.0.0.1 as their tests expect."""
import urllib.error
import urllib.request

import pytest

from support import servers


def fetch(url, headers=None):
    request = urllib.request.Request(url, headers=headers or {})
    with urllib.request.urlopen(request, timeout=10) as response:
        return response.status, response.read()


def test_nginx_serves_its_directory(nginx):
    (nginx.root / "repo.db").write_bytes(b"index")
    assert fetch(nginx.url("/repo.db")) == (200, b"index")
    assert fetch(nginx.url("/repo.db"), {"Range": "bytes=2-"}) == (206, b"dex")


def test_fault_server_answers_its_routes_and_logs_requests(fault_server, tmp_path):
    fault_server.set_routes({
        "/a": servers.served_file(tmp_path, "a", b"0123456789"),
        "/gone": {"status": 404},
    })
    assert fetch(fault_server.url("/a"), {"Range": "bytes=4-"}) == (206, b"456789")
    with pytest.raises(urllib.error.HTTPError) as failure:
        fetch(fault_server.url("/gone"))
    assert failure.value.code == 404
    assert [(r["target"], r["range"]) for r in fault_server.requests()] == [
        ("/a", "bytes=4-"), ("/gone", None)]
