#!/usr/bin/env python3
"""End-to-end walk of a fresh install through its life: the real daemon, the
real analysis and engine stand-ins and the delivered data in one sandbox.

The daemon starts and checks the hardware; an analysis under a CPU-bound load
recognises "hpc" and activates its profile, which is then checked; a short
search of the demo project runs and is restored; a project is generated under
a network load; the profile is rolled back and the daemon stops. The
analysis stand-in's private settings tree (its [analysis] root) must end byte
for byte as it began. Not part of that tree, and checked by their own
records instead: the demo workload's knobs below /run/orveld-demo, the
profile backups below /usr/share/orveld/backup, the search's log in /var/orveld
and the generated project in /etc/orveld/tuning.

Run as root:  ORVELD_BUILD_DIR=<build> tests/e2e/test_life.py
Exits 77 (skipped) when the sandbox cannot be made here.
"""

import os
import re
import shutil
import signal
import stat
import sys

import yaml

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import BACKUP_ROOT, CONFIG  # noqa: E402
from test_analysis import HPC_RULE, CpuLoad, verdict  # noqa: E402
from test_generate import Flood, network_parameters, route_to_veth1  # noqa: E402
from test_profile_calls import HPC  # noqa: E402
from test_tuning import (BENCHMARK, DEFAULTS, FINAL, Conversation, Engine, demo_cost, demo_knobs,  # noqa: E402
                         kill_inside, params)

ROOT = "/var/lib/orveld-e2e/life-root"
TUNING = "/etc/orveld/tuning"
ITERATIONS = 8
# Generous: under a loaded machine (ctest -j8) every step takes longer.
CALL_TIMEOUT = 600


def tree_snapshot(sb, root):
    """{path below root: (mode, content or link target)} of everything in the tree."""
    top = sb.path(root)
    snap = {}
    for d, dirs, files in os.walk(top):
        for name in dirs + files:
            full = os.path.join(d, name)
            st = os.lstat(full)
            if stat.S_ISLNK(st.st_mode):
                content = os.readlink(full)
            elif stat.S_ISREG(st.st_mode):
                with open(full, "rb") as f:
                    content = f.read()
            else:
                content = None
            snap[os.path.relpath(full, top)] = (st.st_mode, content)
    return snap


