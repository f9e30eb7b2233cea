#!/usr/bin/env python3
"""Engine service: optimizer, classification, transfer and training under /v1/.

Started as "python3 engine.py <orveld.cnf>".  Listens on every address of
[server] engine_host at engine_port (default localhost:3838), with mutual TLS when
[server] engine_tls is on.  Uploads are kept only in the "classification"
and "training" directories of [engine] transfer_dir (default /etc/orveld),
as plain files of bounded size, and a classification removes the upload
it reads, so that no caller leaves one behind; [engine] state_dir (default
/var/lib/orveld/engine) the optimizer's tasks, which outlive the process,
and [engine] seed fixes the optimizer's random choices.  One thread per
connection; the optimizer's task table is locked.

Workload models live only in [engine] models_dir (default
/usr/libexec/orveld/analysis/models) as <name>.model.  A classification
names its model by "model" ("default" when empty); a training stores its
model under the last path element of "outputpath" (a trailing ".model" is
dropped), so /any/where/web gives web.model; a name that would write the
delivered model's file default.model, in any letter case, is refused.
"modelpath", when given, must be that directory: a client never chooses
which file is unpickled, and the models directory may not hold or lie in an
upload directory.

Without TLS, callers on this host are served only when their socket is
root's or the service's own user's (restkit).
"""

import json
import os
import sys

# The service's own modules lie beside it, below an install directory that
# must stay as installed: however it is started, it writes no bytecode there.
sys.dont_write_bytecode = True

_HERE = os.path.dirname(os.path.abspath(__file__))
for _p in (_HERE, os.path.join(os.path.dirname(_HERE), "common")):
    if _p not in sys.path:
        sys.path.insert(0, _p)

import classifier  # noqa: E402
import optimizer  # noqa: E402
import restkit  # noqa: E402
import transfer  # noqa: E402
from restkit import HttpError, json_reply  # noqa: E402

DEFAULT_HOST = "localhost"
DEFAULT_PORT = "3838"
DEFAULT_STATE_DIR = "/var/lib/orveld/engine"
DEFAULT_MODELS_DIR = "/usr/libexec/orveld/analysis/models"
# A body holds one upload and its form fields.
MAX_BODY = transfer.MAX_UPLOAD + 64 * 1024


def _message(text):
    return json.dumps({"message": text}).encode("utf-8")


def _put_error(text):
    return json.dumps({"param": "", "message": text, "rank": "", "finished": False}).encode()


def _text_error(text):
    return text.encode("utf-8")


def _path_reply(code, text):
    return code, (json.dumps(text) + "\n").encode("utf-8"), "application/json"


