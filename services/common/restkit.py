"""Small JSON-over-HTTP server kit shared by the analysis and engine services.

Reads the daemon's configuration file, listens on every address the
configured host name resolves to, serves each connection on its own thread
(HTTP/1.1 with keep-alive, optional mutual TLS) and dispatches by
"/v1/<resource>[/<id>]" to handler functions.  Handlers run on the
connection's thread and must only touch state they lock themselves.
"""

import configparser
import errno
import json
import os
import socket
import socketserver
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler

# Bodies larger than this are refused unless a server names its own bound.
MAX_BODY = 256 * 1024 * 1024

# A connection that sends nothing for this many seconds (no request, or a
# request or TLS handshake that stalls) is closed, so idle or hostile peers
# do not hold a thread each for ever.
IDLE_TIMEOUT = 60.0

# When set, names a file that gets one JSON line per request with the
# monotonic clock's readings at its start and end: how long the service
# itself took, for measuring its callers. A request starts when its
# connection was accepted or, on a kept-alive connection, when its request
# line came in. Unset (the default) writes nothing.
TIMES_ENV = "ORVELD_REST_TIMES"
_times_lock = threading.Lock()
# The accept time of the connection this thread serves, until its first request.
_accepted = threading.local()


def _record_time(method, resource, start, end):
    path = os.environ.get(TIMES_ENV)
    if not path:
        return
    line = json.dumps({"method": method, "resource": resource, "start": start, "end": end})
    with _times_lock, open(path, "a") as f:
        f.write(line + "\n")

_TRUE = {"1", "t", "T", "true", "TRUE", "True", "y", "yes", "YES", "Yes", "on", "ON", "On"}
_FALSE = {"0", "f", "F", "false", "FALSE", "False", "n", "no", "NO", "No", "off", "OFF", "Off"}


def load_config(path):
    """Parses the INI file; keys before the first section go to "DEFAULT"."""
    cfg = configparser.ConfigParser(interpolation=None, strict=False, allow_no_value=True,
                                    default_section="\x00none")
    cfg.optionxform = str
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    cfg.read_string("[DEFAULT]\n" + text, source=path)
    return cfg


def cfg_get(cfg, section, key, default=""):
    if cfg is None or not cfg.has_section(section):
        return default
    value = (cfg.get(section, key, fallback="") or "").strip()
    return value if value else default


def cfg_switch(cfg, section, key):
    """A switch the way the daemon reads it: absent is off, a non-boolean is on."""
    if cfg is None or not cfg.has_section(section) or not cfg.has_option(section, key):
        return False
    value = (cfg.get(section, key) or "").strip()
    if value in _FALSE:
        return False
    return True


