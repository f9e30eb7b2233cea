#!/usr/bin/env python3
"""End-to-end start-up tests: the real daemon, installed in a sandbox, with
the fake analysis service that its own supervisor starts.

Run as root:  ORVELD_BUILD_DIR=<build> tests/e2e/test_startup.py [TestClass ...]
Exits 77 (skipped) when the sandbox cannot be made here.
"""

import configparser
import os
import re
import shutil
import signal
import socket
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import CONFIG, MODULES, SOCKET, Daemon  # noqa: E402

USAGE = "orveld daemon is the AI system daemon\nTo get more info of how to use orveld:\n\t# orveld help\n"
ONLY_LOG = "[log]\nlevel = info\n"
DEBUG_LOG = "[log]\nlevel = debug\n"

PROFILE_METHODS = [
    # name, client streaming, server streaming, input, output
    ("Profile", False, True, "ProfileInfo", "AckCheck"),
    ("CheckInitProfile", False, True, "ProfileInfo", "AckCheck"),
    ("Analysis", False, True, "AnalysisMessage", "AckCheck"),
    ("Tuning", True, True, "TuningMessage", "TuningMessage"),
    ("ListWorkload", False, True, "ProfileInfo", "ListMessage"),
    ("UpgradeProfile", False, True, "ProfileInfo", "AckCheck"),
    ("InfoProfile", False, True, "ProfileInfo", "ProfileInfo"),
    ("CheckActiveProfile", False, True, "ProfileInfo", "AckCheck"),
    ("ProfileRollback", False, True, "ProfileInfo", "AckCheck"),
    ("Collection", False, True, "CollectFlag", "AckCheck"),
    ("Training", False, True, "TrainMessage", "AckCheck"),
    ("Define", False, False, "DefineMessage", "Ack"),
    ("Delete", False, False, "ProfileInfo", "Ack"),
    ("Update", False, False, "ProfileInfo", "Ack"),
    ("Schedule", False, True, "ScheduleMessage", "AckCheck"),
    ("Generate", False, True, "ProfileInfo", "AckCheck"),
]


def b(flag):
    return "true" if flag else "false"


def reflect_lines():
    return [f"profile.ProfileMgr/{n} {b(c)} {b(s)} profile.{i} profile.{o}"
            for n, c, s, i, o in PROFILE_METHODS]


MESSAGES = [
    ("ListMessage", [("WorkloadType", "string"), ("ProfileNames", "string"), ("Active", "string")]),
    ("ProfileInfo", [("Name", "string"), ("Content", "bytes")]),
    ("AnalysisMessage", [("Name", "string"), ("Model", "string"), ("Characterization", "bool")]),
    ("Ack", [("Status", "string")]),
    ("AckCheck", [("Name", "string"), ("Status", "string"), ("Description", "string")]),
    ("ProfileLog", [("Id", "int64"), ("ProfileId", "string"), ("Timestamp", "string")]),
    ("CollectFlag", [("Interval", "int64"), ("Duration", "int64"), ("Workload", "string"),
                     ("OutputPath", "string"), ("Block", "string"), ("Network", "string"),
                     ("Type", "string")]),
    ("TrainMessage", [("DataPath", "string"), ("OutputPath", "string")]),
    ("DefineMessage", [("ServiceType", "string"), ("ApplicationName", "string"),
                       ("ScenarioName", "string"), ("Content", "bytes")]),
    ("ScheduleMessage", [("App", "string"), ("Type", "string"), ("Strategy", "string")]),
    ("TuningMessage", [("name", "string"), ("engine", "string"), ("content", "bytes"),
                       ("state", "enum profile.TuningMessage.status"), ("RandomStarts", "int32"),
                       ("FeatureFilterEngine", "string"), ("FeatureFilterCycle", "int32"),
                       ("FeatureFilterIters", "int32"), ("Restart", "bool"), ("FeatureFilter", "bool"),
                       ("TuningLog", "message profile.TuningHistory"), ("SplitCount", "int32")]),
    ("TuningHistory", [("BaseEval", "string"), ("MinEval", "string"), ("SumEval", "string"),
                       ("TotalTime", "int64"), ("Starts", "int32")]),
]
STATES = ["JobInit", "JobRestart", "BenchMark", "Restore", "Ending", "Display", "SyncConfig",
          "Detail", "Threshold", "JobCreate"]


