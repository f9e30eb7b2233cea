"""Small JSON-over-HTTP server kit shared by the analysis and engine services.

Reads the daemon's configuration file, listens on every address the
configured host name resolves to, serves each connection on its own thread
(HTTP/1.1 with keep-alive, requests framed by h11, optional mutual TLS;
without TLS a caller on this host only from a socket of root or of the
service's user) and dispatches by
"/v1/<resource>[/<id>]" to handler functions.  Handlers run on the
connection's thread and must only touch state they lock themselves.
"""

import collections
import configparser
import email.utils
import errno
import http
import json
import os
import re
import select
import socket
import socketserver
import ssl
import sys
import threading
import time

try:
    import h11
except ImportError:
    # Debian's package, for an interpreter of another prefix that stands
    # first on PATH.
    sys.path.append("/usr/lib/python3/dist-packages")
    import h11

# Who a plain TCP caller is: sockdiag is installed beside this file.
from sockdiag import caller_refusal  # noqa: E402

# Bodies larger than this are refused unless a server names its own bound.
MAX_BODY = 4 * 1024 * 1024

# A connection that sends nothing for this many seconds (no request, or a
# request or TLS handshake that stalls) is closed, so idle or hostile peers
# do not hold a thread each for ever.  It is also the whole time a request
# (line, headers and body) may take to come in, counted from when the
# service starts waiting for it, so a peer that sends a byte now and then is
# cut off as well.
IDLE_TIMEOUT = 60.0

# With TLS, at most MAX_HANDSHAKES connections of a listener may be in their
# handshake at a time, each for at most HANDSHAKE_TIME seconds: a new one ends
# the oldest, so connections that never finish theirs hold neither threads
# nor the place of callers who do.
MAX_HANDSHAKES = 64
HANDSHAKE_TIME = 5.0

# After an error reply that ends a connection with input left unread, the
# service reads and drops what still comes for at most this long (and this
# much) before closing, so that the peer gets the reply rather than a reset.
LINGER_TIME = 2.0
LINGER_BYTES = 1024 * 1024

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
        self.body = body  # bytes or a bytearray
        self.content_type = content_type


class Request:
    def __init__(self, method, resource, ident, headers, body, client="", connection=None):
        self.method = method
        self.resource = resource
        self.ident = ident
        self.headers = headers
        self.body = body  # bytes or a bytearray
        self.client = client  # the peer's address
        self.connection = connection  # the socket the request came on, when served

    def peer_closed(self):
        """Whether the peer has closed (or stopped sending on) the request's
        connection.  Asks the kernel without reading, so no data is taken."""
        if self.connection is None:
            return False
        try:
            poller = select.poll()
            poller.register(self.connection, select.POLLRDHUP)
            return bool(poller.poll(0))
        except (OSError, ValueError):  # no longer a socket
            return True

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


def _failure_body(text):
    return json.dumps({"status": "FAILED", "value": text, "message": text}).encode("utf-8")


def _end(sock):
    """Ends both directions of sock (a plain or TLS socket that another
    thread may be using) without closing it: its user sees the end."""
    try:
        socket.socket.shutdown(sock, socket.SHUT_RDWR)
    except OSError:
        pass


def _linger(sock):
    """Ends sending on sock, then drops what the peer still sends within
    LINGER_TIME and LINGER_BYTES: a peer still sending gets the reply already
    written instead of a reset."""
    try:
        sock.shutdown(socket.SHUT_WR)
        deadline = time.monotonic() + LINGER_TIME
        left = LINGER_BYTES
        while left > 0:
            wait = deadline - time.monotonic()
            if wait <= 0:
                break
            sock.settimeout(wait)
            data = sock.recv(min(left, 65536))
            if not data:
                break
            left -= len(data)
    except OSError:
        pass


# A request line and each header line hold at most MAX_LINE bytes, and a
# request at most MAX_HEADERS header lines.
MAX_LINE = 65536
MAX_HEADERS = 100
_MAX_HEAD = MAX_LINE * (MAX_HEADERS + 1)
# The end of a request's head: its empty line.
_HEAD_END = re.compile(rb"\n\r?\n")
_METHODS = ("GET", "POST", "PUT", "DELETE")


class _Headers(dict):
    """A request's header fields by lower-case name (the first of a repeated one)."""

    def get(self, name, default=None):
        return dict.get(self, name.lower(), default)


def _reply_head(code, content_type, length, close):
    """The status line and header fields of a reply whose body has length bytes."""
    head = ("HTTP/1.1 %d %s\r\nServer: %s\r\nDate: %s\r\nContent-Type: %s\r\n"
            "Content-Length: %d\r\n" % (code, _phrase(code), _Handler.server_version,
                                         email.utils.formatdate(usegmt=True), content_type,
                                         length))
    return (head + ("Connection: close\r\n\r\n" if close else "\r\n")).encode("latin-1")


def _phrase(code):
    try:
        return http.HTTPStatus(code).phrase
    except ValueError:
        return ""


