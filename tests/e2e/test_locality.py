#!/usr/bin/env python3
"""End-to-end test of the calls that answer only callers on the daemon's host:
the daemon listens on TCP in a sandbox whose veth peer lives in the network
namespace "remote" (10.203.0.2); calls from there are refused, the same calls
from the sandbox's own namespace are served to root, and refused to any other
account.

Run as root:  ORVELD_BUILD_DIR=<build> tests/e2e/test_locality.py
Exits 77 (skipped) when the sandbox cannot be made here.
"""

import base64
import json
import os
import statistics
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import DATABASE, PROBE, PROFILES_ROOT, Daemon, Reply  # noqa: E402

PORT = 50931
TARGET = f"10.203.0.1:{PORT}"
CONFIG = (f"[server]\nprotocol = tcp\naddress = 0.0.0.0\nport = {PORT}\n"
          "[system]\nnetwork = veth0\n[log]\nlevel = info\n")
DEFINED = "web-nginx-default"
DEFINED_FILE = f"{PROFILES_ROOT}/web/nginx/default.conf"


class LocalityTest(harness.SandboxTest):
    sandbox_remote = True

    def setUp(self):
        self.sb.write_config(CONFIG)
        self.sb.install_fake("listen")
        self.daemon = Daemon(self.sb, notify=True)
        self.assertIsNotNone(self.daemon.wait_ready(30), f"no READY=1\n{self.daemon.output()}")

    def tearDown(self):
        self.daemon.stop()

    def call(self, method, request, remote, account=None):
        """One probe call to 10.203.0.1, from "remote" or from the sandbox
        (as root, or as the account given)."""
        args = [PROBE, "--tcp", TARGET, "--timeout", "20", "call", method, json.dumps(request)]
        if account is not None:
            args = ["setpriv", f"--reuid={account}", f"--regid={account}", "--clear-groups", *args]
        if remote:
            args = ["ip", "netns", "exec", "remote", *args]
        r = self.sb.run(args, timeout=40)
        items = [json.loads(line) for line in r.stdout.splitlines() if line.strip()]
        return Reply(r.returncode, items, [], r.stderr, None)

    def database(self):
        with open(self.sb.path(DATABASE), "rb") as f:
            return f.read()

    def upgrade_copies(self):
        full = self.sb.path("/run/orveld")
        return sorted(n for n in os.listdir(full) if n.endswith(".db")) if os.path.isdir(full) else []

    def test_remote_callers_are_refused_local_ones_served(self):
        definition = {"ServiceType": "web", "ApplicationName": "nginx", "ScenarioName": "default",
                      "Content": "W21haW5dCg=="}  # "[main]\n"

        with self.subTest("remote Define"):
            r = self.call("Define", definition, remote=True)
            self.assertEqual((r.code, r.items), (2, []), r)
            self.assertEqual(r.error(), "the define command can not be remotely operated")
            self.assertFalse(self.sb.exists(DEFINED_FILE))
            self.assertEqual(harness.sql(self.sb, f"SELECT class FROM class_apps WHERE class = '{DEFINED}'"), [])

        with self.subTest("local Define over the same address"):
            r = self.call("Define", definition, remote=False)
            self.assertEqual((r.code, r.items), (0, [{"Status": "OK"}]), f"{r}\n{self.daemon.output()}")
            self.assertEqual(self.sb.read(DEFINED_FILE), "[main]\n")

        db_before = self.database()
        refusals = [
            ("Delete", {"Name": DEFINED}, "the undefine command can not be remotely operated"),
            ("Update", {"Name": DEFINED, "Content": "Y2hhbmdlZAo="}, "the update command can not be remotely operated"),
            ("UpgradeProfile", {"Name": harness.CONFIG}, "the upgrade command can not be remotely operated"),
        ]
        for method, request, text in refusals:
            with self.subTest(f"remote {method}"):
                r = self.call(method, request, remote=True)
                self.assertEqual((r.code, r.items), (2, []), r)
                self.assertEqual(r.error(), text)
        with self.subTest("the refused calls changed nothing"):
            self.assertEqual(self.sb.read(DEFINED_FILE), "[main]\n")
            self.assertEqual(harness.sql(self.sb, f"SELECT deletable FROM class_apps WHERE class = '{DEFINED}'"),
                             [{"deletable": 1}])
            self.assertEqual(self.upgrade_copies(), [])
            self.assertEqual(self.database(), db_before)

        with self.subTest("local Delete over the same address"):
            r = self.call("Delete", {"Name": DEFINED}, remote=False)
            self.assertEqual((r.code, r.items), (0, [{"Status": "OK"}]), f"{r}\n{self.daemon.output()}")
            self.assertFalse(self.sb.exists(DEFINED_FILE))
            self.assertEqual(harness.sql(self.sb, f"SELECT class FROM class_apps WHERE class = '{DEFINED}'"), [])

    def test_other_local_accounts_are_not_local_over_plain_tcp(self):
        self.assertIn("every host that reaches the port controls the machine", self.daemon.stderr)
        definition = {"ServiceType": "web", "ApplicationName": "nginx", "ScenarioName": "default",
                      "Content": "W21haW5dCg=="}  # "[main]\n"
        calls = [
            ("Define", definition, "the define command can not be remotely operated"),
            ("Update", {"Name": DEFINED, "Content": "Y2hhbmdlZAo="}, "the update command can not be remotely operated"),
            ("Delete", {"Name": DEFINED}, "the undefine command can not be remotely operated"),
            ("UpgradeProfile", {"Name": harness.CONFIG}, "the upgrade command can not be remotely operated"),
        ]
        db_before = self.database()
        for method, request, text in calls:
            with self.subTest(f"{method} as nobody"):
                r = self.call(method, request, remote=False, account=65534)
                self.assertEqual((r.code, r.items), (2, []), f"{r}\n{self.daemon.output()}")
                self.assertEqual(r.error(), text)
        with self.subTest("the refused calls changed nothing"):
            self.assertFalse(self.sb.exists(DEFINED_FILE))
            self.assertEqual(harness.sql(self.sb, f"SELECT class FROM class_apps WHERE class = '{DEFINED}'"), [])
            self.assertEqual(self.upgrade_copies(), [])
            self.assertEqual(self.database(), db_before)
        with self.subTest("the same Define and Delete as root"):
            r = self.call("Define", definition, remote=False)
            self.assertEqual((r.code, r.items), (0, [{"Status": "OK"}]), f"{r}\n{self.daemon.output()}")
            self.assertEqual(self.sb.read(DEFINED_FILE), "[main]\n")
            r = self.call("Delete", {"Name": DEFINED}, remote=False)
            self.assertEqual((r.code, r.items), (0, [{"Status": "OK"}]), f"{r}\n{self.daemon.output()}")
            self.assertFalse(self.sb.exists(DEFINED_FILE))

    def test_sync_config_over_plain_tcp_runs_for_no_local_account(self):
        self.assertIn("every caller is unauthenticated", self.daemon.stderr)
        marker = "/run/orveld-sync-marker"
        r = self.sb.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", PROBE, "--tcp", TARGET,
                         "--timeout", "20", "send", "SyncConfig", f"id -u > {marker}"], timeout=40)
        self.assertEqual(r.returncode, 2, f"{r}\n{self.daemon.output()}")
        self.assertRegex(r.stderr, r"refused to sync config from ipv4:10\.203\.0\.1:\d+: without tls a caller on "
                                   r"this host may be any local account")
        self.assertFalse(self.sb.exists(marker), "nothing ran")
        self.assertNotIn("setting params is", self.daemon.stderr)


