"""Test helpers for the stand-in services: run one as a child on a free port.

Used only by the services' unittest suites, from the test's main thread.
"""

import http.client
import json
import os
import socket
import ssl
import subprocess
import sys
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_config(path, sections):
    with open(path, "w") as f:
        for name, keys in sections.items():
            f.write("[%s]\n" % name)
            for k, v in keys.items():
                f.write("%s = %s\n" % (k, v))
            f.write("\n")


class Service:
    """A service process started with a configuration file; stopped by stop()."""

    def __init__(self, script, config, port, tls_client=None):
        self.port = port
        self.tls_client = tls_client
        self.stderr_path = config + ".stderr"
        self.errfile = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen([sys.executable, script, config], stdin=subprocess.DEVNULL,
                                     stdout=self.errfile, stderr=self.errfile)
        deadline = time.monotonic() + 15
        while True:
            if self.proc.poll() is not None:
                raise RuntimeError("service exited: %s" % self.stderr())
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return
            except OSError:
                if time.monotonic() > deadline:
                    self.stop()
                    raise RuntimeError("service did not listen: %s" % self.stderr())
                time.sleep(0.05)

    def stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode(errors="replace")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.errfile.close()

    def request(self, method, resource, body=None, raw=None, headers=None, context=None,
                timeout=60):
        """(status, body bytes); body is sent as JSON, raw as given."""
        ctx = context if context is not None else self.tls_client
        if ctx is not None:
            conn = http.client.HTTPSConnection("localhost", self.port, context=ctx,
                                               timeout=timeout)
        else:
            conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        data = raw if raw is not None else json.dumps(body).encode()
        hdrs = {"Content-Type": "application/json"}
        hdrs.update(headers or {})
        try:
            conn.request(method, "/v1/" + resource, body=data, headers=hdrs)
            resp = conn.getresponse()
            return resp.status, resp.read()
        finally:
            conn.close()

    def json(self, method, resource, body=None, **kw):
        status, data = self.request(method, resource, body, **kw)
        return status, json.loads(data)


def _openssl(*args):
    subprocess.run(["openssl"] + list(args), check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def make_certs(directory):
    """CA, a localhost server pair, a client pair of that CA and one of a stranger CA."""
    def p(name):
        return os.path.join(directory, name)

    for ca in ("ca", "other-ca"):
        _openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                 "-subj", "/CN=%s" % ca, "-keyout", p(ca + ".key"), "-out", p(ca + ".crt"))
    ext = p("san.ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    for name, ca in (("server", "ca"), ("client", "ca"), ("stranger", "other-ca")):
        _openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost",
                 "-keyout", p(name + ".key"), "-out", p(name + ".csr"))
        _openssl("x509", "-req", "-in", p(name + ".csr"), "-CA", p(ca + ".crt"),
                 "-CAkey", p(ca + ".key"), "-CAcreateserial", "-days", "2",
                 "-extfile", ext, "-out", p(name + ".crt"))
    return p


def client_context(p, name):
    ctx = ssl.create_default_context(cafile=p("ca.crt"))
    ctx.load_cert_chain(p(name + ".crt"), p(name + ".key"))
    return ctx
