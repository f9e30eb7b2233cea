#!/usr/bin/env python3
"""End-to-end tests of the data files of collections and of what a killed
daemon leaves: the real daemon and its real stand-in analysis service on a
private settings tree, and a recording fake of the engine service.

A call that its client gave up while the analysis service was collecting for
it ends at once; the service goes on writing that collection. The Analysis
right after it must upload exactly its own header and sample rows, and no
data file may be left in /run/orveld once every collection has ended.

Run as root:  ORVELD_BUILD_DIR=<build> tests/e2e/test_data_file.py [TestClass ...]
Exits 77 (skipped) when the sandbox cannot be made here.
"""

import json
import os
import re
import stat
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import CONFIG  # noqa: E402
from test_tuning import kill_inside  # noqa: E402

ROOT = "/var/lib/orveld-e2e/data-file-root"
# Samples of every collection, one a second: the given-up calls end after
# GIVE_UP seconds, so their collections go on writing through most of the
# next call's collection.
SAMPLES = 6
GIVE_UP = 2
STEP1 = "1. Analysis system runtime information: CPU Memory IO and Network..."
# Entries of /run/orveld that outlive the calls: the socket and the analysis
# service's process group.
RUN_ORVELD_KEPT = {"orveld.sock", "analysis.pgid"}

ENGINE_CONFIG = "/etc/orveld/engine-fake.cnf"
ENGINE_SCRIPT = "/etc/orveld/engine-fake.json"
ENGINE_LOG = "/run/orveld-fake/engine.jsonl"
SAVED = "/etc/orveld/classification/saved.csv"


def uploaded_file(body):
    """The content of the file part of a multipart form body."""
    boundary = body.split("\r\n", 1)[0]
    for part in body.split(boundary):
        head, sep, content = part.partition("\r\n\r\n")
        if sep and 'name="file"' in head:
            return content[:-2] if content.endswith("\r\n") else content
    raise AssertionError(f"no file part in {body[:200]!r}")


