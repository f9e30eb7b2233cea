"""The engine service run as a child process with a private transfer directory."""

import contextlib
import gzip
import io
import json
import os
import shutil
import ssl
import subprocess
import sys
import tarfile
import tempfile
import tracemalloc
import unittest
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, ".."), os.path.join(HERE, "..", "..", "common")]

import classifier  # noqa: E402
import engine  # noqa: E402
import restkit  # noqa: E402
import testkit  # noqa: E402
import transfer  # noqa: E402

SCRIPT = os.path.join(HERE, "..", "engine.py")
HEADER = "CPU.STAT.util,MEM.STAT.util,NET.STAT.rxkBs,workload.type\n"


def csv_text(rows, label):
    return HEADER + "".join("%s,%s,%s,%s\n" % (c, m, n, label) for c, m, n in rows)


CPU_ROWS = [(90, 20, 5), (95, 25, 6), (88, 22, 4)]
NET_ROWS = [(30, 20, 900), (25, 22, 950), (35, 18, 880)]


def multipart(fields, files, boundary="XyZ123boundary"):
    out = io.BytesIO()
    for name, (filename, data) in files.items():
        out.write(("--%s\r\nContent-Disposition: form-data; name=\"%s\"; filename=\"%s\"\r\n"
                   "Content-Type: application/octet-stream\r\n\r\n" % (boundary, name, filename))
                  .encode())
        out.write(data + b"\r\n")
    for name, value in fields.items():
        out.write(("--%s\r\nContent-Disposition: form-data; name=\"%s\"\r\n\r\n%s\r\n"
                   % (boundary, name, value)).encode())
    out.write(("--%s--\r\n" % boundary).encode())
    return out.getvalue(), "multipart/form-data; boundary=" + boundary


def archive(members, mode="w:gz"):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode=mode) as tar:
        for name, text in members.items():
            data = text if isinstance(text, bytes) else text.encode()
            info = tarfile.TarInfo(name)
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
    return buf.getvalue()


def sparse_archive(name, data, size):
    """A gzipped tar archive of one GNU sparse member that stores data and says it
    unpacks to size bytes (the rest a hole)."""
    info = tarfile.TarInfo(name)
    info.type = tarfile.GNUTYPE_SPARSE
    info.size = len(data)
    head = bytearray(info.tobuf(tarfile.GNU_FORMAT))
    head[386:410] = b"%011o\0%011o\0" % (0, len(data))  # the one stored piece
    head[483:495] = b"%011o\0" % size
    head[148:156] = b" " * 8
    head[148:156] = b"%06o\0 " % sum(head)
    pad = -len(data) % tarfile.BLOCKSIZE
    return gzip.compress(bytes(head) + data + b"\0" * (pad + 2 * tarfile.BLOCKSIZE))


def config(tmp, **engine_keys):
    """(configuration file, port) of an engine on 127.0.0.1 working below tmp."""
    port = testkit.free_port()
    keys = {"transfer_dir": os.path.join(tmp, "transfer"), "seed": "11",
            "state_dir": os.path.join(tmp, "state"), "models_dir": os.path.join(tmp, "models")}
    keys.update(engine_keys)
    cfg = os.path.join(tmp, "orveld.cnf")
    testkit.write_config(cfg, {"server": {"engine_host": "127.0.0.1", "engine_port": port},
                               "engine": keys})
    return cfg, port


class EngineServiceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.xfer = os.path.join(cls.tmp.name, "transfer")
        cls.models = os.path.join(cls.tmp.name, "models")
        os.makedirs(cls.models)
        # A sound model, written the way the service writes one, for copies to be made of.
        cls.good_model = classifier.save_model(
            classifier.train([("a.csv", csv_text(CPU_ROWS, "mysql")),
                              ("b.csv", csv_text(NET_ROWS, "nginx"))]),
            cls.tmp.name, "good")
        cfg, port = config(cls.tmp.name)
        cls.svc = testkit.Service(SCRIPT, cfg, port)

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()
        cls.tmp.cleanup()

    def upload(self, filename, data, service="classification", savepath=None):
        fields = {"service": service}
        fields["savepath"] = savepath if savepath is not None else \
            "/etc/orveld/%s/%s" % (service, filename)
        raw, ctype = multipart(fields, {"file": (filename, data)})
        status, body = self.svc.request("POST", "transfer", raw=raw,
                                        headers={"Content-Type": ctype})
        self.assertTrue(body.endswith(b"\n"))
        return status, json.loads(body)

    # ---- transfer ------------------------------------------------------------
    def test_upload_is_kept_below_the_transfer_directory(self):
        status, path = self.upload("test.csv", b"a,b\n1,2\n")
        self.assertEqual(status, 200)
        self.assertEqual(path, os.path.join(os.path.realpath(self.xfer), "classification",
                                            "test.csv"))
        with open(path, "rb") as f:
            self.assertEqual(f.read(), b"a,b\n1,2\n")
        self.assertEqual(oct(os.stat(path).st_mode & 0o777), "0o600")
        inside = os.path.join(self.xfer, "training", "direct.tar.gz")
        self.assertEqual(self.upload("direct.tar.gz", b"x", "training", inside),
                         (200, os.path.realpath(inside)))
        status, path = self.upload("n.csv", b"x", "training", "")
        self.assertEqual((status, path), (200, os.path.join(os.path.realpath(self.xfer),
                                                            "training", "n.csv")))

    def test_upload_outside_the_transfer_directory_is_refused(self):
        os.symlink("/tmp", os.path.join(self.xfer, "out-link"))
        for savepath in ("/etc/passwd", "/etc/orveld/../shadow", "/etc/orveldx/a.csv",
                         "relative/a.csv", os.path.join(self.xfer, "..", "escape.csv"),
                         os.path.join(self.xfer, "out-link", "escape.csv")):
            with self.subTest(savepath=savepath):
                status, text = self.upload("a.csv", b"x", savepath=savepath)
                self.assertEqual(status, 400)
                self.assertIn("outside the transfer directory", text)
        self.assertFalse(os.path.exists("/tmp/escape.csv"))
        status, text = self.upload("../a.csv", b"x", service="..", savepath="")
        self.assertEqual(status, 400)

    def test_uploads_land_only_in_the_two_upload_directories(self):
        # Below the transfer directory lie the daemon's configuration, keys,
        # rules and project files, whose scripts it runs as root.
        os.makedirs(os.path.join(self.xfer, "tuning"), exist_ok=True)
        cases = [  # savepath, service field
            ("/etc/orveld/tuning/x.yaml", "classification"),
            ("/etc/orveld/orveld.cnf", "classification"),
            ("/etc/orveld/pki/ca.crt", "training"),
            ("/etc/orveld/rules/tuning_rules.grl", "training"),
            ("/etc/orveld/classification/sub/x.csv", "classification"),
            ("/etc/orveld/classification", "classification"),
            (os.path.join(self.xfer, "tuning", "y.yaml"), "classification"),
            ("", "tuning"),
            ("", "pki"),
        ]
        for savepath, service in cases:
            with self.subTest(savepath=savepath, service=service):
                status, text = self.upload("x.yaml", b"get: touch /pwned\n", service, savepath)
                self.assertEqual(status, 400)
                self.assertIn("outside the transfer directory", text)
        for rel in ("tuning/x.yaml", "orveld.cnf", "pki", "rules", "classification/sub",
                    "tuning/y.yaml", "x.yaml"):
            self.assertFalse(os.path.lexists(os.path.join(self.xfer, rel)), rel)

    def test_an_upload_replaces_only_a_plain_file(self):
        directory = os.path.join(os.path.realpath(self.xfer), "classification")
        self.upload("first.csv", b"x")  # makes the directory
        outside = os.path.join(self.tmp.name, "outside.csv")
        with open(outside, "w") as f:
            f.write("kept\n")
        os.mkdir(os.path.join(directory, "dir.csv"))
        os.mkfifo(os.path.join(directory, "fifo.csv"))
        os.symlink(outside, os.path.join(directory, "link.csv"))
        for name, kind in (("dir.csv", os.path.isdir), ("fifo.csv", os.path.exists),
                           ("link.csv", os.path.islink)):
            with self.subTest(name=name):
                raw, ctype = multipart({"service": "classification",
                                        "savepath": "/etc/orveld/classification/" + name},
                                       {"file": (name, b"new\n")})
                status, body = self.svc.request("POST", "transfer", raw=raw, timeout=10,
                                                headers={"Content-Type": ctype})
                self.assertEqual(status, 400)
                self.assertIn("is not a plain file", json.loads(body))
                self.assertTrue(kind(os.path.join(directory, name)))
        with open(outside) as f:
            self.assertEqual(f.read(), "kept\n")
        # A plain file is replaced whole, by a new file of the service's own.
        path = os.path.join(directory, "first.csv")
        os.chmod(path, 0o644)
        self.assertEqual(self.upload("first.csv", b"second"), (200, path))
        with open(path, "rb") as f:
            self.assertEqual(f.read(), b"second")
        self.assertEqual(oct(os.stat(path).st_mode & 0o777), "0o600")
        self.assertFalse([n for n in os.listdir(directory) if n.endswith(".part")])

    def test_an_upload_has_a_bounded_size(self):
        status, text = self.upload("big.csv", b"1" * (transfer.MAX_UPLOAD + 1))
        self.assertEqual(status, 400)
        self.assertIn("larger than the limit of %d bytes" % transfer.MAX_UPLOAD, text)
        self.assertFalse(os.path.exists(os.path.join(self.xfer, "classification", "big.csv")))
        status, _ = self.svc.request("POST", "transfer", raw=b"", headers={
            "Content-Type": "multipart/form-data; boundary=b",
            "Content-Length": str(transfer.MAX_UPLOAD * 2)})
        self.assertEqual(status, 413)

    def test_an_upload_is_copied_once(self):
        data = b"1,2,3\n" * (2 << 20)
        raw, ctype = multipart({"service": "training"}, {"file": ("a.csv", data)})
        tracemalloc.start()
        try:
            fields = transfer.parse_multipart(ctype, raw)
            peak = tracemalloc.get_traced_memory()[1]
        finally:
            tracemalloc.stop()
        self.assertEqual(fields, {"file": ("a.csv", data), "service": (None, b"training")})
        self.assertLess(peak, 1.5 * len(data))

    def test_malformed_uploads(self):
        raw, ctype = multipart({"service": "x"}, {})
        cases = [(b"plain", "text/plain"), (raw, ctype),
                 (b"--b\r\nno header end", "multipart/form-data; boundary=b")]
        for raw, ctype in cases:
            with self.subTest(ctype=ctype):
                status, _ = self.svc.request("POST", "transfer", raw=raw,
                                             headers={"Content-Type": ctype})
                self.assertEqual(status, 400)

    # ---- training and classification ------------------------------------------
    def test_train_then_classify(self):
        data = archive({"data/mysql-20240101-000000.csv": csv_text(CPU_ROWS, "default:mysql"),
                        "data/sub/nginx-20240101-000000.csv": csv_text(NET_ROWS, "web:nginx"),
                        "data/README": "not data"})
        status, tar_path = self.upload("data-20240101.tar.gz", data, "training")
        self.assertEqual(status, 200)
        status, reply = self.svc.json("POST", "training", {
            "datapath": tar_path, "modelpath": self.models,
            "outputpath": os.path.join(self.models, "trained.model")})
        self.assertEqual((status, reply["status"], reply["classes"]),
                         (200, "OK", ["mysql", "nginx"]))
        trained = os.path.join(self.models, "trained.model")
        self.assertEqual(oct(os.stat(trained).st_mode & 0o777), "0o600")
        # Installed as the delivered model, the way the build makes that one.
        delivered = os.path.join(self.models, "default.model")
        shutil.copy(trained, delivered)
        with open(delivered, "rb") as f:
            delivered_bytes = f.read()
        # No training replaces the delivered model, however its name is written.
        for outputpath in ("default", "default.model", "default.model.model",
                           "/etc/orveld/default/",
                           os.path.join(self.models, "default.model"),
                           os.path.join(self.models, "default.model.model"),
                           "DEFAULT", "Default.model", "DEFAULT.model.model"):
            with self.subTest(outputpath=outputpath):
                status, reply = self.svc.json("POST", "training", {
                    "datapath": tar_path, "outputpath": outputpath})
                self.assertEqual((status, reply), (400, {
                    "message": "model name default is reserved for the delivered model; "
                               "choose another name"}))
        with open(delivered, "rb") as f:
            self.assertEqual(f.read(), delivered_bytes)

        for rows, want, limit in ((CPU_ROWS[:2], "mysql", "cpu"), (NET_ROWS, "nginx", "network")):
            with self.subTest(want=want):
                _, path = self.upload("test.csv", csv_text(rows, "").encode())
                got = self.svc.json("POST", "classification", {"data": path,
                                                               "modelpath": self.models})
                # The percentage is the model's mean probability of the class.
                share = got[1].pop("percentage", None)
                self.assertEqual(got, (200, {"resource_limit": limit, "workload_type": want}))
                self.assertTrue(0.75 <= share <= 1.0, share)
        # A value that is no finite number cannot feed the model.
        _, path = self.upload("test.csv", csv_text([("nan", 20, 5), (90, 21, 6)], "").encode())
        got = self.svc.json("POST", "classification", {"data": path})
        self.assertEqual(got, (400, {"message": "data lacks the column CPU.STAT.util"}))
        # The output path only names the model: it is kept in the models directory,
        # whatever directory the path names, and the daemon need not send modelpath.
        elsewhere = os.path.join(self.tmp.name, "elsewhere")
        status, _ = self.svc.json("POST", "training", {
            "datapath": tar_path, "outputpath": os.path.join(elsewhere, "web") + "/"})
        self.assertEqual(status, 200)
        self.assertTrue(os.path.isfile(os.path.join(self.models, "web.model")))
        self.assertFalse(os.path.exists(elsewhere))
        for model in ("web", "web.model"):
            with self.subTest(model=model):
                _, path = self.upload("test.csv", csv_text(NET_ROWS, "").encode())
                got = self.svc.json("POST", "classification", {"data": path, "model": model,
                                                               "modelpath": self.models + "/"})
                self.assertEqual((got[0], got[1]["workload_type"]), (200, "nginx"))

    def test_training_refusals(self):
        _, bad_tar = self.upload("bad.tar.gz", b"not an archive", "training")
        _, no_csv = self.upload("empty.tar.gz", archive({"x/readme": "x"}), "training")
        _, good = self.upload("good.tar.gz", archive({"d/a.csv": csv_text(CPU_ROWS, "a")}),
                              "training")
        cases = [
            ({"datapath": "/etc/hostname", "outputpath": "m"}, "is not an uploaded file"),
            ({"datapath": bad_tar, "outputpath": "m"}, "not a tar archive"),
            ({"datapath": no_csv, "outputpath": "m"}, "holds no CSV file"),
            ({"datapath": good, "outputpath": ""}, "names no model"),
            ({"datapath": good, "outputpath": "/"}, "names no model"),
            ({"datapath": good, "outputpath": "/data/.."}, "is not valid"),
            ({"datapath": good, "outputpath": "/data/a\x00b"}, "is not valid"),
            ({"datapath": good, "modelpath": self.tmp.name, "outputpath": "m"},
             "is not the models directory"),
        ]
        for body, text in cases:
            with self.subTest(body=body):
                status, reply = self.svc.json("POST", "training", body)
                self.assertEqual(status, 400)
                self.assertIn(text, reply["message"])
        self.assertFalse(os.path.exists(os.path.join(self.models, "m.model")))
        self.assertFalse(os.path.exists(os.path.join(self.tmp.name, "m.model")))

    def test_archives_unpack_within_bounds(self):
        csv = csv_text(CPU_ROWS, "a").encode()
        # Megabytes of one repeated line pack to a few kilobytes each.
        flood = HEADER.encode() + b"1,2,3,a\n" * (1024 * 1024)
        cases = [  # archive, limits to set or None, text of the refusal or None
            (archive({"d/a.csv": csv}), None, None),
            (archive({"d/a.csv": csv}, "w:xz"), None, None),
            (archive({"d/a.csv": csv}, "w"), None, None),
            (archive({"d/%d.csv" % i: flood for i in range(3)}), None, "unpacks to more than"),
            (archive({"d/%d.csv" % i: csv for i in range(transfer.MAX_MEMBERS + 1)}), None,
             "more than %d members" % transfer.MAX_MEMBERS),
            (archive({"d/a.csv": csv, "d/b.csv": csv}), {"MAX_MEMBERS": 1}, "more than 1 members"),
            (archive({"d/a.csv": flood}), {"MAX_RATIO": 10 ** 6, "MAX_UNPACKED": 2 << 20},
             "unpacks to more than %d bytes" % (2 << 20)),
            # A sparse member unpacks to its declared size, though it stores only its data.
            (sparse_archive("d/a.csv", csv, 3 << 20), None, "unpacks to more than"),
        ]
        for data, limits, refusal in cases:
            with self.subTest(size=len(data), limits=limits), \
                    mock.patch.multiple(transfer, **limits) if limits else contextlib.nullcontext():
                if refusal is None:
                    self.assertEqual(transfer.archive_tables(data), [("d/a.csv", csv.decode())])
                    continue
                with self.assertRaises(transfer.TransferError) as raised:
                    transfer.archive_tables(data)
                self.assertIn(refusal, str(raised.exception))
        # Served: 24 MiB in 3 members that pack to some 100 kB are refused.
        _, bomb = self.upload("bomb.tar.gz", cases[3][0], "training")
        status, reply = self.svc.json("POST", "training", {"datapath": bomb, "outputpath": "b"},
                                      timeout=30)
        self.assertEqual(status, 400)
        self.assertIn("unpacks to more than", reply["message"])

    def test_classification_refusals(self):
        _, data = self.upload("lacking.csv", b"OTHER.col\n1\n")
        # A pickle that leaves a mark when loaded, beside and outside the models directory.
        mark = os.path.join(self.tmp.name, "unpickled")
        evil = b"cos\nsystem\n(S'touch %s'\ntR." % mark.encode()
        with open(os.path.join(self.tmp.name, "evil.model"), "wb") as f:
            f.write(evil)
        with open(os.path.join(self.models, "broken.model"), "wb") as f:
            f.write(b"not a pickle")
        # Sound models, but not files this service's user alone could have written.
        shutil.copy(self.good_model, os.path.join(self.models, "shared.model"))
        os.chmod(os.path.join(self.models, "shared.model"), 0o664)
        os.symlink(self.good_model, os.path.join(self.models, "linked.model"))
        _, uploaded = self.upload("uploaded.csv", csv_text(CPU_ROWS, "").encode(), "training")
        cases = [
            ({"data": "/etc/hostname", "modelpath": self.models}, "is not an uploaded file"),
            ({"data": data, "modelpath": self.models, "model": "absent"},
             "model absent is not found"),
            ({"data": data, "modelpath": self.models, "model": "broken"},
             "model broken can not be read"),
            ({"data": data, "modelpath": self.tmp.name, "model": "evil"},
             "is not the models directory"),
            ({"data": data, "modelpath": self.models, "model": "../evil"}, "is not valid"),
            ({"data": data, "modelpath": self.models,
              "model": os.path.join(self.tmp.name, "evil")}, "is not valid"),
            ({"data": data, "modelpath": self.models, "model": ".."}, "is not valid"),
            ({"data": data, "modelpath": self.models, "model": "de\x00fault"}, "is not valid"),
            ({"data": data, "model": "shared"}, "model shared can not be read"),
            ({"data": data, "model": "linked"}, "model linked can not be read"),
            ({"data": uploaded}, "is not an uploaded file"),
        ]
        for body, text in cases:
            with self.subTest(body=body):
                # A classification takes its upload away: each case gets it anew.
                self.upload("lacking.csv", b"OTHER.col\n1\n")
                status, reply = self.svc.json("POST", "classification", body)
                self.assertEqual(status, 400)
                self.assertIn(text, reply["message"])
        self.assertFalse(os.path.exists(mark))
        status, _ = self.svc.request("POST", "classification", raw=b"{oops")
        self.assertEqual(status, 400)

    def test_a_classification_takes_its_upload_away(self):
        # A caller on another host, or one gone before it cleans up, must not
        # leave its data file in the upload directory for ever.
        directory = os.path.join(os.path.realpath(self.xfer), "classification")
        shutil.copy(self.good_model, os.path.join(self.models, "taken.model"))
        link = os.path.join(self.tmp.name, "link-to-upload.csv")
        cases = [  # name, content, body beyond "data", (status, reply text), data via a link
            ("call-1.csv", csv_text(CPU_ROWS, "").encode(), {"model": "taken"}, (200, "mysql"),
             False),
            ("call-2.csv", b"OTHER.col\n1\n", {"model": "taken"},
             (400, "data lacks the column"), False),
            ("call-3.csv", csv_text(CPU_ROWS, "").encode(), {"model": "absent"},
             (400, "model absent is not found"), False),
            ("call-4.csv", csv_text(NET_ROWS, "").encode(), {"model": "taken"}, (200, "nginx"),
             True),
        ]
        for name, content, extra, (want_status, want_text), via_link in cases:
            with self.subTest(name=name):
                status, path = self.upload(name, content)
                self.assertEqual(status, 200)
                if via_link:
                    os.symlink(path, link)
                body = dict(extra, data=link if via_link else path)
                status, reply = self.svc.json("POST", "classification", body)
                self.assertEqual(status, want_status, reply)
                self.assertIn(want_text, reply.get("workload_type") or reply.get("message"))
                self.assertFalse(os.path.lexists(path), os.listdir(directory))
                # Only the upload itself goes: never a name the caller chose elsewhere.
                self.assertEqual(os.path.islink(link), via_link)
                # A name that is no longer there answers as any missing file does.
                status, reply = self.svc.json("POST", "classification", body)
                self.assertEqual((status, reply), (400, {
                    "message": "data %s is not an uploaded file" % body["data"]}))
        self.assertFalse([n for n in os.listdir(directory) if n.startswith("call-")])

    def test_a_file_still_being_written_is_no_upload(self):
        """While an upload is written under its temporary name, requests that
        name that file (to classify, to train on, or to store over it) are
        refused, and the upload ends whole."""
        shutil.copy(self.good_model, os.path.join(self.models, "inflight.model"))
        content = csv_text(CPU_ROWS, "mysql").encode()
        requests = [
            ("classify", "classification", lambda part: self.svc.json(
                "POST", "classification", {"data": part, "model": "inflight"}),
             lambda part: (400, {"message": "data %s is not an uploaded file" % part})),
            ("train", "training", lambda part: self.svc.json(
                "POST", "training", {"datapath": part, "outputpath": "/x/inflight"}),
             lambda part: (400, {"message": "datapath %s is not an uploaded file" % part})),
            ("store over", "training", lambda part: self.upload(
                os.path.basename(part), b"other bytes", "training",
                "/etc/orveld/training/" + os.path.basename(part)),
             lambda part: (400, "file %r is not a valid name" % os.path.basename(part))),
        ]
        for what, service, request, refusal in requests:
            with self.subTest(what):
                directory = os.path.join(os.path.realpath(self.xfer), service)
                os.makedirs(directory, exist_ok=True)
                path = os.path.join(directory, "inflight.csv")
                got = []

                def write(f):
                    f.write(content[:40])
                    f.flush()
                    part = os.readlink("/proc/self/fd/%d" % f.fileno())
                    got.append((part, request(part)))
                    f.write(content[40:])

                transfer.replace_file(path, write)
                part, reply = got[0]
                self.assertEqual(reply, refusal(part))
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), content)
                self.assertEqual(sorted(n for n in os.listdir(directory) if "inflight" in n),
                                 ["inflight.csv"])
                os.unlink(path)

    # ---- optimizer -------------------------------------------------------------
    def test_optimizer_task_life(self):
        knobs = [{"dtype": "int", "name": "a", "options": None, "type": "discrete",
                  "range": [0, 10], "items": None, "step": 1, "ref": ""}]
        body = {"max_eval": 3, "knobs": knobs, "engine": "bayes", "random_starts": 2,
                "feature_filter": False, "split_count": 5, "noise": 1e-9, "sel_feature": False,
                "prj_name": "web"}
        status, created = self.svc.json("POST", "optimizer", body)
        self.assertEqual((status, created["status"], created["iters"]), (200, "OK", 3))
        url = "optimizer/" + created["task_id"]
        reply = self.svc.json("PUT", url, {"iterations": 0, "value": "5"})[1]
        for i in range(1, 4):
            self.assertEqual(sorted(reply), ["finished", "message", "param", "rank"])
            self.assertFalse(reply["finished"])
            reply = self.svc.json("PUT", url, {"iterations": i, "value": str(10 - i)})[1]
        self.assertTrue(reply["finished"])
        self.assertEqual(reply["rank"], "a:1.0000")
        self.assertEqual(self.svc.json("DELETE", url, None)[0], 200)
        self.assertEqual(self.svc.json("DELETE", url, None)[0], 404)
        status, reply = self.svc.json("PUT", url, {"iterations": 4, "value": "1"})
        self.assertEqual(status, 404)
        self.assertIn("is not exist", reply["message"])

    def test_one_connection_carries_every_reply(self):
        knobs = [{"dtype": "int", "name": "a", "range": [0, 10], "step": 1}]
        task = self.svc.json("POST", "optimizer", {"max_eval": 2, "knobs": knobs})[1]["task_id"]
        steps = [("PUT", "optimizer/none", {"iterations": 0, "value": "1"}, 404),
                 ("PUT", "optimizer/" + task, {"iterations": 0, "value": "1"}, 200),
                 ("GET", "training", {}, 405),
                 ("DELETE", "optimizer/" + task, None, 200)]
        replies, reused = self.svc.exchange([step[:3] for step in steps])
        self.assertTrue(reused)
        self.assertEqual([r[0] for r in replies], [step[3] for step in steps])

    def test_a_body_costs_memory_by_its_bytes(self):
        testkit.check_body_memory_is_bounded(self, self.svc, engine.MAX_BODY)

    def test_optimizer_errors(self):
        status, text = self.svc.request("POST", "optimizer", {"max_eval": 3, "knobs": []})
        self.assertEqual(status, 400)
        self.assertEqual(text, b"create task failed: knobs must be a non-empty list")
        self.assertEqual(self.svc.request("POST", "optimizer", raw=b"{")[0], 400)
        self.assertEqual(self.svc.request("GET", "optimizer", {})[0], 405)
        knobs = [{"dtype": "int", "name": "a", "range": [0, 10], "step": 1}]
        task = self.svc.json("POST", "optimizer", {"max_eval": 3, "knobs": knobs})[1]["task_id"]
        self.svc.json("PUT", "optimizer/" + task, {"iterations": 0, "value": "1"})
        for body in ({"iterations": 1, "value": "fast"}, {"iterations": "1", "value": "1"}):
            with self.subTest(body=body):
                status, reply = self.svc.json("PUT", "optimizer/" + task, body)
                self.assertEqual(status, 400)
                self.assertTrue(reply["message"])
                self.assertFalse(reply["finished"])


class EngineTlsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.p = staticmethod(testkit.make_certs(cls.tmp.name))
        port = testkit.free_port()
        cfg = os.path.join(cls.tmp.name, "orveld.cnf")
        testkit.write_config(cfg, {"server": {
            "engine_host": "localhost", "engine_port": port, "engine_tls": "true",
            "tlsengineservercertfile": cls.p("server.crt"),
            "tlsengineserverkeyfile": cls.p("server.key"),
            "tlsenginecacertfile": cls.p("ca.crt")},
            "engine": {"transfer_dir": os.path.join(cls.tmp.name, "xfer"),
                       "state_dir": os.path.join(cls.tmp.name, "state")}})
        # "localhost" as a standard hosts file gives it: "::1" first.
        cls.svc = testkit.Service(SCRIPT, cfg, port, host="localhost",
                                  tls_client=testkit.client_context(cls.p, "client"),
                                  dual_stack=testkit.has_ipv6_loopback())

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()
        cls.tmp.cleanup()

    def test_only_clients_of_the_ca_are_served(self):
        knobs = [{"dtype": "int", "name": "a", "range": [0, 10], "step": 1}]
        self.assertEqual(self.svc.json("POST", "optimizer", {"max_eval": 1, "knobs": knobs})[0],
                         200)

    def test_clients_without_a_certificate_of_the_ca_are_refused(self):
        anonymous = ssl.create_default_context(cafile=self.p("ca.crt"))
        for ctx in (testkit.client_context(self.p, "stranger"), anonymous):
            with self.subTest(ctx=ctx):
                with self.assertRaises((ssl.SSLError, ConnectionError, OSError)):
                    self.svc.request("GET", "optimizer", {}, context=ctx)
        self.assertEqual(self.svc.request("GET", "optimizer", {})[0], 405)

    def test_pending_handshakes_hold_no_thread_and_end_in_their_time(self):
        testkit.check_pending_handshakes_expire(self, self.svc)

    def test_every_address_of_the_host_name_is_served(self):
        got = self.svc.ask_every_address("GET", "optimizer", {})
        self.assertEqual([(a, s) for a, s, _ in got],
                         [(a, 405) for a in testkit.localhost_addresses()])


