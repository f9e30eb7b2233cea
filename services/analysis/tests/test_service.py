"""The analysis service run as a child process over a private root tree."""

import errno
import fcntl
import ipaddress
import json
import os
import socket
import struct
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import unittest.mock
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, ".."), os.path.join(HERE, "..", "..", "common")]

import app_rest  # noqa: E402
import collector  # noqa: E402
import fakeroot  # noqa: E402
import restkit  # noqa: E402
import sockdiag  # noqa: E402
import testkit  # noqa: E402

SCRIPT = os.path.join(HERE, "..", "app_rest.py")


def check_collection_stops_with_its_caller(test, svc, directory):
    """Starts long collections into directory, each over a connection of its
    own, closes that connection after two samples, or after the header of one
    whose interval is an hour, and checks that the service stops sampling
    (within seconds for the hour), says why in its log, keeps the rows
    written and serves on."""
    # interval, rows before the close, seconds the stop may take
    for interval, ahead, bound in ((0.5, 3, 60), (3600, 1, 5)):
        with test.subTest(interval=interval):
            path = os.path.join(directory, "gone%g-20240101-000000.csv" % interval)
            body = {"monitors": [{"module": "CPU", "purpose": "STAT",
                                  "field": "--interval=%g;--fields=util" % interval}],
                    "sample_num": 100000, "pipe": "", "file": path, "data_type": ""}

            def rows():
                try:
                    with open(path) as f:
                        return f.read().splitlines()
                except FileNotFoundError:
                    return []

            def wait_for(what, why, bound=60):
                deadline = time.monotonic() + bound
                while not what():
                    test.assertLess(time.monotonic(), deadline, "%s: waited %d s" % (why, bound))
                    time.sleep(0.1)

            conn = svc.connection()
            try:
                conn.request("POST", "/v1/collector", body=json.dumps(body).encode(),
                             headers={"Content-Type": "application/json"})
                wait_for(lambda: len(rows()) >= ahead, "%d rows" % ahead)
            finally:
                conn.close()
            wait_for(lambda: "collection into %s stopped" % path in svc.stderr(),
                     "the stop in the log", bound)
            test.assertIn("its caller went away", svc.stderr())
            kept = rows()
            # Four intervals more: no row is added and none taken away.
            time.sleep(min(2, 4 * interval))
            test.assertEqual(rows(), kept)
            test.assertEqual(kept[0], "CPU.STAT.util")
            test.assertGreaterEqual(len(kept), ahead)
            test.assertEqual(svc.request("GET", "nosuch", {})[0], 404)


class ServedTest(unittest.TestCase):
    """Cases against one service on 127.0.0.1 that setUpClass starts with serve()."""

    @classmethod
    def serve(cls, analysis, host="127.0.0.1"):
        """"localhost" is served on both loopback addresses where there are two."""
        port = testkit.free_port()
        cfg = os.path.join(cls.tmp.name, "orveld.cnf")
        testkit.write_config(cfg, {"server": {"rest_host": host, "rest_port": port},
                                   "analysis": analysis})
        cls.svc = testkit.Service(SCRIPT, cfg, port, host=host,
                                  dual_stack=host == "localhost" and testkit.has_ipv6_loopback())

    @classmethod
    def serve_fake_root(cls, host="127.0.0.1"):
        """Serves a fake root tree (cls.root) with a directory for output files (cls.out)."""
        cls.tmp = tempfile.TemporaryDirectory()
        cls.root = os.path.join(cls.tmp.name, "root")
        os.makedirs(cls.root)
        fakeroot.build(cls.root)
        cls.out = os.path.join(cls.tmp.name, "out")
        os.makedirs(cls.out)
        cls.serve({"root": cls.root, "stats_root": cls.root}, host)

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()
        cls.tmp.cleanup()


