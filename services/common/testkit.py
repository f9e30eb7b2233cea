"""Test helpers for the stand-in services: run one as a child on a free port.

Used only by the services' unittest suites, from the test's main thread.
"""

import contextlib
import http.client
import json
import os
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_config(path, sections):
    with open(path, "w") as f:
        for name, keys in sections.items():
            f.write("[%s]\n" % name)
            for k, v in keys.items():
                f.write("%s = %s\n" % (k, v))
            f.write("\n")


def dual_stack_getaddrinfo(real):
    """getaddrinfo as on a machine whose hosts file names "localhost" for both
    "::1" and "127.0.0.1", "::1" first (the order glibc gives them)."""

    def getaddrinfo(host, port, family=0, type=0, proto=0, flags=0):
        if host != "localhost":
            return real(host, port, family, type, proto, flags)
        found = []
        for literal in ("::1", "127.0.0.1"):
            try:
                found += real(literal, port, family, type, proto, flags)
            except socket.gaierror:
                pass
        if not found:
            raise socket.gaierror(socket.EAI_NONAME, "Name or service not known")
        return found

    return getaddrinfo


def has_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def localhost_addresses():
    """What "localhost" resolves to in a dual_stack Service, in order."""
    return ["::1", "127.0.0.1"] if has_ipv6_loopback() else ["127.0.0.1"]


# Imported by a service child through PYTHONPATH, before its own code runs.
_SITECUSTOMIZE = """import socket, sys
sys.path.insert(0, %r)
import testkit
socket.getaddrinfo = testkit.dual_stack_getaddrinfo(socket.getaddrinfo)
"""


class Service:
    """A service process started with a configuration file; stopped by stop().

    It is reached the way the daemon reaches it: by host name, trying the
    addresses the name resolves to in order.  It counts as started once
    every one of them accepts connections.  With dual_stack, both this
    side and the child resolve "localhost" to "::1" and "127.0.0.1".
    """

    def __init__(self, script, config, port, host="127.0.0.1", tls_client=None,
                 dual_stack=False, env=None):
        self.host = host
        self.port = port
        self.tls_client = tls_client
        self.resolve = dual_stack_getaddrinfo(socket.getaddrinfo) if dual_stack \
            else socket.getaddrinfo
        env = dict(os.environ if env is None else env)
        if dual_stack:
            site = os.path.join(os.path.dirname(config), "dual-stack-site")
            os.makedirs(site, exist_ok=True)
            with open(os.path.join(site, "sitecustomize.py"), "w") as f:
                f.write(_SITECUSTOMIZE % os.path.dirname(os.path.abspath(__file__)))
            env["PYTHONPATH"] = os.pathsep.join(p for p in (site, env.get("PYTHONPATH")) if p)
        self.stderr_path = config + ".stderr"
        self.errfile = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen([sys.executable, script, config], stdin=subprocess.DEVNULL,
                                     stdout=self.errfile, stderr=self.errfile, env=env)
        deadline = time.monotonic() + 15
        waiting = self.addresses()
        while waiting:
            if self.proc.poll() is not None:
                raise RuntimeError("service exited: %s" % self.stderr())
            try:
                with socket.socket(waiting[0][0], socket.SOCK_STREAM) as s:
                    s.settimeout(1)
                    s.connect(waiting[0][1])
                waiting.pop(0)
            except OSError:
                if time.monotonic() > deadline:
                    self.stop()
                    raise RuntimeError("service did not listen on %s: %s"
                                       % (waiting[0][1][0], self.stderr()))
                time.sleep(0.05)

    def addresses(self):
        """(family, sockaddr) of every address the host name resolves to, in order."""
        return [(family, addr) for family, _, _, _, addr
                in self.resolve(self.host, self.port, 0, socket.SOCK_STREAM)]

    def stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode(errors="replace")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.errfile.close()

    def connection(self, context=None, timeout=60, address=None):
        """An HTTP(S) connection to the first address that accepts, or to the one given."""
        ctx = context if context is not None else self.tls_client
        last = None
        for family, addr in [address] if address else self.addresses():
            sock = socket.socket(family, socket.SOCK_STREAM)
            sock.settimeout(timeout)
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)  # as libcurl does
            try:
                sock.connect(addr)
            except OSError as e:
                sock.close()
                last = e
                continue
            if ctx is not None:
                conn = http.client.HTTPSConnection(self.host, self.port, context=ctx,
                                                   timeout=timeout)
                try:
                    sock = ctx.wrap_socket(sock, server_hostname=self.host)
                except BaseException:
                    sock.close()
                    raise
            else:
                conn = http.client.HTTPConnection(self.host, self.port, timeout=timeout)
            conn.sock = sock
            return conn
        raise last or OSError("%s resolves to no address" % self.host)

    def request(self, method, resource, body=None, raw=None, headers=None, context=None,
                timeout=60, address=None, conn=None):
        """(status, body bytes); body is sent as JSON, raw as given.

        Uses conn when given (and leaves it open), else a connection of its own."""
        own = conn is None
        if own:
            conn = self.connection(context, timeout, address)
        data = raw if raw is not None else json.dumps(body).encode()
        hdrs = {"Content-Type": "application/json"}
        hdrs.update(headers or {})
        try:
            conn.request(method, "/v1/" + resource, body=data, headers=hdrs)
            resp = conn.getresponse()
            return resp.status, resp.read()
        finally:
            if own:
                conn.close()

    def ask_every_address(self, method, resource, body=None):
        """[(address, status, body bytes)]: one request to each address of the host name."""
        return [(addr[0],) + self.request(method, resource, body, address=(family, addr))
                for family, addr in self.addresses()]

    def exchange(self, steps):
        """Sends each (method, resource, body) over one connection, a bytes body
        as it is; returns the (status, body bytes) replies and whether every
        request went over that same connection."""
        conn = self.connection()
        sock = conn.sock
        replies = []
        try:
            for method, resource, body in steps:
                raw = body if isinstance(body, bytes) else None
                replies.append(self.request(method, resource, body, raw=raw, conn=conn))
            return replies, conn.sock is sock
        finally:
            conn.close()

    def json(self, method, resource, body=None, **kw):
        status, data = self.request(method, resource, body, **kw)
        return status, json.loads(data)