# A service of another account on the analysis service's port (8383 at
# 127.0.0.1): it accepts each connection one second late, notes every request
# line that reaches it and answers 200.
LATE_LISTENER = """
import socket, sys, time
log = sys.argv[1]
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 8383))
s.listen(16)
print("listening", flush=True)
while True:
    time.sleep(1)
    c, _ = s.accept()
    c.settimeout(5)
    try:
        data = c.recv(65536)
    except OSError:
        data = b""
    if data:
        with open(log, "a") as f:
            f.write(data.split(b"\\r\\n", 1)[0].decode("latin-1") + "\\n")
        c.sendall(b"HTTP/1.1 200 OK\\r\\nContent-Length: 2\\r\\nConnection: close\\r\\n\\r\\n{}")
    c.close()
"""
LATE_LOG = "/tmp/orveld-late-listener.log"


class LateListenerTest(harness.SandboxTest):
    """While the analysis service is down another account listens on its
    port and accepts late: the daemon sends it nothing."""

    def test_late_listener_of_another_account_gets_no_request(self):
        self.sb.install_fake("never")
        self.sb.remove(LATE_LOG)
        listener = self.sb.popen(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", sys.executable,
                                  "-c", LATE_LISTENER, LATE_LOG], stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(listener.stdout.readline().strip(), "listening")
            # The daemon's first requests (the start's monitor reads) find
            # the listener in place of the service.
            daemon = Daemon(self.sb)
            try:
                refusal = ('http://localhost:8383/v1/monitor\\": refused to talk to 127.0.0.1:8383: the socket '
                           'listening there belongs to uid 65534, not root')
                self.assertTrue(daemon.wait_for(refusal, 60), daemon.output())
            finally:
                daemon.stop()
            time.sleep(1.5)  # the listener's last late accept
            self.assertFalse(self.sb.exists(LATE_LOG) and self.sb.read(LATE_LOG).strip(),
                             "a request line reached the listener")
        finally:
            for pid in harness.host_children(listener.pid):
                os.kill(pid, 9)
            listener.wait(10)
            listener.stdout.close()


