#!/usr/bin/env python3
"""End-to-end test of who the stand-in analysis service serves over plain TCP:
the daemon starts it in a sandbox whose network namespace forwards IPv6, so
fd00::9/64 on veth0 gives the host the subnet-router anycast address fd00::,
which no interface lists. A second one listens on every address ("::"),
where fd02::/64 is a local route of the main table, fe80::9 a link-local
address of veth0, and fd05::/64 a local route of a table that a rule gives
only what leaves from fd00::/64. An account other than root, calling from any of these or
from its own loopback socket, changes no setting.

With ORVELD_MEASURE_RESETS=1, ResetFloodMeasure also times root's requests
beside 20,000 other loopback sockets, with and without another account
resetting its connections to the service many times a second.

Run as root:  ORVELD_BUILD_DIR=<build> tests/e2e/test_standin_access.py
Exits 77 (skipped) when the sandbox cannot be made here.
"""

import json
import os
import statistics
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import CONFIG  # noqa: E402

ROOT = "/var/lib/orveld-e2e/root"
PORT = 8383
ANYCAST = "fd00::"
# The service on every address: its port and configuration file, a range the
# main table delivers here and veth0's address, global and link-local.
WIDE_PORT = 8384
WIDE_CONFIG = "/etc/orveld/wide.cnf"
LOCAL_RANGE = "fd02::/64"
VETH = "fd00::9"
LINK_LOCAL = "fe80::9"
# A rule sends what leaves from veth0's subnet to a table of its own, whose
# local route delivers a range here that no other table routes.
REPLY_RULE_FROM = "fd00::/64"
REPLY_TABLE = "103"
REPLY_RANGE = "fd05::/64"
REPLY_CALLER = "fd05::5"
NOBODY = 65534
KEY = "vm.swappiness"

# One PUT of the setting to a host and port (on the interface "scope" when
# set) from a source address (bound with IPV6_FREEBIND, as it may be on no
# interface); with "wait" the reply is printed as JSON, without it the socket
# is closed as soon as the request is sent.
CALLER = """import json, socket, sys
a = json.loads(sys.argv[1])
body = json.dumps({"section": "sysctl", "key": a["key"], "value": a["value"]}).encode()
request = (b"PUT /v1/setting HTTP/1.1\\r\\nHost: localhost\\r\\nContent-Type: application/json\\r\\n"
           b"Content-Length: %d\\r\\n\\r\\n" % len(body)) + body
s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
s.settimeout(20)
if a["source"]:
    s.setsockopt(socket.IPPROTO_IPV6, 78, 1)  # IPV6_FREEBIND
    s.bind((a["source"], 0))
s.connect((a["host"], a["port"], 0, socket.if_nametoindex(a["scope"])) if a["scope"]
          else (a["host"], a["port"]))
s.sendall(request)
if a["wait"]:
    got = b""
    while b"\\r\\n\\r\\n" not in got or len(got.partition(b"\\r\\n\\r\\n")[2]) < int(
            got.lower().partition(b"content-length:")[2].split(b"\\r\\n")[0] or b"0"):
        data = s.recv(65536)
        if not data:
            break
        got += data
    head, _, rest = got.partition(b"\\r\\n\\r\\n")
    print(json.dumps([int(head.split()[1]), rest.decode("latin-1")]))
s.close()
"""


class Service:
    """A stand-in analysis service that the test runs in the sandbox as root."""

    def __init__(self, sb, config):
        self.sb, self.config = sb, config
        self.log = os.path.join(sb.tmp, os.path.basename(config) + ".stderr")
        with open(self.log, "wb") as err:
            self.proc = sb.popen(["/usr/bin/python3", harness.ANALYSIS, config],
                                 stdin=subprocess.DEVNULL, stdout=err, stderr=err)

    def stderr(self):
        with open(self.log, errors="replace") as f:
            return f.read()



def start_service(sb, config, host, port):
    """Runs the analysis service with config (written here: host, port, the
    settings tree ROOT) and waits until it listens."""
    sb.write(config, f"[server]\nrest_host = {host}\nrest_port = {port}\n\n"
                     f"[analysis]\nroot = {ROOT}\n", 0o600)
    svc = Service(sb, config)
    shown = f"[{host}]:{port}" if ":" in host else f"{host}:{port}"
    if not harness.wait_until(
            lambda: shown in sb.run(["ss", "-ltnH"], timeout=30).stdout, 30, 0.2):
        stop_service(svc)
        raise AssertionError(f"the service does not listen on {shown}: {svc.stderr()}")
    return svc


