#!/usr/bin/env python3
"""Hostile field values against the real daemon in a sandbox: every text field
of every call gets each value of a set of faults (a NUL byte, invalid UTF-8,
1 MiB, "..", a trailing "/", a directory, a named pipe, /dev/zero). Each call
must end in bounded time with success or a clear error, the daemon must keep
serving, and nothing may be left in /run/orveld.

The values travel as raw fields (orveld_probe --field), so invalid UTF-8 and
1 MiB reach the daemon as they are. No engine service runs: calls that would
reach it fail there, and what is checked is the daemon's own handling.

Run as root:  ORVELD_BUILD_DIR=<build> tests/e2e/test_bad_input.py
Exits 77 (skipped) when the sandbox cannot be made here.
"""

import json
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import CONFIG, PROBE, SOCKET  # noqa: E402

ROOT = "/var/lib/orveld-e2e/bad-input-root"
WORK = "/run/bad-input"
DATA = f"{WORK}/data"
VALUE_FILE = f"{WORK}/value"
CALL_TIMEOUT = 30
# A clear error is short enough to read: it names a huge value, it does not
# repeat it.
ERROR_LIMIT = 4096

VALUES = {
    "nul": f"{DATA}\0x".encode(),
    "invalid utf-8": b"web\xff\xfe\xc3(",
    "1 MiB": b"a" * (1 << 20),
    "dot-dot": b"..",
    "trailing slash": f"{DATA}/".encode(),
    "directory": DATA.encode(),
    "fifo": f"{WORK}/fifo".encode(),
    "/dev/zero": b"/dev/zero",
}

# call: (request sent with the value, fields by name and number). Every text
# and bytes field of every request; the other fields hold ordinary values.
INFO = {"Name": 1, "Content": 2}
CALLS = {
    "Profile": ({}, INFO),
    "CheckInitProfile": ({}, INFO),
    "Analysis": ({"Characterization": True}, {"Name": 1, "Model": 2}),
    "ListWorkload": ({}, INFO),
    "UpgradeProfile": ({}, INFO),
    "InfoProfile": ({}, INFO),
    "CheckActiveProfile": ({}, INFO),
    "ProfileRollback": ({}, INFO),
    "Collection": ({"Interval": 1, "Duration": 1, "Workload": "w", "OutputPath": f"{WORK}/out",
                    "Block": "sda", "Network": "lo", "Type": "web"},
                   {"Workload": 3, "OutputPath": 4, "Block": 5, "Network": 6, "Type": 7}),
    "Training": ({"DataPath": DATA, "OutputPath": "bad-input"}, {"DataPath": 1, "OutputPath": 2}),
    "Define": ({"ServiceType": "badinput", "ApplicationName": "app", "ScenarioName": "scn",
                "Content": "W3N5c2N0bF0K"},
               {"ServiceType": 1, "ApplicationName": 2, "ScenarioName": 3, "Content": 4}),
    "Delete": ({}, INFO),
    "Update": ({"Name": "badinput-app-scn"}, INFO),
    "Schedule": ({"App": "none", "Type": "net", "Strategy": "numa-aware"}, {"App": 1, "Type": 2, "Strategy": 3}),
    "Generate": ({"Name": "bad-input"}, INFO),
    # Tuning: one JobInit, or one Restore, then the client's side ends. The
    # later messages follow a JobInit of the delivered demo project; "11.N" is
    # field N of their TuningLog.
    "Tuning JobInit": ({}, {"name": 1, "engine": 2, "content": 3, "FeatureFilterEngine": 6}),
    "Tuning Restore": ({}, {"name": 1}),
    "Tuning JobCreate": ({}, {"TuningLog.BaseEval": "11.1", "TuningLog.SumEval": "11.3"}),
    "Tuning BenchMark": ({}, {"content": 3, "TuningLog.BaseEval": "11.1", "TuningLog.SumEval": "11.3"}),
    "Tuning JobRestart": ({}, {"content": 3}),
    "Tuning SyncConfig": ({}, {"content": 3}),
}
TUNING_PROJECT = "demo"


def length_delimited(number, value):
    """The wire form of one length-delimited field."""
    def varint(n):
        out = bytearray()
        while True:
            out.append((n & 0x7F) | (0x80 if n > 0x7F else 0))
            n >>= 7
            if not n:
                return bytes(out)
    return varint(number << 3 | 2) + varint(len(value)) + value


def field_value(number, value):
    """(top-level field number, bytes) of a field "N" or of "N.M", field M of
    the message in field N."""
    if isinstance(number, str):
        outer, inner = (int(n) for n in number.split("."))
        return outer, length_delimited(inner, value)
    return number, value


