#!/usr/bin/env python3
"""End-to-end tests of workload recognition: the Analysis, Collection and
Training calls of the real daemon with its real stand-in analysis service
(started by the daemon, settings in a private tree, statistics from the
machine), the real stand-in engine service and the delivered model.

Run as root:  ORVELD_BUILD_DIR=<build> tests/e2e/test_analysis.py [TestClass ...]
Exits 77 (skipped) when the sandbox cannot be made here.
"""

import json
import os
import re
import signal
import stat
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import CONFIG, PROBE  # noqa: E402
from test_profile_calls import HPC, START  # noqa: E402

ROOT = "/var/lib/orveld-e2e/root"
WORK = "/var/lib/orveld-e2e/work"
ENGINE = "/usr/libexec/orveld/engine/engine.py"
ENGINE_LOG = "/run/orveld-e2e-engine.log"
# The engine stand-in needs scikit-learn, which Debian's interpreter has.
ENGINE_PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
# The stand-ins append the monotonic clock's readings around every request
# they handle to this file.
TIMES_ENV = "ORVELD_REST_TIMES"
REST_TIMES = "/run/orveld-e2e-rest-times.jsonl"
# Samples of one analysis's collection, one a second.
SAMPLES = 3

STEP1 = "1. Analysis system runtime information: CPU Memory IO and Network..."
STEP2 = "\n 2. Current System Workload Characterization is {}"
COMPLETED = "Completed optimization, please restart application!"
BUSY = "dynamic optimizer search or analysis has been in running"
HPC_APPS = "mpi and openmp simulations, numerical solvers"


class DataFileLine:
    """Equal to the stand-in's last pipe line, which names the data file that
    the call made for its own collection."""

    PATTERN = re.compile(r"finished collecting data into /run/orveld/\.orveld-data-(\w{6})/test-\1\.csv")

    def __eq__(self, other):
        return isinstance(other, str) and self.PATTERN.fullmatch(other) is not None

    def __repr__(self):
        return f"<{self.PATTERN.pattern}>"


# What the analysis stand-in writes into the pipe of one analysis.
PIPE_LINES = ([f"start to collect {SAMPLES} samples every 1s"]
              + [f"collected sample {i}/{SAMPLES}" for i in range(1, SAMPLES + 1)]
              + [DataFileLine()])
# The one rule of the class hpc: compaction stalls turn defrag off, else the
# profile's value is put back.
HPC_RULE = re.compile(r"response from server:map\[sys:([-\d.e+]+) util:([-\d.e+]+)\]")

# Entries of /run/orveld that outlive a call: the socket and the analysis
# service's process group.
RUN_ORVELD_KEPT = {"orveld.sock", "analysis.pgid"}
# Where the engine stores uploads (its transfer directory is /etc/orveld).
# The daemon removes the copy of the data file it had classified; the engine
# keeps the training archives it was sent.
CLASSIFICATION_UPLOADS = "/etc/orveld/classification"
TRAINING_UPLOADS = "/etc/orveld/training"


def record(name, status=""):
    return {"Name": name, "Status": status, "Description": ""}


def info(lines):
    return [record(line, "INFO") for line in lines]


def block_device():
    """A disk of /proc/diskstats that is not a loop, RAM or mapper device."""
    with open("/proc/diskstats") as f:
        names = [line.split()[2] for line in f if len(line.split()) > 3]
    for name in names:
        if not name.startswith(("loop", "ram", "zram", "dm-", "md", "sr", "nbd")):
            return name
    return names[0] if names else "sda"


# The engine logs one line per verdict: the data file, the class, the limiting
# resource and the mean probability it reported.
VERDICT = re.compile(r"classified (\S+) as (\S+) \(resource \S+\) with mean probability ([\d.]+)")


def engine_log(sb):
    """The engine's log in the sandbox sb; "" when there is none."""
    return sb.read(ENGINE_LOG) if sb.exists(ENGINE_LOG) else ""