class Engine:
    def __init__(self, transfer_dir=transfer.LOGICAL_DIR, seed="0", state_dir=DEFAULT_STATE_DIR,
                 models_dir=DEFAULT_MODELS_DIR):
        if transfer.overlaps(transfer_dir, models_dir):
            # Uploads are anyone's bytes; a model file is unpickled.
            raise ValueError("models_dir %s must lie outside the upload directories of %s"
                             % (models_dir, transfer_dir))
        self.transfer_dir = transfer_dir
        self.models_dir = models_dir
        self.tasks = optimizer.Tasks(state_dir, seed)

    def routes(self):
        return {
            "optimizer": self.optimizer,
            "classification": restkit.method_table({"POST": self.classification},
                                                   _message("method is not allowed")),
            "transfer": restkit.method_table({"POST": self.transfer},
                                             _message("method is not allowed")),
            "training": restkit.method_table({"POST": self.training},
                                             _message("method is not allowed")),
        }

    # ---- optimizer ---------------------------------------------------------
    def optimizer(self, req):
        try:
            return self._optimizer(req)
        except optimizer.StorageError as e:
            if req.method == "POST":
                raise HttpError(500, _text_error("create task failed: %s" % e), "text/plain")
            raise HttpError(500, _put_error(str(e)) if req.method == "PUT" else _message(str(e)))

    def _optimizer(self, req):
        if req.method == "POST" and not req.ident:
            body = req.json(_text_error)
            try:
                ident, iters = self.tasks.create(body, req.client)
            except optimizer.KnobError as e:
                raise HttpError(400, _text_error("create task failed: %s" % e), "text/plain")
            return json_reply(200, {"task_id": ident, "status": "OK",
                                    "message": "task created", "iters": iters})
        if req.method == "PUT" and req.ident:
            body = req.json(_put_error)
            iterations = body.get("iterations", 0)
            value = body.get("value", "")
            if isinstance(iterations, bool) or not isinstance(iterations, int) \
                    or not isinstance(value, str):
                raise HttpError(400, _put_error("iterations must be an integer and value a text"))
            try:
                reply = self.tasks.report(req.ident, iterations, value)
            except KeyError:
                raise HttpError(404, _put_error("task %s is not exist" % req.ident))
            except optimizer.KnobError as e:
                raise HttpError(400, _put_error(str(e)))
            return json_reply(200, reply)
        if req.method == "DELETE" and req.ident:
            if not self.tasks.delete(req.ident):
                raise HttpError(404, _message("task %s is not exist" % req.ident))
            return json_reply(200, {"status": "OK", "message": "task %s deleted" % req.ident})
        raise HttpError(405, _message("method is not allowed"))

    # ---- classification ----------------------------------------------------
    def _check_models_dir(self, modelpath):
        if modelpath and os.path.normpath(modelpath) != os.path.normpath(self.models_dir) \
                and os.path.realpath(modelpath) != os.path.realpath(self.models_dir):
            raise HttpError(400, _message("modelpath %s is not the models directory %s"
                                          % (modelpath, self.models_dir)))

    def classification(self, req):
        body = req.json(_message)
        data, modelpath, model = (body.get(k) or "" for k in ("data", "modelpath", "model"))
        if not all(isinstance(v, str) for v in (data, modelpath, model)):
            raise HttpError(400, _message("data, modelpath and model must be texts"))
        self._check_models_dir(modelpath)
        if not transfer.inside(self.transfer_dir, "classification", data):
            raise HttpError(400, _message("data %s is not an uploaded file" % data))
        try:
            text = transfer.take(self.transfer_dir, "classification", data)
        except OSError as e:
            raise HttpError(400, _message("read %s failed: %s" % (data, e.strerror)))
        try:
            workload, limit, share = classifier.classify(
                classifier.load_model(self.models_dir, model), text)
        except classifier.ModelError as e:
            raise HttpError(400, _message(str(e)))
        # One line per verdict, so the log shows what each data file was taken for.
        sys.stderr.write("classified %s as %s (resource %s) with mean probability %.4f\n"
                         % (os.path.basename(data), workload, limit, share))
        return json_reply(200, {"resource_limit": limit, "workload_type": workload,
                                "percentage": round(share, 4)})

    # ---- transfer ----------------------------------------------------------
    def transfer(self, req):
        try:
            fields = transfer.parse_multipart(req.headers.get("Content-Type", ""), req.body)
            files = [(k, v) for k, v in fields.items() if v[0] is not None]
            if not files:
                raise transfer.TransferError("upload has no file part")
            name, (filename, content) = files[0]
            service = fields.get("service", (None, b""))[1].decode("utf-8", "replace")
            savepath = fields.get("savepath", (None, b""))[1].decode("utf-8", "replace")
            path = transfer.target(self.transfer_dir, savepath, service, filename)
            transfer.store(path, content)
        except transfer.TransferError as e:
            return _path_reply(400, str(e))
        except OSError as e:
            return _path_reply(500, "saving the upload failed: %s" % e.strerror)
        return _path_reply(200, path)

    # ---- training ----------------------------------------------------------
    def training(self, req):
        body = req.json(_message)
        datapath, modelpath, outputpath = (body.get(k) or "" for k in
                                           ("datapath", "modelpath", "outputpath"))
        if not all(isinstance(v, str) for v in (datapath, modelpath, outputpath)):
            raise HttpError(400, _message("datapath, modelpath and outputpath must be texts"))
        self._check_models_dir(modelpath)
        if not transfer.inside(self.transfer_dir, "training", datapath):
            raise HttpError(400, _message("datapath %s is not an uploaded file" % datapath))
        try:
            name = classifier.output_name(outputpath)
            with open(datapath, "rb") as f:
                tables = transfer.archive_tables(f.read())
            model = classifier.train(tables)
            out = classifier.save_model(model, self.models_dir, name)
        except (classifier.ModelError, transfer.TransferError) as e:
            raise HttpError(400, _message(str(e)))
        except OSError as e:
            raise HttpError(400, _message("training failed: %s" % (e.strerror or e)))
        return json_reply(200, {"status": "OK", "message": "model %s saved to %s" % (name, out),
                                "classes": model["classes"]})


def build_server(cfg, verbose=False):
    host = restkit.cfg_get(cfg, "server", "engine_host", DEFAULT_HOST)
    port = restkit.cfg_get(cfg, "server", "engine_port", DEFAULT_PORT)
    tls = None
    if restkit.cfg_switch(cfg, "server", "engine_tls"):
        tls = restkit.tls_context(restkit.cfg_get(cfg, "server", "tlsengineservercertfile"),
                                  restkit.cfg_get(cfg, "server", "tlsengineserverkeyfile"),
                                  restkit.cfg_get(cfg, "server", "tlsenginecacertfile"))
    engine = Engine(restkit.cfg_get(cfg, "engine", "transfer_dir", transfer.LOGICAL_DIR),
                    restkit.cfg_get(cfg, "engine", "seed", "0"),
                    restkit.cfg_get(cfg, "engine", "state_dir", DEFAULT_STATE_DIR),
                    restkit.cfg_get(cfg, "engine", "models_dir", DEFAULT_MODELS_DIR))
    return restkit.Server(host, port, engine.routes(), tls=tls, verbose=verbose,
                          max_body=MAX_BODY, error_body=_message)


def main(argv):
    if len(argv) != 2:
        sys.stderr.write("usage: engine.py <configuration file>\n")
        return 2
    try:
        cfg = restkit.load_config(argv[1])
        server = build_server(cfg, verbose=restkit.cfg_switch(cfg, "engine", "verbose"))
    except Exception as e:  # a start-up failure is reported by exit status
        sys.stderr.write("engine service failed to start: %s\n" % e)
        return 1
    sys.stderr.write("engine service listening on %s\n" % server.describe())
    restkit.serve_forever(server)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
