"""HTTP servers on 127.0.0.1 for end-to-end tests: a real nginx serving a directory, and the
fault server of tests/support/fault_server.py whose answers a test chooses.

Both listen before the test goes on (nginx is handed a socket that is already listening; the
fault server prints its port once it accepts), so nothing waits or polls.
"""
import json
import os
import pathlib
import socket
import subprocess
from typing import Dict, List, Optional

REPO = pathlib.Path(__file__).resolve().parents[3]
FAULT_SERVER = REPO / "tests" / "support" / "fault_server.py"
STOP_TIMEOUT = 10
# korvel-cli gives up on a peer that has sent (almost) nothing for 30 s: a run that waits that
# out once is given this long before the test fails.
OUTLASTS_A_SILENT_PEER = 90
# What korvel-cli (libcurl) says of such a peer.
TOO_SLOW = "Operation too slow. Less than 10 bytes/sec transferred the last 30 seconds"


def _listening_socket() -> socket.socket:
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    return listener


def _stop(process: subprocess.Popen) -> None:
    process.terminate()
    try:
        process.wait(timeout=STOP_TIMEOUT)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


class Nginx:
    """nginx serving `root` on 127.0.0.1; `url(path)` names a file below it."""

    def __init__(self, root: pathlib.Path, work: pathlib.Path):
        self.root = root
        work.mkdir(parents=True, exist_ok=True)
        listener = _listening_socket()
        self.port = listener.getsockname()[1]
        config = work / "nginx.conf"
        temp = work / "temp"
        temp.mkdir(exist_ok=True)
        temp_paths = "".join(f"  {kind}_temp_path {temp};\n" for kind in
                             ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        # Workers run as root when the tests do, so they can read a scratch directory.
        user = "user root;\n" if os.geteuid() == 0 else ""
        config.write_text(
            f"{user}daemon off;\nworker_processes 1;\npid {work / 'nginx.pid'};\n"
            f"error_log {work / 'error.log'};\nevents {{}}\nhttp {{\n  access_log off;\n"
            f"{temp_paths}  server {{\n    listen 127.0.0.1:{self.port};\n"
            f"    root {root};\n  }}\n}}\n")
        fd = listener.fileno()
        # nginx takes over the listening sockets named in NGINX instead of binding anew.
        self._process = subprocess.Popen(
            ["/usr/sbin/nginx", "-p", str(work), "-c", str(config), "-e", str(work / "error.log")],
            env={**os.environ, "NGINX": f"{fd};"}, pass_fds=(fd,), stdin=subprocess.DEVNULL)
        listener.close()

    def url(self, path: str = "/") -> str:
        return f"http://127.0.0.1:{self.port}{path}"

    def stop(self) -> None:
        _stop(self._process)


class FaultServer:
    """The fault server with its routes file and request log in `work`.

    `routes` maps a request target ("/repo/repo.db") to a route (see fault_server.py): set it
    with `set_routes`; `requests()` gives what the server was asked, in order.
    """

    def __init__(self, work: pathlib.Path):
        work.mkdir(parents=True, exist_ok=True)
        self._routes = work / "routes.json"
        self._log = work / "requests.jsonl"
        self.set_routes({})
        self._log.write_text("")
        self._process = subprocess.Popen(
            ["/usr/bin/python3", str(FAULT_SERVER), "--routes", str(self._routes),
             "--log", str(self._log)],
            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
        self.port = int(self._process.stdout.readline())

    def set_routes(self, routes: Dict[str, dict]) -> None:
        # A new file renamed over the old one, so the server never reads half of it.
        staged = self._routes.with_suffix(".new")
        staged.write_text(json.dumps(routes))
        staged.replace(self._routes)

    def requests(self) -> List[dict]:
        return [json.loads(line) for line in self._log.read_text().splitlines() if line]

    def url(self, path: str = "/") -> str:
        return f"http://127.0.0.1:{self.port}{path}"

    def stop(self) -> None:
        _stop(self._process)
        if self._process.stdout is not None:
            self._process.stdout.close()


def served_file(directory: pathlib.Path, name: str, data: bytes,
                route: Optional[dict] = None) -> dict:
    """Writes `data` as `directory/name` and gives a fault-server route serving it (with the
    keys of `route` added)."""
    directory.mkdir(parents=True, exist_ok=True)
    path = directory / name
    path.write_bytes(data)
    return {"body_file": str(path), **(route or {})}
