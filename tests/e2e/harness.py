"""Helpers of the end-to-end tests: a sandbox handle, the daemon under test,
the fake analysis service and small /proc readers.

A Sandbox holds a sandbox of tests/sandbox/run open with a placeholder
command; the test reaches into it with nsenter (processes) and through
/proc/PID/root (files), so every daemon, probe and fake runs inside while the
test itself stays outside. Used from the test's main thread only; a Daemon's
output readers are its own threads.
"""

import codecs
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD_DIR = os.path.abspath(os.environ.get("ORVELD_BUILD_DIR") or os.path.join(SOURCE_DIR, "build"))
RUNNER = os.path.join(SOURCE_DIR, "tests", "sandbox", "run")
FAKE = os.path.join(SOURCE_DIR, "tests", "fakes", "app_rest.py")
PROBE = os.path.join(BUILD_DIR, "tests", "orveld_probe")

DAEMON = "/usr/bin/orveld"
CONFIG = "/etc/orveld/orveld.cnf"
FAKE_SCRIPT = "/etc/orveld/fake.json"
FAKE_LOG = "/run/orveld-fake/requests.jsonl"
ANALYSIS = "/usr/libexec/orveld/analysis/app_rest.py"
SOCKET = "/var/run/orveld/orveld.sock"
MODULES = "/usr/lib/orveld/modules"
CHILD_CMDLINE = ["sh", "-c", f"python3 {ANALYSIS} {CONFIG}"]

# Files the tests create only inside sandboxes; none may appear on the host.
HOST_WATCH = ("/etc/orveld", "/usr/bin/orveld", "/usr/lib/orveld", "/usr/libexec/orveld",
              "/var/lib/orveld", "/run/orveld", "/dev/log")


def missing_requirements():
    """Why the end-to-end tests cannot run here, or None."""
    if os.geteuid() != 0:
        return "end-to-end tests need root"
    for tool in ("unshare", "nsenter", "mount", "ip", "cmake", "openssl"):
        if shutil.which(tool) is None:
            return f"end-to-end tests need {tool}"
    for path in (os.path.join(BUILD_DIR, "orveld"), PROBE):
        if not os.path.exists(path):
            return f"{path} is not built (set ORVELD_BUILD_DIR)"
    try:
        r = subprocess.run(["unshare", "--mount", "--net", "--pid", "--fork", "true"],
                           stderr=subprocess.PIPE, timeout=10)
    except subprocess.TimeoutExpired:
        return "unshare hangs"
    if r.returncode != 0:
        return f"unshare is not usable: {r.stderr.decode(errors='replace').strip()}"
    return None


# A sanitizer report (sanitizer builds): the last line of the address, leak
# and thread ones, the first of an undefined-behaviour one.
SANITIZER_REPORT = re.compile(r"^SUMMARY: \w+Sanitizer:|^\S+: runtime error: ", re.M)


def host_snapshot():
    return {p for p in HOST_WATCH if os.path.lexists(p)}


def main():
    """Runs the test file's tests, or exits 77 (skipped) when this host cannot
    make the sandbox."""
    why = missing_requirements()
    if why:
        print(f"skipped: {why}", file=sys.stderr)
        sys.exit(77)
    unittest.main(verbosity=2)


class SandboxTest(unittest.TestCase):
    """Base of every end-to-end test: one sandbox per test class, and a check
    that the host gained none of the files the tests make."""

    sandbox_remote = False

    @classmethod
    def setUpClass(cls):
        cls.host_before = host_snapshot()
        cls.sb = Sandbox(remote=cls.sandbox_remote)

    @classmethod
    def tearDownClass(cls):
        cls.sb.close()
        appeared = host_snapshot() - cls.host_before
        if appeared:
            raise AssertionError(f"the host gained {sorted(appeared)}")


class Proc:
    """One process as the sandbox's own /proc shows it (namespace PIDs)."""

    def __init__(self, pid, ppid, pgid, state, cmdline):
        self.pid, self.ppid, self.pgid, self.state, self.cmdline = pid, ppid, pgid, state, cmdline

    def __repr__(self):
        return f"Proc(pid={self.pid} ppid={self.ppid} pgid={self.pgid} {self.state} {self.cmdline})"


