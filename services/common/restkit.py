"""Small JSON-over-HTTP server kit shared by the analysis and engine services.

Reads the daemon's configuration file, listens on every address the
configured host name resolves to, serves each connection on its own thread
(HTTP/1.1 with keep-alive, optional mutual TLS; without TLS a caller on this
host only from a socket of root or of the service's user) and dispatches by
"/v1/<resource>[/<id>]" to handler functions.  Handlers run on the
connection's thread and must only touch state they lock themselves.
"""

import configparser
import errno
import io
import ipaddress
import json
import os
import select
import socket
import socketserver
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler

# Bodies larger than this are refused unless a server names its own bound.
MAX_BODY = 4 * 1024 * 1024

# A connection that sends nothing for this many seconds (no request, or a
# request or TLS handshake that stalls) is closed, so idle or hostile peers
# do not hold a thread each for ever.  It is also the whole time a request
# (line, headers and body) may take to come in, counted from when the
# service starts waiting for it, so a peer that sends a byte now and then is
# cut off as well.
IDLE_TIMEOUT = 60.0

# After an error reply that ends a connection with input left unread, the
# service reads and drops what still comes for at most this long (and this
# much) before closing, so that the peer gets the reply rather than a reset.
LINGER_TIME = 2.0
LINGER_BYTES = 1024 * 1024

# Where the kernel's socket tables and the host's addresses are read.
PROC = "/proc"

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
    def __init__(self, method, resource, ident, headers, body, client="", connection=None):
        self.method = method
        self.resource = resource
        self.ident = ident
        self.headers = headers
        self.body = body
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


# ---- callers on this host ------------------------------------------------------
# Without TLS a caller on this host is served only when its socket belongs to
# root or to the service's own user: the kernel's socket tables name the
# owner of every TCP socket of this network namespace.  A caller from another
# host has no entry there and is not checked.

_TIME_WAIT = "06"


def _ip(text):
    ip = ipaddress.ip_address(text.split("%", 1)[0])
    if ip.version == 6 and ip.ipv4_mapped is not None:
        return ip.ipv4_mapped
    return ip


def _mapped(ip):
    return ipaddress.IPv6Address("::ffff:%s" % ip)


def _table_address(ip):
    """ip as the socket tables print it: 32-bit words in the host's byte order."""
    b = ip.packed
    return "".join("%08X" % int.from_bytes(b[i:i + 4], sys.byteorder) for i in range(0, len(b), 4))


def socket_owner(peer, ours, proc=PROC):
    """The uid of the live socket of this host whose own end is peer and whose
    other end is ours ((address, port) each), or None when there is none.

    A socket in TIME_WAIT or one its process has closed is nobody's (the
    tables show uid 0 for it): it names no owner."""
    p, o = _ip(peer[0]), _ip(ours[0])
    tables = [("tcp6", p, o)] if p.version == 6 else [("tcp", p, o),
                                                      ("tcp6", _mapped(p), _mapped(o))]
    for name, pa, oa in tables:
        needle = " %s:%04X %s:%04X " % (_table_address(pa), peer[1], _table_address(oa), ours[1])
        try:
            with open(os.path.join(proc, "net", name), encoding="ascii", errors="replace") as f:
                text = f.read()
        except OSError:
            continue
        at = text.find(needle)
        while at >= 0:
            end = text.find("\n", at)
            # local, remote, state, queues, timer, retransmits, uid, timeout, inode, ...
            fields = text[at:end if end >= 0 else len(text)].split()
            if len(fields) >= 9 and fields[2] != _TIME_WAIT and fields[8] != "0":
                try:
                    return int(fields[6])
                except ValueError:
                    pass
            at = text.find(needle, at + 1)
    return None


def _local_networks(proc):
    """The IPv4 networks this host takes as its own (the LOCAL routes of its tables)."""
    nets, leaf = [], None
    with open(os.path.join(proc, "net", "fib_trie"), encoding="ascii", errors="replace") as f:
        for line in f:
            words = line.split()
            if len(words) == 2 and words[0] == "|--":
                leaf = words[1]
            elif words and words[0].startswith("/") and words[-1] == "LOCAL" and leaf:
                nets.append(ipaddress.ip_network(leaf + words[0], strict=False))
    return nets


