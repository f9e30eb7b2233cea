#!/usr/bin/env python3
"""End-to-end tests of the Generate call: the real daemon, its real stand-in
analysis service and the delivered rules and projects in a sandbox.

The stand-in samples a private tree whose CPU, memory and disk counters are
still copies (so they read as idle) and whose network counters and link speed
are the sandbox's own; a UDP stream out of veth0 is the network load.

Run as root:  ORVELD_BUILD_DIR=<build> tests/e2e/test_generate.py [TestClass ...]
Exits 77 (skipped) when the sandbox cannot be made here.
"""

import os
import re
import stat
import subprocess
import sys

import yaml

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import CONFIG  # noqa: E402

ROOT = "/var/lib/orveld-e2e/generate-root"
RULES = "/etc/orveld/rules/tuning_rules.grl"
TUNING = "/etc/orveld/tuning"
STEPS = ["1.Start to analysis the system bottleneck", "2.Finding potential tuning parameters"]
NETWORK_BUFFERS = ["net.core.rmem_max", "net.core.wmem_max", "net.ipv4.tcp_rmem", "net.ipv4.tcp_wmem"]

# Sends UDP datagrams to 10.203.0.2 (reached through veth0) until killed.
FLOOD = """
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
payload = b"x" * 1200
print("sending", flush=True)
while True:
    s.sendto(payload, ("10.203.0.2", 9))
"""


def route_to_veth1(sb):
    """Lets datagrams to 10.203.0.2 leave through veth0 without an answer to ARP."""
    with open(sb.path("/sys/class/net/veth1/address")) as f:
        mac = f.read().strip()
    r = sb.run(["ip", "neigh", "replace", "10.203.0.2", "lladdr", mac, "dev", "veth0", "nud", "permanent"])
    if r.returncode != 0:
        raise AssertionError(f"ip neigh: {r.stderr}")


def network_parameters(case, names, project):
    """The parameters that the records of a Generate call of project under a
    network load append, once its steps, its last record and the network
    buffers among the parameters are checked."""
    case.assertEqual(names[:2], STEPS)
    case.assertEqual(names[-1], f"3. Generate tuning project: {TUNING}/{project}.yaml\n    project name: {project}")
    appended = [n[len("   appending parameter: "):] for n in names[2:-1]]
    for parameter in NETWORK_BUFFERS:
        case.assertIn(parameter, appended)
    return appended


class Flood(harness.PortHolder):
    """A UDP stream out of veth0, running in the sandbox while it lives; ended
    as a port holder is."""

    def __init__(self, sb):
        self.proc = sb.popen(["/usr/bin/python3", "-c", FLOOD], stdout=subprocess.PIPE, text=True)
        if self.proc.stdout.readline().strip() != "sending":
            self.close()
            raise AssertionError("the UDP stream did not start")