class _Handler(socketserver.BaseRequestHandler):
    """Serves the requests of one connection in turn.  h11 frames each one
    (request line, header fields, body) as HTTP/1.1 has it; what it or the
    limits here refuse is answered with an error, and the connection ends,
    since what follows can no longer be told apart from a request."""

    server_version = "orveld-stand-in"

    def setup(self):
        self.connection = self.request
        # A reply is written as one piece; the peer's delayed acknowledgement
        # must not hold it up on a persistent connection.
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.pending = b""  # input that came in after the last request
        self.deadline = None

    def handle(self):
        while self._serve_one():
            pass

    def _recv(self):
        """More input; no wait goes beyond the request's deadline."""
        left = self.deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError("the request did not come in within its time")
        self.connection.settimeout(left)
        return self.connection.recv(65536)

    def _send(self, data):
        self.connection.settimeout(self.server.idle_timeout)
        self.connection.sendall(data)

    def _read_head(self):
        """The input up to the end of a request's head (and what came with
        it), or None when the peer ends the connection before a request.
        Raises HttpError for a head beyond the limits or with a folded line."""
        data = bytearray(self.pending)
        self.pending = b""
        searched = 0
        while True:
            end = _HEAD_END.search(data, max(searched - 2, 0))
            if end is not None:
                break
            searched = len(data)
            if searched >= MAX_LINE and data.find(b"\n", 0, MAX_LINE) < 0:
                raise HttpError(414, b"request line is too long", "text/plain")
            if searched > _MAX_HEAD:
                raise HttpError(431, b"request head is too large", "text/plain")
            more = self._recv()
            if not more:
                if data:
                    raise ConnectionAbortedError("the peer ended its request's head")
                return None
            data += more
        lines = data[:end.start()].split(b"\n")
        if any(len(line) >= MAX_LINE for line in lines):
            raise HttpError(431 if len(lines[0]) < MAX_LINE else 414,
                            b"request line or header line is too long", "text/plain")
        if len(lines) > MAX_HEADERS + 1:
            raise HttpError(431, b"more than %d header lines" % MAX_HEADERS, "text/plain")
        if any(line[:1] in (b" ", b"\t") for line in lines[1:]):
            raise HttpError(400, b"folded header line", "text/plain")
        return bytes(data)

    def _frame(self, head):
        """A parser for one request fed with head, and the request it frames."""
        parser = h11.Connection(h11.SERVER, max_incomplete_event_size=MAX_LINE)
        parser.receive_data(head)
        event = parser.next_event()
        if not isinstance(event, h11.Request):  # a whole head always makes a request
            raise HttpError(400, b"no request", "text/plain")
        names = {name for name, _ in event.headers}
        if b"content-length" in names and b"transfer-encoding" in names:
            raise HttpError(400, b"Content-Length and Transfer-Encoding together", "text/plain")
        return parser, event

    def _serve_one(self):
        """Reads one request and answers it; whether the connection serves on."""
        self.deadline = time.monotonic() + self.server.idle_timeout
        started = getattr(_accepted, "at", None)
        _accepted.at = None
        self.command, self.path = "-", "-"
        close = True
        try:
            try:
                head = self._read_head()
                if head is None:
                    return False
                started = started or time.monotonic()
                self.parser, event = self._frame(head)
                self.command = event.method.decode("latin-1")
                self.path = event.target.decode("latin-1")
                self.headers = _Headers()
                for name, value in event.headers:
                    self.headers.setdefault(name.decode("latin-1"), value.decode("latin-1"))
                if self.command not in _METHODS:
                    raise HttpError(501, b"method %s is not served" % event.method, "text/plain")
                body = self._read_body()
            except h11.RemoteProtocolError as e:
                raise HttpError(e.error_status_hint, str(e).encode("utf-8", "replace"),
                                "text/plain")
            except OSError:
                # The peer stalled past its time or went away mid-request.
                return False
            # The request is whole: what follows it may be the next one.
            close = self.parser.their_state is not h11.DONE
            self.pending = self.parser.trailing_data[0]
            code, data, ctype = self._dispatch(body)
        except HttpError as e:
            code, data, ctype = e.code, e.body, e.content_type
        except Exception as e:  # a fault in one handler must not end the service
            sys.stderr.write("internal error on %s %s: %r\n" % (self.command, self.path, e))
            code, data, ctype = 500, _failure_body(str(e)), "application/json"
        if self.server.verbose:
            sys.stderr.write('%s "%s %s" %d\n' % (self.client_address[0], self.command,
                                                 self.path, code))
        try:
            self._send(_reply_head(code, ctype, len(data), close) + data)
        except OSError:
            return False
        _record_time(self.command, self.path, started or time.monotonic(), time.monotonic())
        if close:
            _linger(self.connection)
        return not close

    def _chunk_left(self):
        """What the chunk being read still announces: a body is bounded by
        the sizes its chunks announce, before their data come in."""
        return getattr(getattr(self.parser, "_reader", None), "_bytes_in_chunk", 0)

    def _read_body(self):
        """The body of the request that self.parser frames, in one buffer."""
        limit = self.server.max_body
        length = self.headers.get("Content-Length")
        if length is not None and int(length) > limit:
            raise HttpError(413, self._too_large("of %d bytes is" % int(length)), "text/plain")
        if self.parser.they_are_waiting_for_100_continue:
            self._send(b"HTTP/1.1 100 Continue\r\n\r\n")
        body = bytearray()
        while True:
            event = self.parser.next_event()
            if isinstance(event, h11.Data):
                body += event.data
            elif event is not h11.NEED_DATA:
                return body
            if len(body) + self._chunk_left() > limit:
                raise HttpError(413, self._too_large("is"), "text/plain")
            if event is h11.NEED_DATA:
                data = self._recv()
                if not data:
                    raise ConnectionAbortedError("the peer ended its request's body")
                self.parser.receive_data(data)

    def _too_large(self, what):
        return ("request body %s larger than the limit of %d bytes"
                % (what, self.server.max_body)).encode()

    def _dispatch(self, body):
        path = self.path.split("?", 1)[0]
        parts = [p for p in path.split("/") if p]
        if len(parts) < 2 or parts[0] != "v1" or len(parts) > 3:
            raise HttpError(404, b"404 page not found", "text/plain")
        resource = parts[1].lower()
        route = self.server.routes.get(resource)
        if route is None:
            raise HttpError(404, b"404 page not found", "text/plain")
        return route(Request(self.command, resource, parts[2] if len(parts) == 3 else "",
                             self.headers, body, self.client_address[0], self.connection))