def on_this_host(address, proc=PROC):
    """Whether address is a loopback address or one of this host's own.

    When the host's addresses cannot be read, every address counts as its own."""
    try:
        ip = _ip(address)
        if ip.is_loopback:
            return True
        if ip.version == 4:
            return any(ip in net for net in _local_networks(proc))
        with open(os.path.join(proc, "net", "if_inet6"), encoding="ascii") as f:
            return any(line.split()[:1] == [ip.exploded.replace(":", "")] for line in f)
    except (OSError, ValueError):
        return True


_ONLY_ROOT = "refused: on this host only root and the service's own user may call this service; "


def caller_refusal(sock, peer, proc=PROC):
    """None when the plain TCP connection sock from peer may be served, else the reason why not."""
    try:
        uid = socket_owner(peer, sock.getsockname(), proc)
    except (OSError, ValueError):
        uid = None
    if uid is None:
        if not on_this_host(peer[0], proc):
            return None
        return _ONLY_ROOT + "the owner of the connection's socket is not known"
    if uid in (0, os.geteuid()):
        return None
    return _ONLY_ROOT + "the connection's socket belongs to uid %d" % uid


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


class _DeadlineReader(io.RawIOBase):
    """A socket's input; while a deadline is set, no read waits beyond it."""

    def __init__(self, sock):
        self.sock = sock
        self.deadline = None

    def readable(self):
        return True

    def readinto(self, buf):
        if self.deadline is not None:
            left = self.deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("the request did not come in within its time")
            self.sock.settimeout(left)
        return self.sock.recv_into(buf)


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
        self.rfile.close()
        self.reader = _DeadlineReader(self.connection)
        self.rfile = io.BufferedReader(self.reader)

    def handle_one_request(self):
        # The whole request, from the wait for its first byte to its body's last, has this long.
        self.reader.deadline = time.monotonic() + self.server.idle_timeout
        super().handle_one_request()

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
                    raise HttpError(413, self._too_large("is"), "text/plain")
                chunks.append(self.rfile.read(size))
                self.rfile.readline(3)
            return b"".join(chunks)
        try:
            length = int(self.headers.get("Content-Length", "0") or "0")
        except ValueError:
            raise HttpError(400, b"bad Content-Length", "text/plain")
        if length < 0:
            raise HttpError(400, b"bad Content-Length", "text/plain")
        if length > limit:
            raise HttpError(413, self._too_large("of %d bytes is" % length), "text/plain")
        return self.rfile.read(length) if length else b""

    def _too_large(self, what):
        return ("request body %s larger than the limit of %d bytes"
                % (what, self.server.max_body)).encode()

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
                # The peer stalled past its time or went away mid-body.
                self.close_connection = True
                return
            self.reader.deadline = None
            self.connection.settimeout(self.server.idle_timeout)
            path = self.path.split("?", 1)[0]
            parts = [p for p in path.split("/") if p]
            if len(parts) < 2 or parts[0] != "v1" or len(parts) > 3:
                raise HttpError(404, b"404 page not found", "text/plain")
            resource = parts[1].lower()
            route = self.server.routes.get(resource)
            if route is None:
                raise HttpError(404, b"404 page not found", "text/plain")
            req = Request(self.command, resource, parts[2] if len(parts) == 3 else "",
                          self.headers, body, self.client_address[0], self.connection)
            code, data, ctype = route(req)
        except HttpError as e:
            code, data, ctype = e.code, e.body, e.content_type
        except Exception as e:  # a fault in one handler must not end the service
            sys.stderr.write("internal error on %s %s: %r\n" % (self.command, self.path, e))
            code, data, ctype = 500, _failure_body(str(e)), "application/json"
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        if close:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        self.wfile.write(data)
        _record_time(self.command, self.path, self._started, time.monotonic())
        if close:
            _linger(self.connection)

    do_GET = do_POST = do_PUT = do_DELETE = _dispatch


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
            request.settimeout(self.idle_timeout)
            try:
                request = self.tls.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError) as e:
                if self.verbose:
                    sys.stderr.write("TLS handshake with %s failed: %s\n" % (client_address[0], e))
                return
        super().finish_request(request, client_address)

    def _refuse(self, sock, body):
        """Answers 403 with body before anything of the request is read, and ends the connection."""
        head = ("HTTP/1.1 403 Forbidden\r\nServer: %s\r\nContent-Type: application/json\r\n"
                "Content-Length: %d\r\nConnection: close\r\n\r\n"
                % (_Handler.server_version, len(body))).encode()
        try:
            sock.settimeout(self.idle_timeout)
            sock.sendall(head + body)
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