def expected_schema():
    """The served profile.proto as the probe's describe prints it: message
    order, field numbers from 1 without gaps, singular fields, no options."""
    lines = ["file profile.proto", "package profile", "syntax proto3"]
    for name, fields in MESSAGES:
        lines.append(f"message {name}")
        lines += [f"  field {i} {f} {t}" for i, (f, t) in enumerate(fields, 1)]
        if name == "TuningMessage":
            lines.append("  enum status")
            lines += [f"    value {i} {s}" for i, s in enumerate(STATES)]
    lines.append("service ProfileMgr")
    lines += [f"  method {n} profile.{i} profile.{o} {b(c)} {b(s)}" for n, c, s, i, o in PROFILE_METHODS]
    return "\n".join(lines) + "\n"


def parse_record(line):
    """Splits a text-formatter record into (keys in order, values unquoted)."""
    keys, values, pos = [], {}, 0
    pattern = re.compile(r'([A-Za-z_][\w.]*)=("(?:[^"\\]|\\.)*"|[^ "]*)(?: |$)')
    while pos < len(line):
        m = pattern.match(line, pos)
        if not m:
            return None
        key, raw = m.group(1), m.group(2)
        if raw.startswith('"'):
            raw = bytes(raw[1:-1], "utf-8").decode("unicode_escape")
        keys.append(key)
        values[key] = raw
        pos = m.end()
    return keys, values


def records(text):
    out = []
    for line in text.splitlines():
        r = parse_record(line)
        if r:
            out.append(r[1])
    return out


def read_ini(text):
    p = configparser.ConfigParser(interpolation=None, strict=False)
    p.optionxform = str
    p.read_string(text)
    return p


class E2E(harness.SandboxTest):
    """Start-up tests: daemons per test, and no process may survive a test."""

    def setUp(self):
        self.daemons = []

    def tearDown(self):
        for d in self.daemons:
            d.stop()
        # Leave the next test a clean sandbox.
        for p in self.sb.strays():
            try:
                self.sb.run(["kill", "-KILL", str(p.pid)], timeout=10)
            except Exception:
                pass
        for path in ("/run/orveld", harness.FAKE_LOG, "/dev/log"):
            self.sb.remove(path)

    def start(self, config=ONLY_LOG, fake="listen", args=(), notify=False, **script):
        if config is not None:
            self.sb.write_config(config)
        else:
            self.sb.remove(CONFIG)
        if fake is not None:
            self.sb.install_fake(fake, **script)
        d = Daemon(self.sb, args=args, notify=notify)
        self.daemons.append(d)
        return d

    def start_ready(self, **kw):
        d = self.start(notify=True, **kw)
        t = d.wait_ready(30)
        self.assertIsNotNone(t, f"no READY=1\n{d.output()}")
        return d, t

    def assertExit(self, d, code, timeout=30):
        self.assertEqual(d.wait(timeout), code, d.output())

    def assertNoStrays(self):
        harness.wait_until(lambda: not self.sb.strays(), 5)
        self.assertEqual(self.sb.strays(), [], "processes left behind")

    def assertNoAnalysisService(self):
        def left():
            return [p for p in self.sb.procs() if p.state != "Z" and
                    (p.cmdline == harness.CHILD_CMDLINE or p.cmdline[1:2] == [harness.ANALYSIS])]
        harness.wait_until(lambda: not left(), 5)
        self.assertEqual(left(), [], "analysis service left behind")

    def assertReflects(self, *conn):
        r = self.sb.probe(*conn, "reflect")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("service profile.ProfileMgr", r.stdout.splitlines())
        return r