def start_engine(sb, env=None, stdout=None):
    """Starts the engine stand-in in the sandbox sb with the daemon's settings,
    its log going to a fresh ENGINE_LOG; returns its process. The caller
    waits for "listening" in the log."""
    sb.remove(ENGINE_LOG)
    return sb.popen(["sh", "-c", f'exec {ENGINE_PYTHON} {ENGINE} {CONFIG} 2>"{ENGINE_LOG}"'],
                    env=env, stdin=subprocess.DEVNULL, stdout=stdout)


def verdict(sb):
    """(class, mean probability) of the engine's last verdict in the sandbox
    sb; an error text in place of the class when there is none."""
    log = engine_log(sb)
    found = VERDICT.findall(log)
    if not found:
        return f"no verdict in the engine's log: {log[-2000:]}", 0.0
    _, got, share = found[-1]
    return got, float(share)


class CpuLoad:
    """stress-ng with one arithmetic worker per CPU of the machine (or as many
    as given), inside the sandbox, in a process group of its own.

    The delivered model learnt the compute class from loads of this kind
    recorded beside ordinary other work (a service answering requests, a
    daemon making system calls) of up to half the CPUs, so other work of that
    kind beside it does not change the verdict. The network columns count
    this sandbox's own interfaces, so other tests' traffic does not show."""

    def __init__(self, sb, workers=None):
        self.sb = sb
        workers = workers or os.cpu_count()
        # nsenter leads a process group that stress-ng and its workers join.
        self.proc = sb.popen(["stress-ng", "--cpu", str(workers), "--cpu-method", "matrixprod",
                              "--quiet", "--timeout", "0"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        # Until every worker runs and the load shows in /proc/stat.
        time.sleep(2)

    def close(self):
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait(10)
        left = harness.wait_until(lambda: not any(p.cmdline[:1] == ["stress-ng"] and p.state != "Z"
                                                  for p in self.sb.procs()), 10)
        if not left:
            raise AssertionError(f"stress-ng still runs: {self.sb.procs()}")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class RecognitionE2E(harness.SandboxTest):
    """A sandbox per class; per test the private settings tree, the daemon
    and the engine service. After every test, whatever its outcome, no named
    pipe, classified copy or local training archive is left, and the engine
    holds just the archives of the trainings that uploaded one."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        base = re.sub(r"(?m)^sample_num *=.*$", f"sample_num = {SAMPLES}", cls.sb.read(CONFIG))
        cls.config = harness.analysis_config(base, ROOT)

    def setUp(self):
        harness.make_settings_tree(self.sb, ROOT)
        os.makedirs(self.sb.path(WORK), exist_ok=True)
        self.daemon = None
        self.engine = None
        self.uploaded_for_training = []
        self.addCleanup(self.assertNothingLeftBehind)
        self.addCleanup(self.stop_services)
        self.sb.remove(REST_TIMES)
        env = {TIMES_ENV: REST_TIMES}
        self.sb.write_config(self.config)
        self.daemon = harness.Daemon(self.sb, env=env, notify=True)
        if self.daemon.wait_ready(60) is None or not self.daemon.wait_for("pyservice has been started", 60):
            self.fail(f"daemon not ready\n{self.daemon.output()}")
        self.engine = start_engine(self.sb, env=env)
        if not harness.wait_until(lambda: "listening" in engine_log(self.sb), 30):
            self.fail(f"engine service did not start: {engine_log(self.sb)}")

    def stop_services(self):
        if self.engine is not None:
            for pid in harness.host_children(self.engine.pid):
                os.kill(pid, signal.SIGTERM)
            self.engine.wait(10)
        if self.daemon is not None:
            self.daemon.stop()

    def output(self):
        return f"{self.daemon.output()}--- engine ---\n{engine_log(self.sb)}"

    def listing(self, d):
        return sorted(os.listdir(self.sb.path(d))) if self.sb.exists(d) else []

    def assertNothingLeftBehind(self):
        fifos = [n for n in self.listing("/run") if stat.S_ISFIFO(os.lstat(self.sb.path(f"/run/{n}")).st_mode)]
        self.assertEqual(fifos, [], "named pipes left in /run")
        self.assertEqual(self.listing(CLASSIFICATION_UPLOADS), [], "classified copies left")
        self.assertEqual(set(self.listing("/run/orveld")) - RUN_ORVELD_KEPT, set(), "archives left in /run/orveld")
        # One archive per Training call that got as far as the upload, named
        # after its data directory and the day.
        kept = [re.sub(r"-\d{8}\.tar\.gz$", "", n) for n in self.listing(TRAINING_UPLOADS)]
        self.assertEqual(kept, sorted(self.uploaded_for_training), self.listing(TRAINING_UPLOADS))
        for n in self.listing(TRAINING_UPLOADS):
            self.sb.remove(f"{TRAINING_UPLOADS}/{n}")

    def tree(self):
        return harness.read_settings(self.sb, ROOT)

    def history(self):
        return harness.sql(self.sb, "SELECT profile_id FROM profile_log ORDER BY id")

    def active_classes(self):
        return harness.sql(self.sb, "SELECT class FROM class_profile WHERE active != 0")

    def analysis(self, timeout=120, **request):
        """One Analysis call to its end; its reply gets the clock reading from
        before the call as `started`."""
        started = time.monotonic()
        reply = harness.call(self.sb, "Analysis", request, timeout)
        reply.started = started
        return reply

    def assertServed(self, reply):
        self.assertEqual(reply.code, 0, f"{reply}\n{self.output()}")

    def assertStep2(self, item, apps=None):
        """item is the characterisation record, naming apps (or the
        applications of any class)."""
        prefix = STEP2.format("")
        self.assertEqual(item["Status"], "", item)
        self.assertTrue(item["Name"].startswith(prefix), item)
        known = apps or {row["apps"] for row in harness.sql(self.sb, "SELECT apps FROM class_apps")}
        self.assertIn(item["Name"][len(prefix):], known)

    def rest_requests(self, reply):
        """(method, path, start, end) of every request the stand-ins handled
        during the call that gave reply."""
        if not self.sb.exists(REST_TIMES):
            return []
        rows = [json.loads(line) for line in self.sb.read(REST_TIMES).splitlines() if line.strip()]
        return [(r["method"], r["resource"], r["start"], r["end"]) for r in rows
                if reply.started <= r["start"] and r["end"] <= reply.ended]


class CharacterizationTest(RecognitionE2E):
    def test_characterization_reports_and_changes_nothing(self):
        r = self.analysis(Characterization=True)
        self.assertServed(r)
        self.assertEqual(r.items[:-1], [record(STEP1)] + info(PIPE_LINES))
        self.assertStep2(r.items[-1])
        self.assertEqual(self.tree(), START)
        self.assertEqual(self.history(), [])
        self.assertEqual(self.active_classes(), [])
        # Sampled, uploaded and classified; nothing else was asked of the stand-ins.
        self.assertEqual([(m, p) for m, p, _, _ in self.rest_requests(r)],
                         [("POST", "/v1/collector"), ("POST", "/v1/transfer"), ("POST", "/v1/classification")])


class FullAnalysisTest(RecognitionE2E):
    def test_compute_load_activates_its_class_then_finds_it_active(self):
        with CpuLoad(self.sb):
            first = self.analysis()
            self.assertServed(first)
            sys.stderr.write(f"compute load recognised as {verdict(self.sb)}\n")
            after_first = (self.tree(), self.history(), self.active_classes())
            # An activation records its class in the history but marks no
            # class active, and a rollback clears the marks when it ends: the
            # mark comes from the database, as in one delivered with it set.
            harness.sql(self.sb, "UPDATE class_profile SET active = 1 WHERE class = 'hpc'")
            second = self.analysis()
        out = self.daemon.stderr

        with self.subTest("recognised, activated and tuned by its rules"):
            head = [record(STEP1)] + info(PIPE_LINES) + [
                record(STEP2.format(HPC_APPS)), record("\n 3. Build the best resource model..."),
                record("\n 4. Match profile: hpc-compute"), record("\n 5. bengin to set static profile")]
            self.assertEqual(first.items[:len(head)], head, out)
            tail = [record("\n 6. bengin to set dynamic profile"), record(COMPLETED)]
            self.assertEqual(first.items[-2:], tail)
            activation = first.items[len(head):-2]
            # One record per group and section, and the profile's tips.
            self.assertTrue(activation and all(i["Status"] in ("SUCCESS", "SUGGEST") for i in activation),
                            activation)
            for key in HPC:
                self.assertTrue(any(key in i["Description"] for i in activation), (key, activation))
            self.assertIn("begin to dynamic tuning depending on rules", out)
            rule = HPC_RULE.search(out)
            self.assertIsNotNone(rule, out)
            stalls = float(rule[1]) > 20 and float(rule[2]) > 80
            defrag = "never" if stalls else HPC["/sys/kernel/mm/transparent_hugepage/defrag"]
            self.assertEqual(after_first, ({**START, **HPC, "/sys/kernel/mm/transparent_hugepage/defrag": defrag},
                                           [{"profile_id": "hpc"}], []))

        with self.subTest("the same load again: the class is already active"):
            self.assertServed(second)
            self.assertEqual(second.items, [record(STEP1)] + info(PIPE_LINES))
            self.assertIn("analysis result hpc is the same with current active workload type", out)
            self.assertEqual((self.tree(), self.history()), after_first[:2])


class BusyTest(RecognitionE2E):
    def test_full_analysis_excludes_another_but_not_a_characterization(self):
        first = harness.Call(self.sb, "Analysis", {}, timeout=120)
        # The lock is taken before the first record, and the collection runs
        # for SAMPLES seconds after the first pipe line.
        self.assertTrue(harness.wait_until(lambda: len(first.items()) >= 2, 30), first.items())

        busy = harness.call(self.sb, "Analysis", {}, 30)
        self.assertFalse(first.done(), "the first analysis ended before the second was refused")
        self.assertEqual((busy.code, busy.items, busy.error()), (2, [], BUSY), busy)

        beside = self.analysis(Characterization=True)
        self.assertServed(beside)
        self.assertEqual(beside.items[:-1], [record(STEP1)] + info(PIPE_LINES))
        self.assertStep2(beside.items[-1])

        done = first.wait(120)
        self.assertServed(done)
        self.assertEqual(done.items[-1], record(COMPLETED), done.items)
        self.assertEqual(len(self.history()), 1)


    def signal_service(self, sig):
        """Sends sig to the analysis service's process group."""
        child = self.daemon.child()
        self.assertIsNotNone(child, self.output())
        r = self.sb.run(["kill", f"-{sig}", "--", f"-{child.pgid}"], timeout=10)
        self.assertEqual(r.returncode, 0, r)

    def test_call_given_up_while_the_service_is_stopped_holds_nothing(self):
        self.signal_service("STOP")
        stopped = True
        try:
            # The client gives up at its deadline while the collection waits
            # for the stopped service.
            first = harness.call(self.sb, "Analysis", {}, 3)
            self.assertNotEqual(first.code, 0, first)
            self.assertEqual(first.items, [record(STEP1)], first)
            # Its try-lock and data file are free at once (the daemon notices
            # within a second): the next full analysis is not refused, and it
            # too ends when its client leaves.
            time.sleep(1.5)
            second = harness.call(self.sb, "Analysis", {}, 3)
            self.assertNotEqual(second.error(), BUSY, second)
            self.assertEqual(second.items, [record(STEP1)], second)
            self.signal_service("CONT")
            stopped = False
            # The service now answers the abandoned collections; neither call
            # goes on with them.
            time.sleep(SAMPLES + 3)
        finally:
            if stopped:
                self.signal_service("CONT")
        self.assertNotIn("bengin to set static profile", self.daemon.stderr)
        self.assertEqual((self.tree(), self.history(), self.active_classes()), (START, [], []))
        # Served at once again.
        self.assertServed(self.analysis(Characterization=True))


class CollectionTrainingTest(RecognitionE2E):
    def collect(self, out, workload, cls):
        r = harness.call(self.sb, "Collection", {
            "Interval": 1, "Duration": SAMPLES, "Workload": workload, "OutputPath": out,
            "Block": block_device(), "Network": "veth0", "Type": cls}, 60)
        self.assertServed(r)
        self.assertEqual(len(r.items), 2, r.items)
        self.assertEqual(r.items[0], record("start to collect data"))
        done = re.fullmatch(rf"generate ({re.escape(out)}/{workload}-\d{{8}}-\d{{6}}\.csv) successfully",
                            r.items[1]["Name"])
        self.assertIsNotNone(done, r.items)
        return done[1]

    def test_collect_then_train_a_model_that_analysis_can_name(self):
        out = f"{WORK}/samples"
        os.makedirs(self.sb.path(out))

        with self.subTest("Collection writes the file its last record names"):
            path = self.collect(out, "sampled", "web")
            self.assertEqual(stat.S_IMODE(os.stat(self.sb.path(path)).st_mode), 0o600)
            rows = self.sb.read(path).splitlines()
            self.assertEqual(len(rows), SAMPLES + 1, rows)
            self.assertEqual(rows[0].rsplit(",", 1)[1], "workload.type")
            # The label is the class's include text and the class.
            self.assertTrue(all(row.endswith(":web") for row in rows[1:]), rows)

        with self.subTest("Training stores a model under the output path's last element"):
            r = harness.call(self.sb, "Training", {"DataPath": out, "OutputPath": f"{WORK}/e2e-model"}, 300)
            self.uploaded_for_training.append("samples")
            self.assertServed(r)
            self.assertEqual(r.items, [record("training the self collect data success")])
            self.assertTrue(self.sb.exists("/usr/libexec/orveld/analysis/models/e2e-model.model"))

        with self.subTest("Analysis names the model"):
            # Trained on one class only, the model knows no other answer; the
            # delivered one would not say web here.
            r = self.analysis(Characterization=True, Model="e2e-model")
            self.assertServed(r)
            self.assertEqual(r.items[:-1], [record(STEP1)] + info(PIPE_LINES))
            self.assertStep2(r.items[-1], {"http servers, reverse proxies, api gateways"})

        with self.subTest("Analysis names a model that does not exist"):
            r = self.analysis(Characterization=True, Model="no-such-model")
            self.assertEqual((r.code, r.error()), (2, "online learning failed"), r)
            self.assertEqual(r.items, [record(STEP1)] + info(PIPE_LINES) + [record("online learning failed")])

    def test_failed_trainings(self):
        self.sb.write(f"{WORK}/texts/notes.txt", "no samples here\n")
        for data_path, refused_by_engine in ((f"{WORK}/missing", False), (f"{WORK}/texts", True)):
            with self.subTest(data_path):
                r = harness.call(self.sb, "Training", {"DataPath": data_path, "OutputPath": "e2e-none"}, 60)
                self.assertEqual(r.code, 2, r)
                if refused_by_engine:
                    self.uploaded_for_training.append("texts")
                    self.assertEqual((r.error(), r.items), ("training data failed", []))
                else:
                    self.assertTrue(r.error())
                    self.assertEqual(r.items, [record(r.error())])
        self.assertFalse(self.sb.exists("/usr/libexec/orveld/analysis/models/e2e-none.model"))


def covered(intervals, start, end):
    """Seconds of [start, end] that the union of intervals covers."""
    total, reach = 0.0, start
    for a, b in sorted(intervals):
        a, b = max(a, reach), min(b, end)
        if b > a:
            total += b - a
            reach = b
    return total


def kb(text):
    return int(text.split()[0])


class MeasureTest(RecognitionE2E):
    """The daemon's own share of a full Analysis, and its memory over many
    calls. Run alone: other loads would inflate the first figure."""

    def own_time(self, reply):
        """Seconds of the call that the daemon spent outside the stand-ins,
        from its first record to its last (the Analysis road has no fixed
        waits of its own)."""
        start, end = reply.times[0], reply.times[-1]
        spans = [(a, b) for _, _, a, b in self.rest_requests(reply)]
        return end - start - covered(spans, start, end), len(spans)

    def test_daemon_time_of_a_full_analysis(self):
        figures = []
        for _ in range(5):
            r = self.analysis()
            self.assertServed(r)
            self.assertEqual(r.items[-1], record(COMPLETED))
            figures.append(self.own_time(r))
            self.assertEqual(harness.call(self.sb, "ProfileRollback", {}, 60).code, 0)
        own = sorted(t for t, _ in figures)
        print(f"\ndaemon's own time in a full Analysis: median {own[len(own) // 2] * 1000:.1f} ms, "
              f"all {[round(t * 1000, 1) for t in own]} ms, stand-in requests per call "
              f"{[n for _, n in figures]}", file=sys.stderr)
        # The goal is 50 ms; twice that still passes on a busy machine, while
        # a wait or a reconnecting loop in the daemon does not.
        self.assertLess(own[len(own) // 2], 0.1)

    def test_memory_over_many_analyses(self):
        # Collections of a twentieth of a second keep the calls short.
        harness.sql(self.sb, "UPDATE collection SET metrics = replace(metrics, '--interval=1', '--interval=0.05')")
        r = self.analysis(Characterization=True)
        self.assertServed(r)
        first = self.daemon.status()
        for i in range(100):
            full = i % 25 == 0
            r = self.analysis() if full else self.analysis(Characterization=True)
            self.assertServed(r)
            if full:
                self.assertEqual(harness.call(self.sb, "ProfileRollback", {}, 60).code, 0)
        last = self.daemon.status()
        print(f"\nafter the first Analysis: VmRSS {first['VmRSS']}, RssAnon {first['RssAnon']}; "
              f"after 100 more: VmRSS {last['VmRSS']}, RssAnon {last['RssAnon']}", file=sys.stderr)
        self.assertLess(kb(last["VmRSS"]) - kb(first["VmRSS"]), 1024, (first, last))


class RemoteCallerTest(harness.SandboxTest):
    """The daemon on TCP; the veth peer lives in the namespace "remote"."""

    sandbox_remote = True
    PORT = 50932

    def test_collection_and_training_refused_to_another_host(self):
        self.sb.write_config(f"[server]\nprotocol = tcp\naddress = 0.0.0.0\nport = {self.PORT}\n"
                             "[system]\nnetwork = veth0\n[log]\nlevel = info\n")
        self.sb.install_fake("listen")
        daemon = harness.Daemon(self.sb, notify=True)
        self.addCleanup(daemon.stop)
        self.assertIsNotNone(daemon.wait_ready(30), daemon.output())
        # Invalid fields: the refusal comes before any input is checked.
        calls = [("Collection", {"Interval": 0, "Workload": "a b", "Type": "no-such"},
                  "the collection command can not be remotely operated", "input:a b is invalid"),
                 ("Training", {"DataPath": "/no/such/dir", "OutputPath": "x"},
                  "the train command can not be remotely operated", None)]
        for method, request, refusal, local_error in calls:
            for remote in (True, False):
                with self.subTest(method=method, remote=remote):
                    args = [PROBE, "--tcp", f"10.203.0.1:{self.PORT}", "--timeout", "20", "call", method,
                            json.dumps(request)]
                    r = self.sb.run(["ip", "netns", "exec", "remote", *args] if remote else args, timeout=40)
                    error = harness.Reply(r.returncode, [], [], r.stderr, None).error()
                    self.assertEqual(r.returncode, 2, r)
                    if remote:
                        self.assertEqual((error, r.stdout), (refusal, ""))
                    else:
                        self.assertNotEqual(error, refusal)
                        if local_error:
                            self.assertEqual(error, local_error)


if __name__ == "__main__":
    harness.main()