def check_writes_no_bytecode(test, files, script, sections):
    """Puts files side by side in a fresh directory, as the install does, starts
    script of them with the configuration sections(port, scratch directory) and
    nothing in its environment that holds bytecode back, and checks that once
    it serves, that directory holds only those files."""
    with tempfile.TemporaryDirectory() as tmp:
        lib = os.path.join(tmp, "lib")
        os.makedirs(lib)
        for f in files:
            shutil.copy(f, lib)
        port = free_port()
        cfg = os.path.join(tmp, "orveld.cnf")
        write_config(cfg, sections(port, tmp))
        env = {k: v for k, v in os.environ.items() if k != "PYTHONDONTWRITEBYTECODE"}
        svc = Service(os.path.join(lib, script), cfg, port, env=env)
        try:
            test.assertEqual(svc.request("GET", "nosuch", {})[0], 404)
        finally:
            svc.stop()
        test.assertEqual(sorted(os.listdir(lib)), sorted(os.path.basename(f) for f in files))


class InProcess:
    """A restkit server built in this process, served on threads until stop()."""

    def __init__(self, server):
        self.server = server
        for listener in server.listeners:
            threading.Thread(target=listener.serve_forever, args=(0.05,), daemon=True).start()

    def stop(self):
        for listener in self.server.listeners:
            listener.shutdown()
        self.server.server_close()


def closed_by_peer(address, send=b"", wait=10):
    """Seconds until the peer closes a connection that sent only send (and read
    what came back); None when it was still open after wait seconds."""
    start = time.monotonic()
    with socket.create_connection(address, timeout=wait) as s:
        if send:
            s.sendall(send)
        try:
            while s.recv(65536):
                pass
        except socket.timeout:
            return None
        except ConnectionResetError:
            pass
    return time.monotonic() - start