def read_proc(proc_root):
    procs = []
    for entry in os.listdir(proc_root):
        if not entry.isdigit():
            continue
        try:
            with open(f"{proc_root}/{entry}/stat") as f:
                stat = f.read()
            with open(f"{proc_root}/{entry}/cmdline", "rb") as f:
                cmdline = [a.decode(errors="replace") for a in f.read().split(b"\0")[:-1]]
        except OSError:
            continue
        fields = stat[stat.rfind(")") + 2:].split()
        procs.append(Proc(int(entry), int(fields[1]), int(fields[2]), fields[0], cmdline))
    return procs


def host_children(ppid):
    kids = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    stat = f.read()
            except OSError:
                continue
            if int(stat[stat.rfind(")") + 2:].split()[1]) == ppid:
                kids.append(int(entry))
    return kids


def kill_children(proc, sig=signal.SIGKILL):
    """Signals the processes that proc (an nsenter) started in the sandbox."""
    for pid in host_children(proc.pid):
        try:
            os.kill(pid, sig)
        except ProcessLookupError:
            pass


def wait_until(predicate, timeout, interval=0.05):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


class Sandbox:
    def __init__(self, remote=False):
        self.tmp = tempfile.mkdtemp(prefix="orveld-e2e-")
        self.log_path = os.path.join(self.tmp, "runner.log")
        pidfile = os.path.join(self.tmp, "sandbox.pid")
        cmd = [RUNNER, "--build", BUILD_DIR, "--pidfile", pidfile]
        if remote:
            cmd.append("--remote")
        with open(self.log_path, "w") as log:
            self.runner = subprocess.Popen(cmd + ["--", "sleep", "infinity"],
                                           stdout=log, stderr=subprocess.STDOUT)
        ok = wait_until(lambda: os.path.exists(pidfile) or self.runner.poll() is not None, 60)
        if not ok or not os.path.exists(pidfile):
            self.close()
            with open(self.log_path) as f:
                raise RuntimeError(f"sandbox did not start: {f.read()}")
        with open(pidfile) as f:
            self.pid = int(f.read())
        self.root = f"/proc/{self.pid}/root"

    def close(self):
        if self.runner.poll() is None:
            try:
                os.kill(self.pid, signal.SIGKILL)
            except (AttributeError, ProcessLookupError):
                self.runner.kill()
            self.runner.wait(30)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # ---- files -----------------------------------------------------------
    def path(self, p):
        return self.root + p

    def write(self, p, data, mode=0o644):
        full = self.path(p)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb" if isinstance(data, bytes) else "w") as f:
            f.write(data)
        os.chmod(full, mode)

    def read(self, p):
        with open(self.path(p)) as f:
            return f.read()

    def exists(self, p):
        return os.path.lexists(self.path(p))

    def remove(self, p):
        full = self.path(p)
        if os.path.isdir(full) and not os.path.islink(full):
            shutil.rmtree(full)
        elif os.path.lexists(full):
            os.remove(full)

    def write_config(self, text):
        self.write(CONFIG, text, 0o600)

    def install_fake(self, mode, **script):
        """Installs the fake analysis service with the given behaviour."""
        with open(FAKE) as f:
            self.write(ANALYSIS, f.read(), 0o755)
        self.write(FAKE_SCRIPT, json.dumps({"mode": mode, **script}))

    # ---- processes ---------------------------------------------------------
    def popen(self, args, env=None, **kw):
        full_env = dict(os.environ)
        full_env.update(env or {})
        return subprocess.Popen(["nsenter", "-t", str(self.pid), "-m", "-n", "-p", "--", *args],
                                env=full_env, umask=0o022, **kw)

    def run(self, args, timeout=60, env=None):
        p = self.popen(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            out, err = p.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            p.kill()
            out, err = p.communicate()
            raise
        if SANITIZER_REPORT.search(err):
            raise AssertionError(f"sanitizer report from {args}\n{err}")
        return subprocess.CompletedProcess(args, p.returncode, out, err)

    def probe(self, *args, timeout=30):
        return self.run([PROBE, *args], timeout=timeout)

    def procs(self):
        return read_proc(self.path("/proc"))

    def strays(self):
        """Live processes other than the sandbox's init and its placeholder."""
        return [p for p in self.procs()
                if p.state != "Z" and p.pid != 1
                and not (p.ppid == 1 and p.cmdline == ["sleep", "infinity"])]

    def bind_datagram(self, p):
        """Binds a datagram socket at path p inside the sandbox."""
        s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        full = self.path(p)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        if os.path.lexists(full):
            os.remove(full)
        s.bind(full)
        return s


HOLD_PORT = """
import socket, sys, time
port, reuse = int(sys.argv[1]), sys.argv[2] == "reuseport"
held = []
for family, host in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
    s = socket.socket(family, socket.SOCK_STREAM)
    if reuse:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    try:
        s.bind((host, port))
        s.listen(16)
        held.append(s)
    except OSError:
        pass
print("held", len(held), flush=True)
time.sleep(3600)
"""


class PortHolder:
    """A process in the sandbox listening on port at 127.0.0.1 and ::1 (with
    SO_REUSEPORT when asked); made once it listens."""

    def __init__(self, sb, port, reuseport=False):
        self.proc = sb.popen([sys.executable, "-c", HOLD_PORT, str(port), "reuseport" if reuseport else "plain"],
                             stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("held") or line.split()[1] == "0":
            self.close()
            raise AssertionError(f"cannot hold port {port}: {line!r}")

    def close(self):
        """Ends the holder itself (nsenter's child), then nsenter."""
        kill_children(self.proc)
        self.proc.wait(10)
        self.proc.stdout.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Daemon:
    """The daemon started inside a sandbox, its output collected by threads."""

    def __init__(self, sb, args=(), env=None, notify=None, prefix=(), stderr_file=False):
        """prefix: a command that runs the daemon (given as its arguments).
        stderr_file: standard error goes to a file that is read every 20 ms,
        as a journal would take it, instead of to a pipe whose reader thread
        wakes on every record; latency measurements use it so that the
        reader does not compete with the daemon for its CPU."""
        self.sb = sb
        env = dict(env or {})
        self.notify = None
        if notify:
            self.notify_path = tempfile.mktemp(prefix="notify-", dir=sb.tmp)
            self.notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
            self.notify.bind(self.notify_path)
            env["NOTIFY_SOCKET"] = self.notify_path
        else:
            env.setdefault("NOTIFY_SOCKET", "")
        self._lock = threading.Lock()
        self._out, self._err = [], []
        self.started = time.monotonic()
        err = subprocess.PIPE
        if stderr_file:
            err = tempfile.NamedTemporaryFile(prefix="stderr-", dir=sb.tmp)
        self.proc = sb.popen([*prefix, DAEMON, *args], env=env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=err)
        if stderr_file:
            self.proc.stderr = open(err.name, "rb")
            err.close()  # the daemon and the reader hold the file open
            err_reader = threading.Thread(target=self._poll, args=(self.proc.stderr, self._err), daemon=True)
        else:
            err_reader = threading.Thread(target=self._drain, args=(self.proc.stderr, self._err), daemon=True)
        self._readers = [threading.Thread(target=self._drain, args=(self.proc.stdout, self._out), daemon=True),
                         err_reader]
        for t in self._readers:
            t.start()
        self._host_pid = None

    def _drain(self, stream, sink):
        for line in iter(stream.readline, b""):
            with self._lock:
                sink.append(line.decode(errors="replace"))

    def _poll(self, stream, sink):
        """Reads a growing file until the daemon has ended and all is read."""
        decoder = codecs.getincrementaldecoder("utf-8")(errors="replace")
        while True:
            ended = not self.alive()
            data = stream.read()
            if data:
                with self._lock:
                    sink.append(decoder.decode(data))
            elif ended:
                return
            else:
                time.sleep(0.02)

    @property
    def stdout(self):
        with self._lock:
            return "".join(self._out)

    @property
    def stderr(self):
        with self._lock:
            return "".join(self._err)

    def host_pid(self):
        """PID of the daemon itself (nsenter's child) on the host."""
        if self._host_pid is None:
            kids = wait_until(lambda: host_children(self.proc.pid), 10, 0.01)
            if not kids:
                raise AssertionError("daemon process not found")
            self._host_pid = kids[0]
        return self._host_pid

    def ns_pid(self):
        """PID of the daemon inside the sandbox."""
        with open(f"/proc/{self.host_pid()}/status") as f:
            for line in f:
                if line.startswith("NSpid:"):
                    return int(line.split()[-1])
        raise AssertionError("no NSpid")

    def status(self):
        fields = {}
        with open(f"/proc/{self.host_pid()}/status") as f:
            for line in f:
                k, _, v = line.partition(":")
                fields[k] = v.strip()
        return fields

    def tcp_listen_ports(self):
        """TCP ports listened on in the daemon's network namespace."""
        ports = set()
        for table in ("tcp", "tcp6"):
            with open(f"/proc/{self.host_pid()}/net/{table}") as f:
                for line in f.readlines()[1:]:
                    fields = line.split()
                    if fields[3] == "0A":
                        ports.add(int(fields[1].rsplit(":", 1)[1], 16))
        return ports

    def send(self, sig):
        os.kill(self.host_pid(), sig)

    def alive(self):
        return self.proc.poll() is None

    def wait(self, timeout=30):
        try:
            code = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"daemon still running after {timeout} s\n{self.output()}")
        for t in self._readers:
            t.join(5)
        return code

    def wait_ready(self, timeout=30):
        """Seconds from start to the READY=1 datagram (None when none came)."""
        deadline = self.started + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            self.notify.settimeout(left)
            try:
                msg = self.notify.recv(4096)
            except socket.timeout:
                return None
            if b"READY=1" in msg.split(b"\n"):
                return time.monotonic() - self.started

    def wait_for(self, text, timeout=30, stream="stderr"):
        """True once text shows in the stream; False on timeout or when the
        daemon ended without writing it."""
        def seen():
            if text in getattr(self, stream):
                return True
            if not self.alive() and not any(t.is_alive() for t in self._readers):
                return None
            return False
        deadline = time.monotonic() + timeout
        while (state := seen()) is False and time.monotonic() < deadline:
            time.sleep(0.05)
        return bool(state)

    def child(self, timeout=10):
        """The analysis-service child (the "sh -c ..." process) once it exists."""
        return wait_until(lambda: next((p for p in self.sb.procs()
                                        if p.cmdline == CHILD_CMDLINE and p.state != "Z"), None), timeout)

    def stop(self):
        if self.alive():
            # SIGTERM lets the daemon end its child's group; the daemon is
            # signalled first because once nsenter is gone it cannot be found.
            for sig in (signal.SIGTERM, signal.SIGKILL):
                try:
                    os.kill(self.host_pid(), sig)
                except (ProcessLookupError, AssertionError):
                    pass
                try:
                    self.proc.wait(5)
                    break
                except subprocess.TimeoutExpired:
                    pass
            if self.alive():
                self.proc.kill()
                self.proc.wait(10)
        for t in self._readers:
            t.join(5)
        self.proc.stdout.close()
        self.proc.stderr.close()
        if self.notify:
            self.notify.close()
            os.remove(self.notify_path)
            self.notify = None
        if SANITIZER_REPORT.search(self.stderr):
            raise AssertionError(f"sanitizer report from the daemon\n{self.output()}")

    def output(self):
        return (f"--- exit status {self.proc.poll()} ---\n"
                f"--- stdout ---\n{self.stdout}--- stderr ---\n{self.stderr}")


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_pki(directory):
    """CA, server (localhost, 127.0.0.1, 10.203.0.1) and client certificates,
    plus a second CA with a client certificate it signed."""
    ext = os.path.join(directory, "server.ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1,IP:10.203.0.1\n"
                "extendedKeyUsage=serverAuth\n")
    cext = os.path.join(directory, "client.ext")
    with open(cext, "w") as f:
        f.write("extendedKeyUsage=clientAuth\n")
    for ca in ("ca", "otherca"):
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", f"/CN=orveld test {ca}",
                "-keyout", f"{ca}.key", "-out", f"{ca}.crt", cwd=directory)
    for name, ca, extfile in (("server", "ca", ext), ("client", "ca", cext), ("stranger", "otherca", cext)):
        cn = "localhost" if name == "server" else name
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", f"/CN={cn}",
                "-keyout", f"{name}.key", "-out", f"{name}.csr", cwd=directory)
        openssl("x509", "-req", "-in", f"{name}.csr", "-CA", f"{ca}.crt", "-CAkey", f"{ca}.key",
                "-CAcreateserial", "-days", "2", "-extfile", extfile, "-out", f"{name}.crt", cwd=directory)
    return {n: os.path.join(directory, n) for n in os.listdir(directory)}