class CommandLineTest(E2E):
    """Help and version never load the configuration or start anything; so a
    sandbox without a configuration file shows any attempt as a failure."""

    def run_daemon(self, *args):
        return self.sb.run([harness.DAEMON, *args], timeout=30)

    def test_version(self):
        self.sb.remove(CONFIG)
        for flag in ("--version", "-v"):
            with self.subTest(flag=flag):
                r = self.run_daemon(flag)
                self.assertEqual((r.returncode, r.stdout), (0, "orveld version 0.3\n"), r.stderr)

    def test_help(self):
        self.sb.remove(CONFIG)
        for args in (["--help"], ["-h"], ["help"], ["h"]):
            with self.subTest(args=args):
                r = self.run_daemon(*args)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertIn("orveld", r.stdout)
                self.assertIn(USAGE, r.stdout)
                self.assertIn("0.3", r.stdout)
                self.assertNotIn("failed to load config file", r.stdout)

    def test_help_command_starts_no_service(self):
        # With a working configuration in place, "help" must still only print.
        self.sb.write_config(ONLY_LOG)
        self.sb.install_fake("never")
        r = self.run_daemon("help")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn(USAGE, r.stdout)
        self.assertEqual(self.sb.read(CONFIG), ONLY_LOG, "help rewrote the configuration")
        self.assertNoStrays()

    def test_undefined_flag(self):
        self.sb.remove(CONFIG)
        r = self.run_daemon("--bogus")
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("Incorrect Usage.", r.stdout + r.stderr)
        self.assertIn("bogus", r.stdout + r.stderr)
        self.assertIn(USAGE, r.stdout)


class ServingTest(E2E):
    """One daemon on the default Unix socket with an only-[log] configuration."""

    def test_default_start(self):
        d, ready_after = self.start_ready()
        self.assertGreaterEqual(ready_after, 2.0, "READY=1 before the first 2 s poll")

        with self.subTest("configuration rewritten with veth0 and server defaults"):
            cfg = read_ini(self.sb.read(CONFIG))
            self.assertEqual(cfg.get("system", "network"), "veth0")
            for key, value in (("protocol", "unix"), ("address", "/var/run/orveld/orveld.sock"),
                               ("rest_host", "localhost"), ("rest_port", "8383"),
                               ("engine_host", "localhost"), ("engine_port", "3838")):
                self.assertEqual(cfg.get("server", key), value, key)
            self.assertEqual(cfg.get("log", "level"), "info")
            self.assertFalse(cfg.has_option("server", "connect"))
            self.assertFalse(cfg.has_option("server", "port"))

        with self.subTest("plug-in loaded and its service created"):
            self.assertIn("load profile service successfully", d.stderr)
            self.assertIn("Create opt.profile service successfully", d.stderr)
            self.assertNotIn("failed", d.stdout)

        with self.subTest("analysis service child in its own process group"):
            child = d.child()
            self.assertIsNotNone(child, "no analysis-service child")
            self.assertEqual(child.ppid, d.ns_pid())
            self.assertEqual(child.pgid, child.pid)
            daemon = next(p for p in self.sb.procs() if p.pid == d.ns_pid())
            self.assertNotEqual(daemon.pgid, child.pgid)
            fake = [p for p in self.sb.procs() if p.cmdline[1:2] == [harness.ANALYSIS]]
            self.assertTrue(fake and all(p.pgid == child.pid for p in fake), fake)
            self.assertEqual(fake[0].cmdline[2:], [CONFIG])

        with self.subTest("socket and directory modes"):
            st = os.stat(self.sb.path("/run/orveld/orveld.sock"))
            self.assertEqual(oct(st.st_mode), oct(0o140600))
            st = os.stat(self.sb.path("/run/orveld"))
            self.assertEqual(oct(st.st_mode & 0o7777), oct(0o750))

        with self.subTest("reflection"):
            r = self.assertReflects()
            lines = r.stdout.splitlines()
            services = [l.split()[1] for l in lines if l.startswith("service ")]
            self.assertCountEqual(services, ["profile.ProfileMgr", "grpc.reflection.v1alpha.ServerReflection"])
            self.assertEqual([l for l in lines if l.startswith("profile.ProfileMgr/")], reflect_lines())
            self.assertIn("grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo true true "
                          "grpc.reflection.v1alpha.ServerReflectionRequest "
                          "grpc.reflection.v1alpha.ServerReflectionResponse", lines)

        with self.subTest("schema served exactly"):
            r = self.sb.probe("describe")
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stdout, expected_schema())

        st = d.status()
        print(f"\nidle daemon: VmRSS {st['VmRSS']}, threads {st['Threads']}, "
              f"READY after {ready_after:.2f} s", file=sys.stderr)

        with self.subTest("SIGTERM ends daemon and the child's group"):
            d.send(signal.SIGTERM)
            self.assertExit(d, 255)
            self.assertNoStrays()

    def test_without_modules_dir_serves_reflection_only(self):
        saved = self.sb.path("/usr/lib/orveld/modules.saved")
        os.rename(self.sb.path(MODULES), saved)
        try:
            d, _ = self.start_ready()
            r = self.sb.probe("reflect")
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual([l for l in r.stdout.splitlines() if l.startswith("service ")],
                             ["service grpc.reflection.v1alpha.ServerReflection"])
        finally:
            os.rename(saved, self.sb.path(MODULES))


