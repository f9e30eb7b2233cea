#!/usr/bin/env python3
"""End-to-end tests of the Schedule call: placement runs of the real daemon
on `sleep` processes that the test starts inside the sandbox.

Run as root:  ORVELD_BUILD_DIR=<build> tests/e2e/test_schedule_call.py [TestClass ...]
Exits 77 (skipped) when the sandbox cannot be made here.

With ORVELD_MEASURE_PLACEMENT=1, PlacementCostMeasure prints the daemon's CPU
per tick of a powersave run over the threads of one process and over as
many single-threaded processes.
"""

import os
import re
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import CONFIG  # noqa: E402

ROOT = "/var/lib/orveld-e2e/root"
NODES = "/sys/devices/system/node"
TICK = 10  # the placement run's first tick comes this long after its start


def cpu_list(text):
    cpus = set()
    for piece in text.strip().split(","):
        if piece:
            lo, _, hi = piece.partition("-")
            cpus.update(range(int(lo), int(hi or lo) + 1))
    return cpus


GONE = re.compile(r"(?:task (\d+) is gone|(\d+) tasks are gone), dropped from the scheduler (\w+)"
                  r"(?:: \[([\d ]*)\]( \.\.\.)?)?")


def gone_lines(log, strategy):
    """(count, ids named) of every line that reports a strategy's gone tasks."""
    lines = []
    for m in GONE.finditer(log):
        if m.group(3) == strategy:
            lines.append((1, [int(m.group(1))]) if m.group(1) else
                         (int(m.group(2)), [int(i) for i in m.group(4).split()]))
    return lines


def numa_nodes():
    """NUMA node id to its CPUs, as the sandbox's sysfs shows them."""
    nodes = {}
    for entry in os.listdir(NODES) if os.path.isdir(NODES) else ():
        if entry.startswith("node") and entry[4:].isdigit():
            with open(f"{NODES}/{entry}/cpulist") as f:
                nodes[int(entry[4:])] = cpu_list(f.read())
    return nodes


