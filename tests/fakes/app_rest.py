#!/usr/bin/env python3
"""Scripted fake of the local analysis service, for end-to-end tests.

Started by the daemon as `python3 app_rest.py CONFIG` (CONFIG = orveld.cnf).
It reads [server] rest_host and rest_port (defaults localhost, 8383) from
CONFIG and its script from fake.json next to CONFIG (or the file named by
ORVELD_FAKE):

  {
    "mode": "listen" | "exit:N" | "never" | "delay:S",
    "log": "/run/orveld-fake/requests.jsonl",
    "replies": {"GET /v1/setting": {"code": 200, "body": {...}}, "/v1/monitor": {...}}
  }

Modes: "listen" serves at once; "delay:S" serves after S seconds; "exit:N"
exits with status N; "never" sleeps forever without listening. In every mode
it first writes one line to standard output and one to standard error.

Every request is appended to the log as one JSON line {"method", "path",
"body"}. A reply is chosen by "METHOD PATH", then by PATH (the query string
is ignored); otherwise it is 200 {"status": "OK", "value": ""}.
Python 3 standard library only.
"""

import configparser
import http.server
import json
import os
import socket
import socketserver
import sys
import threading
import time

DEFAULT_LOG = "/run/orveld-fake/requests.jsonl"
DEFAULT_REPLY = {"code": 200, "body": {"status": "OK", "value": ""}}


def read_server_section(path):
    parser = configparser.ConfigParser(strict=False, interpolation=None,
                                       comment_prefixes=("#", ";"), inline_comment_prefixes=None)
    parser.optionxform = str
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        # Keys before the first section belong to no section the fake reads.
        parser.read_string("[__top__]\n" + text)
    except (OSError, configparser.Error) as e:
        print(f"fake analysis service: cannot read {path}: {e}", file=sys.stderr, flush=True)
    server = parser["server"] if parser.has_section("server") else {}
    host = (server.get("rest_host") or "").strip() or "localhost"
    port = (server.get("rest_port") or "").strip() or "8383"
    return host, int(port)


def read_script(config_path):
    path = os.environ.get("ORVELD_FAKE") or os.path.join(os.path.dirname(config_path), "fake.json")
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except FileNotFoundError:
        return {}


class Recorder:
    def __init__(self, path):
        os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
        self._file = open(path, "a", encoding="utf-8")
        self._lock = threading.Lock()

    def record(self, method, path, body):
        line = json.dumps({"method": method, "path": path, "body": body})
        with self._lock:
            self._file.write(line + "\n")
            self._file.flush()


def make_handler(recorder, replies):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        # Headers and body go out in two writes; without this the body waits
        # for the peer's delayed acknowledgement on a persistent connection.
        disable_nagle_algorithm = True

        def _serve(self):
            length = int(self.headers.get("Content-Length") or 0)
            raw = self.rfile.read(length) if length > 0 else b""
            body = raw.decode("utf-8", errors="replace")
            path = self.path.split("?", 1)[0]
            recorder.record(self.command, self.path, body)
            reply = replies.get(f"{self.command} {path}") or replies.get(path) or DEFAULT_REPLY
            payload = reply.get("body", DEFAULT_REPLY["body"])
            data = payload.encode() if isinstance(payload, str) else json.dumps(payload).encode()
            self.send_response(int(reply.get("code", 200)))
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = _serve

        def log_message(self, fmt, *args):
            pass

    return Handler


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, family, addr, handler):
        self.address_family = family
        super().__init__(addr, handler)


def serve(host, port, recorder, replies):
    handler = make_handler(recorder, replies)
    servers = []
    errors = []
    for family, _, _, _, addr in socket.getaddrinfo(host, port, type=socket.SOCK_STREAM):
        try:
            servers.append(Server(family, addr[:2], handler))
        except OSError as e:
            errors.append(f"{addr[0]}: {e}")
    if not servers:
        print(f"fake analysis service: cannot listen on {host}:{port}: {'; '.join(errors)}",
              file=sys.stderr, flush=True)
        sys.exit(1)
    print(f"fake analysis service listening on {host}:{port}", flush=True)
    for s in servers[1:]:
        threading.Thread(target=s.serve_forever, daemon=True).start()
    servers[0].serve_forever()


def main():
    if len(sys.argv) < 2:
        print("usage: app_rest.py CONFIG", file=sys.stderr)
        sys.exit(2)
    config = sys.argv[1]
    script = read_script(config)
    mode = str(script.get("mode", "listen"))
    print(f"fake analysis service started, mode {mode}", flush=True)
    print(f"fake analysis service config {config}", file=sys.stderr, flush=True)

    kind, _, arg = mode.partition(":")
    if kind == "exit":
        sys.exit(int(arg or 0))
    if kind == "never":
        while True:
            time.sleep(3600)
    if kind == "delay":
        time.sleep(float(arg or 0))
    elif kind != "listen":
        print(f"fake analysis service: unknown mode {mode}", file=sys.stderr, flush=True)
        sys.exit(2)
    host, port = read_server_section(config)
    recorder = Recorder(script.get("log") or DEFAULT_LOG)
    serve(host, port, recorder, script.get("replies") or {})


if __name__ == "__main__":
    main()
