#!/usr/bin/env python3
"""End-to-end attacks on the daemon's judgement of TCP callers without TLS
(`protocol = tcp`, `grpc_tls = off`, a wildcard address): another account,
uid 65534, tries to have its calls taken for root's local calls, and to make
the daemon write a log line per connection.

The accounts act through agents: small raw HTTP/2 clients in the sandbox,
one as root and one as uid 65534, each driven line by line from the test.

Run as root:  ORVELD_BUILD_DIR=<build> tests/e2e/test_tcp_caller.py [TestClass ...]
Exits 77 (skipped) when the sandbox cannot be made here.
"""

import base64
import collections
import concurrent.futures
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import PROBE, PROFILES_ROOT, Daemon, Reply  # noqa: E402

PORT = 50951
CONFIG = (f"[server]\nprotocol = tcp\naddress = 0.0.0.0\nport = {PORT}\n"
          "[system]\nnetwork = veth0\n[log]\nlevel = info\n")
NOBODY = 65534
# The service type of every profile an attack defines: what took effect is
# what lies below PROFILES_ROOT/ATTACKED.
ATTACKED = "borrowed"
PORT_RANGE = "/proc/sys/net/ipv4/ip_local_port_range"

# An agent: reads lines of steps (separated by ";") from standard input, runs
# each line's steps back to back and answers one line, "ok" and what the
# steps gave, or "error" and why. Connections are named by the test; a
# connection that has spoken HTTP/2 has a reader thread answering the
# daemon's SETTINGS and PING frames and noting when the daemon closes it.
AGENT = r'''
import errno, os, resource, socket, struct, sys, threading, time

hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, SETTINGS, PING = 0, 1, 4, 6
END_STREAM, ACK, END_HEADERS = 1, 1, 4


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def hpack_int(value, bits):
    limit = (1 << bits) - 1
    if value < limit:
        return bytes([value])
    out = [limit]
    value -= limit
    while value >= 128:
        out.append(value % 128 + 128)
        value //= 128
    return bytes(out + [value])


def literal(name, value):
    """A header field as a literal with a new name, not indexed, without
    Huffman coding."""
    return b"\0" + hpack_int(len(name), 7) + name + hpack_int(len(value), 7) + value


def varint(n):
    out = b""
    while n >= 128:
        out += bytes([n % 128 + 128])
        n //= 128
    return out + bytes([n])


def define_message(service, app, scenario, content=b"[main]\n"):
    fields = ((1, service), (2, app), (3, scenario), (4, content))
    return b"".join(varint(n << 3 | 2) + varint(len(v)) + v for n, v in fields)


REQUEST_HEADERS = b"".join(literal(n, v) for n, v in (
    (b":method", b"POST"), (b":scheme", b"http"), (b":path", b"/profile.ProfileMgr/Define"),
    (b":authority", b"orveld"), (b"content-type", b"application/grpc"), (b"te", b"trailers")))


class Conn:
    def __init__(self, sock):
        self.sock = sock
        self.lock = threading.Lock()
        self.spoken = False
        self.ended = threading.Event()
        self.tails = b""

    def send(self, data):
        """Sends data, after the preface on first use; the daemon may have
        closed the connection already."""
        with self.lock:
            if not self.spoken:
                data = PREFACE + frame(SETTINGS, 0, 0) + data
                self.spoken = True
                threading.Thread(target=self.read, daemon=True).start()
            try:
                self.sock.sendall(data)
            except OSError:
                pass

    def read(self):
        buf = b""
        while True:
            try:
                chunk = self.sock.recv(65536)
            except OSError:
                chunk = b""
            if not chunk:
                self.ended.set()
                return
            buf += chunk
            while len(buf) >= 9 and len(buf) >= 9 + int.from_bytes(buf[:3], "big"):
                size, kind, flags = int.from_bytes(buf[:3], "big"), buf[3], buf[4]
                payload, buf = buf[9:9 + size], buf[9 + size:]
                answer = None
                if kind == SETTINGS and not flags & ACK:
                    answer = frame(SETTINGS, ACK, 0)
                elif kind == PING and not flags & ACK:
                    answer = frame(PING, ACK, 0, payload)
                if answer:
                    try:
                        with self.lock:
                            self.sock.sendall(answer)
                    except OSError:
                        pass

    def defines(self, app, first, count, split):
        """count Define calls on streams 1, 3, ...; split: the last byte of
        each request is held back until finish."""
        data, tails = b"", b""
        for i in range(first, first + count):
            stream = 2 * i + 1
            message = define_message(b"''' + ATTACKED + r'''", app.encode(), b"c%d" % i)
            body = b"\0" + struct.pack(">I", len(message)) + message
            data += frame(HEADERS, END_HEADERS, stream, REQUEST_HEADERS)
            if split:
                data += frame(DATA, 0, stream, body[:-1])
                tails += frame(DATA, END_STREAM, stream, body[-1:])
            else:
                data += frame(DATA, END_STREAM, stream, body)
        self.tails += tails
        self.send(data)


conns, held = {}, []
sources = iter(range(1 << 22))


def fresh_source():
    """An address of 127.64.0.0/10 no earlier connection came from."""
    i = next(sources)
    return (f"127.{64 + (i >> 16)}.{i >> 8 & 255}.{i & 255}", 0)


def fresh_connection(host, port):
    """A connection from an end no earlier one had: each from an address of
    its own."""
    return socket.create_connection((host, port), source_address=fresh_source())


def still_open(sock):
    """Whether the daemon has not closed the connection: what it sent is
    read and dropped."""
    try:
        while sock.recv(65536):
            pass
        return False
    except BlockingIOError:
        return True
    except OSError:
        return False


def handshake_fails(host, port, tls):
    """One connection that fails the daemon's TLS handshake: plain HTTP/2,
    or TLS without a client certificate. True once the daemon has ended it."""
    import ssl
    sock = socket.create_connection((host, port), timeout=5)
    try:
        if tls:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            ctx.set_alpn_protocols(["h2"])
            sock = ctx.wrap_socket(sock, server_hostname="localhost")
        sock.sendall(PREFACE + frame(SETTINGS, 0, 0))
        while sock.recv(65536):
            pass
        return True
    except (OSError, ssl.SSLError) as e:
        return not isinstance(e, TimeoutError)
    finally:
        sock.close()


def end(sock):
    """Closes a connection; the shutdown first, as a reader thread's recv
    holds the file, which a close alone would leave open."""
    try:
        sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    sock.close()


def tcp_table_end(sock):
    """How net/tcp writes the local end of an IPv4 socket."""
    ip, port = sock.getsockname()[:2]
    return f"{socket.inet_aton(ip)[::-1].hex().upper()}:{port:04X}"


def taken_state(sock, port):
    """The daemon's socket of the connection sock makes to port: its inode
    (0 while the connection waits in the listener's queue), or None once
    the daemon has closed it."""
    mine, theirs = tcp_table_end(sock), f":{port:04X}"
    with open("/proc/net/tcp") as f:
        for line in f:
            fields = line.split()
            if fields[2] == mine and fields[1].endswith(theirs) and fields[3] in ("01", "08"):
                return int(fields[9])
    return None


def queued(port):
    """Whether a connection to port waits in the listener's queue."""
    theirs = f":{port:04X}"
    with open("/proc/net/tcp") as f:
        return any(fields[1].endswith(theirs) and fields[3] in ("01", "08") and fields[9] == "0"
                   for fields in map(str.split, f))


def taken(sock, port, timeout):
    """Waits until the daemon took the connection (or closed it); false
    when it is still queued after timeout seconds."""
    deadline = time.monotonic() + timeout
    while taken_state(sock, port) == 0:
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.002)
    return True


def serve(server):
    """Accepts and holds every connection."""
    while True:
        held.append(server.accept()[0])


def step(words):
    op, args = words[0], words[1:]
    if op == "connect":
        conns[args[0]] = c = Conn(socket.create_connection((args[1], int(args[2]))))
        return f"{args[0]}={c.sock.getsockname()[1]}"
    if op == "speak":
        conns[args[0]].send(b"")
    elif op == "defines":
        conns[args[0]].defines(args[1], int(args[2]), int(args[3]), len(args) > 4 and args[4] == "split")
    elif op == "finish":
        c = conns[args[0]]
        c.send(c.tails)
        c.tails = b""
    elif op == "spin":
        until = time.perf_counter() + float(args[0]) / 1e6
        while time.perf_counter() < until:
            pass
    elif op == "sleep":
        time.sleep(float(args[0]))
    elif op == "halfclose":
        try:
            conns[args[0]].sock.shutdown(socket.SHUT_WR)
        except OSError:
            pass  # closed by the daemon
    elif op == "close":
        end(conns.pop(args[0]).sock)
    elif op == "ended":
        c = conns[args[0]]
        return f"{args[0]}.end={'ended' if c.ended.wait(float(args[1])) else 'open'}"
    elif op == "ports":
        with open("''' + PORT_RANGE + r'''", "w") as f:
            f.write(f"{args[0]} {args[1]}\n")
    elif op == "listen":
        threading.Thread(target=serve, args=(socket.create_server((args[0], int(args[1]))),),
                         daemon=True).start()
    elif op == "reset-flood":
        made = 0
        for _ in range(int(args[2])):
            s = socket.socket()
            try:
                s.connect((args[0], int(args[1])))
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                made += 1
            except OSError:
                pass
            s.close()
        return str(made)
    elif op == "churn":
        # Connections closed at once; then until the daemon has taken them all.
        for _ in range(int(args[2])):
            fresh_connection(args[0], int(args[1])).close()
        deadline = time.monotonic() + 30
        while queued(int(args[1])) and time.monotonic() < deadline:
            time.sleep(0.05)
    elif op == "sources":
        global sources
        sources = iter(range(int(args[0]), 1 << 22))
    elif op == "churn-until":
        # Connections closed at once, back to back, until the file exists
        # (looked for every 64 connections) or SECONDS have passed.
        host, port, path, until = args[0], int(args[1]), args[2], time.monotonic() + float(args[3])
        made = failed = 0
        while (made + failed) % 64 or not (os.path.exists(path) or time.monotonic() > until):
            try:
                fresh_connection(host, port).close()
                made += 1
            except OSError:
                failed += 1
        return f"made={made} failed={failed}"
    elif op == "hold":
        # Up to COUNT connections, each left after the preface and SETTINGS
        # (with DEVICE: bound to that device first), until one cannot be
        # made for want of descriptors.
        made = failed = 0
        for _ in range(int(args[2])):
            s = socket.socket()
            try:
                if len(args) > 3:
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, args[3].encode())
                    if s.getsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, 16).rstrip(b"\0") != args[3].encode():
                        raise ValueError(f"not bound to {args[3]}")
                s.bind(fresh_source())
                s.settimeout(5)
                s.connect((args[0], int(args[1])))
                s.sendall(PREFACE + frame(SETTINGS, 0, 0))
                s.setblocking(False)
                held.append(s)
                made += 1
            except OSError as e:
                s.close()
                if e.errno in (errno.EMFILE, errno.ENFILE):
                    break
                failed += 1
        return f"held={len(held)} failed={failed}"
    elif op == "open":
        return f"open={sum(map(still_open, held))}"
    elif op == "handshake-flood":
        made = sum(handshake_fails(args[0], int(args[1]), args[3] == "tls") for _ in range(int(args[2])))
        return f"failed={made}"
    elif op == "exhaust":
        # Connections one at a time, each once the daemon took the last,
        # until one stays in the listener's queue: the daemon has no
        # descriptor left. At most argv[2] connections.
        for _ in range(int(args[2])):
            held.append(fresh_connection(args[0], int(args[1])))
            if not taken(held[-1], int(args[1]), 1):
                return f"held={len(held)}"
            held[-1:] = [s for s in held[-1:] if taken_state(s, int(args[1])) is not None]
        return f"held={len(held)}"
    elif op == "cycle":
        # Closes the oldest connection and, once the daemon has taken the
        # queued one with the descriptor that freed, queues a new one after
        # a pause: the daemon never has more than that one descriptor free,
        # and none for a while after taking it.
        # With APP and CALLS, each queued connection carries CALLS Define
        # calls of application APP<n>.
        for n in range(int(args[2])):
            if not held:
                break
            end(held.pop(0))
            if held:
                taken(held[-1], int(args[1]), 2)
            time.sleep(float(args[3]))
            held.append(fresh_connection(args[0], int(args[1])))
            if len(args) > 4:
                Conn(held[-1]).defines(f"{args[4]}{n}", 0, int(args[5]), False)
    elif op == "let-go":
        count = len(held) if args[0] == "all" else int(args[0])
        for s in held[:count]:
            end(s)
        del held[:count]
        return str(len(held))
    else:
        raise ValueError(f"no step {op}")
    return None


for line in sys.stdin:
    out = []
    try:
        for part in line.split(";"):
            if part.split():
                r = step(part.split())
                if r is not None:
                    out.append(r)
        print("ok", *out, flush=True)
    except Exception as e:
        print("error", type(e).__name__, e, flush=True)
'''


