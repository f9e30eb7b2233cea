#!/usr/bin/env python3
"""End-to-end tests of the profile calls: the real daemon and its real stand-in
analysis service in a sandbox, working on a private settings tree.

Run as root:  ORVELD_BUILD_DIR=<build> tests/e2e/test_profile_calls.py [TestClass ...]
Exits 77 (skipped) when the sandbox cannot be made here.
"""

import os
import resource
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import BACKUP_ROOT, CHECKER_DIR, CONFIG, PROFILES_ROOT, SETTINGS  # noqa: E402

ROOT = "/var/lib/orveld-e2e/root"
PROFILE_FILES = {
    "bigdata-batch": "bigdata/batch.conf",
    "database-oltp": "database/oltp.conf",
    "default-balanced": "default/balanced.conf",
    "hpc-compute": "hpc/compute.conf",
    "network-low-latency": "network/low-latency.conf",
    "web-http": "web/http.conf",
}
# What the delivered profiles set (includes merged), and the group of each key.
BASE = {"kernel.sched_autogroup_enabled": "0", "fs.inotify.max_user_instances": "1024",
        "fs.aio-max-nr": "1048576", "net.ipv4.tcp_mtu_probing": "1",
        "/sys/kernel/mm/transparent_hugepage/enabled": "madvise",
        "/sys/kernel/mm/transparent_hugepage/defrag": "madvise"}
DATABASE = {**BASE, "vm.swappiness": "1", "vm.dirty_background_ratio": "3", "vm.dirty_ratio": "10",
            "vm.zone_reclaim_mode": "0", "kernel.numa_balancing": "0", "vm.max_map_count": "262144",
            "net.ipv4.tcp_keepalive_time": "600", "net.ipv4.tcp_keepalive_intvl": "30",
            "net.ipv4.tcp_keepalive_probes": "10",
            "/sys/kernel/mm/transparent_hugepage/enabled": "never",
            "/sys/kernel/mm/transparent_hugepage/defrag": "never"}
HPC = {**BASE, "kernel.numa_balancing": "0", "kernel.timer_migration": "0", "vm.stat_interval": "10",
       "vm.swappiness": "10", "vm.zone_reclaim_mode": "0",
       "/sys/kernel/mm/transparent_hugepage/enabled": "always",
       "/sys/kernel/mm/transparent_hugepage/defrag": "madvise"}
GROUPS = {"kernel.sched_autogroup_enabled": "cpu", "kernel.timer_migration": "cpu",
          "vm.stat_interval": "cpu", "fs.inotify.max_user_instances": "kernel",
          "vm.swappiness": "memory", "vm.zone_reclaim_mode": "memory", "vm.max_map_count": "memory",
          "kernel.numa_balancing": "memory", "/sys/kernel/mm/transparent_hugepage/enabled": "memory",
          "/sys/kernel/mm/transparent_hugepage/defrag": "memory", "vm.dirty_background_ratio": "storage",
          "vm.dirty_ratio": "storage", "fs.aio-max-nr": "storage", "net.ipv4.tcp_mtu_probing": "network",
          "net.ipv4.tcp_keepalive_time": "network", "net.ipv4.tcp_keepalive_intvl": "network",
          "net.ipv4.tcp_keepalive_probes": "network"}
START = {k: harness.setting_value(v) for k, v in SETTINGS.items()}