class ScheduleTest(harness.SandboxTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        harness.make_settings_tree(cls.sb, ROOT)
        cls.daemon = harness.start_serving(cls.sb, harness.analysis_config(cls.sb.read(CONFIG), ROOT))

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()
        super().tearDownClass()

    def setUp(self):
        self.sleepers = []

    def tearDown(self):
        for p in self.sleepers:
            p.kill()
            p.wait(10)

    def start_sleepers(self, count, cpu=0):
        """count `sleep` processes held on one CPU; their pids in the sandbox."""
        tags = [str(90000 + len(self.sleepers) + i) for i in range(count)]
        for tag in tags:
            self.sleepers.append(self.sb.popen(["taskset", "-c", str(cpu), "sleep", tag]))
        def found():
            by_tag = {p.cmdline[1]: p.pid for p in self.sb.procs()
                      if p.cmdline[:1] == ["sleep"] and len(p.cmdline) == 2}
            return [by_tag[t] for t in tags] if all(t in by_tag for t in tags) else None
        pids = harness.wait_until(found, 10)
        self.assertIsNotNone(pids, "sleep processes not found")
        return pids

    def affinity(self, pid):
        with open(self.sb.path(f"/proc/{pid}/status")) as f:
            for line in f:
                if line.startswith("Cpus_allowed_list:"):
                    return cpu_list(line.split(":", 1)[1])
        raise AssertionError(f"no affinity for {pid}")

    def test_run_ends_once_its_tasks_are_gone(self):
        start = len(self.daemon.stderr)
        pids = self.start_sleepers(2)
        absent = [p for p in range(max(pids) + 1000, max(pids) + 1010)
                  if not os.path.exists(self.sb.path(f"/proc/{p}"))][:3]
        app = ",".join(map(str, pids + absent))
        run = harness.Call(self.sb, "Schedule", {"App": app, "Strategy": "powersave"})
        # Tasks that are gone at the first tick are not placed.
        want = ["Preprocessing", "PickNodesforPids Results:", *map(str, pids), "bindTaskToTopoNode finished"]
        self.assertTrue(harness.wait_until(lambda: len(run.items()) >= len(want), TICK + 20, 0.2),
                        f"{run.items()}\n{self.daemon.output()}")
        self.assertEqual([i["Name"] for i in run.items()[:len(want)]], want)

        self.sb.run(["kill", "-KILL", *map(str, pids)])
        self.assertTrue(harness.wait_until(
            lambda: not any(os.path.exists(self.sb.path(f"/proc/{p}")) for p in pids), 10))
        r = run.wait(2 * TICK + 30)
        self.assertEqual(r.code, 0, r)
        self.assertEqual(r.items[-1], {"Name": "schedule finished", "Status": "", "Description": ""})
        log = self.daemon.stderr[start:]
        named = [i for _, ids in gone_lines(log, "powersave") for i in ids]
        for p in pids + absent:
            with self.subTest(pid=p):
                self.assertEqual(named.count(p), 1, log)
                self.assertNotIn(f"/proc/{p}/", log)
        self.assert_ended_without_failure(log, "powersave")

    def assert_ended_without_failure(self, log, strategy):
        ends = [line for line in log.splitlines() if f"the scheduler {strategy} ended, no live task left" in line]
        self.assertEqual(len(ends), 1, log)
        self.assertIn("level=info", ends[0])
        self.assertNotIn(f"the scheduler {strategy} run failed, error: no live task left", log)

    def schedule_ends_at_first_tick(self, app):
        start = len(self.daemon.stderr)
        r = harness.call(self.sb, "Schedule", {"App": app, "Strategy": "powersave"}, timeout=TICK + 60)
        self.assertEqual(r.code, 0, r)
        self.assertEqual([i["Name"] for i in r.items], ["Preprocessing", "schedule finished"], r)
        return self.daemon.stderr[start:]

    def test_zombie_is_no_live_task(self):
        # A child that has exited and that its parent does not reap.
        holder = self.sb.popen([sys.executable, "-c",
                                "import os, time\npid = os.fork()\nif pid == 0:\n    os._exit(0)\n"
                                "print(pid, flush=True)\ntime.sleep(600)\n"],
                               stdout=subprocess.PIPE, text=True)
        self.sleepers.append(holder)
        zombie = int(holder.stdout.readline())
        self.assertTrue(harness.wait_until(
            lambda: any(p.pid == zombie and p.state == "Z" for p in self.sb.procs()), 10), self.sb.procs())
        log = self.schedule_ends_at_first_tick(str(zombie))
        self.assertEqual(gone_lines(log, "powersave"), [(1, [zombie])], log)
        self.assert_ended_without_failure(log, "powersave")

    def test_wide_range_of_gone_tasks_is_one_line(self):
        pid_max = int(self.sb.read("/proc/sys/kernel/pid_max"))
        lo = max(p.pid for p in self.sb.procs()) + 1000
        hi = min(pid_max - 1, lo + 100000)
        self.assertGreater(hi - lo, 1000, "pid_max too small for a wide range")
        log = self.schedule_ends_at_first_tick(f"{lo}-{hi}")
        first = " ".join(str(p) for p in range(lo, lo + 8))
        self.assertEqual(gone_lines(log, "powersave"), [(hi - lo + 1, list(range(lo, lo + 8)))], log[:4096])
        self.assertIn(f"{hi - lo + 1} tasks are gone, dropped from the scheduler powersave: [{first}] ...", log)
        self.assert_ended_without_failure(log, "powersave")
        self.assertLess(len(log), 64 * 1024, log[:4096])

    def test_unknown_strategy(self):
        for typ in ("", "cpu"):
            with self.subTest(type=typ):
                pids = ",".join(map(str, self.start_sleepers(1)))
                r = harness.call(self.sb, "Schedule", {"App": pids, "Strategy": "bogus", "Type": typ})
                self.assertEqual(r.code, 2, r)
                self.assertEqual(r.items, [{"Name": "strategy not support : bogus", "Status": "FAILED",
                                            "Description": ""}])
                self.assertEqual(r.error(), "strategy not support : bogus")

    def test_powersave_run_then_other_strategy(self):
        nodes = numa_nodes()
        if not nodes:
            self.skipTest("no NUMA node entries in sysfs")
        pids = self.start_sleepers(3)
        held = {0}
        self.assertTrue(all(self.affinity(p) == held for p in pids))
        app = f"{pids[0]},{pids[1]}-{pids[2]}" if pids[2] == pids[1] + 1 else ",".join(map(str, pids))

        run = harness.Call(self.sb, "Schedule", {"App": app, "Strategy": "powersave"})
        want = ["Preprocessing", "PickNodesforPids Results:", *map(str, pids), "bindTaskToTopoNode finished"]
        self.assertTrue(harness.wait_until(lambda: len(run.items()) >= len(want), TICK + 20, 0.2),
                        f"{run.items()}\n{self.daemon.output()}")
        items = run.items()
        self.assertEqual([i["Name"] for i in items[:len(want)]], want, items)
        statuses = [i["Status"] for i in items[:len(want)]]
        self.assertEqual(statuses, ["SUCCESS", "SUCCESS"] + ["INFO"] * len(pids) + ["SUCCESS"])

        with self.subTest("every task goes to one NUMA node"):
            places = {i["Description"] for i in items[2:2 + len(pids)]}
            self.assertEqual(len(places), 1, items)
            place = places.pop()
            self.assertRegex(place, r"^type:3 id:\d+$")
            node = int(place.rsplit(":", 1)[1])
            self.assertIn(node, nodes)
            for p in pids:
                self.assertEqual(self.affinity(p), nodes[node], p)
            if len(nodes) == 1:
                self.assertEqual(node, next(iter(nodes)))
            self.assertFalse(run.done(), "the run ended by itself")

        with self.subTest("another strategy ends the running one"):
            other = harness.Call(self.sb, "Schedule", {"App": app, "Strategy": "numaaware"})
            try:
                r = run.wait(30)
                self.assertEqual(r.code, 0, r)
                self.assertEqual(r.items[-1], {"Name": "schedule finished", "Status": "", "Description": ""})
                self.assertTrue(harness.wait_until(lambda: other.items(), 10), other.items())
                self.assertEqual(other.items()[0]["Name"], "Preprocessing")
                self.assertFalse(other.done(), other.items())
            finally:
                other.kill()


# Starts argv[2] threads (kind "threads") or child processes ("processes")
# that wait, prints the ids to place, then waits until its input closes.
HOLD_TASKS = """
import os, signal, sys, threading
kind, count = sys.argv[1], int(sys.argv[2])
if kind == "threads":
    threading.stack_size(64 * 1024)
    done = threading.Event()
    for _ in range(count):
        threading.Thread(target=done.wait, daemon=True).start()
    ids = [int(t) for t in os.listdir("/proc/self/task")]
else:
    ids = []
    for _ in range(count):
        pid = os.fork()
        if pid == 0:
            signal.pause()
            os._exit(0)
        ids.append(pid)
print(" ".join(map(str, sorted(ids))), flush=True)
sys.stdin.read()
if kind != "threads":
    for pid in ids:
        os.kill(pid, signal.SIGKILL)
    for pid in ids:
        os.waitpid(pid, 0)
"""


def id_ranges(ids):
    """"1-3,7" for [1, 2, 3, 7] (sorted ids)."""
    pieces, start = [], None
    for i, v in enumerate(ids):
        if start is None:
            start = v
        if i + 1 == len(ids) or ids[i + 1] != v + 1:
            pieces.append(str(start) if start == v else f"{start}-{v}")
            start = None
    return ",".join(pieces)


@unittest.skipUnless(os.environ.get("ORVELD_MEASURE_PLACEMENT") == "1",
                     "a measurement: set ORVELD_MEASURE_PLACEMENT=1 to run it")
class PlacementCostMeasure(harness.SandboxTest):
    """The daemon's CPU time for the first tick and per steady tick of a
    powersave run over the threads of one process (1,000, 3,000 and 10,000)
    and over single-threaded processes (1,000 and 3,000). A tick's cost is to
    grow with its tasks, not their square, and stay well inside the tick
    period. Run alone on a quiet machine:
    ORVELD_MEASURE_PLACEMENT=1 tests/e2e/test_schedule_call.py PlacementCostMeasure"""

    STEADY = 3  # steady ticks measured per case

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        harness.make_settings_tree(cls.sb, ROOT)
        cls.daemon = harness.start_serving(cls.sb, harness.analysis_config(cls.sb.read(CONFIG), ROOT),
                                           stderr_file=True)

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()
        super().tearDownClass()

    def cpu(self):
        """The daemon's user and system time so far, in seconds."""
        with open(f"/proc/{self.daemon.host_pid()}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def measure(self, kind, count):
        holder = self.sb.popen([sys.executable, "-c", HOLD_TASKS, kind, str(count)],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        run = None
        try:
            ids = [int(i) for i in holder.stdout.readline().split()]
            self.assertGreaterEqual(len(ids), count, f"cannot hold {count} {kind}")
            before = self.cpu()
            run = harness.Call(self.sb, "Schedule", {"App": id_ranges(ids), "Strategy": "powersave"},
                               timeout=3600)
            names = lambda: [i.get("Name") for i in run.items()]
            self.assertTrue(harness.wait_until(lambda: "bindTaskToTopoNode finished" in names(), 600, 0.02),
                            f"{run.items()[-3:]}\n{self.daemon.output()[-2000:]}")
            first = self.cpu() - before
            ticks = lambda: names().count("Postprocessing")
            self.assertTrue(harness.wait_until(lambda: ticks() >= 1, 600, 0.02))
            start, at = self.cpu(), time.monotonic()
            self.assertTrue(harness.wait_until(lambda: ticks() >= 1 + self.STEADY, 600 * self.STEADY, 0.02))
            steady = (self.cpu() - start) / self.STEADY
            period = (time.monotonic() - at) / self.STEADY
            return len(ids), first, steady, period
        finally:
            holder.stdin.close()
            holder.wait(120)
            holder.stdout.close()
            if run is not None:
                # Its tasks are gone: the run ends at its next tick.
                r = run.wait(TICK + 600)
                self.assertEqual(r.code, 0, r)

    def test_tick_cost_grows_with_the_tasks(self):
        figures = {}
        for kind, count in (("threads", 1000), ("threads", 3000), ("threads", 10000),
                            ("processes", 1000), ("processes", 3000)):
            with self.subTest(kind=kind, count=count):
                tasks, first, steady, period = self.measure(kind, count)
                figures[kind, count] = steady
                print(f"\npowersave over {tasks} tasks ({kind}): first tick {first * 1000:.0f} ms, "
                      f"steady tick {steady * 1000:.0f} ms of daemon CPU, one tick every {period:.1f} s",
                      file=sys.stderr)
        per_task = {key: value / key[1] for key, value in figures.items()}
        print(f"\nsteady CPU per task: " + ", ".join(f"{n} {k}: {v * 1e6:.0f} us"
                                                    for (k, n), v in per_task.items()), file=sys.stderr)
        if ("threads", 1000) in figures and ("threads", 10000) in figures:
            self.assertLess(figures["threads", 10000], 12 * max(figures["threads", 1000], 0.01))
            self.assertLess(figures["threads", 10000], TICK / 4)


if __name__ == "__main__":
    harness.main()