class TransportTest(E2E):
    def test_tcp(self):
        # A positional argument is ignored: the daemon starts as usual.
        d, _ = self.start_ready(args=["extra-argument"], config=(
            "[server]\nprotocol = tcp\naddress = 127.0.0.1\nport = 50911\n"
            "[system]\nnetwork = veth0\n" + ONLY_LOG))
        self.assertReflects("--tcp", "127.0.0.1:50911")
        r = self.sb.probe("--tcp", "127.0.0.1:50911", "describe")
        self.assertEqual(r.stdout, expected_schema(), r.stderr)
        self.assertFalse(self.sb.exists("/run/orveld/orveld.sock"))

    def test_tcp_without_port_picks_a_free_one(self):
        d, _ = self.start_ready(config=(
            "[server]\nprotocol = tcp\naddress = 127.0.0.1\n[system]\nnetwork = veth0\n" + ONLY_LOG))
        ports = d.tcp_listen_ports() - {8383}
        self.assertEqual(len(ports), 1, ports)
        self.assertReflects("--tcp", f"127.0.0.1:{ports.pop()}")

    def test_stale_socket_is_replaced(self):
        os.makedirs(self.sb.path("/run/orveld"), exist_ok=True)
        stale = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        stale.bind(self.sb.path("/run/orveld/orveld.sock"))
        stale.close()  # the file stays, nobody listens
        d, _ = self.start_ready()
        self.assertReflects()


def tcp_config(port):
    return f"[server]\nprotocol = tcp\naddress = 127.0.0.1\nport = {port}\n[system]\nnetwork = veth0\n" + ONLY_LOG