class Agent:
    """An agent process in the sandbox: as root, or as the account given;
    in the sandbox's network namespace, or in the one named."""

    def __init__(self, sb, account=None, netns=None):
        args = [sys.executable, "-c", AGENT]
        if account is not None:
            args = ["setpriv", f"--reuid={account}", f"--regid={account}", "--clear-groups", *args]
        if netns is not None:
            args = ["ip", "netns", "exec", netns, *args]
        self.proc = sb.popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def do(self, *steps):
        """Runs the steps back to back; what they gave, by name where a step
        names a connection."""
        self.start(*steps)
        return self.result()

    def start(self, *steps):
        """Has the agent run the steps while the test goes on; result() waits
        for what they gave."""
        self.steps = steps
        self.proc.stdin.write(";".join(steps) + "\n")
        self.proc.stdin.flush()

    def result(self):
        line = self.proc.stdout.readline()
        if not line.startswith("ok"):
            raise AssertionError(f"agent: {' ; '.join(self.steps)}: {line!r}")
        return line.split()[1:]

    def close(self):
        harness.kill_children(self.proc)
        self.proc.wait(10)
        self.proc.stdin.close()
        self.proc.stdout.close()


class TcpCallerTest(harness.SandboxTest):
    """The daemon on 0.0.0.0:PORT over plain TCP, a root agent and an agent of
    uid 65534."""

    # A command that runs the daemon (given as its arguments).
    daemon_prefix = ()
    config = CONFIG

    def setUp(self):
        self.sb.remove(PROFILES_ROOT + "/" + ATTACKED)
        self.daemon = self.start_daemon(self.daemon_prefix)
        self.agents = []
        self.root = self.agent()
        self.nobody = self.agent(NOBODY)

    def tearDown(self):
        for a in self.agents:
            a.close()
        self.daemon.stop()

    def start_daemon(self, prefix=()):
        self.sb.write_config(self.config)
        self.sb.install_fake("listen")
        d = Daemon(self.sb, notify=True, prefix=prefix)
        if d.wait_ready(30) is None:
            out = d.output()
            d.stop()
            raise AssertionError(f"no READY=1\n{out}")
        return d

    def agent(self, account=None, netns=None):
        a = Agent(self.sb, account, netns)
        self.agents.append(a)
        return a

    def took_effect(self):
        """The profiles the attacks defined (application/scenario)."""
        top = self.sb.path(PROFILES_ROOT + "/" + ATTACKED)
        if not os.path.isdir(top):
            return []
        return sorted(f"{app}/{name}" for app in os.listdir(top) for name in os.listdir(f"{top}/{app}"))

    def root_define(self, name, wait=0.0):
        """Root's own Define over TCP from 127.0.0.1; retried for up to
        `wait` seconds."""
        definition = {"ServiceType": "rootown", "ApplicationName": name, "ScenarioName": "default",
                      "Content": base64.b64encode(b"[main]\n").decode()}
        deadline = time.monotonic() + wait
        while True:
            r = self.sb.run([PROBE, "--tcp", f"127.0.0.1:{PORT}", "--timeout", "10", "call", "Define",
                             json.dumps(definition)], timeout=30)
            if r.returncode == 0 or time.monotonic() >= deadline:
                break
            time.sleep(0.2)
        items = [json.loads(line) for line in r.stdout.splitlines() if line.strip()]
        return Reply(r.returncode, items, [], r.stderr, None)

    def assertRootServed(self, name, wait=0.0):
        r = self.root_define(name, wait=wait)
        self.assertEqual((r.code, r.items), (0, [{"Status": "OK"}]), f"{r}\n{self.daemon.output()}")
        self.assertTrue(self.sb.exists(f"{PROFILES_ROOT}/rootown/{name}/default.conf"))

    def run_steps(self, steps, port, fill):
        """Runs a list of steps: "narrow" and "wide" bound the connects that
        must get port X, "pause S" waits, the others are steps of the root
        agent or of nobody's. Gives what the connects got, as WHO:NAME."""
        got = {}
        try:
            for step in steps:
                who, _, rest = step.partition(" ")
                if who == "narrow":
                    self.narrow(port)
                elif who == "wide":
                    self.narrow(0)
                elif who == "pause":
                    time.sleep(float(rest))
                else:
                    agent = self.root if who == "root" else self.nobody
                    for item in agent.do(*rest.format(**fill).split(";")):
                        name, _, value = item.partition("=")
                        got[f"{who}:{name}"] = value
        finally:
            self.narrow(0)
        return got

    def narrow(self, port):
        """Makes port the only local port the kernel hands out in the
        sandbox's network namespace (0: the whole range again). The tests
        narrow to ports below the range, which no bound socket of the
        floods holds."""
        low, high = (port, port) if port else harness.SETTINGS["net.ipv4.ip_local_port_range"].split()
        self.root.do(f"ports {low} {high}")