def check_idle_connections_close(test, build_server, configs, stalls):
    """Serves each (configuration file, whether it turns TLS on) of configs in
    this process with an idle time of 0.5 s (build_server(cfg) gives the
    server) and checks that a connection that sends each of stalls and then
    nothing more is closed well within 5 s.  Over TLS only the first stall is
    tried: a peer that never starts the handshake."""
    import restkit
    from unittest import mock

    for path, tls in configs:
        with mock.patch.object(restkit, "IDLE_TIMEOUT", 0.5, create=True):
            server = InProcess(build_server(restkit.load_config(path)))
        try:
            for send in stalls[:1] if tls else stalls:
                with test.subTest(tls=tls, send=send):
                    took = closed_by_peer(server.server.addresses[0], send)
                    test.assertIsNotNone(took, "still open")
                    test.assertLess(took, 5)
        finally:
            server.stop()


# An account that owns nothing of a service: its requests must be refused.
UNPRIVILEGED = 65534

# Run as UNPRIVILEGED: one request to the address in argv[1], its result as JSON on stdout.
_CLIENT = """import http.client, json, socket, sys
a = json.loads(sys.argv[1])
s = socket.socket(socket.AF_INET6 if ":" in a["host"] else socket.AF_INET)
s.settimeout(a["timeout"])
s.connect((a["host"], a["port"]))
c = http.client.HTTPConnection(a["host"], a["port"], timeout=a["timeout"])
c.sock = s
c.request(a["method"], "/v1/" + a["resource"], body=a["body"].encode("latin-1"),
          headers=a["headers"])
r = c.getresponse()
print(json.dumps([r.status, r.read().decode("latin-1")]))
"""


def can_switch_user():
    """Why requests cannot be made as another account here, or None when they can."""
    if os.geteuid() != 0:
        return "only root can make requests as another account"
    if not shutil.which("setpriv"):
        return "setpriv is missing"
    return None


def _interpreter():
    # The test's own interpreter may lie where the account cannot reach it.
    return "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable


def request_as(uid, address, method, resource, raw, headers=None, timeout=30):
    """(status, body bytes) of one plain HTTP request made to address ((host, port))
    by a process of uid (and group uid, no other groups)."""
    hdrs = {"Content-Type": "application/json"}
    hdrs.update(headers or {})
    args = json.dumps({"host": address[0], "port": address[1], "method": method,
                       "resource": resource, "body": raw.decode("latin-1"), "headers": hdrs,
                       "timeout": timeout})
    r = subprocess.run(["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups",
                        _interpreter(), "-I", "-c", _CLIENT, args], cwd="/",
                       capture_output=True, timeout=timeout + 30, env={"PATH": "/usr/bin:/bin"})
    if r.returncode != 0:
        raise RuntimeError("request as uid %d failed: %s"
                           % (uid, r.stderr.decode(errors="replace")))
    status, body = json.loads(r.stdout)
    return status, body.encode("latin-1")


# Run as UNPRIVILEGED: keeps argv[1]'s count of connections to its address
# open without a TLS handshake, opening a new one for each that the service
# ends; says "holding" once it has opened that many.
_HOLDER = """import json, resource, select, socket, sys
host, port, count = json.loads(sys.argv[1])
hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
poller = select.poll()
held = {}
def connect():
    s = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET)
    s.settimeout(30)
    s.connect((host, port))
    held[s.fileno()] = s
    poller.register(s, select.POLLIN)
for _ in range(count):
    connect()
print("holding", flush=True)
while True:
    for fd, _ in poller.poll():
        poller.unregister(fd)
        held.pop(fd).close()
        connect()
"""


def threads_of(pid):
    return len(os.listdir("/proc/%d/task" % pid))


def check_held_handshakes_are_bounded(test, svc, count=2000):
    """While UNPRIVILEGED keeps count connections to svc (a service child with
    TLS) open without a handshake, the service's threads stay bounded and
    root's requests over TLS are answered within seconds."""
    addr = svc.addresses()[0][1]
    holder = subprocess.Popen(
        ["setpriv", "--reuid=%d" % UNPRIVILEGED, "--regid=%d" % UNPRIVILEGED, "--clear-groups",
         _interpreter(), "-I", "-c", _HOLDER, json.dumps([addr[0], addr[1], count])],
        cwd="/", stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True,
        env={"PATH": "/usr/bin:/bin"})
    try:
        test.assertEqual(holder.stdout.readline().strip(), "holding")
        most, slowest = 0, 0
        for _ in range(10):
            start = time.monotonic()
            status, _ = svc.request("GET", "nosuch", {}, timeout=10)
            test.assertEqual(status, 404)
            slowest = max(slowest, time.monotonic() - start)
            most = max(most, threads_of(svc.proc.pid))
            time.sleep(0.5)
        test.assertLess(slowest, 5)
        test.assertLess(most, 200, "the service ran %d threads" % most)
    finally:
        holder.kill()
        holder.wait()
        holder.stdout.close()


