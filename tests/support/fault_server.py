#!/usr/bin/env python3
"""An HTTP server on 127.0.0.1 whose answers a test chooses, for downloads that go wrong.

    fault_server.py --routes ROUTES.json --log LOG.jsonl [--tls DIR]

It listens on a free port and prints that port on its first line once it accepts connections.
ROUTES.json is read again for every request, so a test changes the answers between two
downloads by rewriting it (write a new file and rename it over the old one). It maps a request
target to a route; a proxy request ("GET http://host/path") is looked up by its whole target
first, then by its path. A route is an object with these keys, all optional:

    body_file   file whose bytes are the body (default: an empty body)
    status      answer with this status and the whole body, whatever the request says
    range       "honour" (default): "Range: bytes=N-" gives 206 with Content-Range, or 416 when
                N is not below the length (an empty body is sent whole, as nginx does);
                "ignore": always 200 with the whole body; "from_zero": any Range gives 206 with
                the whole body as the range from byte 0
    cut_after   declare the whole length but send only this many body bytes, then close
    gzip        "accepted": gzip-encode the whole body (200) when Accept-Encoding names gzip;
                "always": even when it does not
    chunked     true: no Content-Length, the body in chunks of at most 1000 bytes
    redirect    answer 302 with this Location
    stall       "head": read the request and never answer; "body": send the head (200 with the
                body's length) and never a body byte. Either holds the connection until the
                client closes it, or for at most STALL_LIMIT seconds
    trickle     seconds between two body bytes: the head declares the whole body (200), then
                the body follows one byte at a time
    endless     a body that never ends: no declared length, chunks of zero bytes; the server
                gives up after this many bytes and closes without ending the body
    gzip_bomb   this many zero bytes, gzip-encoded (whatever the request accepts) and chunked,
                made while they are sent, so the server never holds them

Every request is appended to LOG.jsonl as one JSON object (method, target, range,
accept_encoding; absent headers are null) before it is answered. With --tls DIR the server
speaks HTTPS with a certificate for 127.0.0.1 made by the openssl command at start; DIR/root.pem
is the root that issued it.
"""
import argparse
import gzip
import http.server
import json
import os
import re
import socket
import ssl
import subprocess
import sys
import time
import urllib.parse
import zlib

CHUNK = 1000
# The longest a stalled answer holds its connection: the server stops by itself.
STALL_LIMIT = 300
# Zero bytes made at a time for an endless body or a gzip bomb.
ZEROS = bytes(256 * 1024)