class EngineFake:
    """The recording fake of tests/fakes in the sandbox, at the engine's port:
    uploads are saved at SAVED and classified as hpc."""

    def __init__(self, sb):
        self.sb = sb
        port = re.search(r"(?m)^engine_port\s*=\s*(\d+)", sb.read(CONFIG))
        sb.write(ENGINE_CONFIG, f"[server]\nrest_host = localhost\nrest_port = {port[1] if port else 3838}\n")
        sb.write(ENGINE_SCRIPT, json.dumps({"mode": "listen", "log": ENGINE_LOG, "replies": {
            "POST /v1/transfer": {"code": 200, "body": json.dumps(SAVED) + "\n"},
            "POST /v1/classification": {"code": 200, "body": {
                "workload_type": "hpc", "resource_limit": "cpu", "percentage": 0.9}}}}))
        sb.remove(ENGINE_LOG)
        self.proc = sb.popen(["python3", harness.FAKE, ENGINE_CONFIG], env={"ORVELD_FAKE": ENGINE_SCRIPT},
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        for _ in range(2):
            line = self.proc.stdout.readline()
            if "listening" in line:
                return
        self.stop()
        raise AssertionError(f"the engine fake did not start: {line!r}")

    def uploads(self):
        if not self.sb.exists(ENGINE_LOG):
            return []
        rows = [json.loads(line) for line in self.sb.read(ENGINE_LOG).splitlines() if line.strip()]
        return [uploaded_file(r["body"]) for r in rows if r["path"] == "/v1/transfer"]

    def stop(self):
        kill_inside(self.proc)
        self.proc.wait(10)


class GivenUpCollectionTest(harness.SandboxTest):
    """One sandbox, daemon and engine fake for the class."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        sb = cls.sb
        harness.make_settings_tree(sb, ROOT)
        base = re.sub(r"(?m)^sample_num\s*=.*$", f"sample_num = {SAMPLES}", sb.read(CONFIG))
        cls.daemon = harness.start_serving(sb, harness.analysis_config(base, ROOT))
        cls.engine = EngineFake(sb)
        cls.service = harness.wait_until(cls.analysis_service, 10)
        if cls.service is None:
            raise AssertionError(f"no analysis service: {sb.procs()}")

    @classmethod
    def tearDownClass(cls):
        cls.engine.stop()
        cls.daemon.stop()
        super().tearDownClass()

    @classmethod
    def analysis_service(cls):
        # The interpreter is "python3" as the daemon names it, or its full path
        # where python3 on PATH is a shim that starts another.
        return next((p for p in cls.sb.procs()
                     if len(p.cmdline) >= 2 and os.path.basename(p.cmdline[0]).startswith("python3")
                     and p.cmdline[1] == harness.ANALYSIS), None)

    def open_data_files(self):
        """The files below /run/orveld that the analysis service holds open:
        it holds each collection's data file until the collection ends."""
        fds = self.sb.path(f"/proc/{self.service.pid}/fd")
        names = []
        for fd in os.listdir(fds):
            try:
                target = os.readlink(f"{fds}/{fd}")
            except OSError:
                continue
            if target.startswith("/run/orveld/"):
                names.append(target)
        return names

    def assertOwnRows(self, content):
        lines = content.splitlines()
        self.assertEqual(len(lines), 1 + SAMPLES, content)
        header = lines[0].split(",")
        self.assertTrue(all(re.fullmatch(r"[A-Z]+\.[A-Z]+\.\S+", name) for name in header), content)
        for row in lines[1:]:
            values = row.split(",")
            self.assertEqual(len(values), len(header), content)
            for value in values:
                float(value)

    def test_given_up_calls_never_mix_into_the_next_analysis(self):
        given_up = [
            ("Generate", ["call", "Generate", json.dumps({"Name": "abandoned"})]),
            ("Analysis", ["call", "Analysis", json.dumps({"Characterization": True})]),
            ("workload detection", ["tuning", "--benchmark", "true", "--project", ""]),
        ]
        for what, args in given_up:
            with self.subTest(what):
                before = len(self.engine.uploads())
                r = self.sb.run([harness.PROBE, "--unix", harness.SOCKET, "--timeout", str(GIVE_UP), *args],
                                timeout=60)
                self.assertNotEqual(r.returncode, 0, r.stdout)

                reply = harness.call(self.sb, "Analysis", {"Characterization": True}, timeout=120)
                self.assertEqual(reply.code, 0, f"{reply}\n{self.daemon.output()}")
                self.assertEqual(reply.items[0]["Name"], STEP1)
                uploads = self.engine.uploads()[before:]
                self.assertEqual(len(uploads), 1, uploads)
                self.assertOwnRows(uploads[0])

        # Once every collection has ended, none left a data file behind.
        self.assertTrue(harness.wait_until(lambda: not self.open_data_files(), 60), self.open_data_files())
        left = set(os.listdir(self.sb.path("/run/orveld"))) - RUN_ORVELD_KEPT
        self.assertEqual(left, set(), "left in /run/orveld")
        self.assertFalse(self.sb.exists(SAVED), "the classified copy is left")


class LeftoversOfAKilledDaemonTest(harness.SandboxTest):
    """What a daemon killed in an Analysis or a Training left goes at the
    next start; everything else in /run and /run/orveld stays."""

    def test_start_removes_the_daemons_own_leftovers_only(self):
        sb = self.sb
        os.makedirs(sb.path("/run/orveld"), exist_ok=True)
        removed = ["/run/orveld-analysis-1765800000-4242-0", "/run/orveld/.orveld-archive-Ab12Cd",
                   "/run/orveld/.orveld-data-Xy34Zw"]
        kept = ["/run/orveld-analysis-1765800000-4242-1", "/run/keep.fifo", "/run/1765800000-4242-0",
                "/run/orveld/.orveld-archive-keep",
                "/run/orveld/unrelated.txt", "/run/orveld/1765800000.db"]
        os.mkfifo(sb.path("/run/orveld-analysis-1765800000-4242-0"), 0o600)
        os.mkfifo(sb.path("/run/keep.fifo"), 0o600)
        os.mkfifo(sb.path("/run/1765800000-4242-0"), 0o600)  # another program's
        sb.write("/run/orveld-analysis-1765800000-4242-1", "not a pipe\n", 0o600)
        sb.write("/run/orveld/.orveld-archive-Ab12Cd/data-20261212.tar.gz", "archive", 0o600)
        sb.write("/run/orveld/.orveld-data-Xy34Zw/test-Xy34Zw.csv", "a,b\n1,2\n", 0o600)
        sb.write("/run/orveld/.orveld-archive-keep/file", "kept", 0o600)
        sb.write("/run/orveld/unrelated.txt", "kept", 0o600)
        sb.write("/run/orveld/1765800000.db", "kept", 0o600)

        harness.make_settings_tree(sb, ROOT)
        daemon = harness.start_serving(sb, harness.analysis_config(sb.read(CONFIG), ROOT))
        try:
            for path in removed:
                self.assertFalse(sb.exists(path), f"{path}\n{daemon.output()}")
            for path in kept:
                self.assertTrue(sb.exists(path), path)
            for fifo in ("/run/keep.fifo", "/run/1765800000-4242-0"):
                self.assertTrue(stat.S_ISFIFO(os.lstat(sb.path(fifo)).st_mode), fifo)
            self.assertEqual(sb.read("/run/orveld/.orveld-archive-keep/file"), "kept")
            self.assertIn("removed /run/orveld-analysis-1765800000-4242-0, left by an earlier run", daemon.output())
        finally:
            daemon.stop()


if __name__ == "__main__":
    harness.main()