def check_only_root_is_served(test, svc, cases, refusal):
    """For each (method, resource, raw body, headers, took_effect) of cases, on every
    address of svc (a service without TLS): a request of UNPRIVILEGED gets 403 with a
    body whose text refusal(body) names the refusal and its uid, and does nothing
    (took_effect() stays false); the same request of root (this process) is
    served and takes effect."""
    for method, resource, raw, headers, took_effect in cases:
        for family, addr in svc.addresses():
            with test.subTest(resource=resource, address=addr[0]):
                status, body = request_as(UNPRIVILEGED, addr[:2], method, resource, raw,
                                          headers)
                test.assertEqual(status, 403, body)
                text = refusal(body)
                test.assertIn("only root and the service's own user", text)
                test.assertIn("belongs to uid %d" % UNPRIVILEGED, text)
                test.assertFalse(took_effect())
        with test.subTest(resource=resource, caller="root"):
            status, body = svc.request(method, resource, raw=raw, headers=headers)
            test.assertEqual(status, 200, body)
            test.assertTrue(took_effect())


# An address of no host here: TEST-NET-3.
ELSEWHERE = "203.0.113.9"


def check_early_closed_callers_refused(test, server, request, took_effect):
    """server (built, not yet serving, on a loopback address) is sent request
    (bytes) by root on connections that end before it looks at them: closed
    at once, whose socket the kernel then shows as root's with no owner; reset,
    whose socket is gone; and closed at once from an address that this host
    does not list (ELSEWHERE stands for it).  Each is handled to its end and
    must not take effect."""
    listener = server.listeners[0]
    try:
        for linger, named in ((None, None), (struct.pack("ii", 1, 0), None), (None, ELSEWHERE)):
            with test.subTest(reset=linger is not None, peer=named):
                with socket.create_connection(listener.server_address[:2], timeout=10) as s:
                    s.sendall(request)
                    if linger:
                        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, linger)
                listener.socket.settimeout(10)
                try:
                    conn, peer = listener.get_request()
                except socket.timeout:  # the kernel dropped it: nothing can have been done
                    continue
                if named is not None:
                    peer = (named,) + peer[1:]
                try:
                    listener.finish_request(conn, peer)
                except OSError:
                    pass
                finally:
                    listener.shutdown_request(conn)
                test.assertFalse(took_effect())
    finally:
        server.server_close()


def _one_exchange(address, data, wait=10):
    """What a peer that sends data and then ends its sending gets back."""
    got = b""
    with socket.create_connection(address, timeout=wait) as s:
        s.sendall(data)
        s.shutdown(socket.SHUT_WR)
        try:
            while chunk := s.recv(65536):
                got += chunk
        except (socket.timeout, ConnectionResetError):
            pass
    return got


def check_bad_bodies_end_the_connection(test, build_server, config, head, smuggled, took_effect):
    """Serves config in this process and sends requests of head (a request
    line and headers, without the blank line) whose chunked body is unreadable:
    chunk sizes that are not plain hex digits, and a body whose reading fails
    unexpectedly; smuggled (a complete request) follows each.  The one reply
    must be an error that closes the connection, and smuggled must never run
    (took_effect() stays false)."""
    import restkit
    from unittest import mock

    server = InProcess(build_server(restkit.load_config(config)))
    chunked = head + b"Transfer-Encoding: chunked\r\n\r\n"
    # chunk size, its data (as long as a lenient reading of the size says), reply status
    cases = [(b"-1", b"{}", 400), (b"-2", b"{}", 400), (b"+5", b"{}   ", 400),
             (b"0x10", b"{}".ljust(16), 400), (b"1_0", b"{}".ljust(16), 400),
             (b"2", b"{}", 500)]
    try:
        for size, data, status in cases:
            with test.subTest(size=size, status=status):
                fail = RuntimeError("reading failed") if status == 500 else None
                with mock.patch.object(restkit._Handler, "_read_body", side_effect=fail,
                                       autospec=True) if fail else contextlib.nullcontext():
                    got = _one_exchange(server.server.addresses[0], chunked + size + b"\r\n"
                                        + data + b"\r\n0\r\n\r\n" + smuggled)
                head_got, _, _ = got.partition(b"\r\n\r\n")
                test.assertTrue(head_got.startswith(b"HTTP/1.1 %d " % status), got)
                test.assertIn(b"\r\nConnection: close", head_got)
                test.assertEqual(got.count(b"HTTP/1.1 "), 1, got)
                test.assertFalse(took_effect())
    finally:
        server.stop()


