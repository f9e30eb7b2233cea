"""Rates and shares computed from two readings of the counter files."""

import os
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..")]

import fakeroot  # noqa: E402
import procstat  # noqa: E402


class MetricsTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.root = self.tmp.name
        fakeroot.build(self.root)

    def tearDown(self):
        self.tmp.cleanup()

    def pair(self, **after):
        a = procstat.Snapshot(self.root, clock=lambda: 100.0)
        fakeroot.counters(self.root, **after)
        b = procstat.Snapshot(self.root, clock=lambda: 102.0)
        return a, b

    def test_rates_over_two_seconds(self):
        # Before: user 100, system 50, idle 850 on cpu0; cpu1 idle only.
        a, b = self.pair(u=160, s=70, i=870, intr=1400, ctxt=900, forks=30, rxb=204800,
                         rxp=100, err=4, txb=102400, txp=50, rios=10, rsec=2048, rtick=50,
                         wios=20, wsec=4096, wtick=200, iotick=1000, queue=500)
        cases = [
            ("CPU", "STAT", {}, {"usr": 60.0, "sys": 20.0, "idle": 20.0, "util": 80.0,
                                 "cutil": 80.0}),
            ("MEM", "VMSTAT", {}, {"system.in": 200.0, "system.cs": 200.0, "io.bi": 1024.0,
                                   "io.bo": 2048.0, "memory.swpt": 50, "util.swap": 25.0,
                                   "procs.r": 3, "procs.b": 1}),
            ("NET", "STAT", {"nic": "eth0"}, {"rxkBs": 100.0, "txkBs": 50.0, "rxpcks": 50.0,
                                              "txpcks": 25.0, "errs": 2.0, "ifutil": 0.08}),
            ("STORAGE", "STAT", {"device": "sda"}, {"rs": 5.0, "ws": 10.0, "rMBs": 0.5,
                                                    "wMBs": 1.0, "r_await": 5.0,
                                                    "w_await": 10.0, "rareq-sz": 102.4,
                                                    "wareq-sz": 102.4, "aqu-sz": 0.25,
                                                    "util": 50.0}),
            ("SYS", "TASKS", {}, {"procs": 10.0, "cswchs": 200.0}),
            ("SYS", "LDAVG", {}, {"runq-sz": 3, "plist-sz": 345, "ldavg-5": 0.25}),
            ("MEM", "STAT", {}, {"used": 250, "util": 25.0, "cached": 250, "swapused": 50}),
        ]
        for module, purpose, opts, want in cases:
            with self.subTest(module=module, purpose=purpose):
                got = procstat.metrics(module, purpose, a, b, opts)
                self.assertEqual(set(got), set(procstat.FIELDS[(module, purpose)]))
                self.assertEqual({k: got[k] for k in want}, want)

    def test_no_time_passed_gives_zero_rates(self):
        a = procstat.Snapshot(self.root, clock=lambda: 5.0)
        got = procstat.metrics("SYS", "TASKS", a, a)
        self.assertEqual(got, {"procs": 0.0, "cswchs": 0.0})

    def test_unknown_device_is_an_error(self):
        a, b = self.pair()
        for module, opts in (("NET", {"nic": "eth7"}), ("STORAGE", {"disk": "vdz"})):
            with self.subTest(module=module), self.assertRaises(ValueError):
                procstat.metrics(module, "STAT", a, b, opts)

    def test_machine_disk_traffic_counts_each_disk_once(self):
        line = "   8 %d %s 0 0 0 0 %d 0 0 0 0 0 0\n"
        disks = ["sda", "sda1", "nvme0n1", "nvme0n1p2", "zram0", "dm-0", "md0", "loop3", "ram0"]
        before, after = ("".join(line % (i, n, w) for i, n in enumerate(disks)) for w in (0, 10))
        for whole, want in ((["sda", "nvme0n1", "zram0", "dm-0", "md0", "loop3", "ram0"], 20.0),
                            (None, 40.0)):
            with self.subTest(sysfs=whole is not None):
                tmp = tempfile.TemporaryDirectory()
                self.addCleanup(tmp.cleanup)
                fakeroot.write(tmp.name, "proc/diskstats", before)
                for name in whole or ():
                    os.makedirs(os.path.join(tmp.name, "sys/block", name))
                a = procstat.Snapshot(tmp.name, clock=lambda: 0.0)
                fakeroot.write(tmp.name, "proc/diskstats", after)
                b = procstat.Snapshot(tmp.name, clock=lambda: 1.0)
                self.assertEqual(procstat.metrics("STORAGE", "STAT", a, b)["ws"], want)

    def test_field_text(self):
        cases = [
            ("", ([], {})),
            ("usr sys", (["usr", "sys"], {})),
            ("--interval=5;--fields=usr;--fields=util", (["usr", "util"], {"interval": "5"})),
            ("--nic=eth0,rxkBs, txkBs", (["rxkBs", "txkBs"], {"nic": "eth0"})),
        ]
        for text, want in cases:
            with self.subTest(text=text):
                self.assertEqual(procstat.parse_fields(text), want)


if __name__ == "__main__":
    unittest.main()