# Two connections share the caller end 127.0.0.1:X: root's, to
# 127.0.0.1:PORT, and nobody's, to 127.0.0.N:PORT (the kernel hands out X
# again for another address). Each case is a list of steps: "narrow" and
# "wide" bound the connects that must get port X, "pause S" waits, and the
# others are agent steps of root or nobody. nobody's connection carries
# CALLS Define calls each round; whatever they define took effect as root.
CALLS = 8
ROUNDS = 6
# Microseconds from nobody's last request byte to its half-close: the calls
# are read, their handlers not yet run.
DELAYS = (300, 600, 1000, 1500, 2000, 3000)
BORROWING = {
    # An administrator's session stands while nobody's calls come and its
    # socket is half-closed.
    "root connection held, nobody's closed first": [
        "narrow", "root connect r 127.0.0.1 {port}; speak r", "nobody connect b {other} {port}; speak b", "wide",
        "pause 0.05", "nobody defines b {app} 0 {calls}; spin {delay}; halfclose b; ended b 3",
        "root close r", "nobody close b"],
    # Nobody's connection comes first with its requests all but their last
    # byte; root's connection arrives, then the calls complete and start.
    "nobody's connection first, its calls start late": [
        "narrow", "nobody connect b {other} {port}; defines b {app} 0 {calls} split", "pause 0.05",
        "root connect r 127.0.0.1 {port}; speak r", "wide", "pause 0.05",
        "nobody finish b; spin {delay}; halfclose b; ended b 3",
        "root close r", "nobody close b"],
    # Root's connection is gone before nobody's arrives.
    "root connection closed first": [
        "narrow", "root connect r 127.0.0.1 {port}; speak r", "pause 0.05", "root close r", "pause 0.1",
        "nobody connect b {other} {port}", "wide",
        "nobody defines b {app} 0 {calls}; spin {delay}; halfclose b; ended b 3", "nobody close b"],
    # Root's connection closes while nobody's stands, before nobody calls.
    "root connection closed while nobody's stands": [
        "narrow", "root connect r 127.0.0.1 {port}; speak r", "nobody connect b {other} {port}", "wide",
        "pause 0.05", "root close r", "pause 0.1",
        "nobody defines b {app} 0 {calls}; spin {delay}; halfclose b; ended b 3", "nobody close b"],
}