class AnalysisServiceTest(ServedTest):
    @classmethod
    def setUpClass(cls):
        cls.serve_fake_root()

    def call(self, method, resource, body):
        return self.svc.json(method, resource, body)

    def read(self, rel):
        with open(os.path.join(self.root, rel)) as f:
            return f.read()

    # ---- setting -------------------------------------------------------------
    def test_setting_get(self):
        cases = [
            ("sysctl", "net.ipv4.ip_forward", 200, "OK", "0"),
            ("sysctl", "net/ipv4/ip_forward", 200, "OK", "0"),
            ("sysfs", "kernel/mm/transparent_hugepage/enabled", 200, "OK", "madvise"),
            ("sysfs.sysfs", "class/net/eth0/device/numa_node", 200, "OK", "-1"),
            ("bootloader.cmdline", "isolcpus", 200, "OK", "2,4-6"),
            ("bootloader.cmdline", "nohz_full", 200, "OK", ""),
            ("affinity.processid", "nginx", 200, "OK", "4242 4343"),
            ("sysctl", "vm.no_such_key", 200, "ERROR", "sysctl key vm.no_such_key is not exist"),
            ("sysctl", "net..ipv4", 200, "ERROR", "key net..ipv4 is not valid"),
            ("sysfs", "../proc/cmdline", 200, "ERROR", "key ../proc/cmdline is not valid"),
            ("sysctl", "escape.passwd", 200, "ERROR",
             "key escape.passwd is outside the settings tree"),
            ("bios", "vrex_support", 404, "FAILED", "section bios is not exist"),
            ("", "x", 404, "FAILED", "section  is not exist"),
        ]
        for section, key, code, status, value in cases:
            with self.subTest(section=section, key=key):
                got = self.call("GET", "setting", {"section": section, "key": key, "value": ""})
                self.assertEqual(got, (code, {"status": status, "value": value}))

    def test_setting_put_applies_only_existing_keys(self):
        self.assertEqual(self.call("PUT", "setting", {"section": "sysctl", "key": "vm.swappiness",
                                                      "value": "10"}),
                         (200, {"status": "OK", "value": "10"}))
        self.assertEqual(self.read("proc/sys/vm/swappiness"), "10\n")
        cases = [
            ({"section": "sysctl", "key": "vm.created", "value": "1"},
             "sysctl key vm.created is not exist"),
            ({"section": "sysctl", "key": "escape.x", "value": "1"},
             "key escape.x is outside the settings tree"),
            ({"section": "bootloader.cmdline", "key": "isolcpus", "value": "1"},
             "bootloader.cmdline settings can not be changed at run time"),
            ({"section": "bios", "key": "x", "value": "1"}, "section bios is not supported"),
        ]
        for body, reason in cases:
            with self.subTest(body=body):
                self.assertEqual(self.call("PUT", "setting", body),
                                 (200, {"status": "ERROR", "value": reason}))
        self.assertFalse(os.path.exists(os.path.join(self.root, "proc/sys/vm/created")))

    def test_setting_post_compares(self):
        cases = [
            ("sysctl", "net.ipv4.tcp_rmem", "4096 87380  6291456", "OK", "4096\t87380\t6291456"),
            ("sysctl", "net.ipv4.ip_forward", "1", "FAILED", "0"),
            ("sysfs", "kernel/mm/transparent_hugepage/enabled", "madvise", "OK", "madvise"),
            ("bootloader.cmdline", "isolcpus", "2,4-6", "OK", "2,4-6"),
            ("sysctl", "vm.missing", "1", "UNKNOWN", "sysctl key vm.missing is not exist"),
            ("bios", "x", "1", "UNKNOWN", "section bios is not supported"),
        ]
        for section, key, value, status, real in cases:
            with self.subTest(key=key):
                self.assertEqual(self.call("POST", "setting", {"section": section, "key": key,
                                                               "value": value}),
                                 (200, {"status": status, "value": real}))

    def test_bad_requests(self):
        bad = {"status": "FAILED"}
        cases = [
            ("GET", "setting", b"{not json", 400),
            ("PUT", "setting", b"[1, 2]", 400),
            ("GET", "setting", json.dumps({"section": 5, "key": "x"}).encode(), 400),
            ("DELETE", "setting", b"null", 405),
            ("PUT", "monitor", b"{}", 405),
            ("GET", "collector", b"{}", 405),
        ]
        for method, resource, raw, code in cases:
            with self.subTest(method=method, resource=resource, raw=raw):
                status, data = self.svc.request(method, resource, raw=raw)
                self.assertEqual(status, code)
                self.assertEqual(json.loads(data)["status"], bad["status"])
        self.assertEqual(self.svc.request("GET", "nosuch", {})[0], 404)

    # ---- profile -------------------------------------------------------------
    def test_backup_then_restore(self):
        backup = os.path.join(self.out, "web_2024_01_01_00_00_00")
        os.makedirs(backup)
        got = self.call("GET", "profile", {"section": "sysctl",
                                           "config": "net.ipv4.ip_forward=1", "path": backup})
        self.assertEqual(got, (200, {"status": "OK", "value": "net.ipv4.ip_forward=0"}))
        with open(os.path.join(backup, "sysctl.backup")) as f:
            self.assertEqual(f.read(), "net.ipv4.ip_forward=0\n")
        self.call("PUT", "setting", {"section": "sysctl", "key": "net.ipv4.ip_forward",
                                     "value": "1"})
        self.assertEqual(self.read("proc/sys/net/ipv4/ip_forward"), "1\n")
        got = self.call("PUT", "profile", {"section": "sysctl", "config": got[1]["value"],
                                           "path": ""})
        self.assertEqual(got, (200, {"status": "OK", "value": "0"}))
        self.assertEqual(self.read("proc/sys/net/ipv4/ip_forward"), "0\n")

    def test_restore_gives_back_the_very_bytes(self):
        # A plain file of the private tree shows what the kernel's file would:
        # the line end stays, a choice list moves its brackets.
        cases = [
            ("sysctl", "vm.overcommit_ratio", "proc/sys/vm/overcommit_ratio", "80", "80\n"),
            ("sysctl", "net.ipv4.tcp_rmem", "proc/sys/net/ipv4/tcp_rmem", "8192 65536 1048576",
             "8192 65536 1048576\n"),
            ("sysfs", "kernel/mm/transparent_hugepage/enabled", "sys/kernel/mm/transparent_hugepage/enabled",
             "never", "always madvise [never]\n"),
            ("sysfs", "/sys/kernel/mm/transparent_hugepage/defrag",
             "sys/kernel/mm/transparent_hugepage/defrag", "always", "[always] defer madvise never\n"),
        ]
        for section, key, rel, value, shown in cases:
            with self.subTest(key=key):
                before = self.read(rel)
                got = self.call("GET", "profile", {"section": section, "config": "%s=%s" % (key, value),
                                                   "path": ""})
                self.assertEqual(got[1]["status"], "OK", got)
                self.assertEqual(self.call("PUT", "setting", {"section": section, "key": key, "value": value}),
                                 (200, {"status": "OK", "value": value}))
                self.assertEqual(self.read(rel), shown)
                got = self.call("PUT", "profile", {"section": section, "config": got[1]["value"], "path": ""})
                self.assertEqual(got[1]["status"], "OK", got)
                self.assertEqual(self.read(rel), before)

    def test_choice_outside_the_list_is_refused(self):
        rel = "sys/kernel/mm/transparent_hugepage/enabled"
        before = self.read(rel)
        got = self.call("PUT", "setting", {"section": "sysfs", "key": "kernel/mm/transparent_hugepage/enabled",
                                           "value": "sometimes"})
        self.assertEqual(got, (200, {"status": "ERROR",
                                     "value": "set kernel/mm/transparent_hugepage/enabled to sometimes failed: "
                                              "Invalid argument"}))
        self.assertEqual(self.read(rel), before)

    def test_backup_and_restore_failures(self):
        cases = [
            ("GET", {"section": "sysctl", "config": "vm.missing=1", "path": ""},
             "sysctl key vm.missing is not exist"),
            ("GET", {"section": "sysctl", "config": "vm.swappiness=1",
                     "path": os.path.join(self.out, "absent")},
             "backup path %s is not exist" % os.path.join(self.out, "absent")),
            ("GET", {"section": "sysctl", "config": "novalue", "path": ""},
             "config novalue is not key=value"),
            ("GET", {"section": "tip", "config": "a=b", "path": ""}, "section tip is not supported"),
            ("PUT", {"section": "sysctl", "config": "vm.missing=1"},
             "sysctl key vm.missing is not exist"),
        ]
        for method, body, reason in cases:
            with self.subTest(body=body):
                self.assertEqual(self.call(method, "profile", body),
                                 (200, {"status": "FAILED", "value": reason}))

    def test_profile_with_and_without_schedule_keys(self):
        # [schedule] keys name tasks and a placement strategy, not settings:
        # nothing is saved for them, and the settings beside them are backed
        # up and restored alike whether they come or not.
        settings = [("sysctl", "vm.dirty_ratio=5", "vm.dirty_ratio=20", "20"),
                    ("sysfs", "kernel/mm/transparent_hugepage/defrag=never",
                     "kernel/mm/transparent_hugepage/defrag=madvise", "madvise")]
        schedule = ("schedule", "100,200-202=numaaware")
        for with_schedule in (False, True):
            with self.subTest(with_schedule=with_schedule):
                backup = os.path.join(self.out, "sched_%s" % with_schedule)
                os.makedirs(backup)
                saved = []
                for section, config, value, _ in settings:
                    got = self.call("GET", "profile", {"section": section, "config": config,
                                                       "path": backup})
                    self.assertEqual(got, (200, {"status": "OK", "value": value}))
                    saved.append((section, got[1]["value"]))
                    if with_schedule and section == "sysctl":
                        got = self.call("GET", "profile", {"section": schedule[0],
                                                           "config": schedule[1], "path": backup})
                        self.assertEqual(got, (200, {"status": "FAILED", "value":
                                                     "section schedule is not supported"}))
                        got = self.call("POST", "setting", {"section": "schedule",
                                                            "key": "100,200-202",
                                                            "value": "numaaware"})
                        self.assertEqual(got[1]["status"], "UNKNOWN")
                self.assertEqual(sorted(os.listdir(backup)), ["sysctl.backup", "sysfs.backup"])
                for section, config, _, _ in settings:
                    key, _, value = config.partition("=")
                    self.assertEqual(self.call("PUT", "setting", {"section": section, "key": key,
                                                                  "value": value}),
                                     (200, {"status": "OK", "value": value}))
                for (section, config), (_, _, _, before) in zip(saved, settings):
                    got = self.call("PUT", "profile", {"section": section, "config": config,
                                                       "path": ""})
                    self.assertEqual(got, (200, {"status": "OK", "value": before}))
                self.assertEqual(self.read("proc/sys/vm/dirty_ratio"), "20\n")

    # ---- monitor -------------------------------------------------------------
    def monitor(self, module, purpose, fmt="xml", name="", para=""):
        path = os.path.join(self.out, name) if name else ""
        return self.call("GET", "monitor", {"module": module, "purpose": purpose, "fmt": fmt,
                                            "path": path, "para": para}), path

    def test_description_files_have_the_shapes_checkers_read(self):
        (got, path) = self.monitor("CPU", "INFO", name="cpu_info.xml")
        self.assertEqual(got, (200, {"status": "OK", "value": path}))
        node = ET.parse(path).getroot().find("node")
        self.assertEqual((node.get("id"), node.get("disabled")), ("cpu:0", "false"))
        self.assertEqual(node.findtext("version"), "Test CPU 9000")
        self.assertEqual(node.findtext("size"), "2400000000")
        cores = [s.get("value") for s in node.iter("setting") if s.get("id") == "enabledcores"]
        self.assertEqual(cores, ["2"])

        (got, path) = self.monitor("cpu", "topo", name="cpu_topo.xml")
        infos = {i.get("name"): i.get("value")
                 for i in ET.parse(path).getroot().find("object").iter("info")}
        self.assertEqual((infos["OSRelease"], infos["DMIBIOSVersion"]), ("6.1.0-test", "1.2.3"))

        (got, path) = self.monitor("MEM", "TOPO", name="mem_topo.xml")
        slots = [(c.findtext("slot"), c.findtext("size"), c.findtext("claimed"))
                 for m in ET.parse(path).getroot().iter("memorys") for c in m.iter("children")]
        self.assertEqual(slots, [("DIMM000 BANK 0", str(16384 << 20), "true"),
                                 ("DIMM010 BANK 1", "0", "true")])

        (got, path) = self.monitor("NET", "TOPO", name="net_topo.xml")
        nets = ET.parse(path).getroot().findall("networks")
        self.assertEqual([(n.findtext("logicalname"), n.findtext("product"),
                           n.find("children").findtext("logicalname")) for n in nets],
                         [("eth0", "0x100e", "eth0")])

        (got, path) = self.monitor("MEM", "NUMA", fmt="raw", name="mem_numa.raw")
        with open(path) as f:
            lines = f.read().splitlines()
        self.assertIn("node 0 cpus: 0 1", lines)
        self.assertIn("node 0 size: 2000 MB", lines)

    def test_interrupts_of_a_device(self):
        cases = [(";--nic=eth0", "OK", "24 25 26"),
                 ("", "OK", "0 26 30"),
                 (";--nic=eth9", "FAILED", "interface eth9 is not exist")]
        for para, status, value in cases:
            with self.subTest(para=para):
                got, _ = self.monitor("SYS", "INTERRUPTS", fmt="raw", para=para)
                self.assertEqual(got, (200, {"status": status, "value": value}))

    def test_monitor_get_failures_are_status_words(self):
        cases = [
            (("CPU", "INFO", "json", ""), "format json is not supported"),
            (("GPU", "INFO", "xml", ""), "module GPU purpose INFO is not supported"),
        ]
        for (module, purpose, fmt, name), reason in cases:
            with self.subTest(module=module, fmt=fmt):
                got, _ = self.monitor(module, purpose, fmt=fmt, name=name)
                self.assertEqual(got, (200, {"status": "FAILED", "value": reason}))
        got = self.call("GET", "monitor", {"module": "CPU", "purpose": "INFO", "fmt": "xml",
                                           "path": "relative/cpu.xml", "para": ""})
        self.assertEqual(got[1]["status"], "FAILED")
        link = os.path.join(self.out, "link.xml")
        os.symlink(os.path.join(self.out, "target.xml"), link)
        got = self.call("GET", "monitor", {"module": "CPU", "purpose": "INFO", "fmt": "xml",
                                           "path": link, "para": ""})
        self.assertEqual(got[1]["status"], "FAILED")
        self.assertFalse(os.path.exists(os.path.join(self.out, "target.xml")))

    def test_statistics_in_both_formats(self):
        (got, path) = self.monitor("SYS", "LDAVG", fmt="raw", name="ldavg.raw",
                                   para="--interval=0.01")
        self.assertEqual(got[1]["status"], "OK")
        with open(path) as f:
            self.assertIn("ldavg-1: 0.5\n", f.read())
        (got, path) = self.monitor("MEM", "STAT", name="mem.xml", para="--interval=0.01")
        fields = {e.get("name"): e.get("value") for e in ET.parse(path).getroot()}
        self.assertEqual(fields["util"], "25.0")

    def test_monitor_post_returns_the_named_fields(self):
        got = self.call("POST", "monitor", {"module": "mem", "purpose": "stat",
                                            "field": "--interval=0.01;--fields=util --fields=total"})
        self.assertEqual(got, (200, {"util": 25.0, "total": 1000}))
        got = self.call("POST", "monitor", {"module": "SYS", "purpose": "LDAVG",
                                            "field": "--interval=0.01"})
        self.assertEqual(sorted(got[1]), sorted(["runq-sz", "plist-sz", "ldavg-1", "ldavg-5",
                                                 "ldavg-15"]))
        cases = [
            ({"module": "CPU", "purpose": "STAT", "field": "--interval=0.01 bogus"},
             "field bogus of CPU.STAT is not supported"),
            ({"module": "PERF", "purpose": "STAT", "field": ""},
             "monitor PERF.STAT is not supported"),
            ({"module": "NET", "purpose": "STAT", "field": "--interval=0.01 --nic=eth9"},
             "interface eth9 is not exist"),
            ({"module": "CPU", "purpose": "STAT", "field": "--interval=0"},
             "interval 0 is out of range"),
        ]
        for body, reason in cases:
            with self.subTest(body=body):
                self.assertEqual(self.call("POST", "monitor", body),
                                 (400, {"status": "FAILED", "value": reason}))

    # ---- collector -----------------------------------------------------------
    def test_collector_writes_csv_and_progress(self):
        pipe = os.path.join(self.out, "progress.fifo")
        os.mkfifo(pipe, 0o600)
        lines = []

        def reader():
            with open(pipe) as f:
                lines.extend(f.read().splitlines())

        t = threading.Thread(target=reader)
        t.start()
        path = os.path.join(self.out, "web-20240101-000000.csv")
        body = {"monitors": [{"module": "CPU", "purpose": "STAT",
                              "field": "--interval=0.01;--fields=usr;--fields=util"},
                             {"module": "MEM", "purpose": "STAT", "field": "util"}],
                "sample_num": 3, "pipe": pipe, "file": path, "data_type": "default:web"}
        got = self.call("POST", "collector", body)
        t.join(10)
        self.assertEqual(got, (200, {"path": path, "data": {"CPU.STAT.usr": 0.0,
                                                            "CPU.STAT.util": 0.0,
                                                            "MEM.STAT.util": 25.0}}))
        with open(path) as f:
            rows = f.read().splitlines()
        self.assertEqual(rows, ["CPU.STAT.usr,CPU.STAT.util,MEM.STAT.util,workload.type"]
                         + ["0.0,0.0,25.0,default:web"] * 3)
        self.assertEqual(oct(os.stat(path).st_mode & 0o777), "0o600")
        self.assertEqual(len(lines), 5)
        self.assertEqual(lines[1:4], ["collected sample %d/3" % i for i in (1, 2, 3)])

    def test_collector_refusals(self):
        path = os.path.join(self.out, "refused.csv")
        good = {"module": "CPU", "purpose": "STAT", "field": "--interval=0.01"}
        regular = os.path.join(self.out, "not-a-pipe")
        open(regular, "w").close()
        cases = [
            ({"monitors": [], "sample_num": 1}, "no monitors to collect"),
            ({"monitors": [good], "sample_num": 0}, "sample_num 0 is not valid"),
            ({"monitors": [good], "sample_num": "3"}, "sample_num '3' is not valid"),
            ({"monitors": [{"module": "CPU", "purpose": "STAT", "field": "nope"}],
              "sample_num": 1}, "field nope of CPU.STAT is not supported"),
            ({"monitors": [good], "sample_num": 1, "pipe": regular},
             "pipe %s is not a named pipe" % regular),
        ]
        for extra, reason in cases:
            with self.subTest(reason=reason):
                body = {"pipe": "", "file": path, "data_type": ""}
                body.update(extra)
                self.assertEqual(self.call("POST", "collector", body),
                                 (400, {"status": "FAILED", "value": reason}))
        got = self.call("POST", "collector", {"monitors": [good], "sample_num": 1, "pipe": "",
                                              "file": "/nonexistent-dir/x.csv", "data_type": ""})
        self.assertEqual(got, (400, {"status": "FAILED",
                                     "value": "directory /nonexistent-dir is not exist"}))

    def test_a_collection_stops_when_its_caller_goes_away(self):
        check_collection_stops_with_its_caller(self, self.svc, self.out)

    def test_a_full_progress_pipe_holds_up_no_stop(self):
        """A reader that opens the progress pipe and never reads: the pipe
        fills, the collection goes on and stops once its caller has gone."""
        pipe = os.path.join(self.out, "stalled.fifo")
        os.mkfifo(pipe, 0o600)
        reader = os.open(pipe, os.O_RDONLY | os.O_NONBLOCK)
        fcntl.fcntl(reader, fcntl.F_SETPIPE_SZ, 4096)  # one page
        path = os.path.join(self.out, "stalled-20240101-000000.csv")
        monitors = [{"module": "CPU", "purpose": "STAT", "field": "--interval=0.0001;--fields=util"}]
        samples, outcome = [], []

        def gone():
            return len(samples) >= 400

        def sleep(_):
            samples.append(1)

        def run():
            try:
                collector.collect(self.root, monitors, 100000, pipe, path, "", sleep=sleep,
                                  gone=gone)
            except collector.CallerGone as e:
                outcome.append(e)

        try:
            t = threading.Thread(target=run, daemon=True)
            t.start()
            t.join(30)
            self.assertFalse(t.is_alive(), "the collection hangs on its progress pipe")
            self.assertEqual(len(outcome), 1)
            self.assertIn("stopped after 399 of 100000 samples", str(outcome[0]))
            # What the pipe took is whole lines.
            lines = os.read(reader, 65536).decode().splitlines(True)
            self.assertGreater(len(lines), 10)
            self.assertTrue(all(line.endswith("\n") for line in lines))
        finally:
            os.close(reader)

    def test_a_long_interval_is_waited_in_steps_that_ask_for_the_caller(self):
        path = os.path.join(self.out, "hour-20240101-000000.csv")
        monitors = [{"module": "CPU", "purpose": "STAT", "field": "--interval=3600"}]
        for asked, samples in ((0, 0), (3600, 1), (3601, 1)):
            with self.subTest(asked=asked):
                slept, checks = [], []

                def gone():
                    checks.append(sum(slept))
                    return len(checks) > asked

                with self.assertRaises(collector.CallerGone) as stop:
                    collector.collect(self.root, monitors, 3, "", path, "", sleep=slept.append,
                                      gone=gone)
                self.assertIn("stopped after %d of 3 samples" % samples, str(stop.exception))
                self.assertLessEqual(max(slept), 1.0)
                self.assertEqual(checks, [float(i) for i in range(1, asked + 2)])

    # ---- connections ---------------------------------------------------------
    def test_one_connection_carries_every_reply(self):
        steps = [
            ("PUT", "setting", {"section": "sysctl", "key": "vm.overcommit_ratio", "value": "70"},
             200),
            ("GET", "setting", b"{not json", 400),
            ("GET", "nosuch", {}, 404),
            ("DELETE", "setting", None, 405),
            ("GET", "setting", {"section": "bios", "key": "x"}, 404),
            ("POST", "monitor", {"module": "PERF", "purpose": "STAT", "field": ""}, 400),
            ("GET", "setting", {"section": "sysctl", "key": "vm.overcommit_ratio"}, 200),
        ]
        replies, reused = self.svc.exchange([step[:3] for step in steps])
        self.assertTrue(reused)
        self.assertEqual([r[0] for r in replies], [step[3] for step in steps])
        self.assertEqual(json.loads(replies[-1][1]), {"status": "OK", "value": "70"})

    def test_a_body_that_cannot_be_read_ends_the_connection(self):
        # What follows an unreadable body must not be taken for a request.
        smuggled = b"GET /v1/nosuch HTTP/1.1\r\nContent-Length: 0\r\n\r\n"
        cases = [
            b"Transfer-Encoding: chunked\r\n\r\nzz\r\n" + smuggled,
            b"Content-Length: 12x\r\n\r\n" + smuggled,
        ]
        for case in cases:
            with self.subTest(case=case):
                with socket.create_connection(("127.0.0.1", self.svc.port), timeout=5) as s:
                    s.sendall(b"PUT /v1/setting HTTP/1.1\r\nHost: localhost\r\n" + case)
                    got = b""
                    try:
                        while chunk := s.recv(65536):
                            got += chunk
                    except socket.timeout:
                        pass
                head, _, body = got.partition(b"\r\n\r\n")
                self.assertTrue(head.startswith(b"HTTP/1.1 400 "), got)
                self.assertIn(b"\r\nConnection: close", head)
                self.assertIn(b"\r\nContent-Length: %d" % len(body), head)

    def test_a_body_costs_memory_by_its_bytes(self):
        testkit.check_body_memory_is_bounded(self, self.svc, restkit.MAX_BODY)

    def test_many_requests_on_one_connection_are_quick(self):
        conn = self.svc.connection()
        body = {"section": "sysctl", "key": "vm.swappiness", "value": "10"}
        start = time.monotonic()
        try:
            for _ in range(300):
                self.assertEqual(self.svc.request("PUT", "setting", body, conn=conn)[0], 200)
        finally:
            conn.close()
        # A reply held back until the peer acknowledges its headers costs
        # about 40 ms, which 300 requests turn into 12 s.
        self.assertLess(time.monotonic() - start, 5.0)

    def test_a_held_connection_blocks_no_other_client(self):
        with socket.create_connection(("127.0.0.1", self.svc.port)) as held:
            held.sendall(b"PUT /v1/setting HTTP/1.1\r\nContent-Length: 100\r\n\r\n{")
            got = self.svc.json("GET", "setting", {"section": "sysctl", "key": "vm.dirty_ratio"},
                                timeout=5)
        self.assertEqual(got[0], 200)