def tls_context(certfile, keyfile, cafile):
    """Server context that demands a client certificate signed by cafile."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(certfile, keyfile)
    ctx.load_verify_locations(cafile)
    ctx.verify_mode = ssl.CERT_REQUIRED
    ctx.set_alpn_protocols(["http/1.1"])
    return ctx


class HttpError(Exception):
    """Ends a request with a status code and a ready body."""

    def __init__(self, code, body, content_type="application/json"):
        super().__init__(code)
        self.code = code
        self.body = body
        self.content_type = content_type


class Request:
    def __init__(self, method, resource, ident, headers, body, client=""):
        self.method = method
        self.resource = resource
        self.ident = ident
        self.headers = headers
        self.body = body
        self.client = client  # the peer's address

    def json(self, error_body):
        """The body decoded as a JSON object; error_body(reason) builds the 400 reply."""
        try:
            value = json.loads(self.body.decode("utf-8") if self.body else "null")
        except (UnicodeDecodeError, ValueError) as e:
            raise HttpError(400, error_body("request body is not valid JSON: %s" % e))
        if not isinstance(value, dict):
            raise HttpError(400, error_body("request body must be a JSON object"))
        return value


def json_reply(code, obj):
    return code, json.dumps(obj).encode("utf-8"), "application/json"


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "orveld-stand-in"
    sys_version = ""
    # A reply is written as headers then body; without this the body waits
    # for the peer's delayed acknowledgement on every persistent connection.
    disable_nagle_algorithm = True

    def log_message(self, fmt, *args):
        if self.server.verbose:
            sys.stderr.write("%s %s\n" % (self.address_string(), fmt % args))

    def setup(self):
        # StreamRequestHandler puts this on the socket: every read and write waits at most this.
        self.timeout = self.server.idle_timeout
        super().setup()

    def _read_body(self):
        limit = self.server.max_body
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            chunks, total = [], 0
            while True:
                line = self.rfile.readline(65537)
                try:
                    size = int(line.split(b";")[0].strip() or b"0", 16)
                except ValueError:
                    raise HttpError(400, b"bad chunk size", "text/plain")
                if size == 0:
                    while self.rfile.readline(65537).strip():
                        pass
                    break
                total += size
                if total > limit:
                    raise HttpError(413, b"request body too large", "text/plain")
                chunks.append(self.rfile.read(size))
                self.rfile.readline(3)
            return b"".join(chunks)
        try:
            length = int(self.headers.get("Content-Length", "0") or "0")
        except ValueError:
            raise HttpError(400, b"bad Content-Length", "text/plain")
        if length < 0 or length > limit:
            raise HttpError(413, b"request body too large", "text/plain")
        return self.rfile.read(length) if length else b""

    def parse_request(self):
        self._started = getattr(_accepted, "at", None) or time.monotonic()
        _accepted.at = None
        return super().parse_request()

    def _dispatch(self):
        close = False
        try:
            try:
                body = self._read_body()
            except HttpError:
                # The rest of the body is still on the connection: it cannot
                # carry another request.
                close = True
                raise
            except OSError:
                # The peer stalled past the idle time or went away mid-body.
                self.close_connection = True
                return
            path = self.path.split("?", 1)[0]
            parts = [p for p in path.split("/") if p]
            if len(parts) < 2 or parts[0] != "v1" or len(parts) > 3:
                raise HttpError(404, b"404 page not found", "text/plain")
            resource = parts[1].lower()
            route = self.server.routes.get(resource)
            if route is None:
                raise HttpError(404, b"404 page not found", "text/plain")
            req = Request(self.command, resource, parts[2] if len(parts) == 3 else "",
                          self.headers, body, self.client_address[0])
            code, data, ctype = route(req)
        except HttpError as e:
            code, data, ctype = e.code, e.body, e.content_type
        except Exception as e:  # a fault in one handler must not end the service
            sys.stderr.write("internal error on %s %s: %r\n" % (self.command, self.path, e))
            code, data, ctype = 500, json.dumps({"status": "FAILED", "value": str(e),
                                                 "message": str(e)}).encode(), "application/json"
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        if close:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        self.wfile.write(data)
        _record_time(self.command, self.path, self._started, time.monotonic())

    do_GET = do_POST = do_PUT = do_DELETE = _dispatch


class _Listener(socketserver.ThreadingMixIn, socketserver.TCPServer):
    """One listening socket; each accepted connection gets its own thread."""

    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    def __init__(self, family, addr, routes, tls, verbose, max_body, idle_timeout):
        self.address_family = family
        self.routes = routes
        self.tls = tls
        self.verbose = verbose
        self.max_body = max_body
        self.idle_timeout = idle_timeout
        self.accept_times = {}
        super().__init__(addr, _Handler, bind_and_activate=False)
        try:
            if family == socket.AF_INET6:
                # "::" must not take the IPv4 port that "0.0.0.0" binds too.
                self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
            self.server_bind()
            self.server_activate()
        except BaseException:
            self.server_close()
            raise

    def get_request(self):
        request, client_address = super().get_request()
        if os.environ.get(TIMES_ENV):
            self.accept_times[request] = time.monotonic()
        return request, client_address

    def finish_request(self, request, client_address):
        _accepted.at = self.accept_times.pop(request, None)
        # The TLS handshake runs here, on the connection's own thread, so a
        # slow or hostile peer never holds up accept().
        if self.tls is not None:
            request.settimeout(self.idle_timeout)
            try:
                request = self.tls.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError) as e:
                if self.verbose:
                    sys.stderr.write("TLS handshake with %s failed: %s\n" % (client_address[0], e))
                return
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        if self.verbose:
            super().handle_error(request, client_address)


# Addresses that a name may resolve to but this machine does not have.
_ABSENT = (errno.EADDRNOTAVAIL, errno.EAFNOSUPPORT)


class Server:
    """Listens on every address that host resolves to.

    A client that resolves the same name (the daemon does) may try any of
    them first, "::1" before "127.0.0.1" on most machines.  An address the
    machine does not have is passed over; any other failure to listen, or
    having no address at all, ends the start.
    """

    def __init__(self, host, port, routes, tls=None, verbose=False, max_body=MAX_BODY,
                 idle_timeout=None):
        if idle_timeout is None:
            idle_timeout = IDLE_TIMEOUT
        self.host = host
        self.listeners = []
        absent = []
        try:
            for family, _, _, _, addr in socket.getaddrinfo(host or None, int(port), 0,
                                                            socket.SOCK_STREAM, 0,
                                                            socket.AI_PASSIVE):
                if any(l.address_family == family and l.server_address[:2] == addr[:2]
                       for l in self.listeners):
                    continue
                try:
                    self.listeners.append(_Listener(family, addr, routes, tls, verbose,
                                                         max_body, idle_timeout))
                except OSError as e:
                    if e.errno not in _ABSENT:
                        raise
                    absent.append("%s: %s" % (addr[0], e.strerror))
        except BaseException:
            self.server_close()
            raise
        if not self.listeners:
            raise OSError("cannot listen on %s:%s: %s" % (host, port, "; ".join(absent)))

    @property
    def addresses(self):
        """(address, port) of each listening socket, in resolver order."""
        return [l.server_address[:2] for l in self.listeners]

    def describe(self):
        return "%s (%s)" % (self.host, ", ".join(
            ("[%s]:%s" if ":" in a else "%s:%s") % (a, p) for a, p in self.addresses))

    def serve_forever(self, poll_interval=0.5):
        for l in self.listeners[1:]:
            threading.Thread(target=l.serve_forever, args=(poll_interval,), daemon=True,
                             name="serve %s" % l.server_address[0]).start()
        self.listeners[0].serve_forever(poll_interval)

    def server_close(self):
        for l in self.listeners:
            l.server_close()


def method_table(table, not_allowed_body):
    """Route function choosing by HTTP method; other methods answer 405."""

    def route(req):
        fn = table.get(req.method)
        if fn is None:
            raise HttpError(405, not_allowed_body)
        return fn(req)

    return route


def serve_forever(server):
    """Serves until SIGTERM/SIGINT; the process just ends then."""
    t = threading.current_thread()
    t.name = "serve"
    try:
        server.serve_forever(poll_interval=3600)
    except KeyboardInterrupt:
        pass
