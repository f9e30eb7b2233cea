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
import resource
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

# With TLS, one thread of each listener drives the handshakes of the
# connections it accepted without blocking, each for at most HANDSHAKE_TIME
# seconds: a pending handshake holds a descriptor and no thread, and only a
# finished one gets a thread.  The pending ones of all listeners may hold
# HANDSHAKE_SHARE of the process's descriptors, whose limit is raised up to
# MOST_FILES for them: a started handshake holds about 46 KiB, so they hold
# at most about 200 MiB.
HANDSHAKE_TIME = 5.0
HANDSHAKE_SHARE = 0.5
MOST_FILES = 1 << 13
# A pending handshake is never ended for a newcomer before this part of its
# time has passed.
HANDSHAKE_KEPT = 0.8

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


_HEX = re.compile(rb"[0-9A-Fa-f]{1,20}")


class _ChunkSizes:
    """Sums the sizes that the size lines of a chunked body announce, fed
    with the body's bytes as they come, so that a body is bounded before the
    data of its chunks come in.  h11 frames and checks the body; this only
    reads the sizes of the lines it takes, and stops at a line h11 refuses."""

    def __init__(self):
        self.announced = 0
        self.skip = 0  # bytes of chunk data and their line end still to pass
        self.line = b""  # the start of a size line not yet whole
        self.done = False

    def feed(self, data):
        if self.line:
            data, self.line = self.line + data, b""
        at = 0
        while not self.done:
            at += self.skip
            if at > len(data):
                self.skip = at - len(data)
                return
            self.skip = 0
            end = data.find(b"\r\n", at)
            if end < 0:
                if len(data) - at < MAX_LINE:
                    self.line = bytes(data[at:])
                else:
                    self.done = True
                return
            size = _HEX.match(data, at, end)
            if size is None:
                self.done = True
                return
            n = int(size.group(), 16)
            self.announced += n
            self.done = n == 0  # the trailer follows
            at, self.skip = end + 2, n + 2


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

    def _read_body(self):
        """The body of the request that self.parser frames, in one buffer.
        It is bounded by what a length or the chunks' sizes announce, before
        the data come in, and by the data h11 hands over."""
        limit = self.server.max_body
        length = self.headers.get("Content-Length")
        if length is not None and int(length) > limit:
            raise HttpError(413, self._too_large("of %d bytes is" % int(length)), "text/plain")
        sizes = None
        if self.headers.get("Transfer-Encoding") is not None:
            sizes = _ChunkSizes()
            sizes.feed(self.parser.trailing_data[0])
        if self.parser.they_are_waiting_for_100_continue:
            self._send(b"HTTP/1.1 100 Continue\r\n\r\n")
        body = bytearray()
        while True:
            event = self.parser.next_event()
            if isinstance(event, h11.Data):
                body += event.data
            elif event is not h11.NEED_DATA:
                return body
            if max(len(body), sizes.announced if sizes else 0) > limit:
                raise HttpError(413, self._too_large("is"), "text/plain")
            if event is h11.NEED_DATA:
                data = self._recv()
                if not data:
                    raise ConnectionAbortedError("the peer ended its request's body")
                self.parser.receive_data(data)
                if sizes:
                    sizes.feed(data)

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


class _Pending:
    """A connection in its TLS handshake: the accepted socket, and once its
    peer has sent something, the TLS socket made of it."""

    __slots__ = ("fd", "sock", "tls", "address", "accepted", "deadline", "wait")

    def __init__(self, sock, address, accepted, deadline):
        self.fd = sock.fileno()
        self.sock = sock
        self.tls = None
        self.address = address
        self.accepted = accepted
        self.deadline = deadline
        self.wait = select.EPOLLIN


