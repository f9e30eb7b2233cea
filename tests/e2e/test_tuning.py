#!/usr/bin/env python3
"""End-to-end tests of the Tuning conversation: the real daemon drives
parameter searches of the delivered demo project against the real engine
stand-in (optuna), and replays what it applies on a second daemon in the
network namespace "remote" over TCP with mutual TLS.

The demo workload keeps its knobs in files below /run/orveld-demo; its
benchmark prints cost=N, a quadratic of the knobs that is 0 at threads=12,
queue_depth=24, cache_mb=256. Nothing else of the machine is changed.

Run as root:  ORVELD_BUILD_DIR=<build> tests/e2e/test_tuning.py [TestClass ...]
Exits 77 (skipped) when the sandbox cannot be made here.
"""

import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import PROBE, SOCKET, Daemon  # noqa: E402
from test_analysis import ENGINE_LOG, engine_log, start_engine  # noqa: E402

DEMO = "/usr/libexec/orveld/tuning/demo-workload"
BENCHMARK = f"{DEMO} benchmark"
DEMO_STATE = "/run/orveld-demo"
KNOBS = ("threads", "queue_depth", "cache_mb")
DEFAULTS = {"threads": 4, "queue_depth": 8, "cache_mb": 64}
TUNING_DIR = "/var/orveld"
LOG = f"{TUNING_DIR}/demo_tuning.log"
RESTORE = f"{TUNING_DIR}/demo-tuning-restore.conf"
BUSY = "dynamic optimizer search or analysis has been in running"


def demo_cost(threads, queue_depth, cache_mb):
    """The demo benchmark's formula (shell integer division truncates)."""
    c = int((cache_mb - 256) / 16)
    return (threads - 12) ** 2 + (queue_depth - 24) ** 2 + c * c


# The largest cost over the knobs' scopes: the value range of the search.
COST_RANGE = max(demo_cost(t, q, c) for t in (1, 32) for q in (1, 64) for c in (16, 512))


def demo_knobs(sb, state=DEMO_STATE):
    """The demo workload's knobs as its get command reads them."""
    return {k: int(sb.read(f"{state}/{k}")) if sb.exists(f"{state}/{k}") else DEFAULTS[k] for k in KNOBS}


def params(text):
    """{name: int} of a "name=value,..." set."""
    return {k: int(v) for k, v in (item.split("=", 1) for item in text.split(","))}


class Conversation:
    """One probe conversation (tuning, restore or send) running in the
    background; its output lines are read as they come."""

    def __init__(self, sb, *args, conn=("--unix", SOCKET), timeout=600, netns=None):
        cmd = [PROBE, *conn, "--timeout", str(timeout), *args]
        if netns:
            cmd = ["ip", "netns", "exec", netns, *cmd]
        # The probe echoes what it sends as it is, bytes that are not UTF-8
        # included.
        self.proc = sb.popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, errors="replace")
        self._lock = threading.Lock()
        self._lines, self._err = [], []
        self._threads = [threading.Thread(target=self._read, args=(self.proc.stdout, self._lines), daemon=True),
                         threading.Thread(target=self._read, args=(self.proc.stderr, self._err), daemon=True)]
        for t in self._threads:
            t.start()

    def _read(self, stream, sink):
        for line in iter(stream.readline, ""):
            with self._lock:
                sink.append(line.rstrip("\n"))

    def lines(self):
        with self._lock:
            return list(self._lines)

    def wait_line(self, prefix, timeout=60):
        return harness.wait_until(lambda: any(l.startswith(prefix) for l in self.lines()), timeout)

    def wait(self, timeout=600):
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"conversation still running after {timeout} s: {self.lines()}")
        # A stream stays open while a reader still reads it: a benchmark the
        # probe left behind when it was killed may hold the pipe.
        for t, stream in zip(self._threads, (self.proc.stdout, self.proc.stderr)):
            t.join(5)
            if not t.is_alive():
                stream.close()
        return self

    def kill(self):
        kill_inside(self.proc)
        return self.wait(10)

    @property
    def code(self):
        return self.proc.returncode

    @property
    def stderr(self):
        with self._lock:
            return "\n".join(self._err)

    def received(self):
        """(state, content) of every message the server sent, unescaped."""
        out = []
        for line in self.lines():
            if line.startswith("> ") or line.startswith("status ") or line.startswith("benchmarks "):
                continue
            state, _, content = line.partition("\t")
            out.append((state, unescape(content)))
        return out

    def sent(self):
        return [tuple(line[2:].split("\t", 1)) for line in self.lines() if line.startswith("> ")]

    def displays(self):
        return [c for s, c in self.received() if s == "Display"]

    def states(self):
        return [s for s, _ in self.received()]

    def status(self):
        return next((l for l in self.lines() if l.startswith("status ")), None)

    def __repr__(self):
        return f"code {self.code}\n" + "\n".join(self.lines()) + "\n--- stderr ---\n" + self.stderr