def stop_service(svc):
    """Ends the service (nsenter's child), then nsenter."""
    for pid in harness.host_children(svc.proc.pid):
        try:
            os.kill(pid, 15)
        except ProcessLookupError:
            pass
    svc.proc.wait(10)


class ServedSandbox(harness.SandboxTest):
    """A sandbox whose daemon runs the analysis service on "localhost" (both
    loopback addresses) at PORT over the settings tree ROOT."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        harness.make_settings_tree(cls.sb, ROOT)
        # "localhost" is "::1" too, as on most machines, so the service listens there.
        hosts = cls.sb.read("/etc/hosts")
        cls.sb.write("/etc/hosts", hosts + "::1 localhost ip6-localhost ip6-loopback\n")
        cls.daemon = harness.start_serving(cls.sb, harness.analysis_config(cls.sb.read(CONFIG), ROOT))
        if not harness.wait_until(
                lambda: f"[::1]:{PORT}" in cls.sb.run(["ss", "-ltnH"], timeout=30).stdout, 30, 0.2):
            raise AssertionError(f"the analysis service does not listen on [::1]:{PORT}")

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()
        super().tearDownClass()


class StandinAccessTest(ServedSandbox):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        for args in (["sysctl", "-qw", "net.ipv6.conf.all.forwarding=1"],
                     ["ip", "-6", "addr", "add", f"{VETH}/64", "dev", "veth0", "nodad"],
                     ["ip", "-6", "addr", "add", f"{LINK_LOCAL}/64", "dev", "veth0", "nodad"],
                     ["ip", "-6", "route", "add", "local", LOCAL_RANGE, "dev", "lo", "table",
                      "main"],
                     ["ip", "-6", "rule", "add", "from", REPLY_RULE_FROM, "lookup", REPLY_TABLE],
                     ["ip", "-6", "route", "add", "local", REPLY_RANGE, "dev", "lo", "table",
                      REPLY_TABLE]):
            r = cls.sb.run(args, timeout=30)
            if r.returncode != 0:
                raise AssertionError(f"{args} failed: {r.stderr}")
        cls.wide = start_service(cls.sb, WIDE_CONFIG, "::", WIDE_PORT)

        def anycast():
            r = cls.sb.run(["ip", "-6", "route", "show", "table", "local", "type", "anycast"], timeout=30)
            return f"anycast {ANYCAST} " in r.stdout
        if not harness.wait_until(anycast, 30, 0.2):
            raise AssertionError("the sandbox got no anycast address fd00::")

    @classmethod
    def tearDownClass(cls):
        stop_service(cls.wide)
        super().tearDownClass()

    def value(self):
        return harness.read_settings(self.sb, ROOT, [KEY])[KEY]

    def put(self, value, account=None, source=ANYCAST, host="::1", wait=True, port=PORT,
            scope=None):
        """(status, body text) of one setting PUT, or None without wait."""
        args = json.dumps({"key": KEY, "value": value, "source": source, "host": host,
                           "port": port, "wait": wait, "scope": scope})
        cmd = ["/usr/bin/python3", "-I", "-c", CALLER, args]
        if account is not None:
            cmd = ["setpriv", f"--reuid={account}", f"--regid={account}", "--clear-groups", *cmd]
        r = self.sb.run(cmd, timeout=60)
        self.assertEqual(r.returncode, 0, f"{r.stderr}\n{self.daemon.output()}")
        return tuple(json.loads(r.stdout)) if wait else None

    def test_other_accounts_change_no_setting(self):
        start = self.value()
        with self.subTest("from the anycast address, closed at once"):
            for _ in range(3):
                self.put("17", account=NOBODY, wait=False)
            # Whatever the service does with them, it does within seconds.
            self.assertFalse(harness.wait_until(lambda: self.value() != start, 5),
                             f"{KEY} became {self.value()}")
        for source, host in ((None, "::1"), (ANYCAST, "::1")):
            with self.subTest("an ordinary call", source=source, host=host):
                status, body = self.put("18", account=NOBODY, source=source, host=host)
                self.assertEqual(status, 403, body)
                text = json.loads(body)["value"]
                self.assertIn("only root and the service's own user", text)
                self.assertIn(f"belongs to uid {NOBODY}", text)
                self.assertEqual(self.value(), start)
        with self.subTest("root from the anycast address"):
            self.assertEqual(self.put("19")[0], 200)
            self.assertEqual(self.value(), "19")

    def test_what_the_kernel_delivers_here_is_this_host(self):
        """On the service of every address: a caller from a range that a local
        route of the main table delivers here, and one on veth0's link-local
        address, are on this host."""
        start = self.value()
        # source, destination, its interface
        callers = [("fd02::5", VETH, None), (None, LINK_LOCAL, "veth0")]
        with self.subTest("closed at once"):
            for source, host, scope in callers:
                for _ in range(3):
                    self.put("27", account=NOBODY, source=source, host=host, wait=False,
                             port=WIDE_PORT, scope=scope)
            self.assertFalse(harness.wait_until(lambda: self.value() != start, 5),
                             f"{KEY} became {self.value()}\n{self.wide.stderr()}")
        for source, host, scope in callers:
            with self.subTest("an ordinary call", source=source, host=host):
                status, body = self.put("28", account=NOBODY, source=source, host=host,
                                        port=WIDE_PORT, scope=scope)
                self.assertEqual(status, 403, body)
                self.assertIn(f"belongs to uid {NOBODY}", json.loads(body)["value"])
                self.assertEqual(self.value(), start)
        for value, (source, host, scope) in zip(("29", "30"), callers):
            with self.subTest("root", source=source, host=host):
                self.assertEqual(self.put(value, source=source, host=host, port=WIDE_PORT,
                                          scope=scope)[0], 200)
                self.assertEqual(self.value(), value)

    def test_what_a_rule_delivers_by_the_reply_source_is_this_host(self):
        """On the service of every address: a caller from a range that only the
        rule for what leaves from veth0's subnet delivers here is on this host,
        though the route to its address alone is no local one."""
        alone = self.sb.run(["ip", "-6", "route", "get", REPLY_CALLER], timeout=30)
        self.assertFalse(alone.stdout.startswith("local"), alone.stdout)
        start = self.value()
        with self.subTest("closed at once"):
            for _ in range(3):
                self.put("37", account=NOBODY, source=REPLY_CALLER, host=VETH, wait=False,
                         port=WIDE_PORT)
            self.assertFalse(harness.wait_until(lambda: self.value() != start, 5),
                             f"{KEY} became {self.value()}\n{self.wide.stderr()}")
        with self.subTest("an ordinary call"):
            status, body = self.put("38", account=NOBODY, source=REPLY_CALLER, host=VETH,
                                    port=WIDE_PORT)
            self.assertEqual(status, 403, body)
            self.assertIn(f"belongs to uid {NOBODY}", json.loads(body)["value"])
            self.assertEqual(self.value(), start)
        with self.subTest("root"):
            self.assertEqual(self.put("39", source=REPLY_CALLER, host=VETH, port=WIDE_PORT)[0],
                             200)
            self.assertEqual(self.value(), "39")


# Holds argv[1] TCP connections over loopback, both ends (a process each, so
# that neither needs more descriptors than the limit gives), and says so.
HOLD = """import os, resource, socket, sys, time
n = int(sys.argv[1])
hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
server = socket.create_server(("127.0.0.1", 0), backlog=4096)
port = server.getsockname()[1]
r, w = os.pipe()
if os.fork() == 0:
    os.close(w)
    server.close()
    held = [socket.create_connection(("127.0.0.1", port)) for _ in range(n)]
    os.read(r, 1)  # until the parent is gone
    os._exit(0)