# ---- RPC calls, the settings tree and the database ----------------------------
# Helpers of the tests that drive the profile and scheduling calls against the
# real stand-in analysis service. Main thread only, like the rest of this file.

DATABASE = "/var/lib/orveld/orveld.db"
BACKUP_ROOT = "/usr/share/orveld/backup"
CHECKER_DIR = "/usr/share/orveld/checker"
PROFILES_ROOT = "/usr/lib/orveld/profiles"

# Every setting the delivered profiles touch, with a start value that none of
# them uses, written as the kernel shows it.
SETTINGS = {
    "kernel.sched_autogroup_enabled": "1",
    "kernel.timer_migration": "1",
    "kernel.numa_balancing": "1",
    "vm.stat_interval": "1",
    "vm.swappiness": "60",
    "vm.zone_reclaim_mode": "1",
    "vm.max_map_count": "65530",
    "vm.vfs_cache_pressure": "100",
    "vm.dirty_background_ratio": "5",
    "vm.dirty_ratio": "30",
    "fs.inotify.max_user_instances": "128",
    "fs.aio-max-nr": "65536",
    "net.ipv4.tcp_mtu_probing": "0",
    "net.core.rmem_max": "212992",
    "net.core.wmem_max": "212992",
    "net.ipv4.tcp_rmem": "4096\t131072\t6291456",
    "net.ipv4.tcp_wmem": "4096\t16384\t4194304",
    "net.core.netdev_max_backlog": "1000",
    "net.core.default_qdisc": "pfifo_fast",
    "net.core.somaxconn": "4096",
    "net.ipv4.tcp_max_syn_backlog": "512",
    "net.ipv4.ip_local_port_range": "32768\t60999",
    "net.ipv4.tcp_tw_reuse": "2",
    "net.ipv4.tcp_fin_timeout": "60",
    "net.ipv4.tcp_slow_start_after_idle": "1",
    "net.ipv4.tcp_fastopen": "1",
    "net.ipv4.tcp_keepalive_time": "7200",
    "net.ipv4.tcp_keepalive_intvl": "75",
    "net.ipv4.tcp_keepalive_probes": "9",
    "net.core.busy_read": "0",
    "net.core.busy_poll": "0",
    "net.ipv4.tcp_autocorking": "1",
    "/sys/kernel/mm/transparent_hugepage/enabled": "[always] madvise never",
    "/sys/kernel/mm/transparent_hugepage/defrag": "always defer defer+madvise madvise [never]",
}