class BadInputTest(harness.SandboxTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        harness.make_settings_tree(cls.sb, ROOT)
        base = re.sub(r"(?m)^sample_num *=.*$", "sample_num = 1", cls.sb.read(CONFIG))
        cls.config = harness.analysis_config(base, ROOT)
        cls.sb.write(f"{DATA}/a.csv", "x,workload.type\n1,default:web\n")
        os.makedirs(cls.sb.path(f"{WORK}/out"), exist_ok=True)
        os.mkfifo(cls.sb.path(f"{WORK}/fifo"), 0o600)
        cls.daemon = harness.start_serving(cls.sb, cls.config)
        cls.kept = set(os.listdir(cls.sb.path("/run/orveld")))

    @classmethod
    def tearDownClass(cls):
        try:
            cls.daemon.stop()
        finally:
            super().tearDownClass()

    def send(self, call, request, number, value):
        number, value = field_value(number, value)
        self.sb.write(VALUE_FILE, value, 0o600)
        if call.startswith("Tuning"):
            state = call.split()[1]
            args = [PROBE, "--unix", SOCKET, "--timeout", str(CALL_TIMEOUT), "send", state,
                    "--field", str(number), VALUE_FILE]
            if state not in ("JobInit", "Restore"):
                args += ["--init", TUNING_PROJECT]
            if state == "Restore":
                args = [PROBE, "--unix", SOCKET, "--timeout", str(CALL_TIMEOUT), "restore", "",
                        "--field", str(number), VALUE_FILE]
        else:
            args = [PROBE, "--unix", SOCKET, "--timeout", str(CALL_TIMEOUT), "call", call, json.dumps(request),
                    "--field", str(number), VALUE_FILE]
        started = time.monotonic()
        p = self.sb.popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            out, err = p.communicate(timeout=CALL_TIMEOUT + 15)
        except subprocess.TimeoutExpired:
            for pid in harness.host_children(p.pid):
                os.kill(pid, 9)
            p.kill()
            p.communicate()
            return None, b"", b"", time.monotonic() - started
        return p.returncode, out, err, time.monotonic() - started

    def restart(self):
        self.daemon.stop()
        self.daemon = type(self).daemon = harness.start_serving(self.sb, self.config)

    def test_every_text_field_with_every_fault(self):
        for call, (request, fields) in CALLS.items():
            for field, number in fields.items():
                for kind, value in VALUES.items():
                    with self.subTest(call=call, field=field, value=kind):
                        self.check(call, request, number, value)

    def check(self, call, request, number, value):
        code, out, err, took = self.send(call, request, number, value)
        alive = self.daemon.alive()
        left = set(os.listdir(self.sb.path("/run/orveld"))) - self.kept if self.sb.exists("/run/orveld") else set()
        for name in left:
            self.sb.remove(f"/run/orveld/{name}")
        if call == "UpgradeProfile":
            # The copy of the replaced database that UpgradeProfile keeps.
            left = {n for n in left if not re.fullmatch(r"\d+\.db", n)}
        # The samples the analysis service writes for Analysis and Generate.
        left.discard("test.csv")
        if not alive:
            output = self.daemon.output()
            self.restart()
            self.fail(f"the daemon ended\n{output[-4000:]}")
        self.assertIsNotNone(code, f"no answer within {CALL_TIMEOUT} s")
        self.assertNotEqual(code, 1, f"probe usage: {err!r}")
        self.assertEqual(left, set(), "left in /run/orveld")
        self.assertNotRegex(err.decode(errors="replace"), harness.SANITIZER_REPORT)
        if code == 2:
            line = next((ln for ln in err.split(b"\n") if ln.startswith(b"rpc failed: ")), b"")
            text = line.split(b" ", 3)[3] if line.count(b" ") >= 3 else b""
            status = line.split(b" ")[2] if line.count(b" ") >= 2 else b""
            # 2 UNKNOWN: the handler's error; 13 INTERNAL with no text: the
            # RPC framework refused a request it cannot decode (a text field
            # holding invalid UTF-8), before any handler ran. Anything else
            # (UNAVAILABLE, a deadline) is not an answer.
            self.assertIn(status, (b"2", b"13"), line[:ERROR_LIMIT])
            if status == b"2":
                self.assertTrue(text.strip(), f"empty error: {line[:200]!r}")
            self.assertLessEqual(len(text), ERROR_LIMIT, f"error echoes the value: {text[:200]!r}...")
        # The daemon still answers a plain call at once.
        r = self.sb.probe("--unix", SOCKET, "--timeout", "10", "call", "ListWorkload", "{}", timeout=30)
        self.assertEqual(r.returncode, 0, f"ListWorkload after the call: {r.stderr}")


if __name__ == "__main__":
    harness.main()