def check_bad_framing_refused(test, build_server, config, head, body, smuggled, took_effect):
    """Serves config in this process and sends requests of head (a request
    line and headers, without the blank line) carrying body whose framing
    HTTP/1.1 makes invalid, each followed by smuggled (a complete request).
    The one reply must be 400 (501 for a transfer coding other than chunked)
    that closes the connection; neither request may take effect
    (took_effect() stays false).  Last, body framed well takes effect."""
    import restkit

    n = len(body)
    digits = b"%d" % n

    def chunked(data, after=b"\r\n"):
        return b"%x\r\n" % len(data) + data + after + b"0\r\n\r\n"

    # name, header lines, what follows the blank line, reply status
    cases = [
        ("length and chunked", b"Content-Length: %d\r\nTransfer-Encoding: chunked\r\n" % n,
         chunked(body), 400),
        ("coding in a word", b"Transfer-Encoding: xchunkedx\r\n", chunked(body), 501),
        ("other coding", b"Transfer-Encoding: gzip, chunked\r\n", chunked(body), 501),
        ("two lengths", b"Content-Length: %d\r\nContent-Length: %d\r\n" % (n, n + 5),
         body + b"     ", 400),
        ("length with a separator", b"Content-Length: %s_%s\r\n" % (digits[:1], digits[1:]),
         body, 400),
        ("length with a sign", b"Content-Length: +%s\r\n" % digits, body, 400),
        ("folded line", b"Content-Type: application/json\r\n ; charset=utf-8\r\n"
         b"Content-Length: %d\r\n" % n, body, 400),
        ("space before the colon", b"Transfer-Encoding : chunked\r\nContent-Length: %d\r\n"
         % len(smuggled), b"", 400),
        ("chunk data without its end", b"Transfer-Encoding: chunked\r\n",
         chunked(body, b"X\r\n"), 400),
    ]
    server = InProcess(build_server(restkit.load_config(config)))
    try:
        for name, fields, rest, status in cases:
            with test.subTest(case=name):
                got = _one_exchange(server.server.addresses[0],
                                    head + fields + b"\r\n" + rest + smuggled)
                head_got, _, _ = got.partition(b"\r\n\r\n")
                test.assertTrue(head_got.startswith(b"HTTP/1.1 %d " % status), got)
                test.assertIn(b"\r\nConnection: close", head_got)
                test.assertEqual(got.count(b"HTTP/1.1 "), 1, got)
                test.assertFalse(took_effect())
        got = _one_exchange(server.server.addresses[0],
                            head + b"Transfer-Encoding: chunked\r\n\r\n" + chunked(body))
        test.assertTrue(got.startswith(b"HTTP/1.1 200 "), got)
        test.assertTrue(took_effect())
    finally:
        server.stop()


def check_slow_requests_close(test, build_server, config, prefixes):
    """Serves config in this process with an idle time of 2 s and checks that a
    connection that sends each of prefixes and then one byte every 0.1 s (never
    idle) is closed within 15 s, when a request's time has run out."""
    import restkit
    from unittest import mock

    with mock.patch.object(restkit, "IDLE_TIMEOUT", 2.0):
        server = InProcess(build_server(restkit.load_config(config)))
    try:
        for prefix in prefixes:
            with test.subTest(prefix=prefix):
                start = time.monotonic()
                closed = False
                with socket.create_connection(server.server.addresses[0], timeout=5) as s:
                    s.sendall(prefix)
                    s.settimeout(0.1)
                    while not closed and time.monotonic() - start < 15:
                        try:
                            closed = s.recv(65536) == b""
                        except socket.timeout:
                            pass
                        except OSError:
                            closed = True
                        try:
                            s.sendall(b"x")
                        except OSError:
                            closed = True
                test.assertTrue(closed, "still open after 15 s")
    finally:
        server.stop()