class GenerateE2E(harness.SandboxTest):
    """One sandbox and one daemon for the class; each test starts from the
    delivered rule file and projects."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        sb = cls.sb
        cls.delivered_rules = sb.read(RULES)
        cls.delivered_projects = sorted(os.listdir(sb.path(TUNING)))
        harness.make_settings_tree(sb, ROOT)
        for link, target in ((ROOT + "/proc/net/dev", "/proc/net/dev"),
                             (ROOT + "/sys/class/net/veth0", "/sys/class/net/veth0")):
            os.makedirs(os.path.dirname(sb.path(link)), exist_ok=True)
            os.symlink(target, sb.path(link))
        route_to_veth1(sb)
        base = re.sub(r"(?m)^sample_num\s*=.*$", "sample_num = 3", sb.read(CONFIG))
        cls.daemon = harness.start_serving(sb, harness.analysis_config(base, ROOT))

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()
        super().tearDownClass()

    def setUp(self):
        self.sb.write(RULES, self.delivered_rules, 0o600)

    def tearDown(self):
        for name in os.listdir(self.sb.path(TUNING)):
            if name not in self.delivered_projects:
                self.sb.remove(f"{TUNING}/{name}")

    def generate(self, name):
        r = harness.call(self.sb, "Generate", {"Name": name}, timeout=120)
        return r, [item["Name"] for item in r.items]

    def assertNoFileWritten(self):
        self.assertEqual(sorted(os.listdir(self.sb.path(TUNING))), self.delivered_projects)


# What the storage rule picks; the machine's own disk traffic may set it off.
STORAGE_PARAMETERS = ("vm.dirty_ratio", "vm.dirty_background_ratio")

class NetworkLoadTest(GenerateE2E):
    def test_network_load_gives_a_project_of_network_parameters(self):
        with Flood(self.sb):
            r, names = self.generate("netload")
        self.assertEqual(r.code, 0, f"{r}\n{self.daemon.output()}")
        path = f"{TUNING}/netload.yaml"
        appended = network_parameters(self, names, "netload")
        self.assertFalse([n for n in names if "not founded" in n], names)
        # The storage metrics are the whole machine's: while other suites run
        # beside this one their writes may also pick the dirty-page ratios.
        self.assertFalse([p for p in appended if not p.startswith("net.") and p not in STORAGE_PARAMETERS],
                         appended)

        self.assertEqual(stat.S_IMODE(os.stat(self.sb.path(path)).st_mode), 0o600)
        project = yaml.safe_load(self.sb.read(path))
        self.assertEqual(project["project"], "netload")
        self.assertEqual(project["maxiterations"], 20)
        self.assertEqual([o["name"] for o in project["object"]], appended)
        network = yaml.safe_load(self.sb.read(f"{TUNING}/network.yaml"))
        delivered = {o["name"]: o for o in network["object"]}
        for o in project["object"]:
            for key, value in delivered.get(o["name"], {}).get("info", {}).items():
                written = o["info"][key]
                if isinstance(value, str) and isinstance(written, bool):
                    # The text "false" is written plain; a YAML 1.1 reader
                    # takes it for a boolean, the daemon's loader as text.
                    written = str(written).lower()
                self.assertEqual(written, value, f"{o['name']} {key}")

        # Without the load nothing is picked. The call loads every project of
        # the directory first, so getting that far shows that the daemon's own
        # project loader takes the file it wrote.
        r, names = self.generate("quiet")
        self.assertEqual(r.code, 0, f"{r}\n{self.daemon.output()}")
        self.assertEqual(names[:2], STEPS)
        picked = [n[len("   appending parameter: "):] for n in names[2:-1]]
        self.assertFalse([p for p in picked if p not in STORAGE_PARAMETERS], names)
        if not picked:
            self.assertEqual(names, STEPS + ["   No tuning parameters founed"])
            self.assertFalse(self.sb.exists(f"{TUNING}/quiet.yaml"))


class RuleFileTest(GenerateE2E):
    def test_rules_that_add_nothing_write_no_file(self):
        self.sb.write(RULES, "# picks nothing\nrule look\nwhen TuningData.Util >= 0\nthen\n  retract\nend\n", 0o600)
        with Flood(self.sb):
            r, names = self.generate("nothing")
        self.assertEqual(r.code, 0, f"{r}\n{self.daemon.output()}")
        self.assertEqual(names, STEPS + ["   No tuning parameters founed"])
        self.assertNoFileWritten()

    def test_missing_rule_file(self):
        self.sb.remove(RULES)
        r, names = self.generate("norules")
        self.assertEqual(r.error(), "create rules engine failed")
        self.assertEqual(names, STEPS)
        self.assertNoFileWritten()

    def test_name_that_is_no_file_name_is_refused(self):
        r, names = self.generate("../escape")
        self.assertNotEqual(r.code, 0)
        self.assertIn("invalid project name", r.error())
        self.assertEqual(names, [])
        self.assertFalse(self.sb.exists("/etc/orveld/escape.yaml"))
        self.assertNoFileWritten()


if __name__ == "__main__":
    harness.main()