def delivered_collection_rows():
    """(module, purpose, metrics) of the collection rows of the delivered database."""
    import sqlite3
    data = os.path.join(HERE, "..", "..", "..", "data")
    db = sqlite3.connect(":memory:")
    try:
        for name in ("schema.sql", "rows.sql"):
            with open(os.path.join(data, name)) as f:
                db.executescript(f.read())
        return db.execute("SELECT module, purpose, metrics FROM collection ORDER BY id").fetchall()
    finally:
        db.close()


class SplitRootsTest(ServedTest):
    """Settings live in one tree, statistics and hardware are read from another."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.settings = os.path.join(cls.tmp.name, "settings")
        cls.stats = os.path.join(cls.tmp.name, "stats")
        for root in (cls.settings, cls.stats):
            os.makedirs(root)
            fakeroot.build(root)
        fakeroot.write(cls.stats, "proc/meminfo", fakeroot.MEMINFO.replace("1000 kB", "4000 kB"))
        fakeroot.write(cls.stats, "proc/cpuinfo", fakeroot.CPUINFO.replace("9000", "7777"))
        cls.out = os.path.join(cls.tmp.name, "out")
        os.makedirs(cls.out)
        cls.serve({"root": cls.settings, "stats_root": cls.stats})

    def test_each_resource_reads_its_own_tree(self):
        got = self.svc.json("POST", "monitor", {"module": "MEM", "purpose": "STAT",
                                                "field": "--interval=0.01;total"})
        self.assertEqual(got, (200, {"total": 4000}))
        path = os.path.join(self.out, "cpu_info.xml")
        got = self.svc.json("GET", "monitor", {"module": "CPU", "purpose": "INFO", "fmt": "xml",
                                               "path": path, "para": ""})
        self.assertEqual(got[1]["status"], "OK")
        self.assertEqual(ET.parse(path).getroot().find("node").findtext("version"),
                         "Test CPU 7777")
        csv_path = os.path.join(self.out, "split.csv")
        got = self.svc.json("POST", "collector", {
            "monitors": [{"module": "MEM", "purpose": "STAT", "field": "--interval=0.01;total"}],
            "sample_num": 1, "pipe": "", "file": csv_path, "data_type": ""})
        self.assertEqual(got, (200, {"path": csv_path, "data": {"MEM.STAT.total": 4000}}))

        self.assertEqual(self.svc.json("PUT", "setting", {"section": "sysctl",
                                                          "key": "vm.swappiness", "value": "5"}),
                         (200, {"status": "OK", "value": "5"}))
        for root, want in ((self.settings, "5"), (self.stats, "60")):
            with open(os.path.join(root, "proc/sys/vm/swappiness")) as f:
                self.assertEqual(f.read().strip(), want)


class LiveSystemTest(ServedTest):
    """The delivered collection rows sampled from this machine's /proc and /sys,
    while settings stay in a private tree."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        root = os.path.join(cls.tmp.name, "settings")
        os.makedirs(root)
        cls.serve({"root": root})

    def test_delivered_rows_give_plausible_values(self):
        rows = delivered_collection_rows()
        self.assertTrue(rows)
        for nic in ("", "lo"):
            with self.subTest(nic=nic):
                monitors = [{"module": m, "purpose": p,
                             "field": f.replace("{network}", nic).replace("--interval=1",
                                                                          "--interval=0.2")}
                            for m, p, f in rows]
                self.assertFalse([m for m in monitors if "{" in m["field"]])
                path = os.path.join(self.tmp.name, "live%s.csv" % nic)
                status, reply = self.svc.json("POST", "collector", {
                    "monitors": monitors, "sample_num": 2, "pipe": "", "file": path,
                    "data_type": "default:default"})
                self.assertEqual(status, 200, reply)
                data = reply["data"]
                self.assertAlmostEqual(data["CPU.STAT.util"] + data["CPU.STAT.idle"]
                                       + data["CPU.STAT.iowait"], 100.0, delta=0.5)
                self.assertGreater(data["MEM.STAT.avail"], 0)
                self.assertTrue(0 < data["MEM.STAT.util"] < 100)
                self.assertGreater(data["SYS.LDAVG.plist-sz"], 0)
                self.assertGreater(data["MEM.VMSTAT.system.in"], 0)
                self.assertTrue(all(v >= 0 for v in data.values()), data)
                with open(path) as f:
                    lines = f.read().splitlines()
                self.assertEqual(len(lines), 3)
                self.assertEqual(lines[0].split(","), list(data) + ["workload.type"])


class AnalysisTlsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.p = staticmethod(testkit.make_certs(cls.tmp.name))
        root = os.path.join(cls.tmp.name, "root")
        os.makedirs(root)
        fakeroot.build(root)
        port = testkit.free_port()
        cfg = os.path.join(cls.tmp.name, "orveld.cnf")
        testkit.write_config(cfg, {"server": {
            "rest_host": "localhost", "rest_port": port, "rest_tls": "on",
            "tlsrestservercertfile": cls.p("server.crt"),
            "tlsrestserverkeyfile": cls.p("server.key"),
            "tlsrestcacertfile": cls.p("ca.crt")}, "analysis": {"root": root}})
        # "localhost" as a standard hosts file gives it: "::1" first.
        cls.svc = testkit.Service(SCRIPT, cfg, port, host="localhost",
                                  tls_client=testkit.client_context(cls.p, "client"),
                                  dual_stack=testkit.has_ipv6_loopback())

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()
        cls.tmp.cleanup()

    def test_client_certificate_of_the_ca_is_served(self):
        got = self.svc.json("GET", "setting", {"section": "sysctl", "key": "vm.swappiness"})
        self.assertEqual(got, (200, {"status": "OK", "value": "60"}))

    def test_every_address_of_the_host_name_is_served(self):
        got = self.svc.ask_every_address("GET", "setting", {"section": "sysctl",
                                                            "key": "vm.swappiness"})
        self.assertEqual([(a, s, json.loads(b)) for a, s, b in got],
                         [(a, 200, {"status": "OK", "value": "60"})
                          for a in testkit.localhost_addresses()])

    def test_a_collection_stops_when_its_caller_goes_away(self):
        check_collection_stops_with_its_caller(self, self.svc, self.tmp.name)

    @unittest.skipIf(testkit.can_switch_user(), testkit.can_switch_user())
    def test_connections_held_before_their_handshake_are_bounded(self):
        testkit.check_held_handshakes_are_bounded(self, self.svc)

    @unittest.skipIf(testkit.can_switch_user(), testkit.can_switch_user())
    def test_slow_handshakes_are_served_beside_a_crowd_of_idle_connections(self):
        testkit.check_slow_handshakes_survive_a_crowd(self, self.svc,
                                                      testkit.client_context(self.p, "client"))

    def test_pending_handshakes_hold_no_thread_and_end_in_their_time(self):
        testkit.check_pending_handshakes_expire(self, self.svc)

    def test_other_clients_are_refused(self):
        anonymous = ssl.create_default_context(cafile=self.p("ca.crt"))
        for ctx in (testkit.client_context(self.p, "stranger"), anonymous):
            with self.subTest(ctx=ctx):
                with self.assertRaises((ssl.SSLError, ConnectionError, OSError)):
                    self.svc.request("GET", "setting", {"section": "sysctl", "key": "x"},
                                     context=ctx)
        # The refused handshakes left the service serving.
        self.test_client_certificate_of_the_ca_is_served()