class _Handshakes:
    """The TLS handshakes of one listener's connections, driven without
    blocking by a thread of its own that sleeps until a peer sends or the
    nearest handshake's time is up.  add() may be called from any thread;
    a finished handshake's socket goes to done(tls, address, accepted) on
    the handshakes' thread."""

    def __init__(self, context, took, bound, done, verbose, name):
        self.context = context
        self.took = took
        self.bound = bound
        self.done = done
        self.verbose = verbose
        self.arrivals = collections.deque()
        # fd -> _Pending in the order they came: their deadlines in turn.
        self.pending = collections.OrderedDict()
        self.poller = select.epoll()
        self.wake = os.eventfd(0, os.EFD_NONBLOCK | os.EFD_CLOEXEC)
        self.poller.register(self.wake, select.EPOLLIN)
        self.lock = threading.Lock()
        self.closing = False
        self.thread = threading.Thread(target=self._run, daemon=True, name=name)
        self.thread.start()

    def add(self, sock, address, accepted):
        with self.lock:
            if not self.closing:
                self.arrivals.append((sock, address, accepted))
                os.eventfd_write(self.wake, 1)
                return
        sock.close()

    def close(self):
        with self.lock:
            if not self.closing:
                self.closing = True
                os.eventfd_write(self.wake, 1)
        self.thread.join()

    def _run(self):
        try:
            while not self.closing:
                timeout = -1
                if self.pending:
                    first = next(iter(self.pending.values()))
                    timeout = max(first.deadline - time.monotonic(), 0)
                for fd, events in self.poller.poll(timeout):
                    if fd == self.wake:
                        os.eventfd_read(self.wake)
                        self._admit()
                    elif fd in self.pending:
                        self._step(self.pending[fd], events)
                now = time.monotonic()
                while self.pending:
                    first = next(iter(self.pending.values()))
                    if first.deadline > now:
                        break
                    self._drop(first, "it did not end within %g s" % self.took)
        finally:
            with self.lock:
                self.closing = True
                for entry in list(self.pending.values()):
                    self._drop(entry, "the service closed")
                for sock, _, _ in self.arrivals:
                    sock.close()
                self.arrivals.clear()
                self.poller.close()
                os.close(self.wake)

    def _admit(self):
        # When every place is taken, the oldest handshake is ended for a
        # newcomer only once it is past HANDSHAKE_KEPT of its time; else the
        # newcomer is refused.  Ending the oldest always would let a peer end
        # any handshake by opening bound connections within its time; refusing
        # newcomers always would let connections left idle keep out callers
        # for as long as a peer refills them.  So a peer must open bound
        # connections within HANDSHAKE_KEPT of the time to end or keep out one
        # of a caller still in its time.
        while self.arrivals:
            sock, address, accepted = self.arrivals.popleft()
            now = time.monotonic()
            if len(self.pending) >= self.bound:
                oldest = next(iter(self.pending.values()))
                if oldest.deadline - now > (1 - HANDSHAKE_KEPT) * self.took:
                    self._log(address, "refused: %d handshakes are pending" % len(self.pending))
                    sock.close()
                    continue
                self._drop(oldest, "ended for a newer connection")
            try:
                sock.setblocking(False)
                fd = sock.fileno()
                self.poller.register(fd, select.EPOLLIN)
            except (OSError, ValueError) as e:
                self._log(address, e)
                sock.close()
                continue
            self.pending[fd] = _Pending(sock, address, accepted, now + self.took)

    def _step(self, entry, events):
        """Takes entry's handshake on as far as its peer's input allows."""
        try:
            if entry.tls is None:
                entry.tls = self.context.wrap_socket(entry.sock, server_side=True,
                                                     do_handshake_on_connect=False)
            entry.tls.do_handshake()
        except ssl.SSLWantReadError:
            wait = select.EPOLLIN
        except ssl.SSLWantWriteError:
            wait = select.EPOLLOUT
        except Exception as e:  # failed: a peer's fault never ends the loop
            self._drop(entry, e)
            return
        else:
            self._forget(entry)
            try:
                entry.tls.setblocking(True)
                self.done(entry.tls, entry.address, entry.accepted)
            except Exception as e:
                self._log(entry.address, "no thread to serve it: %s" % e)
                entry.tls.close()
            return
        if events & (select.EPOLLHUP | select.EPOLLERR):
            self._drop(entry, "the peer ended the connection")
        elif wait != entry.wait:
            self.poller.modify(entry.fd, wait)
            entry.wait = wait

    def _forget(self, entry):
        """Takes entry out of the pending ones, before its socket is closed or handed on."""
        del self.pending[entry.fd]
        self.poller.unregister(entry.fd)

    def _drop(self, entry, why):
        self._forget(entry)
        (entry.tls or entry.sock).close()
        self._log(entry.address, why)

    def _log(self, address, why):
        if self.verbose:
            sys.stderr.write("TLS handshake with %s failed: %s\n" % (address[0], why))


