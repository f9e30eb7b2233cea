#!/usr/bin/env python3
"""End-to-end test of the delivered workload model on loads it was not
recorded under: characterisation-only Analysis calls of the real daemon, its
real stand-in analysis service and the real engine stand-in, one per load,
each answer checked on its own.

Run as root:  ORVELD_BUILD_DIR=<build> tests/e2e/test_recognition.py
Exits 77 (skipped) when the sandbox cannot be made here.
"""

import os
import re
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import test_analysis  # noqa: E402
from test_analysis import ENGINE_PYTHON, STEP2, CpuLoad, verdict  # noqa: E402

LOADS = os.path.join(harness.SOURCE_DIR, "data", "models", "rebuild")
# Samples of one analysis's collection, one a second.
SAMPLES = 10
CALLS = 2
REMOTE = ("ip", "netns", "exec", "remote")
LOAD_DIR = "/var/tmp/orveld-e2e-load"


class Load:
    """The processes of one load inside the sandbox, each in a process group
    of its own."""

    def __init__(self, sb):
        self.sb = sb
        self.procs = []

    def start(self, *args, remote=False):
        prefix = REMOTE if remote else ()
        self.procs.append(self.sb.popen([*prefix, *args], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL, start_new_session=True))

    def rebuild(self, *args, remote=False):
        self.start(ENGINE_PYTHON, LOADS, "--load", *map(str, args), remote=remote)

    def close(self):
        for p in self.procs:
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        for p in self.procs:
            p.wait(10)
        self.sb.remove(LOAD_DIR)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class WorkloadRecognitionTest(test_analysis.RecognitionE2E):
    """Each load's class: compute on every CPU or on part of them is
    cpu-limited, also beside ordinary other work; a machine left alone, or with
    that ordinary work alone, is default; disk reads are io-limited and
    request/response traffic across the veth pair is network-limited. Other
    processes of the host share the CPUs, the disk and its statistics (the
    network columns count the sandbox's interface only), so the loads are each
    clearly of their shape."""

    sandbox_remote = True

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.config = re.sub(r"(?m)^sample_num *=.*$", f"sample_num = {SAMPLES}", cls.config)
        cls.limits = {r["class"]: r["resource_limit"]
                      for r in harness.sql(cls.sb, "SELECT class, resource_limit FROM class_apps")}
        cls.apps = {r["apps"]: r["class"]
                    for r in harness.sql(cls.sb, "SELECT class, apps FROM class_apps")}

    def recognised(self):
        """(class of each of CALLS characterisations, the engine's percentage of each)."""
        verdicts = []
        for _ in range(CALLS):
            reply = self.analysis(Characterization=True)
            self.assertServed(reply)
            name = reply.items[-1]["Name"]
            prefix = STEP2.format("")
            self.assertTrue(name.startswith(prefix), reply.items)
            cls = self.apps[name[len(prefix):]]
            got, share = verdict(self.sb)
            self.assertEqual(got, cls)
            verdicts.append((cls, share))
        sys.stderr.write(f"{self.id().rsplit('.', 1)[-1]}: {verdicts}\n")
        return verdicts

    def assertLimitedBy(self, verdicts, limit, classes=None):
        for cls, share in verdicts:
            if classes is not None:
                self.assertIn(cls, classes, verdicts)
            else:
                self.assertEqual(self.limits[cls], limit, verdicts)

    def test_compute_on_every_cpu_is_cpu_limited(self):
        with CpuLoad(self.sb):
            self.assertLimitedBy(self.recognised(), "cpu")

    def test_compute_on_part_of_the_cpus_is_cpu_limited(self):
        with CpuLoad(self.sb, max(os.cpu_count() // 2, 1)):
            self.assertLimitedBy(self.recognised(), "cpu")

    def test_compute_beside_ordinary_work_is_cpu_limited(self):
        with Load(self.sb) as load:
            self.ordinary(load)
            with CpuLoad(self.sb):
                self.assertLimitedBy(self.recognised(), "cpu")

    def test_a_machine_left_alone_is_default(self):
        self.assertLimitedBy(self.recognised(), None, {"default"})

    def test_ordinary_work_alone_is_default(self):
        with Load(self.sb) as load:
            self.ordinary(load)
            self.assertLimitedBy(self.recognised(), None, {"default"})

    def ordinary(self, load):
        """Starts about one and a half CPUs of ordinary work: a service on the
        loopback answering a client in a loop, and a daemon making system calls."""
        load.rebuild("ordinary", 1)
        self.assertTrue(harness.wait_until(self.service_listens, 30), "no ordinary service")
        time.sleep(2)

    def test_disk_reads_are_io_limited(self):
        os.makedirs(self.sb.path(LOAD_DIR), exist_ok=True)
        with Load(self.sb) as load:
            paths = [f"{LOAD_DIR}/disk{i}" for i in range(3)]
            for path in paths:
                load.rebuild("disk", path, "rnd", 8192, 80)
            ready = harness.wait_until(lambda: all(self.sb.exists(p + ".ready") for p in paths), 120)
            self.assertTrue(ready, "the disk load did not get ready")
            time.sleep(2)
            self.assertLimitedBy(self.recognised(), "io")

    def test_request_response_traffic_is_network_limited(self):
        with Load(self.sb) as load:
            load.rebuild("echo-server", remote=True)
            self.assertTrue(harness.wait_until(self.echo_listens, 30), "no echo server")
            for _ in range(3):
                load.rebuild("echo-client", 128)
            time.sleep(2)
            self.assertLimitedBy(self.recognised(), "network")

    def echo_listens(self):
        r = self.sb.run([*REMOTE, "ss", "-Hltn", "sport = :9090"], timeout=10)
        return bool(r.stdout.strip())

    def service_listens(self):
        r = self.sb.run(["ss", "-Hltn", "sport = :8181"], timeout=10)
        return bool(r.stdout.strip())


if __name__ == "__main__":
    harness.main()