def make_certificates(directory: str) -> None:
    """A test root and a server certificate for 127.0.0.1 that it signed, valid for a day."""
    def openssl(*arguments):
        subprocess.run(["openssl", *arguments], check=True, capture_output=True)

    path = lambda name: os.path.join(directory, name)  # noqa: E731
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", path("root.key"), "-out", path("root.pem"), "-days", "1",
            "-subj", "/CN=korvel test root",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", path("server.key"), "-out", path("server.csr"), "-subj", "/CN=127.0.0.1")
    with open(path("server.ext"), "w", encoding="ascii") as extensions:
        extensions.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                         "extendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", path("server.csr"), "-CA", path("root.pem"),
            "-CAkey", path("root.key"), "-CAcreateserial", "-out", path("server.pem"),
            "-days", "1", "-extfile", path("server.ext"))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "fault-server"

    def log_message(self, *arguments):  # the request log below replaces the console log
        pass

    def do_GET(self):
        self.record()
        route = self.find_route()
        if route is None:
            self.answer(404, b"")
            return
        body = b""
        if "body_file" in route:
            with open(route["body_file"], "rb") as body_file:
                body = body_file.read()
        if route.get("stall") == "head":
            self.hold()
        elif route.get("stall") == "body":
            self.send_head(200, {"Content-Length": str(len(body))})
            self.hold()
        elif "trickle" in route:
            self.trickle(body, route["trickle"])
        elif "endless" in route:
            self.endless(route["endless"])
        elif "gzip_bomb" in route:
            self.gzip_bomb(route["gzip_bomb"])
        elif "redirect" in route:
            self.answer(302, b"", {"Location": route["redirect"]})
        elif "status" in route:
            self.answer(route["status"], body, route=route)
        elif self.wants_gzip(route):
            self.answer(200, gzip.compress(body), {"Content-Encoding": "gzip"}, route)
        else:
            self.answer_range(body, route)

    def record(self):
        entry = {"method": self.command, "target": self.path,
                 "range": self.headers.get("Range"),
                 "accept_encoding": self.headers.get("Accept-Encoding")}
        with open(self.server.log_path, "a", encoding="utf-8") as log:
            log.write(json.dumps(entry) + "\n")

    def find_route(self):
        with open(self.server.routes_path, encoding="utf-8") as routes_file:
            routes = json.load(routes_file)
        if self.path in routes:
            return routes[self.path]
        return routes.get(urllib.parse.urlsplit(self.path).path)

    def wants_gzip(self, route):
        mode = route.get("gzip")
        accepted = "gzip" in (self.headers.get("Accept-Encoding") or "")
        return mode == "always" or (mode == "accepted" and accepted)

    def answer_range(self, body, route):
        wanted = re.fullmatch(r"bytes=(\d+)-", self.headers.get("Range") or "")
        if route.get("range", "honour") == "ignore" or wanted is None or not body:
            self.answer(200, body, route=route)
            return
        start = 0 if route.get("range") == "from_zero" else int(wanted.group(1))
        if start >= len(body):
            self.answer(416, b"", {"Content-Range": f"bytes */{len(body)}"})
            return
        content_range = f"bytes {start}-{len(body) - 1}/{len(body)}"
        self.answer(206, body[start:], {"Content-Range": content_range}, route)

    def send_head(self, status, headers):
        self.send_response(status)
        for name, value in headers.items():
            self.send_header(name, value)
        self.end_headers()
        self.wfile.flush()

    def hold(self):
        """Keeps the connection open, sending nothing, until the client closes it."""
        self.close_connection = True
        self.connection.settimeout(STALL_LIMIT)
        try:
            while self.connection.recv(65536):
                pass
        except OSError:  # the limit, or a reset
            pass

    def trickle(self, body, pause):
        self.close_connection = True
        self.send_head(200, {"Content-Length": str(len(body))})
        for byte in body:
            time.sleep(pause)
            self.wfile.write(bytes([byte]))
            self.wfile.flush()

    def send_chunk(self, piece):
        if piece:
            self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))

    def endless(self, limit):
        self.close_connection = True
        self.send_head(200, {"Transfer-Encoding": "chunked"})
        for start in range(0, limit, len(ZEROS)):
            self.send_chunk(ZEROS[:min(len(ZEROS), limit - start)])
        self.wfile.flush()
        self.connection.shutdown(socket.SHUT_RDWR)

    def gzip_bomb(self, size):
        self.close_connection = True
        self.send_head(200, {"Content-Encoding": "gzip", "Transfer-Encoding": "chunked"})
        encoder = zlib.compressobj(9, zlib.DEFLATED, 16 + zlib.MAX_WBITS)  # gzip framing
        for start in range(0, size, len(ZEROS)):
            self.send_chunk(encoder.compress(ZEROS[:min(len(ZEROS), size - start)]))
        self.send_chunk(encoder.flush())
        self.wfile.write(b"0\r\n\r\n")

    def answer(self, status, body, headers=None, route=None):
        route = route or {}
        self.send_response(status)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        if route.get("chunked"):
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if route.get("chunked"):
            for start in range(0, len(body), CHUNK):
                piece = body[start:start + CHUNK]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\n\r\n")
        elif "cut_after" in route:
            self.wfile.write(body[:route["cut_after"]])
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
        else:
            self.wfile.write(body)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # A client that gives up mid-body (a test of a failing write, say) is no fault here.
        if not isinstance(sys.exc_info()[1], (ConnectionError, ssl.SSLError)):
            super().handle_error(request, client_address)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--routes", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--tls")
    options = parser.parse_args()

    server = Server(("127.0.0.1", 0), Handler)
    server.routes_path = options.routes
    server.log_path = options.log
    if options.tls:
        make_certificates(options.tls)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(options.tls, "server.pem"),
                                os.path.join(options.tls, "server.key"))
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    sys.exit(0)


if __name__ == "__main__":
    main()