class EngineCallerTest(unittest.TestCase):
    """An engine without TLS on both loopback addresses, called by other accounts."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.models = os.path.join(cls.tmp.name, "models")
        port = testkit.free_port()
        cfg = os.path.join(cls.tmp.name, "orveld.cnf")
        testkit.write_config(cfg, {"server": {"engine_host": "localhost", "engine_port": port},
                                   "engine": {"transfer_dir": os.path.join(cls.tmp.name, "xfer"),
                                              "state_dir": os.path.join(cls.tmp.name, "state"),
                                              "models_dir": cls.models}})
        cls.svc = testkit.Service(SCRIPT, cfg, port, host="localhost",
                                  dual_stack=testkit.has_ipv6_loopback())

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()
        cls.tmp.cleanup()

    @unittest.skipIf(testkit.can_switch_user(), testkit.can_switch_user())
    def test_only_root_and_the_service_user_are_served(self):
        raw, ctype = multipart({"service": "training", "savepath": "/etc/orveld/training/d.tgz"},
                               {"file": ("d.tgz", archive({"d/a.csv": csv_text(CPU_ROWS, "a"),
                                                           "d/b.csv": csv_text(NET_ROWS, "b")}))})
        status, tar_path = self.svc.request("POST", "transfer", raw=raw,
                                            headers={"Content-Type": ctype})
        self.assertEqual(status, 200)
        data = os.path.join(self.tmp.name, "xfer", "classification", "test.csv")
        upload, upload_type = multipart(
            {"service": "classification", "savepath": "/etc/orveld/classification/test.csv"},
            {"file": ("test.csv", b"theirs\n")})

        def uploaded():
            return os.path.exists(data)

        cases = [
            ("POST", "transfer", upload, {"Content-Type": upload_type}, uploaded),
            ("POST", "training", json.dumps({"datapath": json.loads(tar_path),
                                             "outputpath": "other"}).encode(), None,
             lambda: os.path.exists(os.path.join(self.models, "other.model"))),
        ]
        testkit.check_only_root_is_served(self, self.svc, cases,
                                          lambda body: json.loads(body)["message"])


class EngineConnectionTest(unittest.TestCase):
    """The engine's own server, built in this process with a short idle time."""

    def test_requests_that_never_end_are_cut_off(self):
        with tempfile.TemporaryDirectory() as tmp:
            cfg, _ = config(tmp)
            testkit.check_slow_requests_close(self, engine.build_server, cfg, [
                b"POST /v1/optim",
                b"POST /v1/transfer HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n--"])

    @staticmethod
    def upload_request(tmp, name):
        """The head (request line and headers) and the whole request of an upload
        of name, and whether it landed below tmp's transfer directory."""
        raw, ctype = multipart({"service": "classification"}, {"file": (name, b"a,b\n1,2\n")})
        head = ("POST /v1/transfer HTTP/1.1\r\nHost: localhost\r\nContent-Type: %s\r\n"
                % ctype).encode()
        request = head + b"Content-Length: %d\r\n\r\n" % len(raw) + raw
        return head, request, lambda: os.path.exists(
            os.path.join(tmp, "transfer", "classification", name))

    def test_callers_gone_before_they_are_looked_at_are_refused(self):
        with tempfile.TemporaryDirectory() as tmp:
            cfg, _ = config(tmp)
            _, request, uploaded = self.upload_request(tmp, "gone.csv")
            testkit.check_early_closed_callers_refused(
                self, engine.build_server(restkit.load_config(cfg)), request, uploaded)

    def test_a_body_that_cannot_be_read_runs_nothing_after_it(self):
        with tempfile.TemporaryDirectory() as tmp:
            cfg, _ = config(tmp)
            head, smuggled, uploaded = self.upload_request(tmp, "smuggled.csv")
            testkit.check_bad_bodies_end_the_connection(self, engine.build_server, cfg, head,
                                                        smuggled, uploaded)

    def test_idle_connections_are_closed(self):
        with tempfile.TemporaryDirectory() as tmp:
            p = testkit.make_certs(tmp)
            cfg, _ = config(tmp)
            tls_cfg = os.path.join(tmp, "tls.cnf")
            shutil.copy(cfg, tls_cfg)
            with open(tls_cfg, "a") as f:
                f.write("[server]\nengine_tls = on\ntlsengineservercertfile = %s\n"
                        "tlsengineserverkeyfile = %s\ntlsenginecacertfile = %s\n"
                        % (p("server.crt"), p("server.key"), p("ca.crt")))
            stalls = [b"", b"POST /v1/optimizer HTTP/1.1\r\nContent-Length: 100\r\n\r\n{",
                      b"DELETE /v1/optimizer/0123456789abcdef HTTP/1.1\r\n\r\n"]
            testkit.check_idle_connections_close(self, engine.build_server,
                                                 [(cfg, False), (tls_cfg, True)], stalls)