class LifeTest(harness.SandboxTest):
    def setUp(self):
        if not shutil.which("stress-ng"):
            self.skipTest("needs stress-ng")
        harness.make_settings_tree(self.sb, ROOT)
        route_to_veth1(self.sb)
        self.delivered_projects = sorted(os.listdir(self.sb.path(TUNING)))
        self.daemon = None
        self.engine = None

    def tearDown(self):
        if self.engine:
            self.engine.stop()
        if self.daemon:
            self.daemon.stop()

    def records(self, method, request=None):
        r = harness.call(self.sb, method, request, timeout=CALL_TIMEOUT)
        self.assertEqual(r.code, 0, f"{method}: {r}\n{self.daemon.output()}")
        return r.items

    def conversation(self, *args):
        c = Conversation(self.sb, *args, timeout=CALL_TIMEOUT).wait(CALL_TIMEOUT + 30)
        self.assertEqual(c.code, 0, f"{args[0]}: {c}\n{self.daemon.output()}")
        return c

    def active_profiles(self):
        return [i["ProfileNames"] for i in self.records("ListWorkload") if i["Active"] == "true"]

    def backups(self):
        full = self.sb.path(BACKUP_ROOT)
        return sorted(os.listdir(full)) if os.path.isdir(full) else []

    def test_fresh_install_through_its_life(self):
        sb = self.sb
        before = tree_snapshot(sb, ROOT)
        base = re.sub(r"(?m)^sample_num\s*=.*$", "sample_num = 5", sb.read(CONFIG))
        self.daemon = harness.start_serving(sb, harness.analysis_config(base, ROOT), timeout=120)
        self.engine = Engine(sb)

        with self.subTest("CheckInitProfile"):
            items = self.records("CheckInitProfile")
            self.assertTrue(items)
            self.assertTrue(all(i.get("Status", "") in ("SUCCESS", "FAILED", "SUGGEST", "WARNING", "INFO", "")
                                for i in items), items)

        with self.subTest("Analysis recognises hpc under a CPU-bound load"):
            with CpuLoad(sb):
                c = self.conversation("analysis")
            sys.stderr.write(f"compute load recognised as {verdict(sb)}\n")
            self.assertEqual(c.status(), "status OK")
            names = [name for _, name in c.received()]
            self.assertEqual(names[0], "1. Analysis system runtime information: CPU Memory IO and Network...")
            self.assertIn("\n 2. Current System Workload Characterization is mpi and openmp simulations, "
                          "numerical solvers", names, c)
            self.assertIn("\n 4. Match profile: hpc-compute", names)
            self.assertEqual(names[-1], "Completed optimization, please restart application!")
            self.assertFalse([r for r in c.received() if r[0] == "FAILED"], c)
            self.assertEqual(self.active_profiles(), ["hpc-compute"])
            history = harness.sql(sb, "SELECT profile_id FROM profile_log")
            self.assertEqual([row["profile_id"] for row in history], ["hpc"])
            self.assertEqual(len(self.backups()), 1, self.backups())

        with self.subTest("CheckActiveProfile"):
            # The class's rule turns defrag off when it saw compaction stalls;
            # the check then finds the profile's value changed.
            rule = HPC_RULE.search(self.daemon.stderr)
            self.assertIsNotNone(rule, self.daemon.output())
            stalls = float(rule[1]) > 20 and float(rule[2]) > 80
            items = self.records("CheckActiveProfile")
            self.assertEqual({i["Name"] for i in items}, set(HPC), items)
            self.assertEqual([i["Name"] for i in items if i["Status"] != "SUCCESS"],
                             ["/sys/kernel/mm/transparent_hugepage/defrag"] if stalls else [], items)

        with self.subTest("Tuning search of the demo project and its Restore"):
            c = self.conversation("tuning", "--benchmark", BENCHMARK, "--project", "demo",
                                  "--iterations", str(ITERATIONS), "--engine", "tpe")
            states = c.states()
            self.assertEqual(states[-1], "Ending", c)
            self.assertEqual(states.count("BenchMark") + states.count("Threshold"), ITERATIONS, c)
            m = FINAL.search(c.displays()[-1])
            self.assertIsNotNone(m, c.displays()[-1])
            best = params(m.group(1))
            self.assertEqual(demo_cost(**best), int(m.group(2).split("=")[1]))
            self.assertEqual(demo_knobs(sb), best)

            r = self.conversation("restore", "demo")
            self.assertEqual(r.received(), [("Ending", "restore demo project params success")])
            self.assertEqual(demo_knobs(sb), DEFAULTS)

        with self.subTest("Generate under a network load"):
            with Flood(sb):
                items = self.records("Generate", {"Name": "life"})
            appended = network_parameters(self, [i["Name"] for i in items], "life")
            project = yaml.safe_load(sb.read(f"{TUNING}/life.yaml"))
            self.assertEqual(project["project"], "life")
            self.assertEqual([o["name"] for o in project["object"]], appended)
            self.assertEqual(sorted(os.listdir(sb.path(TUNING))), sorted(self.delivered_projects + ["life.yaml"]))

        with self.subTest("ProfileRollback to the original values"):
            items = self.records("ProfileRollback")
            self.assertEqual({i["Name"] for i in items}, set(HPC), items)
            self.assertTrue(all(i["Status"] == "SUCCESS" for i in items), items)
            self.assertEqual(self.active_profiles(), [])
            self.assertEqual(harness.sql(sb, "SELECT profile_id FROM profile_log"), [])
            self.assertEqual(self.backups(), [])

        with self.subTest("stop"):
            self.daemon.send(signal.SIGTERM)
            self.assertEqual(self.daemon.wait(60), 255, self.daemon.output())
            self.assertFalse(self.daemon.child(1), "the analysis service outlived the daemon")

        after = tree_snapshot(sb, ROOT)
        changed = {p: (before.get(p), after.get(p)) for p in before.keys() | after.keys()
                   if before.get(p) != after.get(p)}
        self.maxDiff = None
        self.assertEqual(changed, {}, "the settings tree changed: (before, after) by path")


if __name__ == "__main__":
    harness.main()
