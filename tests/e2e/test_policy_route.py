#!/usr/bin/env python3
"""End-to-end attack on the SyncConfig caller check over plain TCP through a
policy route: in the sandbox an IPv6 rule sends what comes from fd00::/64
(the daemon's served address fd00::1) to a table whose local route covers
fd05::/64, so fd05::20 is this host although no interface holds it and the
main table has no route to it. uid 65534 binds fd05::20 (IPV6_FREEBIND),
which [server] connect names as a node, and asks for a command to be run:
the daemon refuses, as it refuses every other caller on this host.

Run as root:  ORVELD_BUILD_DIR=<build> tests/e2e/test_policy_route.py
Exits 77 (skipped) when the sandbox cannot be made here.
"""

import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import PROBE  # noqa: E402

PORT = 50961
RELAY_PORT = 50962
SERVED = "fd00::1"
CALLER = "fd05::20"
CONFIG = (f"[server]\nprotocol = tcp\naddress = ::\nport = {PORT}\nconnect = {CALLER}\n"
          "[system]\nnetwork = veth0\n[log]\nlevel = info\n")
ROUTES = [
    ["ip", "-6", "addr", "add", f"{SERVED}/64", "dev", "veth0", "nodad"],
    ["ip", "-6", "rule", "add", "from", "fd00::/64", "lookup", "103"],
    ["ip", "-6", "route", "add", "local", "fd05::/64", "dev", "lo", "table", "103"],
]
MARKER = "/run/orveld-policy-route-marker"
NOBODY = 65534

# Run as uid 65534: takes connections on 127.0.0.1:RELAY_PORT and carries
# each to the daemon from CALLER, an address no interface holds (freebind),
# so that a stock gRPC client makes the call.
RELAY = r"""
import socket, sys, threading
caller, served, port, relay_port = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
IPV6_FREEBIND = 78


def pipe(a, b):
    try:
        while True:
            data = a.recv(65536)
            if not data:
                break
            b.sendall(data)
    except OSError:
        pass
    for s in (a, b):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def carry(client):
    up = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    up.setsockopt(socket.IPPROTO_IPV6, IPV6_FREEBIND, 1)
    up.bind((caller, 0))
    up.connect((served, port))
    print("from", up.getsockname()[0], flush=True)
    threading.Thread(target=pipe, args=(client, up), daemon=True).start()
    pipe(up, client)


s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", relay_port))
s.listen(4)
print("listening", flush=True)
while True:
    c, _ = s.accept()
    threading.Thread(target=carry, args=(c,), daemon=True).start()
"""


class PolicyRouteCallerTest(harness.SandboxTest):
    def setUp(self):
        for route in ROUTES:
            r = self.sb.run(route)
            if r.returncode != 0 and "File exists" not in r.stderr:
                self.skipTest(f"cannot add the policy route: {' '.join(route)}: {r.stderr.strip()}")
        self.sb.remove(MARKER)
        self.sb.install_fake("listen")
        self.daemon = harness.start_serving(self.sb, CONFIG)

    def tearDown(self):
        self.daemon.stop()

    def test_caller_on_a_policy_routed_address_is_refused(self):
        # The main table alone has no route to the caller: only the rule by
        # source makes it this host.
        r = self.sb.run(["ip", "-6", "route", "get", CALLER])
        self.assertNotEqual(r.returncode, 0, r.stdout)
        r = self.sb.run(["ip", "-6", "route", "get", CALLER, "from", SERVED])
        self.assertTrue(r.stdout.startswith("local "), r)

        relay = self.sb.popen(["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
                               sys.executable, "-c", RELAY, CALLER, SERVED, str(PORT), str(RELAY_PORT)],
                              stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(relay.stdout.readline().strip(), "listening")
            r = self.sb.run(["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", PROBE,
                             "--tcp", f"127.0.0.1:{RELAY_PORT}", "--timeout", "20", "send", "SyncConfig",
                             f"id -u > {MARKER}"], timeout=40)
            self.assertEqual(relay.stdout.readline().strip(), f"from {CALLER}")
            ran = self.sb.read(MARKER).strip() if self.sb.exists(MARKER) else None
            self.assertIsNone(ran, f"the caller's command ran as uid {ran}\n{self.daemon.output()}")
            self.assertNotIn("setting params is", self.daemon.stderr)
            self.assertEqual(r.returncode, 2, f"{r}\n{self.daemon.output()}")
            self.assertRegex(r.stderr, r"refused to sync config from ipv6:(%5B|\[)fd05::20(%5D|\]):\d+: without tls "
                                       r"a caller on this host may be any local account")
        finally:
            for pid in harness.host_children(relay.pid):
                os.kill(pid, 9)
            relay.wait(10)
            relay.stdout.close()


if __name__ == "__main__":
    harness.main()