class _Listener(socketserver.ThreadingMixIn, socketserver.TCPServer):
    """One listening socket; each accepted connection gets its own thread."""

    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    def __init__(self, family, addr, routes, tls, verbose, max_body, idle_timeout, error_body):
        self.address_family = family
        self.error_body = error_body
        self.routes = routes
        self.tls = tls
        self.verbose = verbose
        self.max_body = max_body
        self.idle_timeout = idle_timeout
        self.accept_times = {}
        # Accepted connections still in their TLS handshake, oldest first:
        # the accepted socket -> the socket to end it by.
        self.handshakes = collections.OrderedDict()
        self.handshakes_lock = threading.Lock()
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

    def process_request(self, request, client_address):
        if self.tls is not None:
            with self.handshakes_lock:
                while len(self.handshakes) >= MAX_HANDSHAKES:
                    _, oldest = self.handshakes.popitem(last=False)
                    _end(oldest)
                self.handshakes[request] = request
        super().process_request(request, client_address)

    def shutdown_request(self, request):
        with self.handshakes_lock:
            self.handshakes.pop(request, None)
        super().shutdown_request(request)

    def _handshake(self, sock):
        """sock in TLS once its handshake is done, within HANDSHAKE_TIME (or
        the idle time when shorter) however the peer paces it.  Raises
        OSError when it fails, takes too long or a newer connection ended it."""
        took = min(HANDSHAKE_TIME, self.idle_timeout)
        deadline = time.monotonic() + took
        with self.handshakes_lock:
            if sock not in self.handshakes:
                raise ConnectionAbortedError("ended for a newer connection")
            sock.setblocking(False)
            tls = self.tls.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
            self.handshakes[sock] = tls
        try:
            while True:
                try:
                    tls.do_handshake()
                    break
                except ssl.SSLWantReadError:
                    wait = select.POLLIN
                except ssl.SSLWantWriteError:
                    wait = select.POLLOUT
                left = deadline - time.monotonic()
                poller = select.poll()
                poller.register(tls, wait)
                if left <= 0 or not poller.poll(left * 1000):
                    raise TimeoutError("the TLS handshake did not end within %g s" % took)
        except BaseException:
            tls.close()
            raise
        finally:
            with self.handshakes_lock:
                self.handshakes.pop(sock, None)
        return tls

    def finish_request(self, request, client_address):
        _accepted.at = self.accept_times.pop(request, None)
        # The caller check and the TLS handshake run here, on the connection's
        # own thread, so a slow or hostile peer never holds up accept().
        if self.tls is None:
            why = caller_refusal(request, client_address)
            if why is not None:
                if self.verbose:
                    sys.stderr.write("%s: %s\n" % (client_address[0], why))
                self._refuse(request, self.error_body(why))
                return
        else:
            try:
                request = self._handshake(request)
            except (ssl.SSLError, OSError) as e:
                if self.verbose:
                    sys.stderr.write("TLS handshake with %s failed: %s\n" % (client_address[0], e))
                return
        super().finish_request(request, client_address)

    def _refuse(self, sock, body):
        """Answers 403 with body before anything of the request is read, and ends the connection."""
        try:
            sock.settimeout(self.idle_timeout)
            sock.sendall(_reply_head(403, "application/json", len(body), True) + body)
        except OSError:
            return
        _linger(sock)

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
                 idle_timeout=None, error_body=_failure_body):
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
                                                    max_body, idle_timeout, error_body))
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