def peak_resident(pid):
    """The peak resident memory (VmHWM) of process pid so far, in bytes."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("process %d shows no peak resident memory" % pid)


def check_body_memory_is_bounded(test, svc, bound):
    """Sends svc (a service child without TLS) a chunked body of bound bytes
    (its largest) to a resource it does not have: its first MiB in one-byte
    chunks, the rest in chunks of 64 KiB.  The reply must be 404 and the
    service's peak resident memory grow by less than twice the bound: a body
    costs memory by its bytes, not by its chunks."""
    small = min(1 << 20, bound)
    big = 1 << 16
    test.assertEqual(svc.request("GET", "nosuch", {})[0], 404)
    before = peak_resident(svc.proc.pid)
    with socket.create_connection(svc.addresses()[0][1], timeout=120) as s:
        s.sendall(b"PUT /v1/nosuch HTTP/1.1\r\nHost: localhost\r\n"
                  b"Transfer-Encoding: chunked\r\n\r\n")
        s.sendall(b"1\r\nx\r\n" * small)
        left = bound - small
        piece = b"%x\r\n" % big + b"x" * big + b"\r\n"
        while left >= big:
            s.sendall(piece)
            left -= big
        if left:
            s.sendall(b"%x\r\n" % left + b"x" * left + b"\r\n")
        s.sendall(b"0\r\n\r\n")
        got = b""
        while b"\r\n" not in got:
            data = s.recv(65536)
            if not data:
                break
            got += data
    test.assertTrue(got.startswith(b"HTTP/1.1 404 "), got)
    grown = peak_resident(svc.proc.pid) - before
    test.assertLess(grown, 2 * bound, "peak resident memory grew by %.1f MiB for a body of "
                    "%.1f MiB" % (grown / 2**20, bound / 2**20))


def _openssl(*args):
    subprocess.run(["openssl"] + list(args), check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def make_certs(directory):
    """CA, a localhost server pair, a client pair of that CA and one of a stranger CA."""
    def p(name):
        return os.path.join(directory, name)

    for ca in ("ca", "other-ca"):
        _openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                 "-subj", "/CN=%s" % ca, "-keyout", p(ca + ".key"), "-out", p(ca + ".crt"))
    ext = p("san.ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    for name, ca in (("server", "ca"), ("client", "ca"), ("stranger", "other-ca")):
        _openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost",
                 "-keyout", p(name + ".key"), "-out", p(name + ".csr"))
        _openssl("x509", "-req", "-in", p(name + ".csr"), "-CA", p(ca + ".crt"),
                 "-CAkey", p(ca + ".key"), "-CAcreateserial", "-days", "2",
                 "-extfile", ext, "-out", p(name + ".crt"))
    return p


def client_context(p, name):
    ctx = ssl.create_default_context(cafile=p("ca.crt"))
    ctx.load_cert_chain(p(name + ".crt"), p(name + ".key"))
    return ctx


def _raise_open_files():
    """Lets this process hold as many descriptors as its hard limit allows."""
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def slow_tls_status(address, host, ctx, spread=1.0, pieces=10, timeout=15):
    """The status of one request over TLS whose client sends its ClientHello
    in pieces spread over spread seconds, so its handshake takes that long."""
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = ctx.wrap_bio(incoming, outgoing, server_hostname=host)
    with socket.create_connection(address, timeout=timeout) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

        def pump(step):
            """Runs step until it needs no more input; what it wrote is sent."""
            while True:
                try:
                    done = step()
                except ssl.SSLWantReadError:
                    done = None
                if outgoing.pending:
                    s.sendall(outgoing.read())
                if done is not None:
                    return done
                data = s.recv(65536)
                if not data:
                    raise ConnectionError("the service ended the connection")
                incoming.write(data)

        try:
            tls.do_handshake()
        except ssl.SSLWantReadError:
            pass
        hello = outgoing.read()
        size = -(-len(hello) // pieces)
        for at in range(0, len(hello), size):
            s.sendall(hello[at:at + size])
            time.sleep(spread / pieces)
        pump(lambda: tls.do_handshake() or True)
        tls.write(b"GET /v1/nosuch HTTP/1.1\r\nHost: %s\r\nContent-Length: 2\r\n\r\n{}"
                  % host.encode())
        got = b""
        while b"\r\n" not in got:
            got += pump(lambda: tls.read(65536))
        return int(got.split(b" ", 2)[1])


# Run as UNPRIVILEGED: opens argv[1]'s rate of connections a second to its
# address for at most its number of seconds, never starting a handshake, and
# closes each after 6 s (the service's handshake time is 5 s); says
# "opening" once the first is open.
_CROWD = """import collections, json, resource, socket, sys, time
host, port, rate, seconds = json.loads(sys.argv[1])
hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
held = collections.deque()
start = time.monotonic()
for n in range(int(rate * seconds)):
    time.sleep(max(start + n / rate - time.monotonic(), 0))
    while held and held[0][0] < time.monotonic() - 6:
        held.popleft()[1].close()
    s = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET)
    s.settimeout(10)
    try:
        s.connect((host, port))
    except OSError:
        s.close()
        continue
    held.append((time.monotonic(), s))
    if n == 0:
        print("opening", flush=True)
