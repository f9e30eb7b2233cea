#!/usr/bin/env python3
"""The delivered service unit and tmpfiles file, on a staged install.

`cmake --install` into a temporary DESTDIR, then:
  * systemd-analyze verify accepts the unit without a word;
  * systemd-tmpfiles --root=DESTDIR --create lays out every path of the
    delivered tmpfiles file without a word, with the modes that the install
    gives, and a second run changes nothing;
  * an upgrade (the install and tmpfiles run again) keeps the database and
    the configuration that the daemon and the administrator changed.
Needs root (tmpfiles sets owners); exit 77 = skipped.
"""

import configparser
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD_DIR = os.path.abspath(os.environ.get("ORVELD_BUILD_DIR") or os.path.join(SOURCE_DIR, "build"))
UNIT = "usr/lib/systemd/system/orveld.service"
TMPFILES = "usr/lib/tmpfiles.d/orveld.conf"
# The daemon's own wait for the analysis service before READY=1.
ANALYSIS_WAIT_S = 120
TOOLS = ("systemd-analyze", "systemd-tmpfiles")


def run(args, **kw):
    r = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kw)
    return r.returncode, r.stdout


def tmpfiles_lines(path):
    """(type, path, mode, argument) of each line of a tmpfiles file."""
    lines = []
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            fields = line.split(None, 6)
            fields += ["-"] * (7 - len(fields))
            lines.append((fields[0], fields[1], fields[2], fields[6]))
    return lines


def entry(path):
    st = os.lstat(path)
    data = None
    if stat.S_ISREG(st.st_mode):
        with open(path, "rb") as f:
            data = f.read()
    return stat.S_IMODE(st.st_mode), data


def tree(root, rel):
    """{relative path: (mode, content)} of rel below root, itself included."""
    top = os.path.join(root, rel.lstrip("/"))
    out = {".": entry(top)}
    for d, dirs, files in os.walk(top):
        for name in dirs + files:
            p = os.path.join(d, name)
            out[os.path.relpath(p, top)] = entry(p)
    return out


def modes(root, paths):
    return {p: stat.S_IMODE(os.lstat(os.path.join(root, p.lstrip("/"))).st_mode)
            for p in paths if os.path.lexists(os.path.join(root, p.lstrip("/")))}


class StagedInstallTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="orveld-install-")
        cls.dest = os.path.join(cls.tmp, "dest")
        cls.install()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def install(cls):
        code, out = run(["cmake", "--install", BUILD_DIR], env={**os.environ, "DESTDIR": cls.dest})
        if code != 0:
            raise AssertionError(f"cmake --install failed ({code}):\n{out}")
        return out

    def tmpfiles(self):
        code, out = run(["systemd-tmpfiles", f"--root={self.dest}", "--create",
                         os.path.join(self.dest, TMPFILES)])
        self.assertEqual((code, out), (0, ""), "systemd-tmpfiles --create")

    def test_unit_verifies_cleanly(self):
        # verify loads the unit's dependencies and checks ExecStart= below
        # --root: a root with the system's units and the staged files.
        root = os.path.join(self.tmp, "verify")
        shutil.rmtree(root, ignore_errors=True)
        units = os.path.join(root, os.path.dirname(UNIT))
        shutil.copytree("/usr/lib/systemd/system", units, symlinks=True)
        shutil.copy2(os.path.join(self.dest, UNIT), units)
        os.makedirs(os.path.join(root, "usr/bin"))
        shutil.copy2(os.path.join(self.dest, "usr/bin/orveld"), os.path.join(root, "usr/bin"))
        code, out = run(["systemd-analyze", "verify", f"--root={root}", "orveld.service"])
        self.assertEqual((code, out), (0, ""), "systemd-analyze verify")

    def test_unit_stops_cleanly_and_outwaits_the_daemon(self):
        unit = configparser.ConfigParser(strict=False, interpolation=None)
        unit.optionxform = str
        unit.read(os.path.join(self.dest, UNIT))
        service = unit["Service"]
        # SIGTERM ends the daemon with 255: a stop, not a failure; a failed
        # analysis service ends it with 255 too, and that must restart it.
        self.assertIn("255", service.get("SuccessExitStatus", "").split())
        self.assertIn("255", service.get("RestartForceExitStatus", "").split())
        self.assertEqual(service.get("Restart"), "on-failure")
        timeout = service.get("TimeoutStartSec", "")
        self.assertTrue(timeout.isdigit() and int(timeout) > ANALYSIS_WAIT_S,
                        f"TimeoutStartSec={timeout} does not outlast the daemon's {ANALYSIS_WAIT_S} s")

    def test_tmpfiles_gives_the_installed_modes_and_upgrades_keep_state(self):
        lines = tmpfiles_lines(os.path.join(self.dest, TMPFILES))
        paths = [p for _, p, _, _ in lines]
        installed = modes(self.dest, paths)
        self.tmpfiles()
        created = modes(self.dest, paths)
        self.assertEqual(sorted(created), sorted(paths), "paths tmpfiles did not make")
        for p, mode in installed.items():
            self.assertEqual(oct(created[p]), oct(mode), f"{p}: tmpfiles and the install disagree")
        for kind, p, mode, source in lines:
            if kind == "d":
                self.assertEqual(oct(created[p]), "0o" + mode.lstrip("0"), p)
            elif kind == "C":
                # The copy is the installed pristine file or tree, modes included.
                self.assertEqual(tree(self.dest, p), tree(self.dest, source), p)
            else:
                self.fail(f"unexpected line type {kind} for {p}")

        # Nothing left to do on a second run.
        before = {p: tree(self.dest, p) for p in paths}
        self.tmpfiles()
        self.assertEqual({p: tree(self.dest, p) for p in paths}, before)

        # An upgrade: the daemon and the administrator changed the copies,
        # then the new version is unpacked and tmpfiles runs at boot.
        changed = {"/var/lib/orveld/orveld.db": b"activation history",
                   "/etc/orveld/orveld.cnf": b"[log]\nlevel = debug\n",
                   "/etc/orveld/tuning/mine.yaml": b"project: mine\n"}
        for p, data in changed.items():
            with open(os.path.join(self.dest, p.lstrip("/")), "wb") as f:
                f.write(data)
        out = self.install()
        self.assertNotIn("/var/lib/orveld", out)
        self.assertNotIn("/etc/orveld", out)
        self.tmpfiles()
        for p, data in changed.items():
            with open(os.path.join(self.dest, p.lstrip("/")), "rb") as f:
                self.assertEqual(f.read(), data, f"{p} was replaced")

        with open(os.path.join(BUILD_DIR, "orveld.db"), "rb") as f:
            pristine = f.read()
        with open(os.path.join(self.dest, "usr/share/orveld/factory/orveld.db"), "rb") as f:
            self.assertEqual(f.read(), pristine)


def main():
    if os.geteuid() != 0:
        print("skipped: needs root (systemd-tmpfiles sets owners)", file=sys.stderr)
        sys.exit(77)
    if any(shutil.which(t) is None for t in TOOLS):
        subprocess.run([os.path.join(SOURCE_DIR, "scripts", "install-deps")], check=True)
    if not os.path.isfile(os.path.join(BUILD_DIR, "cmake_install.cmake")):
        print(f"skipped: {BUILD_DIR} is not a configured build directory", file=sys.stderr)
        sys.exit(77)
    unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