class ListenerTest(E2E):
    """The daemon's own socket is the only one that listens, from the start on."""

    def test_port_in_use_ends_the_start(self):
        port = 50921
        for why, reuseport in (("plain listener", False), ("listener with SO_REUSEPORT", True)):
            with self.subTest(why):
                with harness.PortHolder(self.sb, port, reuseport):
                    d = self.start(config=tcp_config(port), fake="never")
                    self.assertExit(d, 1)
                    self.assertIn("failed to listen: ", d.stderr)
                    self.assertIn("address already in use", d.stderr.lower())
                    self.assertNoAnalysisService()
        with self.subTest("a second daemon on the same port"):
            first, _ = self.start_ready(config=tcp_config(port))
            second = self.start(config=tcp_config(port), fake="listen")
            self.assertExit(second, 1)
            self.assertIn("failed to listen: ", second.stderr)
            self.assertTrue(first.alive(), first.output())
            self.assertIsNotNone(first.child(), "the first daemon lost its analysis service")
            self.assertReflects("--tcp", f"127.0.0.1:{port}")
            self.assertEqual(first.tcp_listen_ports() - {8383}, {port})

    def test_client_connecting_during_the_wait_is_served(self):
        for transport, config, conn in (
                ("unix", ONLY_LOG, ["--unix", SOCKET]),
                ("tcp", tcp_config(50922), ["--tcp", "127.0.0.1:50922"])):
            with self.subTest(transport=transport):
                # The analysis service listens only after 3 s: the wait
                # succeeds at its second attempt, 4 s after the start.
                d = self.start(config=config, fake="delay:3", notify=True)
                try:
                    if transport == "unix":
                        self.assertTrue(harness.wait_until(lambda: self.sb.exists("/run/orveld/orveld.sock"), 10))
                    else:
                        self.assertTrue(harness.wait_until(lambda: 50922 in d.tcp_listen_ports(), 10))
                    early = harness.Call(self.sb, "ListWorkload", {}, timeout=30, conn=conn)
                    time.sleep(1)
                    self.assertFalse(early.done(), "the early call ended before serving started")
                    ready = d.wait_ready(30)
                    self.assertIsNotNone(ready, d.output())
                    self.assertGreaterEqual(ready, 3.9)
                    reply = early.wait(30)
                    self.assertEqual(reply.code, 0, f"{reply}\n{d.output()}")
                finally:
                    d.stop()
                    self.sb.remove("/run/orveld")

    def test_no_private_listen_paths(self):
        d = self.start(fake="never")
        self.assertTrue(harness.wait_until(lambda: self.sb.exists("/run/orveld/orveld.sock"), 10), d.output())
        d.send(signal.SIGKILL)
        d.wait(10)
        entries = sorted(os.listdir(self.sb.path("/run/orveld")))
        self.assertEqual(entries, ["analysis.pgid", "orveld.sock"])
        st = os.stat(self.sb.path("/run/orveld/orveld.sock"))
        self.assertEqual(oct(st.st_mode), oct(0o140600))
        # The stale socket and the orphaned group do not stop the next start.
        d, _ = self.start_ready(fake="listen")
        self.assertReflects()
        self.assertEqual(sorted(os.listdir(self.sb.path("/run/orveld"))), ["analysis.pgid", "orveld.sock"])