os.close(r)
held = [server.accept()[0] for _ in range(n)]
print("held", 2 * n, flush=True)
time.sleep(3600)
"""

# For argv[2] seconds, argv[1] times a second: a connection to the service
# that sends a request and is reset at once.  Prints how many it made.
FLOOD = """import socket, struct, sys, time
rate, seconds, port = float(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3])
request = b"GET /v1/setting HTTP/1.1\\r\\nHost: localhost\\r\\nContent-Length: 2\\r\\n\\r\\n{}"
start, n = time.monotonic(), 0
while time.monotonic() - start < seconds:
    for host, family in (("::1", socket.AF_INET6), ("127.0.0.1", socket.AF_INET)):
        s = socket.socket(family, socket.SOCK_STREAM)
        try:
            s.connect((host, port))
            s.sendall(request)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
        s.close()
        n += 1
    time.sleep(max(0.0, start + n / rate - time.monotonic()))
print(n, flush=True)
"""

# argv[1] GETs of a setting, each on a connection of its own, one every
# 0.1 s; prints the seconds each took, from connect to the reply's end.
TIMED = """import http.client, json, sys, time
took = []
body = json.dumps({"section": "sysctl", "key": "vm.swappiness"})
for _ in range(int(sys.argv[1])):
    start = time.monotonic()
    c = http.client.HTTPConnection("::1", int(sys.argv[2]), timeout=60)
    c.request("GET", "/v1/setting", body=body, headers={"Content-Type": "application/json"})
    r = c.getresponse()
    r.read()
    took.append(time.monotonic() - start)
    c.close()
    if r.status != 200:
        sys.exit("status %d" % r.status)
    time.sleep(0.1)