class AnalysisCallerTest(ServedTest):
    """A service without TLS on both loopback addresses, called by other accounts."""

    @classmethod
    def setUpClass(cls):
        cls.serve_fake_root("localhost")

    @unittest.skipIf(testkit.can_switch_user(), testkit.can_switch_user())
    def test_only_root_and_the_service_user_are_served(self):
        swappiness = os.path.join(self.root, "proc/sys/vm/swappiness")
        document = os.path.join(self.out, "cpu.xml")

        def swapped():
            with open(swappiness) as f:
                return f.read() == "17\n"

        cases = [
            ("PUT", "setting", json.dumps({"section": "sysctl", "key": "vm.swappiness",
                                           "value": "17"}).encode(), None, swapped),
            ("GET", "monitor", json.dumps({"module": "CPU", "purpose": "INFO", "fmt": "xml",
                                           "path": document, "para": ""}).encode(), None,
             lambda: os.path.exists(document)),
        ]
        testkit.check_only_root_is_served(self, self.svc, cases,
                                          lambda body: json.loads(body)["value"])


# Route types as the kernel gives them, and lookup failures (100 + errno).
UNICAST, LOCAL, ANYCAST = 1, 2, 4
NO_ROUTE, UNASKED = 100 + errno.ENETUNREACH, 100 + errno.EBADF


class FakeKernel:
    """Stands in for sockdiag._netlink: answers a route lookup by the address
    asked, from routes ({address or (address, source): route type, or an
    errno the lookup fails with}; ENETUNREACH for any other), and socket diagnostics from sockets
    ({(local, remote, interface index): (state, uid, inode)}, the ends
    (address, port) each; interface 0 is a socket bound to no interface):
    a lookup names a bound socket only when it gives that socket's interface.
    diag is what a dump answers: an errno, or 0 (NLMSG_DONE).  requests
    keeps every (protocol, flags, payload) asked; up (a function) is called
    before each and may raise."""

    def __init__(self, routes=None, sockets=None, diag=0, up=None):
        self.routes, self.sockets, self.diag, self.up = routes or {}, sockets or {}, diag, up
        self.requests = []

    @staticmethod
    def error(err):
        return (2, struct.pack("=i", -err))

    def __call__(self, protocol, msg_type, flags, payload):
        self.requests.append((protocol, flags, payload))
        if self.up:
            self.up()
        if protocol == 0:
            family, dst_len = payload[0], payload[1]
            attrs = rtattrs(payload[12:])
            dst = attrs.get(1, b"")
            ip = ipaddress.ip_address(dst)
            answer = self.routes.get(str(ip), NO_ROUTE)
            if 2 in attrs:  # a policy rule that selects by source
                answer = self.routes.get((str(ip), str(ipaddress.ip_address(attrs[2]))), answer)
            if answer > 100:
                return [self.error(answer - 100)]
            return [(24, rtmsg(family, dst, dst_len, 254, answer))]
        if flags & 0x300:
            return [self.error(self.diag)] if self.diag else []
        family, states = payload[0], struct.unpack_from("=I", payload, 4)[0]
        size = 4 if family == socket.AF_INET else 16
        sport, dport = struct.unpack_from("!HH", payload, 8)
        src = ipaddress.ip_address(payload[12:12 + size])
        dst = ipaddress.ip_address(payload[28:28 + size])
        ifindex = struct.unpack_from("=I", payload, 44)[0]
        for (local, remote, bound), (state, uid, inode) in self.sockets.items():
            if (local, remote) == ((str(src), sport), (str(dst), dport)) \
                    and bound in (0, ifindex) and states & (1 << state):
                return [(20, struct.pack("=BBBB", family, state, 0, 0) + payload[8:56]
                         + struct.pack("=IIIII", 0, 0, 0, uid, inode))]
        return [self.error(errno.ENOENT)]


@unittest.skipUnless(sys.byteorder == "little", "the tables below are a little-endian host's")
class CallerCheckTest(unittest.TestCase):
    """Which plain TCP callers the shared server serves, from fabricated
    kernel tables and route lookups."""

    INET6 = "00000000000000000000000000000001 01 80 10 80       lo\n" \
            "fd000000000000000000000000000002 03 40 00 80    veth0\n"
    # 192.0.2.2, ::1, fd00::2 and fe80::9 on interface 3 local; fd00:: the anycast
    # address of fd00::2/64; fd01::/64 an AnyIP range of the local table and fd02::/64
    # one of the main table, both local routes; fd00::/64 an ordinary route.
    ROUTES = {"192.0.2.2": LOCAL, "::1": LOCAL, "fd00::2": LOCAL, "fd00::": ANYCAST,
              "fd01::7": LOCAL, "fd02::5": LOCAL, "fd00::3": UNICAST, "fd00::9": UNICAST,
              "fe80::9": LOCAL}
    HEAD = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  " \
           "timeout inode\n"

    @staticmethod
    def line(local, remote, state, uid, inode):
        return ("   0: %s %s %s 00000000:00000000 00:00000000 00000000 %5d        0 %d 1 "
                "0000000000000000 20 4 30 10 -1\n" % (local, remote, state, uid, inode))

    def test_callers(self):
        loop, mapped = "0100007F", "0000000000000000FFFF00000100007F"
        ours4, ours6 = (("127.0.0.1", 8383), ("::1", 8383))
        one6 = "00000000000000000000000001000000"
        unknown = "owner of the connection's socket is not known"
        # peer, our end, tcp lines, tcp6 lines, the route lookups, refusal
        cases = [
            (("127.0.0.1", 40000), ours4, [(loop + ":9C40", loop + ":20BF", "01", 0, 7)], [],
             self.ROUTES, None),
            (("127.0.0.1", 40000), ours4, [(loop + ":9C40", loop + ":20BF", "01", 65534, 7)], [],
             self.ROUTES, "belongs to uid 65534"),
            (("127.0.0.1", 40000), ours4, [], [(mapped + ":9C40", mapped + ":20BF", "01", 1000, 7)],
             self.ROUTES, "belongs to uid 1000"),
            (("::1", 40000), ours6, [], [(one6 + ":9C40", one6 + ":20BF", "01", 65534, 7)],
             self.ROUTES, "belongs to uid 65534"),
            (("::1", 40000), ours6, [], [(one6 + ":9C40", one6 + ":20BF", "01", os.geteuid(), 7)],
             self.ROUTES, None),
            # A closed socket and one in TIME_WAIT show root, but no owner.
            (("127.0.0.1", 40000), ours4, [(loop + ":9C40", loop + ":20BF", "05", 0, 0)], [],
             self.ROUTES, unknown),
            (("127.0.0.1", 40000), ours4, [(loop + ":9C40", loop + ":20BF", "06", 0, 0)], [],
             self.ROUTES, unknown),
            # Another connection's entry, or none: an address of this host is refused.
            (("127.0.0.1", 40000), ours4, [(loop + ":9C41", loop + ":20BF", "01", 0, 7)], [],
             self.ROUTES, unknown),
            (("192.0.2.2", 40000), ("192.0.2.2", 8383), [], [], self.ROUTES, unknown),
            # Another host is not checked, unless the kernel cannot be asked.
            (("192.0.2.9", 40000), ("192.0.2.2", 8383), [], [], self.ROUTES, None),
            (("fd00::9", 40000), ("fd00::2", 8383), [], [], self.ROUTES, None),
            (("192.0.2.9", 40000), ("192.0.2.2", 8383), [], [], {"192.0.2.9": UNASKED}, unknown),
            # On a connection accepted on a loopback address the caller is on this host,
            # whatever address it came from.
            (("192.0.2.9", 40000), ours4, [], [], self.ROUTES, unknown),
            (("fd00::9", 40000), ours6, [], [], self.ROUTES, unknown),
            # What the kernel delivers here is this host's: the anycast address, a local
            # route's range whatever its table, an interface's address that has no route
            # yet; a plain route's other addresses are not.
            (("fd00::", 40000), ("fd00::2", 8383), [], [], self.ROUTES, unknown),
            (("fd01::7", 40000), ("fd00::2", 8383), [], [], self.ROUTES, unknown),
            (("fd02::5", 40000), ("fd00::2", 8383), [], [], self.ROUTES, unknown),
            (("fd00::2", 40000), ("fd00::2", 8383), [], [], {}, unknown),
            (("fd00::3", 40000), ("fd00::2", 8383), [], [], self.ROUTES, None),
            (("fe80::9", 40000, 0, 3), ("fd00::2", 8383), [], [], self.ROUTES, unknown),
            # A local route that a rule reaches by the source of the reply alone.
            (("fd05::5", 40000), ("fd00::2", 8383), [], [],
             {**self.ROUTES, ("fd05::5", "fd00::2"): LOCAL}, unknown),
            (("fd05::5", 40000), ("fd00::3", 8383), [], [],
             {**self.ROUTES, ("fd05::5", "fd00::2"): LOCAL}, None),
        ]
        for peer, ours, tcp, tcp6, routes, refusal in cases:
            with self.subTest(peer=peer, tcp=tcp, tcp6=tcp6, routes=routes), \
                    tempfile.TemporaryDirectory() as proc:
                os.makedirs(os.path.join(proc, "net"))
                files = {"tcp": self.HEAD + "".join(self.line(*l) for l in tcp),
                         "tcp6": self.HEAD + "".join(self.line(*l) for l in tcp6),
                         "if_inet6": self.INET6}
                for name, text in files.items():
                    with open(os.path.join(proc, "net", name), "w") as f:
                        f.write(text)
                sock = unittest.mock.Mock(**{"getsockname.return_value": ours})
                kernel = FakeKernel(routes)
                with unittest.mock.patch.object(sockdiag, "_netlink", kernel):
                    got = sockdiag.caller_refusal(sock, peer, proc)
                if refusal is None:
                    self.assertIsNone(got)
                else:
                    self.assertIsNotNone(got, "served")
                    self.assertIn("only root and the service's own user", got)
                    self.assertIn(refusal, got)
                # Only the route of the reply to the caller is asked, on its interface.
                for protocol, flags, payload in kernel.requests:
                    self.assertEqual((protocol, flags), (0, 0))
                    attrs = rtattrs(payload[12:])
                    self.assertEqual(attrs[1], ipaddress.ip_address(peer[0]).packed)
                    self.assertEqual(attrs[2], ipaddress.ip_address(ours[0]).packed)
                    self.assertEqual(attrs[29], struct.pack("!H", peer[1]))
                    self.assertEqual(attrs.get(4), struct.pack("=I", peer[3])
                                     if len(peer) > 3 else None)