def kill_inside(proc):
    """Kills what nsenter started for proc (the program itself, or ip running
    it), so that nsenter ends with it."""
    for pid in harness.host_children(proc.pid):
        try:
            os.kill(pid, 9)
        except ProcessLookupError:
            pass


def unescape(text):
    out, i = [], 0
    while i < len(text):
        if text[i] == "\\" and i + 1 < len(text):
            out.append({"n": "\n", "t": "\t", "\\": "\\"}.get(text[i + 1], text[i + 1]))
            i += 2
        else:
            out.append(text[i])
            i += 1
    return "".join(out)


FINAL = re.compile(r"The final optimization result is: (\S+)\n The final evaluation value is: (\S+)\n")


class TuningE2E(harness.SandboxTest):
    """A daemon on the Unix socket and the engine stand-in, one of each per
    class; every test starts from the demo workload's defaults and no log."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        sb = cls.sb
        sb.install_fake("listen")
        cls.daemon = harness.start_serving(sb, sb.read(harness.CONFIG))
        cls.engine = Engine(sb)

    @classmethod
    def tearDownClass(cls):
        cls.engine.stop()
        cls.daemon.stop()
        super().tearDownClass()

    def setUp(self):
        self.sb.remove(DEMO_STATE)
        self.sb.remove(TUNING_DIR)

    def tuning(self, *flags, timeout=600, **kw):
        return Conversation(self.sb, "tuning", "--benchmark", BENCHMARK, *flags, timeout=timeout, **kw)

    def search(self, *flags, timeout=600):
        c = self.tuning(*flags, timeout=timeout).wait(timeout + 30)
        self.assertEqual(c.code, 0, f"{c}\n{self.daemon.output()}")
        return c

    def knobs(self):
        return demo_knobs(self.sb)

    def assertBenchmarksMeasureTheAppliedSet(self, c):
        """Each benchmark the client ran saw the set it was asked for."""
        lines = c.lines()
        asked = 0
        for i, line in enumerate(lines):
            if not line.startswith("BenchMark\t"):
                continue
            asked += 1
            answer = lines[i + 1]
            self.assertTrue(answer.startswith("> BenchMark\tcost="), answer)
            self.assertEqual(int(answer.split("=")[-1]), demo_cost(**params(line.split("\t")[1])), line)
        return asked


class Engine:
    """The engine stand-in, started in the sandbox with the daemon's settings;
    its log goes to the sandbox's file ENGINE_LOG, which nothing needs to
    drain, and where the recognition tests find its verdicts."""

    LOG = ENGINE_LOG

    def __init__(self, sb):
        self.sb = sb
        self.proc = start_engine(sb, stdout=subprocess.DEVNULL)
        if not harness.wait_until(lambda: "listening" in self.log(), 30):
            self.stop()
            raise AssertionError(f"engine did not start: {self.log()}")

    def log(self):
        return engine_log(self.sb)

    def request(self, sb, method, url):
        """Status code of one request to the engine, from inside the sandbox."""
        code = ("import sys, urllib.request, urllib.error\n"
                "req = urllib.request.Request(sys.argv[2], method=sys.argv[1])\n"
                "try:\n    print(urllib.request.urlopen(req).status)\n"
                "except urllib.error.HTTPError as e:\n    print(e.code)\n")
        r = sb.run(["/usr/bin/python3", "-c", code, method, url])
        return int(r.stdout.strip())

    def stop(self):
        kill_inside(self.proc)
        self.proc.wait(10)


class SearchTest(TuningE2E):
    def test_search_finds_the_optimum_and_restore_puts_the_values_back(self):
        c = self.search("--project", "demo", "--iterations", "60", "--engine", "tpe")

        with self.subTest("conversation"):
            self.assertEqual(c.displays()[:2], ["1.Loading its corresponding tuning project: demo",
                                                "2.Start to tuning the system......"])
            states = c.states()
            self.assertEqual(states[:4], ["Display", "JobCreate", "Display", "JobInit"])
            self.assertEqual(states[-2:], ["Display", "Ending"])
            self.assertEqual(c.received()[3], ("JobInit", "60"))
            asked = self.assertBenchmarksMeasureTheAppliedSet(c)
            # Every iteration is a benchmark or a set refused by the threads/queue_depth relation.
            self.assertEqual(asked + states.count("Threshold"), 60)
            self.assertEqual(c.status(), "status OK")

        with self.subTest("final result"):
            m = FINAL.search(c.displays()[-1])
            self.assertIsNotNone(m, c.displays()[-1])
            best, value = params(m.group(1)), int(m.group(2).split("=")[1])
            self.assertEqual(demo_cost(**best), value)
            self.assertLessEqual(value, 0.05 * COST_RANGE, f"best {best} cost {value} of range {COST_RANGE}")
            self.assertEqual(self.knobs(), best, "the best set stays applied")
            print(f"\nsearch of 60 iterations: best cost {value} ({100 * value / COST_RANGE:.1f}% of the range "
                  f"{COST_RANGE}) at {best}", file=sys.stderr)

        with self.subTest("log and restore files"):
            self.assertEqual(stat.S_IMODE(os.stat(self.sb.path(TUNING_DIR)).st_mode), 0o750)
            for f in (LOG, RESTORE):
                self.assertEqual(stat.S_IMODE(os.stat(self.sb.path(f)).st_mode), 0o600, f)
            self.assertEqual(self.sb.read(RESTORE), "threads=4,queue_depth=8,cache_mb=64")
            log = self.sb.read(LOG).splitlines()
            self.assertEqual(log[0], "project demo")
            self.assertTrue(log[1].startswith("0||"), log[1])
            self.assertEqual(len(log), 2 + 60)

        r = Conversation(self.sb, "restore", "demo").wait(60)
        with self.subTest("restore"):
            self.assertEqual(r.code, 0, r)
            self.assertEqual(r.received(), [("Ending", "restore demo project params success")])
            self.assertEqual(self.knobs(), DEFAULTS)

    def test_restart_continues_from_the_log(self):
        self.search("--project", "demo", "--iterations", "8", "--engine", "random")
        history = [l for l in self.sb.read(LOG).splitlines() if "|" in l and not l.startswith("0|")]
        self.assertEqual(len(history), 8)

        refused = self.tuning("--project", "demo", "--iterations", "8", "--engine", "random",
                              "--restart").wait(120)
        self.assertEqual(refused.code, 2, refused)
        self.assertIn("create task failed for client ask iters less than tuning history", refused.stderr)
        self.assertEqual(refused.displays(), ["1.Loading its corresponding tuning project: demo",
                                              "2.Continue to tuning the system......"])

        c = self.search("--project", "demo", "--iterations", "12", "--engine", "random", "--restart")
        self.assertEqual(c.displays()[1], "2.Continue to tuning the system......")
        self.assertEqual(c.states()[-1], "Ending")
        # The new lines go on from the last iteration of the log (a set refused
        # by a relation keeps its iteration's number) without a new baseline.
        last_before = int(history[-1].split("|")[0])
        lines = self.sb.read(LOG).splitlines()
        self.assertEqual(lines.count("project demo"), 3)
        after = [int(l.split("|")[0]) for l in lines[len(history) + 4:]]
        answers = [s for s, _ in c.sent() if s == "BenchMark"]
        self.assertEqual(len(after), len(answers))
        self.assertEqual(after, sorted(after))
        self.assertIn(after[0], (last_before, last_before + 1), f"{after} after {last_before}")

    def test_detail_that_is_not_utf8_then_a_restart(self):
        # The probe is a strict client: a message with a text field that is
        # not UTF-8 breaks its stream and fails the conversation.
        # The baseline goes into a text field of JobCreate: only later
        # benchmarks, whose detail is bytes, print the invalid ones.
        measured = "/run/detail-measured"
        bench = (f"if [ -e {measured} ]; then printf 'lat\\377\\376=\\303(\\n'; fi; touch {measured}; "
                 f"{BENCHMARK}")
        for flags in ((), ("--restart",)):
            with self.subTest(restart=bool(flags)):
                self.sb.remove(measured)
                iterations = "6" if flags else "3"
                c = Conversation(self.sb, "tuning", "--benchmark", bench, "--project", "demo", "--iterations",
                                 iterations, "--engine", "random", *flags).wait(630)
                self.assertEqual(c.code, 0, f"{c}\n{self.daemon.output()}")
                self.assertEqual(c.states()[-1], "Ending")
                final = c.displays()[-1]
                self.assertIn("The final optimization result is: ", final)
                self.assertIn("lat\ufffd\ufffd=\ufffd(", final)

    def test_feature_selection_then_search(self):
        wide = WideProject(self.sb)
        c = Conversation(self.sb, "tuning", "--benchmark", wide.benchmark, "--project", "wide",
                         "--iterations", "20", "--engine", "random", "--cycles", "1", "--filter-iters", "12",
                         "--filter-engine", "random").wait(600)
        self.assertEqual(c.code, 0, f"{c}\n{self.daemon.output()}")
        displays = c.displays()
        self.assertEqual(displays[1], "2.Starting to select the important parameters......")
        self.assertIn("\n Parameters reduced from 11 to 6.", displays)
        kept_text = displays[displays.index("\n Parameters reduced from 11 to 6.") + 1]
        m = re.fullmatch(r"The selected most important parameters is:\n (.*)\n", kept_text)
        self.assertIsNotNone(m, kept_text)
        kept = [item.split(":")[0] for item in m.group(1).split(",")]
        self.assertEqual(len(kept), 6)
        self.assertIn("3\u3001Start to tuning the system......", displays)

        states = c.states()
        restart = states.index("JobRestart")
        self.assertEqual(states[-1], "Ending")
        # The search after the cycle continues its log (the count includes the
        # cycle's iterations) and proposes only the kept parameters.
        search_sets = [params(content) for state, content in c.received()[restart:] if state == "BenchMark"]
        self.assertTrue(search_sets)
        for s in search_sets:
            self.assertEqual(sorted(s), sorted(kept))


class WideProject:
    """A project of eleven knobs k01..k11 in files below /run/wide whose cost
    weighs them 1024, 512, ... so that their importance differs."""

    def __init__(self, sb):
        objects = "".join(
            f"  - name: k{i:02d}\n    info:\n      get: cat /run/wide/k{i:02d}\n"
            f"      set: echo $value > /run/wide/k{i:02d}\n      type: discrete\n      dtype: int\n"
            f"      scope: [0, 8]\n      step: 1\n" for i in range(1, 12))
        sb.write("/etc/orveld/tuning/wide.yaml", "project: wide\nmaxiterations: 50\nobject:\n" + objects, 0o600)
        terms = " + ".join(f"{2 ** (12 - i)} * ($(cat /run/wide/k{i:02d}) - 4) * ($(cat /run/wide/k{i:02d}) - 4)"
                           for i in range(1, 12))
        sb.write("/run/wide/bench", f"#!/bin/sh\necho cost=$(({terms}))\n", 0o755)
        for i in range(1, 12):
            sb.write(f"/run/wide/k{i:02d}", "0\n")
        self.benchmark = "/run/wide/bench"


class ConversationFaultTest(TuningE2E):
    def test_busy_bad_order_and_disconnect(self):
        # The baseline is measured at once, every later benchmark waits for the gate.
        gate, passed = "/run/tuning-gate", "/run/tuning-passed"
        self.sb.remove(gate)
        self.sb.remove(passed)
        bench = (f"if [ -e {passed} ]; then while [ ! -e {gate} ]; do sleep 0.05; done; fi; "
                 f"touch {passed}; {BENCHMARK}")
        held = Conversation(self.sb, "tuning", "--benchmark", bench, "--project", "demo", "--iterations", "20",
                            "--engine", "random")
        # The first proposal has been applied and the client is measuring it;
        # it measures until the gate opens, however long the calls below take.
        self.assertTrue(held.wait_line("BenchMark\t", timeout=300), held)

        with self.subTest("a second call while one runs"):
            for args in (["tuning", "--benchmark", BENCHMARK, "--project", "demo", "--iterations", "5"],
                         ["restore", "demo"], ["send", "SyncConfig", "true"]):
                c = Conversation(self.sb, *args).wait(300)
                self.assertEqual(c.code, 2, c)
                self.assertIn(f"rpc failed: 2 {BUSY}", c.stderr)
                self.assertEqual(c.received(), [])

        with self.subTest("client gone mid-search"):
            urls = re.findall(r"optimizer put url is: (\S+?)\"", self.daemon.stderr)
            self.assertTrue(urls, self.daemon.output())
            url = urls[-1]
            held.kill()
            self.sb.write(gate, "")  # lets the benchmark the probe left behind end
            self.assertTrue(self.daemon.wait_for(f"delete task {url} success!", 300), self.daemon.output())
            self.assertEqual(self.engine.request(self.sb, "DELETE", url), 404, "the task is gone")

        with self.subTest("BenchMark before JobInit"):
            c = Conversation(self.sb, "send", "BenchMark", "cost=1").wait(300)
            self.assertEqual(c.code, 2, c)
            self.assertIn("rpc failed: 2 tuning message BenchMark came before a JobInit loaded a tuning project",
                          c.stderr)
            self.assertTrue(self.daemon.alive())

        with self.subTest("the daemon serves on"):
            c = self.search("--project", "demo", "--iterations", "3", "--engine", "random")
            self.assertEqual(c.states()[-1], "Ending")


class LongSearchTest(TuningE2E):
    def test_memory_stays_flat_over_200_iterations(self):
        long_project = "/etc/orveld/tuning/demo-long.yaml"
        self.sb.write(long_project, re.sub(r"(?m)^maxiterations: .*$", "maxiterations: 200",
                                           self.sb.read("/etc/orveld/tuning/demo.yaml")
                                           .replace("project: demo\n", "project: demo-long\n")), 0o600)
        try:
            # The first search makes what the daemon keeps for later ones.
            self.search("--project", "demo-long", "--iterations", "5", "--engine", "random")
            before = rss_kb(self.daemon)
            c = self.search("--project", "demo-long", "--iterations", "200", "--engine", "random", timeout=900)
            after = rss_kb(self.daemon)
        finally:
            self.sb.remove(long_project)
        self.assertEqual(c.states().count("BenchMark") + c.states().count("Threshold"), 200)
        print(f"\nresident memory over a 200-iteration search: {before} kB -> {after} kB", file=sys.stderr)
        self.assertLess(after - before, 1024, "resident memory grew by 1 MB or more")


def rss_kb(daemon):
    return int(daemon.status()["VmRSS"].split()[0])


# ---- two nodes -----------------------------------------------------------------

PORT = 50951
NODE1, NODE2, STRANGER = "10.203.0.1", "10.203.0.2", "10.203.1.3"
NODE2_ROOT = "/var/lib/orveld-node2"
PKI = "/etc/orveld/pki"


def node_config(address, network, pki, listen=None):
    """A node's configuration; `listen` is its [server] address when that is
    not the node's own address (0.0.0.0)."""
    return (f"[server]\nprotocol = tcp\naddress = {listen or address}\nport = {PORT}\n"
            f"connect = {NODE1},{NODE2}\n"
            f"grpc_tls = on\ntlsservercafile = {pki}/ca.crt\n"
            f"tlsservercertfile = {pki}/{address}.crt\ntlsserverkeyfile = {pki}/{address}.key\n"
            f"[system]\nnetwork = {network}\n[log]\nlevel = info\n")