class BorrowedVerdictTest(TcpCallerTest):
    """uid 65534 shares the caller end of a root connection: its calls are
    judged by its own connection, whichever connection closes first and
    however late its calls start."""

    def test_a_shared_caller_end_lends_no_verdict(self):
        port = 21000
        for case_no, (case, steps) in enumerate(BORROWING.items()):
            for round_no in range(ROUNDS):
                port += 1
                fill = {"port": PORT, "other": f"127.0.0.{2 + round_no}", "app": f"k{case_no}r{round_no}",
                        "calls": CALLS, "delay": DELAYS[round_no % len(DELAYS)]}
                got = self.run_steps(steps, port, fill)
                self.assertEqual((got.get("root:r"), got.get("nobody:b")), (str(port), str(port)),
                                 f"{case}: the caller ends differ, nothing was tried")
        time.sleep(1)  # the last calls run
        taken = self.took_effect()
        by_case = {case: sum(t.startswith(f"k{n}r") for t in taken) for n, case in enumerate(BORROWING)}
        self.assertFalse(taken, f"Defines of uid {NOBODY} took effect as root, of {ROUNDS * CALLS} a case: "
                                f"{by_case}\n{self.daemon.output()}")
        self.assertRootServed("afterborrowing")


# The daemon's descriptor limit, soft and hard, for the test below.
LIMIT = 256
# Connections that nobody opens and closes before it takes the daemon's last
# descriptor: a table of 4096 accepted ends is then close to full, and the
# connections of the cycles below fill it while the daemon has no descriptor
# left.
CHURN = 3800
# Rounds of closing one held connection and queueing one, a pause each.
CYCLES = 300
CYCLE_PAUSE = 0.02
# Connections of those cycles that carry Define calls.
STARVED = 6
# Root's replay connection to another node at the daemon's port number
# (10.203.0.1:X -> 10.203.0.2:PORT), and nobody's call to the daemon from the
# same end (10.203.0.1:X -> 10.203.0.1:PORT).
REPLAY = ["narrow", "root connect r 10.203.0.2 {port}", "nobody connect b 10.203.0.1 {port}", "wide",
          "nobody defines b {app} 0 {calls}; spin {delay}; halfclose b; ended b 3",
          "root close r", "nobody close b"]