def rtattrs(data):
    """{kind: value} of the route attributes in data; a repeated kind fails."""
    found, at = {}, 0
    while at + 4 <= len(data):
        length, kind = struct.unpack_from("=HH", data, at)
        assert kind not in found, "attribute %d twice" % kind
        found[kind] = data[at + 4:at + length]
        at += (length + 3) & ~3
    return found


def rtmsg(family, dst, dst_len, table, rtype, attrs=None):
    """An RTM_NEWROUTE payload: struct rtmsg, then RTA_DST and any attrs given."""
    def attr(kind, value):
        return struct.pack("=HH", 4 + len(value), kind) + value + b"\0" * (-len(value) % 4)
    head = struct.pack("=BBBBBBBBI", family, dst_len, 0, 0, table, 0, 0, rtype, 0)
    return head + attr(1, dst) + b"".join(attr(k, v) for k, v in (attrs or []))


class KernelLookupTest(unittest.TestCase):
    """The kernel's answers on sockets and routes, live and fabricated."""

    def setUp(self):
        # Each case learns anew whether socket diagnostics serve.
        patch = unittest.mock.patch.object(sockdiag, "_diag_serves", None)
        patch.start()
        self.addCleanup(patch.stop)

    def test_route_answers(self):
        v6 = socket.AF_INET6
        fd02 = ipaddress.ip_address("fd02::5").packed
        ends = ("fd02::5", 40000), ("fd00::2", 8383)
        cases = [
            ([(24, rtmsg(v6, fd02, 128, 254, 2))], 2),
            ([(24, rtmsg(v6, fd02, 128, 255, 4))], 4),
            ([(24, rtmsg(v6, fd02, 128, 254, 1))], 1),
            ([(2, struct.pack("=i", -errno.ENETUNREACH))], None),
            ([(2, struct.pack("=i", -errno.EHOSTUNREACH))], None),
            ([(2, struct.pack("=i", -errno.EACCES))], OSError),  # prohibited: cannot tell
            ([(2, struct.pack("=i", 0))], OSError),
            ([(24, rtmsg(v6, fd02, 128, 254, 2)[:11])], OSError),
            ([(99, b"")], OSError), ([], OSError),
        ]
        for answer, want in cases:
            with self.subTest(answer=answer), \
                    unittest.mock.patch.object(sockdiag, "_netlink", return_value=answer):
                if want is OSError:
                    with self.assertRaises(OSError):
                        sockdiag.route_type(*ends)
                else:
                    self.assertEqual(sockdiag.route_type(*ends), want)

    def test_route_request(self):
        """The lookup asks the route of the service's reply: from our end to
        the caller's over TCP, for the service's uid, ports in network byte
        order, on the caller's interface when it has one."""
        v4, v6 = socket.AF_INET, socket.AF_INET6

        def packed(text):
            return ipaddress.ip_address(text).packed

        # caller, our end, family, address bits, the attributes other than the ports
        cases = [
            (("192.0.2.9", 0x1234), ("192.0.2.2", 0x20BF), v4, 32,
             {1: packed("192.0.2.9"), 2: packed("192.0.2.2")}),
            (("::ffff:192.0.2.9", 0x1234, 0, 0), ("::ffff:192.0.2.2", 0x20BF, 0, 0), v4, 32,
             {1: packed("192.0.2.9"), 2: packed("192.0.2.2")}),
            (("fd05::5", 0x1234, 0, 0), ("fd00::1", 0x20BF, 0, 0), v6, 128,
             {1: packed("fd05::5"), 2: packed("fd00::1")}),
            (("fe80::9", 0x1234, 0, 3), ("fe80::1", 0x20BF, 0, 3), v6, 128,
             {1: packed("fe80::9"), 2: packed("fe80::1"), 4: struct.pack("=I", 3)}),
        ]
        for peer, ours, family, bits, attrs in cases:
            with self.subTest(peer=peer, ours=ours):
                req = sockdiag.route_request(peer, ours, 0x00010203)
                # family, destination and source lengths; table, protocol, scope,
                # type and flags left to the kernel
                self.assertEqual(struct.unpack_from("=BBBBBBBBI", req),
                                 (family, bits, bits, 0, 0, 0, 0, 0, 0))
                got = rtattrs(req[12:])
                want = {**attrs, 27: bytes([socket.IPPROTO_TCP]), 28: b"\x20\xbf",
                        29: b"\x12\x34", 25: struct.pack("=I", 0x00010203)}
                self.assertEqual(got, want)
                self.assertEqual(len(req), 12 + sum(4 + (len(v) + 3) // 4 * 4
                                                     for v in got.values()))
        with self.assertRaises(ValueError):
            sockdiag.route_request(("192.0.2.9", 1), ("fd00::1", 2), 0)
        with unittest.mock.patch.object(sockdiag, "_netlink",
                                        return_value=[(2, struct.pack("=i", -errno.ENETUNREACH))]
                                        ) as kernel:
            sockdiag.route_type(("fd05::5", 40000), ("fd00::1", 8383))
        self.assertEqual(rtattrs(kernel.call_args.args[3][12:])[25],
                         struct.pack("=I", os.geteuid()))

    def test_live_route_types(self):
        cases = [("127.0.0.1", "127.0.0.1", 2)]
        try:
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                s.connect(("203.0.113.9", 9))
                cases.append(("203.0.113.9", s.getsockname()[0], (1, None)))
        except OSError:
            pass  # no route out: nothing to send to
        if testkit.has_ipv6_loopback():
            cases.append(("::1", "::1", 2))
        for address, ours, want in cases:
            with self.subTest(address=address):
                got = sockdiag.route_type((address, 40000), (ours, 8383))
                self.assertIn(got, want if isinstance(want, tuple) else (want,))

    def test_a_local_route_reached_by_the_reply_source_is_this_host(self):
        """In a network namespace of its own, where a rule sends replies from
        fd00::/64 to a table whose local route holds fd05::/64: a caller from
        fd05::5 on a connection accepted on fd00::1 is on this host, though
        the route to fd05::5 alone is not local."""
        if os.geteuid() != 0:
            self.skipTest("a network namespace of its own needs root")
        script = ("import json, sys, unittest.mock\n"
                  "sys.path.insert(0, sys.argv[1])\n"
                  "import sockdiag\n"
                  "sock = unittest.mock.Mock(**{'getsockname.return_value': "
                  "('fd00::1', 8383, 0, 0)})\n"
                  "print(json.dumps(sockdiag.caller_refusal(sock, ('fd05::5', 40000, 0, 0))))\n")
        setup = ("ip link set lo up && ip -6 rule add from fd00::/64 lookup 103 && "
                 "ip -6 route add local fd05::/64 dev lo table 103 && "
                 "{ ip -6 route get fd05::5 >&2 && echo found || echo missed; } && "
                 "exec \"$0\" -B -c \"$1\" \"$2\"")
        common = os.path.join(HERE, "..", "..", "common")
        try:
            r = subprocess.run(["unshare", "-n", "sh", "-c", setup, sys.executable, script,
                                common], capture_output=True, text=True, timeout=60)
        except FileNotFoundError:
            self.skipTest("no unshare here")
        if r.returncode != 0 and "unshare" in r.stderr:
            self.skipTest("no network namespace here: %s" % r.stderr)
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.splitlines()
        self.assertEqual(lines[0], "missed", "the route to fd05::5 alone is local here")
        refusal = json.loads(lines[1])
        self.assertIsNotNone(refusal, "the caller was taken for another host")
        self.assertIn("is not known", refusal)

    def test_odd_diagnostics_answers_name_no_owner(self):
        good = struct.pack("=BBBB", socket.AF_INET, 1, 0, 0) + struct.pack("!HH", 40000, 8383) \
            + bytes([127, 0, 0, 1]).ljust(16, b"\0") + bytes([127, 0, 0, 1]).ljust(16, b"\0") \
            + b"\0" * 12 + struct.pack("=IIIII", 0, 0, 0, 0, 77)
        answers = [
            [], [(20, b"")], [(20, good[:60])], [(2, b"")], [(2, struct.pack("=i", -22))],
            [(20, good[:4] + struct.pack("!HH", 40001, 8383) + good[8:])],  # another socket
            [(20, good[:4] + struct.pack("!HH", 0, 0) + good[8:])],  # a listener
            [(20, bytes([99]) + good[1:])], [(99, good)],
        ]
        tables = unittest.mock.patch.object(sockdiag, "_table_owner",
                                            side_effect=AssertionError("tables read"))
        with tables, unittest.mock.patch.object(sockdiag, "_diag_serves", True):
            for answer in answers:
                with self.subTest(answer=answer), \
                        unittest.mock.patch.object(sockdiag, "_netlink", return_value=answer):
                    try:
                        got = sockdiag.socket_owner(("127.0.0.1", 40000), ("127.0.0.1", 8383))
                    except OSError:
                        got = None
                    self.assertIsNone(got)
            with unittest.mock.patch.object(sockdiag, "_netlink", return_value=[(20, good)]):
                self.assertEqual(sockdiag.socket_owner(("127.0.0.1", 40000),
                                                      ("127.0.0.1", 8383)), 0)

    def test_whether_diagnostics_serve_is_learnt_once(self):
        peer, ours = ("127.0.0.1", 40000), ("127.0.0.1", 8383)
        live = {((peer), (ours), 0): (1, 1000, 7)}

        def dumps(kernel):
            return sum(1 for protocol, flags, _ in kernel.requests if flags & 0x300)

        # the dump's answer, whether the tables are read, and whether it is learnt
        cases = [(0, False, True), (errno.ENOENT, True, True), (errno.ENOBUFS, True, False)]
        for diag, read, learnt in cases:
            with self.subTest(diag=diag), unittest.mock.patch.object(sockdiag, "_diag_serves", None):
                kernel = FakeKernel(sockets=live, diag=diag)
                with unittest.mock.patch.object(sockdiag, "_netlink", kernel), \
                        unittest.mock.patch.object(sockdiag, "_table_owner",
                                                   return_value=1000) as tables:
                    for _ in range(3):
                        self.assertEqual(sockdiag.socket_owner(peer, ours), 1000)
                self.assertEqual(tables.call_count, 3 if read else 0)
                self.assertEqual(dumps(kernel), 1 if learnt else 3)
        # A missing netlink family is a missing interface too.
        with unittest.mock.patch.object(sockdiag, "_netlink",
                                        side_effect=OSError(errno.EPROTONOSUPPORT, "no")):
            self.assertFalse(sockdiag._diag_learn())

    def test_gone_and_link_local_callers_are_looked_up_once(self):
        """A caller the kernel does not find has no owner, and nothing else is
        read to tell; a caller on a link-local address is found on the
        interface of the connection."""
        link = ("fe80::9", 40000, 0, 3), ("fe80::9", 8383, 0, 3)
        kernel = FakeKernel(sockets={(link[0][:2], link[1][:2], 3): (1, 65534, 7)})
        tables = unittest.mock.patch.object(sockdiag, "_table_owner",
                                            side_effect=AssertionError("tables read"))
        with tables, unittest.mock.patch.object(sockdiag, "_netlink", kernel):
            self.assertEqual(sockdiag.socket_owner(*link), 65534)
            kernel.requests.clear()
            self.assertIsNone(sockdiag.socket_owner(("127.0.0.1", 40000), ("127.0.0.1", 8383)))
            self.assertEqual(len(kernel.requests), 1)

    def test_a_reset_caller_is_refused_without_the_socket_tables(self):
        tables = unittest.mock.patch.object(sockdiag, "_table_owner",
                                            side_effect=AssertionError("tables read"))
        for host in testkit.localhost_addresses():
            family = socket.AF_INET6 if ":" in host else socket.AF_INET
            with self.subTest(host=host), \
                    socket.create_server((host, 0), family=family) as server:
                client = socket.create_connection(server.getsockname()[:2], timeout=10)
                conn, peer = server.accept()
                client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                client.close()
                with conn, tables:
                    # The reset has come once the connection reads its end.
                    with self.assertRaises(ConnectionResetError):
                        conn.recv(1)
                    self.assertIsNone(sockdiag.socket_owner(peer, conn.getsockname()))
                    self.assertIn("is not known", sockdiag.caller_refusal(conn, peer))

    def test_a_live_owner_is_found_without_the_socket_tables(self):
        try:
            socket.socket(socket.AF_NETLINK, socket.SOCK_DGRAM, 4).close()
        except OSError as e:
            self.skipTest("no socket diagnostics here: %s" % e)
        tables = unittest.mock.patch.object(sockdiag, "_table_owner",
                                            side_effect=AssertionError("tables read"))
        for host in testkit.localhost_addresses():
            family = socket.AF_INET6 if ":" in host else socket.AF_INET
            with self.subTest(host=host), \
                    socket.create_server((host, 0), family=family) as server, \
                    socket.create_connection(server.getsockname()[:2], timeout=10) as client:
                conn, _ = server.accept()
                with conn, tables:
                    self.assertEqual(sockdiag.socket_owner(client.getsockname(),
                                                          conn.getsockname()), os.geteuid())