class _Listener(socketserver.ThreadingMixIn, socketserver.TCPServer):
    """One listening socket; each accepted connection gets its own thread,
    over TLS once its handshake is done."""

    daemon_threads = True
    allow_reuse_address = True
    # A burst of connections beyond the backlog has the kernel drop their
    # handshakes' last step, and their callers wait for its resending.
    request_queue_size = 1024

    def __init__(self, family, addr, routes, tls, verbose, max_body, idle_timeout, error_body,
                 handshake_bound=0):
        self.address_family = family
        self.error_body = error_body
        self.routes = routes
        self.tls = tls
        self.verbose = verbose
        self.max_body = max_body
        self.idle_timeout = idle_timeout
        self.accept_times = {}
        self.handshakes = None
        super().__init__(addr, _Handler, bind_and_activate=False)
        try:
            if family == socket.AF_INET6:
                # "::" must not take the IPv4 port that "0.0.0.0" binds too.
                self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
            self.server_bind()
            self.server_activate()
            if tls is not None:
                self.handshakes = _Handshakes(tls, min(HANDSHAKE_TIME, idle_timeout),
                                              handshake_bound, self._serve_tls, verbose,
                                              "handshakes %s" % self.server_address[0])
        except BaseException:
            self.server_close()
            raise

    def get_request(self):
        request, client_address = super().get_request()
        if os.environ.get(TIMES_ENV):
            self.accept_times[request] = time.monotonic()
        return request, client_address

    def process_request(self, request, client_address):
        if self.handshakes is None:
            super().process_request(request, client_address)
        else:
            self.handshakes.add(request, client_address, self.accept_times.pop(request, None))

    def _serve_tls(self, tls, client_address, accepted):
        if accepted is not None:
            self.accept_times[tls] = accepted
        super().process_request(tls, client_address)

    def finish_request(self, request, client_address):
        _accepted.at = self.accept_times.pop(request, None)
        # The caller check runs here, on the connection's own thread, so a
        # slow or hostile peer never holds up accept().
        if self.tls is None:
            why = caller_refusal(request, client_address)
            if why is not None:
                if self.verbose:
                    sys.stderr.write("%s: %s\n" % (client_address[0], why))
                self._refuse(request, self.error_body(why))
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

    def server_close(self):
        super().server_close()
        if self.handshakes is not None:
            self.handshakes.close()

    def handle_error(self, request, client_address):
        if self.verbose:
            super().handle_error(request, client_address)


def _open_files():
    """How many descriptors the process may hold, up to MOST_FILES, once its
    limit is raised as far as the hard limit and MOST_FILES allow."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = MOST_FILES if hard == resource.RLIM_INFINITY else min(hard, MOST_FILES)
    if want > soft:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
            soft = want
        except (OSError, ValueError):
            pass
    return min(soft, MOST_FILES)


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
            found = [(family, addr) for family, _, _, _, addr in socket.getaddrinfo(
                host or None, int(port), 0, socket.SOCK_STREAM, 0, socket.AI_PASSIVE)]
            bound = 0
            if tls is not None:
                share = _open_files() * HANDSHAKE_SHARE
                bound = max(int(share // len({(f, a[:2]) for f, a in found})), 1)
            for family, addr in found:
                if any(l.address_family == family and l.server_address[:2] == addr[:2]
                       for l in self.listeners):
                    continue
                try:
                    self.listeners.append(_Listener(family, addr, routes, tls, verbose,
                                                    max_body, idle_timeout, error_body, bound))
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