# Host files the stand-in reads for its hardware documents and samples; copied
# as they are (reading them changes nothing).
HARDWARE_FILES = ("/proc/cpuinfo", "/proc/meminfo", "/proc/stat", "/proc/loadavg",
                  "/proc/vmstat", "/proc/cmdline", "/sys/devices/system/cpu/online",
                  "/sys/devices/system/cpu/possible")


def setting_file(key):
    """Path of a setting below a settings root."""
    return key if key.startswith("/") else "/proc/sys/" + key.replace(".", "/")


def setting_value(text):
    """A setting's value as a profile writes it: the selected word of a sysfs
    choice, blanks and tabs folded to one blank."""
    start, end = text.find("["), text.find("]")
    if 0 <= start < end:
        text = text[start + 1:end]
    return " ".join(text.split())


def make_settings_tree(sb, root, settings=SETTINGS):
    """Builds the private settings tree at root inside the sandbox."""
    for key, value in settings.items():
        sb.write(root + setting_file(key), value + "\n")
    for path in HARDWARE_FILES:
        try:
            with open(path) as f:
                sb.write(root + path, f.read())
        except OSError:
            pass
    nodes = "/sys/devices/system/node"
    for entry in sorted(os.listdir(nodes)) if os.path.isdir(nodes) else ():
        if entry.startswith("node") and entry[4:].isdigit():
            with open(f"{nodes}/{entry}/cpulist") as f:
                sb.write(f"{root}{nodes}/{entry}/cpulist", f.read())