class DescriptorsTest(TcpCallerTest):
    """uid 65534 takes every descriptor of the daemon, again and again: the
    daemon falls back to no weaker judgement of its callers, says so in a
    line or a few, and serves root again once descriptors come free."""

    sandbox_remote = True
    daemon_prefix = ("prlimit", f"--nofile={LIMIT}")

    def descriptors(self):
        return len(os.listdir(f"/proc/{self.daemon.host_pid()}/fd"))

    def replay_rounds(self, phase, first_port):
        for round_no in range(ROUNDS):
            port = first_port + round_no
            fill = {"port": PORT, "app": f"{phase}{round_no}", "calls": CALLS,
                    "delay": DELAYS[round_no % len(DELAYS)]}
            got = self.run_steps(REPLAY, port, fill)
            self.assertEqual((got.get("root:r"), got.get("nobody:b")), (str(port), str(port)),
                             f"{phase}: the caller ends differ, nothing was tried")

    def test_nothing_is_given_up_when_descriptors_run_out(self):
        self.agent(netns="remote").do(f"listen 10.203.0.2 {PORT}")
        self.replay_rounds("before", 22000)
        lines_before = len(self.daemon.stderr.splitlines())
        self.nobody.do(f"churn 127.0.0.1 {PORT} {CHURN}")
        self.nobody.do(f"exhaust 127.0.0.1 {PORT} {LIMIT + 64}")
        full = self.descriptors() >= LIMIT - 1
        self.nobody.do(f"cycle 127.0.0.1 {PORT} {CYCLES} {CYCLE_PAUSE}")
        # Calls on connections the daemon takes with its last descriptor.
        self.nobody.do(f"cycle 127.0.0.1 {PORT} {STARVED} {CYCLE_PAUSE} starved {CALLS}")
        # Descriptors for nobody's calls and the daemon's lookups.
        self.nobody.do("let-go 128")
        time.sleep(1)
        self.replay_rounds("after", 22100)
        self.nobody.do("let-go all")
        time.sleep(1)
        taken = self.took_effect()
        by_phase = {phase: sum(t.startswith(phase) for t in taken) for phase in ("before", "starved", "after")}
        state = "reached" if full else "never reached"
        self.assertFalse(taken, f"Defines of uid {NOBODY} took effect as root, of {ROUNDS * CALLS} a phase, "
                                f"before, while and after the daemon ran out of descriptors ({state}): "
                                f"{by_phase}\n{self.daemon.output()}")
        self.assertRootServed("afterdescriptors", wait=10)
        gained = self.daemon.stderr.splitlines()[lines_before:]
        self.assertLessEqual(len(gained), 5, "\n".join(gained[:20]))


