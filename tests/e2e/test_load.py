#!/usr/bin/env python3
"""Latency of read-only calls under concurrent callers, measured against a
bare ProfileMgr server (the floor) in the same sandbox and the same run, and
the daemon's resident memory before and after many calls.

Run as root:  ORVELD_BUILD_DIR=<build> tests/e2e/test_load.py
Exits 77 (skipped) when the sandbox cannot be made here.
"""

import json
import os
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import PROBE, SOCKET  # noqa: E402

FLOOR_SOCKET = "/run/orveld-floor.sock"
CALLS = {"InfoProfile": {"Name": "no-such-profile"}, "ListWorkload": {}}
CALLERS = (1, 16)
# The daemon's p99 at 16 callers against the floor's.
P99_RATIO = 3.0
ROUNDS = 5
# Memory: batches of calls after the warm-up; the daemon has settled once
# SETTLED_WINDOW batches in a row grow RssAnon by less than SETTLED_KB in all
# (about 13 bytes per call), which a leak of a few dozen bytes per call never does.
BATCH_CALLS = 10000
MEMORY_BATCHES = 30
SETTLED_WINDOW = 2
SETTLED_KB = 256


def bench(sb, socket_path, callers, calls, method):
    r = sb.run([PROBE, "--unix", socket_path, "--timeout", "30", "bench", str(callers), str(calls), method,
                json.dumps(CALLS[method])], timeout=300)
    if r.returncode != 0:
        raise AssertionError(f"bench {method} on {socket_path} failed: {r.stdout}{r.stderr}")
    words = r.stdout.split()
    return {words[i]: int(words[i + 1]) for i in range(0, len(words) - 1, 2)}


def memory(d):
    st = d.status()
    return {k: st[k] for k in ("VmRSS", "RssAnon", "RssFile", "Threads")}


def kb(text):
    return int(text.split()[0])


class LoadTest(harness.SandboxTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.sb.install_fake("listen")
        # A not-found InfoProfile writes an error record on every call.
        cls.daemon = harness.start_serving(cls.sb, "[log]\nlevel = info\n", stderr_file=True)
        items = harness.call(cls.sb, "ListWorkload", {}).items
        cls.floor = cls.sb.popen([PROBE, "--unix", FLOOR_SOCKET, "floor-server", str(len(items))],
                                 stdout=subprocess.PIPE, text=True)
        if cls.floor.stdout.readline().strip() != "serving":
            raise AssertionError("floor server did not start")
        cls.idle = memory(cls.daemon)

    @classmethod
    def tearDownClass(cls):
        for pid in harness.host_children(cls.floor.pid):
            os.kill(pid, 9)
        cls.floor.wait(10)
        cls.floor.stdout.close()
        cls.daemon.stop()
        super().tearDownClass()

    def test_read_only_calls_stay_near_the_floor(self):
        rows = {}
        for method in CALLS:
            for callers in CALLERS:
                calls = 1000 if callers == 1 else 3200
                # Floor and daemon take turns, and each keeps the median of
                # its rounds' p50 and p99: a neighbour's burst during one
                # round moves neither figure.
                runs = {"floor": [], "orveld": []}
                for _ in range(ROUNDS):
                    for name, path in (("floor", FLOOR_SOCKET), ("orveld", SOCKET)):
                        runs[name].append(bench(self.sb, path, callers, calls, method))
                for name, got in runs.items():
                    rows[(method, callers, name)] = {
                        key: statistics.median(r[key] for r in got) for key in ("p50_us", "p99_us")}
        print("\n", file=sys.stderr)
        for method in CALLS:
            for callers in CALLERS:
                f, o = rows[(method, callers, "floor")], rows[(method, callers, "orveld")]
                print(f"{method:12} callers {callers:2}: floor p50 {f['p50_us']:6.0f} us p99 {f['p99_us']:6.0f} us | "
                      f"orveld p50 {o['p50_us']:6.0f} us p99 {o['p99_us']:6.0f} us "
                      f"(p50 x{o['p50_us'] / f['p50_us']:.2f}, p99 x{o['p99_us'] / f['p99_us']:.2f})",
                      file=sys.stderr)
        print(f"idle daemon: {self.idle}", file=sys.stderr)
        for method in CALLS:
            f, o = rows[(method, 16, "floor")], rows[(method, 16, "orveld")]
            with self.subTest(method=method):
                self.assertLessEqual(o["p99_us"], P99_RATIO * f["p99_us"], (f, o))

    def test_no_anonymous_memory_growth_over_many_calls(self):
        # Warm-up: every server thread and arena that 16 callers need exists.
        for method in CALLS:
            bench(self.sb, SOCKET, 16, 2000, method)
        # The allocator keeps settling for some batches after the warm-up, by
        # less and less; a leak grows the same with every batch. So batches
        # run until a window of them together grows by less than a leak of a
        # dozen bytes per call would, and fail when none does.
        growth = []
        last = memory(self.daemon)
        for _ in range(MEMORY_BATCHES):
            for method in CALLS:
                bench(self.sb, SOCKET, 16, BATCH_CALLS // len(CALLS), method)
            now = memory(self.daemon)
            growth.append(kb(now["RssAnon"]) - kb(last["RssAnon"]))
            last = now
            if len(growth) >= SETTLED_WINDOW and sum(growth[-SETTLED_WINDOW:]) < SETTLED_KB:
                break
        print(f"\nRssAnon growth per {BATCH_CALLS} calls (kB): {growth}\nafter them: {last}", file=sys.stderr)
        window = [sum(growth[i:i + SETTLED_WINDOW]) for i in range(len(growth) - SETTLED_WINDOW + 1)]
        self.assertLess(min(window), SETTLED_KB, (growth, last))


if __name__ == "__main__":
    harness.main()