def read_settings(sb, root, keys=SETTINGS):
    return {k: setting_value(sb.read(root + setting_file(k))) for k in keys}


def analysis_config(base, root, network="veth0"):
    """base (an orveld.cnf text) with the stand-in working on root."""
    return f"{base.rstrip()}\n\n[system]\nnetwork = {network}\n\n[analysis]\nroot = {root}\n"


class Reply:
    """What one probe call gave: status, the JSON items (with their arrival
    times when streamed), standard error and when the call ended."""

    def __init__(self, code, items, times, stderr, ended):
        self.code, self.items, self.times, self.stderr, self.ended = code, items, times, stderr, ended

    def error(self):
        """The RPC's error text, or None when the call succeeded."""
        for line in self.stderr.splitlines():
            if line.startswith("rpc failed: "):
                return line.split(" ", 3)[3] if line.count(" ") >= 3 else ""
        return None

    def __repr__(self):
        return f"Reply(code={self.code} items={self.items} stderr={self.stderr!r})"


class Call:
    """One probe call running in the background; its items are read as they
    come by a thread of its own."""

    def __init__(self, sb, method, request=None, timeout=600, conn=("--unix", SOCKET)):
        args = [PROBE, *conn, "--timeout", str(timeout), "call", method]
        if request is not None:
            args.append(json.dumps(request))
        self.started = time.monotonic()
        self.proc = sb.popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
        self._lock = threading.Lock()
        self._items, self._times, self._err = [], [], []
        self._threads = [threading.Thread(target=self._read_items, daemon=True),
                         threading.Thread(target=self._read_err, daemon=True)]
        for t in self._threads:
            t.start()

    def _read_items(self):
        for line in iter(self.proc.stdout.readline, b""):
            now = time.monotonic()
            try:
                item = json.loads(line)
            except ValueError:
                item = {"unparsed": line.decode(errors="replace")}
            with self._lock:
                self._items.append(item)
                self._times.append(now)

    def _read_err(self):
        for line in iter(self.proc.stderr.readline, b""):
            with self._lock:
                self._err.append(line.decode(errors="replace"))

    def items(self):
        with self._lock:
            return list(self._items)

    def done(self):
        return self.proc.poll() is not None

    def wait(self, timeout=60):
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"call still running after {timeout} s: {self.items()}")
        ended = time.monotonic()
        for t in self._threads:
            t.join(5)
        self.proc.stdout.close()
        self.proc.stderr.close()
        with self._lock:
            reply = Reply(self.proc.returncode, list(self._items), list(self._times),
                          "".join(self._err), ended)
        if SANITIZER_REPORT.search(reply.stderr):
            raise AssertionError(f"sanitizer report from the probe\n{reply.stderr}")
        return reply

    def kill(self):
        """Ends the probe itself (nsenter's child) first, then nsenter."""
        if not self.done():
            kill_children(self.proc)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
        return self.wait(10)


def call(sb, method, request=None, timeout=60):
    """Runs one call to its end."""
    return Call(sb, method, request, timeout=timeout).wait(timeout + 10)


def sql(sb, statement):
    """Rows of a query on the daemon's database, through the sqlite3 client."""
    r = sb.run(["sqlite3", "-json", DATABASE, statement], timeout=30)
    if r.returncode != 0:
        raise AssertionError(f"sqlite3 failed: {r.stderr}")
    return json.loads(r.stdout) if r.stdout.strip() else []


def start_serving(sb, config, timeout=60, **daemon):
    """Starts the daemon with config and waits until it serves and its
    analysis service answers; daemon: more arguments of Daemon."""
    sb.write_config(config)
    d = Daemon(sb, notify=True, **daemon)
    if d.wait_ready(timeout) is None or not d.wait_for("pyservice has been started", timeout):
        out = d.output()
        d.stop()
        raise AssertionError(f"daemon not ready\n{out}")
    return d