class TlsTest(E2E):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.pki_dir = tempfile.mkdtemp(prefix="orveld-pki-")
        cls.pki = harness.make_pki(cls.pki_dir)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.pki_dir, ignore_errors=True)
        super().tearDownClass()

    def tls_config(self, transport, ca=None, cert=None, key=None):
        server = "protocol = tcp\naddress = 127.0.0.1\nport = 50912\n" if transport == "tcp" else ""
        return (f"[server]\n{server}grpc_tls = on\n"
                f"tlsservercafile = {ca or self.pki['ca.crt']}\n"
                f"tlsservercertfile = {cert or self.pki['server.crt']}\n"
                f"tlsserverkeyfile = {key or self.pki['server.key']}\n"
                "[system]\nnetwork = veth0\n" + ONLY_LOG)

    def test_mutual_tls(self):
        p = self.pki
        trusted = ["--ca", p["ca.crt"], "--cert", p["client.crt"], "--key", p["client.key"]]
        refused = {
            "no client certificate": ["--ca", p["ca.crt"]],
            "certificate of another CA": ["--ca", p["ca.crt"], "--cert", p["stranger.crt"],
                                          "--key", p["stranger.key"]],
            "plain text": [],
        }
        for transport, conn in (("unix", ["--unix", SOCKET]), ("tcp", ["--tcp", "localhost:50912"])):
            with self.subTest(transport=transport):
                d, _ = self.start_ready(config=self.tls_config(transport))
                self.assertIn("server tls enabled", d.stderr)
                self.assertReflects(*conn, *trusted, "--server-name", "localhost")
                for why, creds in refused.items():
                    r = self.sb.probe(*conn, *creds, "--server-name", "localhost", "--timeout", "5", "reflect")
                    self.assertEqual(r.returncode, 2, f"{why}: {r.stdout}{r.stderr}")
                    self.assertNotIn("service profile.ProfileMgr", r.stdout, why)
                d.send(signal.SIGTERM)
                self.assertExit(d, 255)
                self.sb.remove("/run/orveld")

    def test_tls_setup_failures(self):
        empty_ca = os.path.join(self.pki_dir, "empty-ca.pem")
        with open(empty_ca, "w") as f:
            f.write("no certificate in here\n")
        missing = os.path.join(self.pki_dir, "missing.pem")
        cases = [
            ("unreadable CA file", dict(ca=missing), missing),
            ("CA without certificates", dict(ca=empty_ca), "failed to append ca certs in server"),
            ("unreadable key pair", dict(key=missing), missing),
        ]
        for why, files, text in cases:
            with self.subTest(why):
                d = self.start(config=self.tls_config("unix", **files), fake="never")
                self.assertExit(d, 1)
                self.assertIn(text, d.stdout)
                self.assertNoStrays()


class StartFailureTest(E2E):
    """Start-up errors: text, status 1, and no analysis-service process left."""

    def test_failures(self):
        cases = [
            # name, configuration (None: no file), stdout text, stderr text
            ("missing configuration", None,
             "failed to load config file, error: could not find default config file\n",
             "Faild to load config file, error: could not find default config file"),
            ("missing log section", "[server]\nprotocol = unix\n[system]\nnetwork = veth0\n",
             re.compile(r"^failed to load config file, error: .*\blog\b", re.M),
             re.compile(r'level=error msg="Faild to load config file, error: .*\blog\b')),
            ("unknown protocol", "[server]\nprotocol = bogus\n" + ONLY_LOG,
             "not support protocol:bogus\n", None),
            ("tcp on the default socket address", "[server]\nprotocol = tcp\n" + ONLY_LOG,
             None, "failed to listen: "),
        ]
        for name, config, out, err in cases:
            with self.subTest(name):
                d = self.start(config=config, fake="never")
                self.assertExit(d, 1)
                for want, got in ((out, d.stdout), (err, d.stderr)):
                    if isinstance(want, str):
                        self.assertIn(want, got)
                    elif want is not None:
                        self.assertRegex(got, want)
                self.assertNoStrays()
        with self.subTest("help text before a before-hook error"):
            d = self.start(config=None, fake="never")
            self.assertExit(d, 1)
            self.assertLess(d.stdout.find(USAGE), d.stdout.find("failed to load config file"))
            self.assertGreaterEqual(d.stdout.find(USAGE), 0, d.stdout)

    def test_non_socket_file_at_address_is_kept(self):
        self.sb.write("/run/orveld/orveld.sock", "precious\n", 0o600)
        d = self.start(fake="never")
        self.assertExit(d, 1)
        self.assertIn("failed to listen: ", d.stderr)
        self.assertEqual(self.sb.read("/run/orveld/orveld.sock"), "precious\n")
        self.assertNoStrays()

    def test_two_addresses_on_the_only_interface(self):
        r = self.sb.run(["ip", "addr", "add", "10.203.0.7/24", "dev", "veth0"])
        self.assertEqual(r.returncode, 0, r.stderr)
        try:
            d = self.start(fake="never")
            self.assertExit(d, 1)
            self.assertIn("please provide the valid network config in orveld.cnf", d.stdout)
            self.assertEqual(self.sb.read(CONFIG), ONLY_LOG)
        finally:
            self.sb.run(["ip", "addr", "del", "10.203.0.7/24", "dev", "veth0"])


