#!/usr/bin/env python3
"""End-to-end test of who the stand-in analysis service serves over plain TCP:
the daemon starts it in a sandbox whose network namespace forwards IPv6, so
fd00::9/64 on veth0 gives the host the subnet-router anycast address fd00::,
which no interface lists. An account other than root, calling from there or
from its own loopback socket, changes no setting.

Run as root:  ORVELD_BUILD_DIR=<build> tests/e2e/test_standin_access.py
Exits 77 (skipped) when the sandbox cannot be made here.
"""

import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import CONFIG  # noqa: E402

ROOT = "/var/lib/orveld-e2e/root"
PORT = 8383
ANYCAST = "fd00::"
NOBODY = 65534
KEY = "vm.swappiness"

# One PUT of the setting to [::1]:PORT from ANYCAST (bound with IPV6_FREEBIND,
# as it is on no interface); with "wait" the reply is printed as JSON, without
# it the socket is closed as soon as the request is sent.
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
s.connect((a["host"], a["port"]))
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


class StandinAccessTest(harness.SandboxTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        harness.make_settings_tree(cls.sb, ROOT)
        # "localhost" is "::1" too, as on most machines, so the service listens there.
        hosts = cls.sb.read("/etc/hosts")
        cls.sb.write("/etc/hosts", hosts + "::1 localhost ip6-localhost ip6-loopback\n")
        cls.daemon = harness.start_serving(cls.sb, harness.analysis_config(cls.sb.read(CONFIG), ROOT))
        for args in (["sysctl", "-qw", "net.ipv6.conf.all.forwarding=1"],
                     ["ip", "-6", "addr", "add", "fd00::9/64", "dev", "veth0", "nodad"]):
            r = cls.sb.run(args, timeout=30)
            if r.returncode != 0:
                raise AssertionError(f"{args} failed: {r.stderr}")

        def anycast():
            r = cls.sb.run(["ip", "-6", "route", "show", "table", "local", "type", "anycast"], timeout=30)
            return f"anycast {ANYCAST} " in r.stdout
        if not harness.wait_until(anycast, 30, 0.2):
            raise AssertionError("the sandbox got no anycast address fd00::")
        if not harness.wait_until(
                lambda: f"[::1]:{PORT}" in cls.sb.run(["ss", "-ltnH"], timeout=30).stdout, 30, 0.2):
            raise AssertionError(f"the analysis service does not listen on [::1]:{PORT}")

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()
        super().tearDownClass()

    def value(self):
        return harness.read_settings(self.sb, ROOT, [KEY])[KEY]

    def put(self, value, account=None, source=ANYCAST, host="::1", wait=True):
        """(status, body text) of one setting PUT, or None without wait."""
        args = json.dumps({"key": KEY, "value": value, "source": source, "host": host,
                           "port": PORT, "wait": wait})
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


if __name__ == "__main__":
    harness.main()