class ProfileE2E(harness.SandboxTest):
    """A sandbox per class with the private tree; a daemon per test."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.base_config = cls.sb.read(CONFIG)

    def setUp(self):
        self.daemons = []
        harness.make_settings_tree(self.sb, ROOT)

    def tearDown(self):
        for d in self.daemons:
            d.stop()
        self.sb.remove("/run/orveld")

    def serve(self):
        d = harness.start_serving(self.sb, harness.analysis_config(self.base_config, ROOT))
        self.daemons.append(d)
        return d

    def tree(self):
        return harness.read_settings(self.sb, ROOT)

    def history(self):
        return harness.sql(self.sb, "SELECT id, profile_id, backup_path FROM profile_log ORDER BY id")

    def backups(self):
        full = self.sb.path(BACKUP_ROOT)
        return sorted(os.listdir(full)) if os.path.isdir(full) else []

    def call_ok(self, method, request=None, timeout=60):
        r = harness.call(self.sb, method, request, timeout)
        self.assertEqual(r.code, 0, f"{method}: {r}\n{self.daemons[-1].output()}")
        return r

    def assertActivated(self, reply, wanted):
        """One SUCCESS record per group and section, naming every key of it."""
        named = {}
        for item in reply.items:
            if item["Name"] in set(GROUPS.values()) and item["Status"] != "SUGGEST":
                self.assertEqual(item["Status"], "SUCCESS", reply.items)
                named.setdefault(item["Name"], []).append(item["Description"])
        for key in wanted:
            group = GROUPS[key]
            self.assertTrue(any(key in d for d in named.get(group, [])), f"{key} in {group}: {named}")
        sections = {(g, "sysfs" if k.startswith("/") else "sysctl") for k, g in GROUPS.items() if k in wanted}
        self.assertEqual(sum(len(v) for v in named.values()), len(sections), named)


class ListAndInfoTest(ProfileE2E):
    def test_list_workload_without_history(self):
        self.serve()
        r = self.call_ok("ListWorkload")
        self.assertEqual([(i["ProfileNames"], i["Active"], i["WorkloadType"]) for i in r.items],
                         [(n, "false", "") for n in sorted(PROFILE_FILES)])

    def test_info_profile(self):
        self.serve()
        for name, rel in PROFILE_FILES.items():
            with self.subTest(name):
                r = self.call_ok("InfoProfile", {"Name": name})
                text = self.sb.read(f"{PROFILES_ROOT}/{rel}")
                self.assertEqual(r.items, [{"Name": f"\n*** {name}:\n{text}", "Content": ""}])
        with self.subTest("include file by its own name"):
            r = self.call_ok("InfoProfile", {"Name": "include-base"})
            self.assertEqual(len(r.items), 1)
        for name in ("no-such", "database", " database-oltp", "database-oltp,web-http"):
            with self.subTest(unknown=name):
                r = harness.call(self.sb, "InfoProfile", {"Name": name})
                self.assertEqual(r.code, 2, r)
                self.assertEqual(r.items, [])
                self.assertEqual(r.error(), f"profile {name} is not exist")

    def test_profile_with_unloadable_name(self):
        d = self.serve()
        r = harness.call(self.sb, "Profile", {"Name": "x/y"})
        self.assertEqual((r.code, r.items), (2, []), r)
        self.assertEqual(r.error(), "load profile x/y Faild")
        self.assertTrue(d.wait_for("Failure Load  x/y\n", 5, stream="stdout"), d.output())
        self.assertEqual(self.history(), [])
        self.assertEqual(self.tree(), START)


class ActivationTest(ProfileE2E):
    """Activation, switch, check and rollback, one step after the other."""

    def test_activate_switch_check_rollback(self):
        self.serve()
        self.assertEqual(self.history(), [])

        with self.subTest("Profile applies a delivered profile"):
            r = self.call_ok("Profile", {"Name": "database-oltp"}, timeout=120)
            self.assertEqual(self.tree(), {**START, **DATABASE})
            self.assertActivated(r, DATABASE)
            self.assertGreaterEqual(r.ended - r.times[-1], 0.9, "call ended within 1 s of the last record")
            rows = self.history()
            self.assertEqual([row["profile_id"] for row in rows], ["database-oltp"])
            backup = os.path.normpath(rows[0]["backup_path"])
            self.assertEqual(os.path.dirname(backup), BACKUP_ROOT)
            self.assertTrue(os.path.isdir(self.sb.path(backup)), backup)
            self.assertEqual(self.backups(), [os.path.basename(backup)])
            first_backup = backup

        with self.subTest("ListWorkload marks the active profile"):
            r = self.call_ok("ListWorkload")
            self.assertEqual({i["ProfileNames"]: i["Active"] for i in r.items},
                             {n: "true" if n == "database-oltp" else "false" for n in PROFILE_FILES})

        with self.subTest("a second Profile restores the first one's values"):
            r = self.call_ok("Profile", {"Name": "hpc-compute"}, timeout=120)
            self.assertEqual(self.tree(), {**START, **HPC})
            # The restore streams nothing; keys only the first profile set are
            # back at their start values (checked through the tree above).
            self.assertActivated(r, HPC)
            rows = self.history()
            self.assertEqual([row["profile_id"] for row in rows], ["hpc-compute"])
            self.assertFalse(self.sb.exists(first_backup))
            self.assertEqual(self.backups(), [os.path.basename(os.path.normpath(rows[0]["backup_path"]))])

        with self.subTest("CheckActiveProfile on a matching tree"):
            r = self.call_ok("CheckActiveProfile")
            self.assertEqual({i["Name"] for i in r.items}, set(HPC), r.items)
            self.assertTrue(all(i["Status"] == "SUCCESS" for i in r.items), r.items)

        with self.subTest("CheckActiveProfile after a change behind the daemon's back"):
            self.sb.write(ROOT + harness.setting_file("vm.swappiness"), "77\n")
            r = self.call_ok("CheckActiveProfile")
            by_name = {i["Name"]: i for i in r.items}
            self.assertEqual(by_name["vm.swappiness"]["Status"], "FAILED", r.items)
            # The record names the value that the system really holds.
            self.assertEqual(by_name["vm.swappiness"]["Description"], "expect value: 10, real value: 77")
            self.assertTrue(all(i["Status"] == "SUCCESS" for n, i in by_name.items() if n != "vm.swappiness"))

        with self.subTest("ProfileRollback restores everything"):
            r = self.call_ok("ProfileRollback")
            self.assertEqual({i["Name"] for i in r.items}, set(HPC), r.items)
            self.assertTrue(all(i["Status"] == "SUCCESS" for i in r.items), r.items)
            self.assertEqual(self.tree(), START)
            self.assertEqual(self.history(), [])
            self.assertEqual(self.backups(), [])
            self.assertEqual(harness.sql(self.sb, "SELECT class FROM class_profile WHERE active != 0"), [])

        with self.subTest("ProfileRollback with an empty history"):
            r = self.call_ok("ProfileRollback")
            self.assertEqual(r.items, [{"Name": "no profile need to rollback", "Status": "", "Description": ""}])
            self.assertEqual(self.tree(), START)

        with self.subTest("CheckActiveProfile with nothing active"):
            r = harness.call(self.sb, "CheckActiveProfile")
            self.assertEqual(r.code, 2, r)
            self.assertEqual(r.error(), "no active profile or more than 1 active profile")


class UpgradeTest(ProfileE2E):
    def test_device_refused_then_same_schema_replacement_served(self):
        d = self.serve()
        # A daemon that copied the device would stop at this size, not at a full disk.
        resource.prlimit(d.host_pid(), resource.RLIMIT_FSIZE, (64 << 20, resource.RLIM_INFINITY))
        live = self.sb.path(harness.DATABASE)
        with open(live, "rb") as f:
            before = f.read()

        with self.subTest("a device is refused and the database stays"):
            r = self.call_ok("UpgradeProfile", {"Name": "/dev/zero"})
            self.assertEqual(r.items, [{"Name": "/dev/zero is not a regular file", "Status": "FAILED",
                                        "Description": ""}])
            with open(live, "rb") as f:
                self.assertTrue(f.read() == before)

        with self.subTest("a replacement with the old header is what is served"):
            # The class hpc turns deletable; the header's change counter is
            # set back to the live file's, so only the pages differ.
            replacement = "/var/lib/orveld-e2e/new.db"
            self.sb.write(replacement, before)
            r = self.sb.run(["sqlite3", replacement, "UPDATE class_apps SET deletable = 1 WHERE class = 'hpc'"])
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(self.sb.path(replacement), "rb") as f:
                data = bytearray(f.read())
            data[24:28], data[92:96] = before[24:28], before[92:96]
            self.sb.write(replacement, bytes(data))
            self.assertEqual(data[:100], before[:100])
            # The daemon reads the class before the upgrade.
            r = self.call_ok("Delete", {"Name": "hpc"})
            self.assertEqual(r.items, [{"Status": "only self defined type can be deleted"}])

            r = self.call_ok("UpgradeProfile", {"Name": replacement})
            self.assertEqual(r.items, [{"Name": "upgrade success", "Status": "SUCCESS", "Description": ""}])
            r = self.call_ok("Delete", {"Name": "hpc"})
            self.assertEqual(r.items, [{"Status": "OK"}], d.output())
            self.assertEqual(harness.sql(self.sb, "SELECT class FROM class_apps WHERE class = 'hpc'"), [])
            self.assertEqual(len(harness.sql(self.sb, "SELECT class FROM class_apps")), 5)


class StartupMonitorTest(ProfileE2E):
    def test_restart_applies_recorded_profile_again(self):
        d = self.serve()
        self.call_ok("Profile", {"Name": "database-oltp"}, timeout=120)
        self.assertEqual(self.tree(), {**START, **DATABASE})
        d.stop()
        self.sb.remove("/run/orveld")
        for f in os.listdir(self.sb.path(CHECKER_DIR)) if self.sb.exists(CHECKER_DIR) else ():
            self.sb.remove(f"{CHECKER_DIR}/{f}")
        # Values lost as after a reboot of the host.
        harness.make_settings_tree(self.sb, ROOT)

        self.serve()
        self.assertTrue(harness.wait_until(lambda: self.tree() == {**START, **DATABASE}, 60),
                        f"{self.tree()}\n{self.daemons[-1].output()}")
        rows = self.history()
        self.assertEqual([row["profile_id"] for row in rows], ["database-oltp"])
        self.assertTrue(self.sb.exists(os.path.normpath(rows[0]["backup_path"])))
        self.assertEqual(len(self.backups()), 1, self.backups())
        for item in ("cpu_info", "cpu_topo", "mem_topo", "net_topo"):
            self.assertTrue(self.sb.exists(f"{CHECKER_DIR}/{item}.xml"), item)

        # The hardware checkers read the description files the monitor had
        # written and report on them.
        r = self.call_ok("CheckInitProfile", timeout=120)
        self.assertTrue(r.items, r.stderr)
        self.assertTrue(all(i.get("Status", "") in ("SUCCESS", "FAILED", "SUGGEST", "") for i in r.items),
                        r.items)
        self.assertTrue(any(i.get("Status") == "SUCCESS" for i in r.items), r.items)


if __name__ == "__main__":
    harness.main()