print(json.dumps(took))
"""

SOCKETS = 20000
FLOOD_RATE = 60
GETS = 50


@unittest.skipUnless(os.environ.get("ORVELD_MEASURE_RESETS") == "1",
                     "a measurement: set ORVELD_MEASURE_RESETS=1 to run it")
class ResetFloodMeasure(ServedSandbox):
    """Root's requests beside SOCKETS other loopback sockets take as long
    while another account resets FLOOD_RATE connections a second to the
    service as they do without."""

    def service_ticks(self):
        """CPU time (clock ticks) the daemon's analysis service has used."""
        for p in self.sb.procs():
            if harness.ANALYSIS in p.cmdline:
                with open(self.sb.path(f"/proc/{p.pid}/stat")) as f:
                    fields = f.read().rpartition(")")[2].split()
                return int(fields[11]) + int(fields[12])
        raise AssertionError("no analysis service runs")

    def timed_gets(self):
        r = self.sb.run(["/usr/bin/python3", "-I", "-c", TIMED, str(GETS), str(PORT)],
                        timeout=600)
        self.assertEqual(r.returncode, 0, r.stderr)
        return json.loads(r.stdout)

    def test_resets_cost_root_nothing(self):
        hold = self.sb.popen(["/usr/bin/python3", "-I", "-c", HOLD, str(SOCKETS // 2)],
                             stdout=subprocess.PIPE, text=True)
        try:
            line = hold.stdout.readline()
            self.assertTrue(line.startswith("held"), line)
            quiet = self.timed_gets()
            seconds = GETS * 0.1 * 4 + 10
            flood = self.sb.popen(["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}",
                                   "--clear-groups", "/usr/bin/python3", "-I", "-c", FLOOD,
                                   str(FLOOD_RATE), str(seconds), str(PORT)],
                                  stdout=subprocess.PIPE, text=True)
            time.sleep(2)
            ticks, start = self.service_ticks(), time.monotonic()
            flooded = self.timed_gets()
            cpu = (self.service_ticks() - ticks) / os.sysconf("SC_CLK_TCK") / (
                time.monotonic() - start)
            resets = int(flood.communicate(timeout=seconds + 60)[0])
        finally:
            for pid in harness.host_children(hold.pid):
                os.kill(pid, 9)
            hold.wait(10)
            hold.stdout.close()
        figures = {name: {"median_ms": round(statistics.median(t) * 1000, 2),
                          "p90_ms": round(sorted(t)[int(len(t) * 0.9)] * 1000, 2)}
                   for name, t in (("quiet", quiet), ("flood", flooded))}
        figures.update(resets_per_s=round(resets / seconds, 1), service_cpu=round(cpu, 2),
                       sockets=SOCKETS)
        print(f"\nroot's GET beside {SOCKETS} sockets: {json.dumps(figures)}", file=sys.stderr)
        self.assertGreaterEqual(resets / seconds, 30)
        self.assertLess(statistics.median(flooded),
                        3 * statistics.median(quiet) + 0.005, figures)


if __name__ == "__main__":
    harness.main()