# Connections that nobody makes and resets at once.
RESETS = 3000


class EarlyEndTest(TcpCallerTest):
    """Connections reset before the daemon takes them cost no log line each."""

    def test_connections_reset_at_once_cost_no_log_line(self):
        time.sleep(1)
        lines_before = len(self.daemon.stderr.splitlines())
        made = int(self.nobody.do(f"reset-flood 127.0.0.1 {PORT} {RESETS}")[0])
        self.assertGreater(made, RESETS // 2)
        time.sleep(2)
        self.assertRootServed("afterresets")
        gained = self.daemon.stderr.splitlines()[lines_before:]
        self.assertLessEqual(len(gained), 2, f"{len(gained)} lines for {made} connections:\n" +
                             "\n".join(gained[:10]))


# The daemon's descriptor limit in the tests below: the default soft limit.
DEFAULT_LIMIT = 1024
# What one local account other than root may hold of it at once.
SHARE = max(16, DEFAULT_LIMIT // 16)


def held_by_account(daemon):
    """The connections to PORT the daemon holds open, by the uid of the
    caller's socket (None: a caller of another host)."""
    pid = daemon.host_pid()
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            link = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if link.startswith("socket:["):
            inodes.add(int(link[8:-1]))
    with open(f"/proc/{pid}/net/tcp") as f:
        rows = [line.split() for line in f.readlines()[1:]]
    by_end = {(r[1], r[2]): r for r in rows}
    held = collections.Counter()
    for r in rows:
        if r[3] == "01" and r[1].endswith(f":{PORT:04X}") and int(r[9]) in inodes:
            caller = by_end.get((r[2], r[1]))
            held[int(caller[7]) if caller else None] += 1
    return held


class LimitedTest(TcpCallerTest):
    """The daemon at the default descriptor limit, and a remote host."""

    sandbox_remote = True
    daemon_prefix = ("prlimit", f"--nofile={DEFAULT_LIMIT}")

    def remote_served(self):
        """Whether a caller of the remote host gets an answer (reflection,
        which needs no verdict)."""
        r = self.sb.run(["ip", "netns", "exec", "remote", PROBE, "--tcp", f"10.203.0.1:{PORT}", "--timeout", "10",
                         "reflect"], timeout=30)
        return r.returncode == 0 and "service profile.ProfileMgr" in r.stdout.splitlines()

    def root_defines(self, prefix, count, parallel=1):
        """count root Defines, each on a connection of its own; the names of
        those that did not take effect."""
        def define(name):
            r = self.root_define(name)
            ok = (r.code, r.items) == (0, [{"Status": "OK"}])
            return ok and self.sb.exists(f"{PROFILES_ROOT}/rootown/{name}/default.conf")
        names = [f"{prefix}{i}" for i in range(count)]
        with concurrent.futures.ThreadPoolExecutor(parallel) as pool:
            return [n for n, ok in zip(names, pool.map(define, names)) if not ok]


# Processes of uid 65534 that connect and close back to back.
CHURNERS = 4
# Root's Defines while they do, one after another; and how often a caller of
# the remote host is served among them.
CHURN_DEFINES = 12
REMOTE_EVERY = 4
STOP_CHURN = "/run/stop-churn"


class ChurnTest(LimitedTest):
    """uid 65534 connects and closes as fast as it can: the connections it
    has closed hold no place, so root's connections and other hosts' are
    served all the while, and the log does not fill."""

    def test_closed_connections_hold_no_place(self):
        self.sb.remove(STOP_CHURN)
        churners = [self.agent(NOBODY) for _ in range(CHURNERS)]
        for n, a in enumerate(churners):
            a.do(f"sources {n << 20}")
        lines_before = len(self.daemon.stderr.splitlines())
        for a in churners:
            a.start(f"churn-until 127.0.0.1 {PORT} {STOP_CHURN} 120")
        try:
            time.sleep(2)  # well past the grace of the first closed connections
            started = time.monotonic()
            failed, remote_refused = [], 0
            for i in range(CHURN_DEFINES):
                failed += self.root_defines(f"churn{i}-", 1)
                if i % REMOTE_EVERY == 0:
                    remote_refused += not self.remote_served()
            took = time.monotonic() - started
        finally:
            self.sb.write(STOP_CHURN, "")
        made = [a.result() for a in churners]
        gained = self.daemon.stderr.splitlines()[lines_before:]
        summary = (f"{len(failed)} of {CHURN_DEFINES} root Defines failed, {remote_refused} of "
                   f"{CHURN_DEFINES // REMOTE_EVERY} remote calls refused in {took:.1f} s, {len(gained)} log lines, "
                   f"churners: {made}")
        print(f"\nchurn: {summary}", file=sys.stderr)
        # Every call: closed connections hold no place, so only the
        # machine's speed stands between root and the daemon, and each call
        # may take 10 s.
        self.assertEqual((failed, remote_refused), ([], 0), f"{summary}\n" + "\n".join(gained[:10]))
        # One line a minute for each kind of refusal or early end.
        self.assertLessEqual(len(gained), 6, "\n".join(gained[:20]))


# Connections that uid 65534 tries to hold: more than the daemon's
# descriptors, fewer than the listener's queue takes.
HOLD = 2000
# Root's Defines once it holds them, a few at once.
HELD_DEFINES = 8
HOLDING = {
    "plain": "",
    # The lookup cannot find such a socket: it counts toward the share of
    # the accounts that cannot be named.
    "bound to lo": " lo",
}


class HeldConnectionsTest(LimitedTest):
    """uid 65534 holds as many connections as it can, saying nothing after
    the preface: it gets its share and no more, and root is served."""

    def test_an_account_holds_no_more_than_its_share(self):
        for n, (case, device) in enumerate(HOLDING.items()):
            with self.subTest(case):
                if n:
                    # A daemon of its own: nothing of the case before stays.
                    self.daemon.stop()
                    self.daemon = self.start_daemon(self.daemon_prefix)
                lines_before = len(self.daemon.stderr.splitlines())
                self.nobody.do(f"sources {n << 20}")
                got = self.nobody.do(f"hold 127.0.0.1 {PORT} {HOLD}{device}")
                # The daemon takes the queued connections one by one.
                harness.wait_until(lambda: held_by_account(self.daemon)[NOBODY] <= SHARE, 10)
                time.sleep(1)
                held = held_by_account(self.daemon)
                failed = self.root_defines(f"held{n}-", HELD_DEFINES, parallel=HELD_DEFINES)
                remote = self.remote_served()
                still = self.nobody.do("open")
                summary = (f"uid {NOBODY} {got} {still}; the daemon holds {dict(held)}; "
                           f"{len(failed)} of {HELD_DEFINES} root Defines failed; remote served: {remote}")
                print(f"\n{case}: {summary}", file=sys.stderr)
                self.nobody.do("let-go all")
                summary += "\n" + "\n".join(self.daemon.stderr.splitlines()[lines_before:][:10])
                self.assertLessEqual(held[NOBODY], SHARE, summary)
                self.assertEqual((failed, remote), ([], True), summary)


# Failed handshakes, by kind, that one client makes in a row.
FLOODS = {"plain text": ("plain", 2000), "TLS without a client certificate": ("tls", 300)}


class HandshakeFloodTest(TcpCallerTest):
    """With TLS on, failed handshakes cost no log line each, and a caller
    with a certificate is served after them."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.pki_dir = tempfile.mkdtemp(prefix="orveld-pki-")
        cls.pki = harness.make_pki(cls.pki_dir)
        cls.config = (f"[server]\nprotocol = tcp\naddress = 0.0.0.0\nport = {PORT}\ngrpc_tls = on\n"
                      f"tlsservercafile = {cls.pki['ca.crt']}\ntlsservercertfile = {cls.pki['server.crt']}\n"
                      f"tlsserverkeyfile = {cls.pki['server.key']}\n"
                      "[system]\nnetwork = veth0\n[log]\nlevel = info\n")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.pki_dir, ignore_errors=True)
        super().tearDownClass()

    def test_failed_handshakes_cost_no_line_each(self):
        time.sleep(1)
        lines_before = len(self.daemon.stderr.splitlines())
        made = {}
        for case, (kind, count) in FLOODS.items():
            started = time.monotonic()
            failed = int(self.nobody.do(f"handshake-flood 127.0.0.1 {PORT} {count} {kind}")[0].split("=")[1])
            made[case] = f"{failed} of {count} in {time.monotonic() - started:.1f} s"
            self.assertGreater(failed, count * 9 // 10, f"{case}: {made[case]}\n{self.daemon.output()}")
        time.sleep(1)
        gained = self.daemon.stderr.splitlines()[lines_before:]
        size = sum(len(line) + 1 for line in gained)
        summary = f"{len(gained)} lines, {size} bytes for {made}"
        print(f"\nhandshakes: {summary}", file=sys.stderr)
        p = self.pki
        r = self.sb.probe("--tcp", f"localhost:{PORT}", "--ca", p["ca.crt"], "--cert", p["client.crt"],
                          "--key", p["client.key"], "--server-name", "localhost", "--timeout", "10", "reflect")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("service profile.ProfileMgr", r.stdout.splitlines())
        # One line a minute for each kind of failure.
        self.assertLessEqual(len(gained), 4, f"{summary}\n" + "\n".join(gained[:10]))


if __name__ == "__main__":
    harness.main()