class EngineStartTest(unittest.TestCase):
    def test_writes_no_bytecode_where_it_is_installed(self):
        files = [os.path.join(HERE, "..", name) for name in
                 ("engine.py", "optimizer.py", "classifier.py", "transfer.py")]

        def sections(port, tmp):
            return {"server": {"engine_host": "127.0.0.1", "engine_port": port},
                    "engine": {"transfer_dir": os.path.join(tmp, "transfer"),
                               "state_dir": os.path.join(tmp, "state"),
                               "models_dir": os.path.join(tmp, "models")}}

        testkit.check_writes_no_bytecode(
            self, files + [os.path.join(HERE, "..", "..", "common", name)
                           for name in ("restkit.py", "sockdiag.py")], "engine.py",
            sections)

    def test_models_may_not_come_from_an_upload_directory(self):
        with tempfile.TemporaryDirectory() as tmp:
            for models in ("transfer/classification", "transfer/training/m", "transfer", "."):
                with self.subTest(models_dir=models):
                    cfg, _ = config(tmp, models_dir=os.path.join(tmp, models))
                    try:
                        r = subprocess.run([sys.executable, SCRIPT, cfg], capture_output=True,
                                           timeout=20)
                    except subprocess.TimeoutExpired:
                        self.fail("the engine started")
                    self.assertEqual(r.returncode, 1)
                    self.assertIn(b"must lie outside the upload directories", r.stderr)


if __name__ == "__main__":
    unittest.main()