class SupervisorTest(E2E):
    def test_child_output_logged_at_debug(self):
        d = self.start(config=DEBUG_LOG, fake="never")
        self.assertTrue(d.wait_for("fake analysis service config"), d.output())
        by_msg = {r.get("msg"): r for r in records(d.stderr)}
        for line in ("fake analysis service started, mode never",
                     f"fake analysis service config {CONFIG}"):
            self.assertIn(line, by_msg, d.stderr)
            self.assertEqual(by_msg[line]["level"], "debug")

    def test_stop_signals(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name):
                d = self.start(fake="never")
                child = d.child()
                self.assertIsNotNone(child, d.output())
                # Wait for the interpreter itself, whichever python3 the PATH
                # resolves to (a wrapper script execs the real one later).
                self.assertTrue(harness.wait_until(
                    lambda: any(p.pgid == child.pid and p.cmdline
                                and os.path.basename(p.cmdline[0]).startswith("python")
                                and harness.ANALYSIS in p.cmdline
                                for p in self.sb.procs()), 10), self.sb.procs())
                d.send(sig)
                self.assertExit(d, 255)
                self.assertNoStrays()

    def test_child_exit_status(self):
        with self.subTest("status 3 ends the daemon"):
            d = self.start(fake="exit:3")
            self.assertExit(d, 255)
            errors = [r["msg"] for r in records(d.stderr) if r.get("level") == "error"]
            self.assertTrue(any("exit status 3" in m for m in errors), d.stderr)
            self.assertNoStrays()
        with self.subTest("status 0 leaves the daemon running"):
            d = self.start(config=DEBUG_LOG, fake="exit:0")
            self.assertTrue(d.wait_for("fake analysis service started"), d.output())
            self.assertFalse(harness.wait_until(lambda: not d.alive(), 4), d.output())
            d.send(signal.SIGTERM)
            self.assertExit(d, 255)


class RestartTest(E2E):
    def test_start_after_sigkill_ends_the_left_analysis_service(self):
        d, _ = self.start_ready()
        old = d.child()
        self.assertIsNotNone(old, d.output())
        d.send(signal.SIGKILL)
        d.wait(10)
        # The killed daemon's analysis service still holds its port.
        self.assertTrue(any(p.pid == old.pid and p.state != "Z" for p in self.sb.procs()))
        d, _ = self.start_ready()
        self.assertIn("ending the analysis service left by an earlier daemon", d.stderr)
        self.assertFalse(any(p.pgid == old.pid and p.state != "Z" for p in self.sb.procs()),
                         self.sb.procs())
        self.assertNotEqual(d.child().pid, old.pid)
        self.assertReflects()

    def test_cause_of_a_failed_analysis_service_is_logged_as_error(self):
        with harness.PortHolder(self.sb, 8383):
            d = self.start(fake="listen")
            self.assertExit(d, 255)
            errors = [r["msg"] for r in records(d.stderr) if r.get("level") == "error"]
            self.assertTrue(any("Address already in use" in m for m in errors), d.stderr)
            self.assertIn("cmd.Run() analysis failed with: exit status 1", errors)
            self.assertLess(next(i for i, m in enumerate(errors) if "Address already in use" in m),
                            errors.index("cmd.Run() analysis failed with: exit status 1"))