MEASURE_ROOT = "/var/lib/orveld-e2e/root"
MEASURE_TIMES = "/run/orveld-e2e-rest-times.jsonl"
# Forty settings of one defined profile, each a file of the private tree.
MEASURE_KEYS = [f"vm.orveld_measure_{i:02}" for i in range(40)]
# A process of the sandbox holding COUNT established loopback connections
# (two sockets each) until it is killed.
HOLD_SOCKETS = """
import resource, socket, sys
count = int(sys.argv[1])
hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(4096)
held = []
for _ in range(count):
    c = socket.create_connection(s.getsockname())
    a, _ = s.accept()
    held += [c, a]
print("held", len(held), flush=True)
sys.stdin.read()
"""


@unittest.skipUnless(os.environ.get("ORVELD_MEASURE"), "a measurement: run with ORVELD_MEASURE=1 on a quiet machine")
class ProfileUnderManySocketsMeasure(harness.SandboxTest):
    """A 40-setting Profile call, from its request to its last setting
    written, with 20,000 other established loopback sockets in the network
    namespace against none, in one run: the owner check of the stand-in's
    connection does not grow with the host's sockets. Run alone:
    ORVELD_MEASURE=1 tests/e2e/test_locality.py ProfileUnderManySocketsMeasure"""

    def test_profile_time_does_not_grow_with_the_host_sockets(self):
        tree = {key: "0" for key in MEASURE_KEYS}
        harness.make_settings_tree(self.sb, MEASURE_ROOT, settings=tree)
        base = self.sb.read(harness.CONFIG)
        self.sb.remove(MEASURE_TIMES)
        self.sb.write_config(harness.analysis_config(base, MEASURE_ROOT))
        daemon = Daemon(self.sb, env={"ORVELD_REST_TIMES": MEASURE_TIMES}, notify=True)
        try:
            self.assertIsNotNone(daemon.wait_ready(60), daemon.output())
            self.assertTrue(daemon.wait_for("pyservice has been started", 60), daemon.output())
            content = "[main]\n\n[sysctl]\n" + "".join(f"{key} = 1\n" for key in MEASURE_KEYS)
            definition = {"ServiceType": "measure", "ApplicationName": "forty", "ScenarioName": "settings",
                          "Content": base64.b64encode(content.encode()).decode()}
            r = harness.call(self.sb, "Define", definition)
            self.assertEqual(r.code, 0, f"{r}\n{daemon.output()}")
            figures = {"none": [], "busy": []}
            for _ in range(3):
                for kind in ("none", "busy"):
                    # Processes of 8,000 sockets each: a sandbox cannot raise
                    # its descriptor limit.
                    holders = []
                    try:
                        if kind == "busy":
                            for connections in (4000, 4000, 2000):
                                holders.append(self.hold(connections))
                        figures[kind].append(self.profile_time(daemon))
                    finally:
                        for holder in holders:
                            self.release(holder)
            none = statistics.median(figures["none"])
            busy = statistics.median(figures["busy"])
            print(f"\n40-setting Profile, request to last write: {none * 1000:.1f} ms with no other sockets, "
                  f"{busy * 1000:.1f} ms with 20000, ratio {busy / none:.2f} "
                  f"(rounds {[round(t * 1000, 1) for t in figures['none']]} / "
                  f"{[round(t * 1000, 1) for t in figures['busy']]} ms)", file=sys.stderr)
            # The goal is 1.1; a neighbour's burst may move one figure, a
            # check that reads the socket table per request moves it by far
            # more.
            self.assertLess(busy / none, 3.0)
        finally:
            daemon.stop()

    def hold(self, count):
        p = self.sb.popen([sys.executable, "-c", HOLD_SOCKETS, str(count)], stdin=subprocess.PIPE,
                          stdout=subprocess.PIPE, text=True)
        line = p.stdout.readline()
        if line.split() != ["held", str(2 * count)]:
            self.release(p)
            raise AssertionError(f"cannot hold {count} connections: {line!r}")
        return p

    def release(self, p):
        for pid in harness.host_children(p.pid):
            os.kill(pid, 9)
        p.wait(30)
        p.stdin.close()
        p.stdout.close()

    def profile_time(self, daemon):
        """Seconds from a Profile call's request to the end of its last
        setting request at the stand-in; the profile is rolled back after."""
        started = time.monotonic()
        r = harness.call(self.sb, "Profile", {"Name": "measure-forty-settings"}, timeout=120)
        self.assertEqual(r.code, 0, f"{r}\n{daemon.output()}")
        rows = [json.loads(line) for line in self.sb.read(MEASURE_TIMES).splitlines() if line.strip()]
        ends = [row["end"] for row in rows if row["resource"] == "/v1/setting" and started <= row["start"]]
        self.assertGreaterEqual(len(ends), 40, rows[-5:])
        self.assertEqual(harness.call(self.sb, "ProfileRollback", {}, 60).code, 0)
        return max(ends) - started


if __name__ == "__main__":
    harness.main()