def make_node_pki(directory):
    """A CA and, per node, one certificate for serving and calling that names
    the node by its IP address."""
    harness.openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=orveld nodes ca",
                    "-keyout", "ca.key", "-out", "ca.crt", cwd=directory)
    for ip in (NODE1, NODE2, STRANGER):
        ext = os.path.join(directory, f"{ip}.ext")
        with open(ext, "w") as f:
            f.write(f"subjectAltName=IP:{ip},IP:127.0.0.1\nextendedKeyUsage=serverAuth,clientAuth\n")
        harness.openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", f"/CN=node {ip}",
                        "-keyout", f"{ip}.key", "-out", f"{ip}.csr", cwd=directory)
        harness.openssl("x509", "-req", "-in", f"{ip}.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
                        "-days", "2", "-extfile", ext, "-out", f"{ip}.crt", cwd=directory)


def client_env(ip):
    return {"ORVELD_TLS": "yes", "ORVELD_CACERT": f"{PKI}/ca.crt", "ORVELD_CLIENTCERT": f"{PKI}/{ip}.crt",
            "ORVELD_CLIENTKEY": f"{PKI}/{ip}.key"}


def tls_flags(ip):
    return ("--ca", f"{PKI}/ca.crt", "--cert", f"{PKI}/{ip}.crt", "--key", f"{PKI}/{ip}.key")