"""


def check_slow_handshakes_survive_a_crowd(test, svc, ctx, rate=150, tries=8):
    """While UNPRIVILEGED opens rate connections a second to svc (a service
    child with TLS) and never starts their handshakes, each of tries requests
    of root whose handshake takes a second is served."""
    addr = svc.addresses()[0][1]
    crowd = subprocess.Popen(
        ["setpriv", "--reuid=%d" % UNPRIVILEGED, "--regid=%d" % UNPRIVILEGED, "--clear-groups",
         _interpreter(), "-I", "-c", _CROWD, json.dumps([addr[0], addr[1], rate, 120])],
        cwd="/", stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True,
        env={"PATH": "/usr/bin:/bin"})
    try:
        test.assertEqual(crowd.stdout.readline().strip(), "opening")
        time.sleep(1)
        served = 0
        for _ in range(tries):
            try:
                served += slow_tls_status(addr[:2], svc.host, ctx) == 404
            except OSError:  # ended by the service: not served
                pass
        test.assertIsNone(crowd.poll(), "the crowd ended before the requests did")
        test.assertEqual(served, tries, "%d of %d slow handshakes served" % (served, tries))
    finally:
        crowd.kill()
        crowd.wait()
        crowd.stdout.close()


def check_pending_handshakes_expire(test, svc, count=1000, took=5.0):
    """count connections to svc (a service child with TLS) that never start
    their handshake all wait without a thread of their own, and all are
    ended when their time (took seconds) is up, not before."""
    import selectors

    _raise_open_files()
    addr = svc.addresses()[0]
    before = threads_of(svc.proc.pid)
    held = []
    try:
        start = time.monotonic()
        for _ in range(count):
            s = socket.socket(addr[0], socket.SOCK_STREAM)
            held.append(s)
            s.settimeout(10)
            s.connect(addr[1])
            s.setblocking(False)
        time.sleep(0.5)
        most = threads_of(svc.proc.pid)
        test.assertLess(most, before + 5, "%d threads for %d pending handshakes"
                        % (most - before, count))
        ended = {}
        with selectors.DefaultSelector() as sel:
            for s in held:
                sel.register(s, selectors.EVENT_READ)
            while len(ended) < count and time.monotonic() - start < took + 10:
                for key, _ in sel.select(1):
                    try:
                        data = key.fileobj.recv(1)
                    except ConnectionResetError:
                        data = b""
                    test.assertEqual(data, b"")
                    ended[key.fileobj] = time.monotonic() - start
                    sel.unregister(key.fileobj)
        test.assertEqual(len(ended), count, "%d still open" % (count - len(ended)))
        test.assertGreater(min(ended.values()), took - 0.5, "ended before their time")
        test.assertLess(max(ended.values()), took + 3, "ended long after their time")
    finally:
        for s in held:
            s.close()