class AnalysisConnectionTest(unittest.TestCase):
    """The analysis service's own server, built in this process with a short idle time."""

    def test_idle_connections_are_closed(self):
        with tempfile.TemporaryDirectory() as tmp:
            p = testkit.make_certs(tmp)
            fakeroot.build(tmp)
            plain = {"rest_host": "127.0.0.1", "rest_port": testkit.free_port()}
            tls = dict(plain, rest_port=testkit.free_port(), rest_tls="on",
                       tlsrestservercertfile=p("server.crt"),
                       tlsrestserverkeyfile=p("server.key"), tlsrestcacertfile=p("ca.crt"))
            stalls = [b"", b"PUT /v1/setting HTTP/1.1\r\nContent-Length: 100\r\n\r\n{",
                      b"DELETE /v1/setting HTTP/1.1\r\n\r\n"]
            configs = []
            for name, keys in (("plain.cnf", plain), ("tls.cnf", tls)):
                configs.append((os.path.join(tmp, name), keys is tls))
                testkit.write_config(configs[-1][0], {"server": keys, "analysis": {"root": tmp}})
            testkit.check_idle_connections_close(self, app_rest.build_server, configs, stalls)

    def plain_config(self, tmp):
        fakeroot.build(tmp)
        path = os.path.join(tmp, "orveld.cnf")
        testkit.write_config(path, {"server": {"rest_host": "127.0.0.1",
                                               "rest_port": testkit.free_port()},
                                    "analysis": {"root": tmp}})
        return path

    def test_requests_that_never_end_are_cut_off(self):
        with tempfile.TemporaryDirectory() as tmp:
            testkit.check_slow_requests_close(self, app_rest.build_server, self.plain_config(tmp), [
                b"PUT /v1/set",
                b"PUT /v1/setting HTTP/1.1\r\nHost: x\r\nX-Long: ",
                b"PUT /v1/setting HTTP/1.1\r\nContent-Length: 100000\r\n\r\n{",
                b"PUT /v1/setting HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                b"100000\r\n{"])

    @staticmethod
    def swappiness_put(tmp, value):
        """A whole PUT of vm.swappiness = value, and whether the tree below tmp took it."""
        body = json.dumps({"section": "sysctl", "key": "vm.swappiness", "value": value})
        request = ("PUT /v1/setting HTTP/1.1\r\nHost: localhost\r\nContent-Length: %d\r\n"
                   "\r\n%s" % (len(body), body)).encode()

        def swapped():
            with open(os.path.join(tmp, "proc/sys/vm/swappiness")) as f:
                return f.read() == value + "\n"

        return request, swapped

    def test_callers_gone_before_they_are_looked_at_are_refused(self):
        with tempfile.TemporaryDirectory() as tmp:
            cfg = self.plain_config(tmp)
            request, swapped = self.swappiness_put(tmp, "19")
            testkit.check_early_closed_callers_refused(
                self, app_rest.build_server(restkit.load_config(cfg)), request, swapped)

    def test_a_body_that_cannot_be_read_runs_nothing_after_it(self):
        with tempfile.TemporaryDirectory() as tmp:
            smuggled, swapped = self.swappiness_put(tmp, "23")
            testkit.check_bad_bodies_end_the_connection(
                self, app_rest.build_server, self.plain_config(tmp),
                b"PUT /v1/setting HTTP/1.1\r\nHost: localhost\r\n", smuggled, swapped)

    def test_requests_framed_against_http_1_1_are_refused(self):
        with tempfile.TemporaryDirectory() as tmp:
            smuggled, swapped = self.swappiness_put(tmp, "29")
            body = json.dumps({"section": "sysctl", "key": "vm.swappiness",
                               "value": "29"}).encode()
            testkit.check_bad_framing_refused(
                self, app_rest.build_server, self.plain_config(tmp),
                b"PUT /v1/setting HTTP/1.1\r\nHost: localhost\r\n", body, smuggled, swapped)

    def test_bodies_are_bounded_before_they_are_read(self):
        # A 200 MiB body, announced but never sent: the refusal comes first.
        with tempfile.TemporaryDirectory() as tmp:
            server = testkit.InProcess(app_rest.build_server(restkit.load_config(
                self.plain_config(tmp))))
            try:
                for headers in ({"Content-Length": str(200 << 20)},
                                {"Transfer-Encoding": "chunked"}):
                    with self.subTest(headers=headers):
                        head = "".join("%s: %s\r\n" % kv for kv in headers.items())
                        raw = (b"PUT /v1/setting HTTP/1.1\r\nHost: localhost\r\n" + head.encode()
                               + b"\r\n")
                        if "Transfer-Encoding" in headers:
                            raw += b"%x\r\n" % (200 << 20)
                        with socket.create_connection(server.server.addresses[0],
                                                      timeout=10) as s:
                            s.sendall(raw)
                            got = b""
                            while chunk := s.recv(65536):
                                got += chunk
                        self.assertTrue(got.startswith(b"HTTP/1.1 413 "), got)
                        self.assertIn(b"larger than the limit of %d bytes" % restkit.MAX_BODY,
                                      got)
            finally:
                server.stop()


class HandshakePlacesTest(unittest.TestCase):
    """Which pending TLS handshake goes when all places of a listener are taken."""

    def test_a_newcomer_ends_only_a_handshake_past_most_of_its_time(self):
        def still_open(s):
            s.setblocking(False)
            try:
                return s.recv(1) != b""
            except BlockingIOError:
                return True
            except OSError:
                return False

        with tempfile.TemporaryDirectory() as tmp:
            p = testkit.make_certs(tmp)
            ctx = restkit.tls_context(p("server.crt"), p("server.key"), p("ca.crt"))
            # Four places: half of eight descriptors, on the one listener.
            with unittest.mock.patch.object(restkit, "MOST_FILES", 8, create=True):
                server = testkit.InProcess(restkit.Server("127.0.0.1", testkit.free_port(), {},
                                                          tls=ctx))
            address = server.server.addresses[0]
            held = []
            try:
                start = time.monotonic()
                held = [socket.create_connection(address, timeout=5) for _ in range(4)]
                time.sleep(0.5)
                newcomer = socket.create_connection(address, timeout=5)
                held.append(newcomer)
                time.sleep(0.5)
                self.assertFalse(still_open(newcomer), "a newcomer took a place in its time")
                self.assertTrue(all(still_open(s) for s in held[:4]))
                time.sleep(max(start + 4.3 - time.monotonic(), 0))
                late = socket.create_connection(address, timeout=5)
                held.append(late)
                time.sleep(0.5)
                self.assertTrue(still_open(late), "no place for a newcomer beside old ones")
                self.assertEqual([still_open(s) for s in held[:4]], [False, True, True, True])
            finally:
                for s in held:
                    s.close()
                server.stop()


class _CountHidden:
    """h11's chunked reader with its state inside an object of its own, as an
    h11 without the reader's private fields has it."""

    def __init__(self):
        self._inner = restkit.h11._readers.ChunkedReader()

    def __call__(self, buf):
        return self._inner(buf)

    def read_eof(self):
        return self._inner.read_eof()


class BodyBoundTest(unittest.TestCase):
    """Bodies against the bound of the analysis service, built in this process,
    with h11's own chunked reader and with one whose fields nothing can see."""

    def test_bounds_hold_whatever_the_readers_fields(self):
        limit = restkit.MAX_BODY
        mib = 1 << 20

        def chunked(*sizes, last_unsent=False):
            """A chunked body; with last_unsent its last chunk is announced, never sent."""
            raw = b"Transfer-Encoding: chunked\r\n\r\n"
            for size in sizes[:-1] if last_unsent else sizes:
                raw += b"%x\r\n" % size + b"x" * size + b"\r\n"
            return raw + (b"%x\r\n" % sizes[-1] if last_unsent else b"0\r\n\r\n")

        # name, header lines and body, status; a 404 is a body read whole
        cases = [
            ("length past the bound, no body", b"Content-Length: %d\r\n\r\n" % (limit + 1),
             413),
            ("one chunk past the bound, no data", chunked(200 * mib, last_unsent=True), 413),
            ("a last chunk past the bound, no data", chunked(limit // 2, limit // 2 + 1,
                                                             last_unsent=True), 413),
            ("chunks past the bound", chunked(*[mib] * (limit // mib) + [1]), 413),
            ("one-byte chunks past the bound", chunked(limit - 3, *[1] * 4), 413),
            ("chunks up to the bound", chunked(*[mib] * (limit // mib - 1), mib - 1, 1), 404),
            ("a chunk of the bound", chunked(limit), 404),
        ]
        readers = [("h11's reader", restkit.h11._readers.ChunkedReader),
                   ("fields hidden", _CountHidden)]
        with tempfile.TemporaryDirectory() as tmp:
            fakeroot.build(tmp)
            cfg = os.path.join(tmp, "orveld.cnf")
            testkit.write_config(cfg, {"server": {"rest_host": "127.0.0.1",
                                                  "rest_port": testkit.free_port()},
                                       "analysis": {"root": tmp}})
            server = testkit.InProcess(app_rest.build_server(restkit.load_config(cfg)))
            try:
                for reader_name, reader in readers:
                    with unittest.mock.patch.dict(
                            restkit.h11._readers.READERS[restkit.h11.SEND_BODY],
                            {"chunked": reader}):
                        for name, rest, status in cases:
                            with self.subTest(reader=reader_name, case=name):
                                got = self.exchange(server.server.addresses[0],
                                                    b"PUT /v1/nosuch HTTP/1.1\r\n"
                                                    b"Host: localhost\r\n" + rest)
                                self.assertTrue(got.startswith(b"HTTP/1.1 %d " % status),
                                                got[:200])
                                if status == 413:
                                    self.assertIn(b"larger than the limit of %d bytes" % limit,
                                                  got)
            finally:
                server.stop()

    def test_chunk_sizes_are_read_however_the_body_is_split(self):
        # body, what its whole size lines announce
        cases = [
            (b"5\r\nhello\r\n1a;x=y\r\n" + b"z" * 26 + b"\r\n0\r\n\r\n", 5 + 26),
            (b"3 \t\r\n\r\n\r\r\nA\r\n", 3 + 10),  # data that looks like lines
            (b"ffffffff\r\nxy", 0xffffffff),
            (b"0\r\nTrailer: 99\r\n\r\n", 0),
            (b"2\r\nab\r\nzz\r\n40\r\n", 2),  # h11 refuses what follows the bad line
            (b"8", 0),  # no whole line yet
        ]
        for body, announced in cases:
            for piece in range(1, len(body) + 1):
                with self.subTest(body=body, piece=piece):
                    sizes = restkit._ChunkSizes()
                    for at in range(0, len(body), piece):
                        sizes.feed(body[at:at + piece])
                    self.assertEqual(sizes.announced, announced)

    @staticmethod
    def exchange(address, raw):
        """The reply head to raw, or what came before the service fell silent."""
        got = b""
        with socket.create_connection(address, timeout=5) as s:
            try:
                s.sendall(raw)
            except (BrokenPipeError, ConnectionResetError):
                pass  # refused while sending; the reply is still there to read
            try:
                while b"\r\n\r\n" not in got and (chunk := s.recv(65536)):
                    got += chunk
            except (socket.timeout, ConnectionResetError):
                pass
        return got


class StartUpTest(unittest.TestCase):
    def test_writes_no_bytecode_where_it_is_installed(self):
        files = [os.path.join(HERE, "..", name) for name in
                 ("app_rest.py", "settings.py", "procstat.py", "hardware.py", "collector.py")]
        testkit.check_writes_no_bytecode(
            self, files + [os.path.join(HERE, "..", "..", "common", name)
                           for name in ("restkit.py", "sockdiag.py")], "app_rest.py",
            lambda port, tmp: {"server": {"rest_host": "127.0.0.1", "rest_port": port},
                               "analysis": {"root": tmp}})

    def test_missing_configuration_ends_with_status_1(self):
        import subprocess
        r = subprocess.run([sys.executable, SCRIPT, "/nonexistent/orveld.cnf"],
                           capture_output=True, timeout=30)
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"failed to start", r.stderr)


if __name__ == "__main__":
    unittest.main()