class NodeSyncTest(harness.SandboxTest):
    """Node 1 in the sandbox's namespace, node 2 in "remote" with its own
    /etc/orveld and /run, and a third namespace whose address is in no
    connect list."""

    sandbox_remote = True

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        sb = cls.sb
        pki = tempfile.mkdtemp(prefix="orveld-node-pki-")
        try:
            make_node_pki(pki)
            for name in os.listdir(pki):
                if name.endswith((".crt", ".key")):
                    with open(os.path.join(pki, name)) as f:
                        sb.write(f"{PKI}/{name}", f.read(), 0o600)
        finally:
            shutil.rmtree(pki, ignore_errors=True)
        sb.install_fake("listen")
        for cmd in (["ip", "netns", "add", "third"],
                    ["ip", "link", "add", "veth2", "type", "veth", "peer", "name", "veth3"],
                    ["ip", "link", "set", "veth3", "netns", "third"],
                    ["ip", "addr", "add", "10.203.1.1/24", "dev", "veth2"],
                    ["ip", "link", "set", "veth2", "up"],
                    ["ip", "-n", "third", "addr", "add", f"{STRANGER}/24", "dev", "veth3"],
                    ["ip", "-n", "third", "link", "set", "veth3", "up"],
                    ["ip", "-n", "third", "link", "set", "lo", "up"],
                    ["ip", "-n", "third", "route", "add", "default", "via", "10.203.1.1"]):
            r = sb.run(cmd)
            if r.returncode != 0:
                raise AssertionError(f"{cmd}: {r.stderr}")

        # Node 2's own configuration directory and /run.
        shutil.copytree(sb.path("/etc/orveld"), sb.path(NODE2_ROOT + "/etc"), symlinks=True)
        os.makedirs(sb.path(NODE2_ROOT + "/run"))
        sb.write(NODE2_ROOT + "/etc/orveld.cnf", node_config(NODE2, "veth1", PKI), 0o600)
        cls.node2 = Daemon(sb, env=client_env(NODE2), notify=True, prefix=[
            "ip", "netns", "exec", "remote", "sh", "-c",
            f"mount -n --bind {NODE2_ROOT}/etc /etc/orveld && mount -n --bind {NODE2_ROOT}/run /run && "
            'exec "$0" "$@"'])
        # Node 1 listens on every address, so its own entry of connect is
        # known only by its address, not by the text of [server] address.
        sb.write_config(node_config(NODE1, "veth0", PKI, listen="0.0.0.0"))
        cls.node1 = Daemon(sb, env=client_env(NODE1), notify=True)
        for d in (cls.node1, cls.node2):
            if d.wait_ready(30) is None:
                raise AssertionError(f"node not ready\n{d.output()}")
        cls.engine = Engine(sb)

    @classmethod
    def tearDownClass(cls):
        cls.engine.stop()
        cls.node1.stop()
        cls.node2.stop()
        super().tearDownClass()

    def node2_knobs(self):
        return demo_knobs(self.sb, NODE2_ROOT + DEMO_STATE)

    def test_search_on_one_node_sets_the_other(self):
        c = Conversation(self.sb, "tuning", "--benchmark", BENCHMARK, "--project", "demo", "--iterations", "4",
                         "--engine", "random", conn=("--tcp", f"{NODE1}:{PORT}", *tls_flags(NODE1))).wait(300)
        self.assertEqual(c.code, 0, f"{c}\n{self.node1.output()}\n{self.node2.output()}")
        m = FINAL.search(c.displays()[-1])
        self.assertIsNotNone(m, c)
        best = params(m.group(1))
        self.assertNotEqual(best, DEFAULTS)
        self.assertEqual(demo_knobs(self.sb), best)
        self.assertEqual(self.node2_knobs(), best, "node 2 carries the applied set")
        self.assertIn(f"server {NODE2} reply status success", self.node1.stderr)
        self.assertNotIn("server 10.203.0.1 reply", self.node1.stderr, "a node never syncs itself")

        # A restore on node 1 puts node 2 back as well.
        r = Conversation(self.sb, "restore", "demo", conn=("--tcp", f"{NODE1}:{PORT}", *tls_flags(NODE1))).wait(60)
        self.assertEqual(r.code, 0, r)
        restored = params(self.sb.read(RESTORE))
        self.assertEqual(demo_knobs(self.sb), restored)
        self.assertEqual(self.node2_knobs(), restored)

    def test_caller_outside_connect_is_refused(self):
        before = demo_knobs(self.sb)
        log_before = len(self.node1.stderr)
        c = Conversation(self.sb, "send", "SyncConfig", f"{DEMO} set threads 31",
                         conn=("--tcp", f"{NODE1}:{PORT}", *tls_flags(STRANGER)), netns="third").wait(60)
        self.assertEqual(c.code, 2, c)
        self.assertRegex(c.stderr, rf"rpc failed: 2 refused to sync config from ipv4:{re.escape(STRANGER)}:\d+: "
                                   r"the caller is neither local nor a node of \[server\] connect")
        self.assertEqual(c.received(), [])
        self.assertEqual(demo_knobs(self.sb), before, "nothing ran")
        self.assertNotIn("setting params is", self.node1.stderr[log_before:])

        # The same message from a node of connect runs.
        ok = Conversation(self.sb, "send", "SyncConfig", f"{DEMO} set threads 31",
                          conn=("--tcp", f"{NODE1}:{PORT}", *tls_flags(NODE2)), netns="remote").wait(60)
        self.assertEqual(ok.code, 0, f"{ok}\n{self.node1.output()}")
        self.assertEqual(ok.received(), [("Ending", "")])
        self.assertEqual(demo_knobs(self.sb)["threads"], 31)


if __name__ == "__main__":
    harness.main()