class PluginLoadingTest(E2E):
    def test_non_plugin_files(self):
        self.sb.write(f"{MODULES}/notes.txt", "not a plug-in\n")
        self.sb.write(f"{MODULES}/.hidden", "not a plug-in either\n")
        try:
            d, _ = self.start_ready()
            failed = [l for l in d.stdout.splitlines() if " failed : err:" in l]
            self.assertEqual(len(failed), 2, d.stdout)
            self.assertTrue(failed[0].startswith(f"load {MODULES}/.hidden failed : err:"), failed)
            self.assertTrue(failed[1].startswith(f"load {MODULES}/notes.txt failed : err:"), failed)
            self.assertReflects()
        finally:
            self.sb.remove(f"{MODULES}/notes.txt")
            self.sb.remove(f"{MODULES}/.hidden")

    def test_second_copy_of_plugin(self):
        shutil.copy(self.sb.path(f"{MODULES}/profileplugin.so"), self.sb.path(f"{MODULES}/zz_copy.so"))
        try:
            d, _ = self.start_ready()
            self.assertEqual(d.stdout.count("Failed to load service project : service existed : opt.profile\n"),
                             1, d.stdout)
            self.assertEqual(d.stderr.count("Create opt.profile service successfully"), 1, d.stderr)
            r = self.assertReflects()
            self.assertEqual(r.stdout.splitlines().count("service profile.ProfileMgr"), 1)
        finally:
            self.sb.remove(f"{MODULES}/zz_copy.so")


class LoggingTest(E2E):
    RECORD = re.compile(r'^time="?(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(?:Z|[+-]\d\d:\d\d))"? level=\w+ msg=')

    def test_records_and_system_log(self):
        syslog = self.sb.bind_datagram("/dev/log")
        try:
            d, _ = self.start_ready()
            with self.subTest("record line on standard error"):
                # READY=1 comes over another channel than the record: wait for the pipe's reader.
                self.assertTrue(d.wait_for("pyservice has been started", 10), d.output())
                line = next(l for l in d.stderr.splitlines() if "pyservice has been started" in l)
                self.assertRegex(line, self.RECORD)
                keys, values = parse_record(line)
                self.assertEqual(keys[:3], ["time", "level", "msg"])
                self.assertEqual(keys[3:], sorted(keys[3:]))
                self.assertEqual((values["level"], values["msg"]), ("info", "pyservice has been started"))
                self.assertIn('msg="pyservice has been started"', line)
                self.assertRegex(values["file"], r"^[\w.+-]+\.(cpp|cc|h):[1-9]\d*$")
                self.assertFalse(values["file"].startswith("log."), values["file"])
                self.assertNotIn("syslog hook init failed", d.stderr)

            with self.subTest("copy in the system log"):
                syslog.settimeout(5)
                messages = []
                try:
                    while True:
                        messages.append(syslog.recv(65536).decode(errors="replace"))
                except socket.timeout:
                    pass
                started = [m for m in messages if "pyservice has been started" in m]
                self.assertEqual(len(started), 1, messages)
                self.assertRegex(started[0], rf"^<6>.*\borveld\[{d.ns_pid()}\]: time=")
                self.assertIn('level=info msg="pyservice has been started" file=', started[0])
                self.assertTrue(all(m.startswith("<") and "orveld[" in m for m in messages), messages)
        finally:
            syslog.close()

    def test_without_system_log(self):
        self.sb.remove("/dev/log")
        d = self.start(fake="never")
        self.assertTrue(d.wait_for("Connecting to DB"), d.output())
        self.assertEqual(d.stderr.count("syslog hook init failed:"), 1, d.stderr)
        d.send(signal.SIGTERM)
        self.assertExit(d, 255)


class PyserviceTimeoutTest(E2E):
    def test_analysis_service_never_listens(self):
        d = self.start(fake="never")
        code = d.wait(180)
        elapsed = time.monotonic() - d.started
        self.assertEqual(code, 1, d.output())
        self.assertGreaterEqual(elapsed, 118)
        self.assertLess(elapsed, 150)
        self.assertIn("waiting for pyservice timeout\n", d.stdout)
        self.assertIn("waiting for pyservice failed: waiting for pyservice timeout", d.stderr)
        self.assertNotIn("pyservice has been started", d.stderr)
        self.assertNoStrays()


if __name__ == "__main__":
    harness.main()
