#!/usr/bin/env python3
"""Local analysis service: JSON REST resources under /v1/ for the daemon.

Started as "python3 app_rest.py <orveld.cnf>".  Serves "setting",
"monitor", "profile" and "collector" on every address of [server]
rest_host at rest_port, with mutual TLS when [server] rest_tls is on.  Settings
are read, written, backed up and restored below [analysis] root (default "/");
statistics and hardware descriptions are read (only read) below [analysis]
stats_root (default "/"), so a service working on a private settings tree
still sees the machine's real load.  One thread per connection.  Without
TLS, callers on this host are served only when their socket is root's or
the service's own user's (restkit).
"""

import json
import os
import sys
import time
import xml.etree.ElementTree as ET

# The service's own modules lie beside it, below an install directory that
# must stay as installed: however it is started, it writes no bytecode there.
sys.dont_write_bytecode = True

_HERE = os.path.dirname(os.path.abspath(__file__))
for _p in (_HERE, os.path.join(os.path.dirname(_HERE), "common")):
    if _p not in sys.path:
        sys.path.insert(0, _p)

import collector  # noqa: E402
import hardware  # noqa: E402
import procstat  # noqa: E402
import restkit  # noqa: E402
from restkit import HttpError, json_reply  # noqa: E402
from settings import NoSection, SettingStore  # noqa: E402

DEFAULT_HOST = "localhost"
DEFAULT_PORT = "8383"


def _status_body(reason):
    return json.dumps({"status": "FAILED", "value": reason}).encode("utf-8")


def _texts(body, *names):
    out = []
    for n in names:
        v = body.get(n, "")
        if v is None:
            v = ""
        if not isinstance(v, str):
            raise HttpError(400, _status_body("member %s must be a string" % n))
        out.append(v)
    return out


def _flatten(elem, prefix=""):
    """Plain "name attr=value: text" lines of an XML tree, for raw requests."""
    name = prefix + elem.tag
    attrs = " ".join('%s=%s' % kv for kv in elem.attrib.items())
    text = (elem.text or "").strip()
    lines = []
    if attrs or text:
        lines.append("%s%s%s" % (name, " " + attrs if attrs else "", ": " + text if text else ""))
    for child in elem:
        lines.extend(_flatten(child, name + "."))
    return lines


def _raw_as_xml(module, purpose, text):
    top = ET.Element("monitor", {"module": module, "purpose": purpose})
    for line in text.splitlines():
        ET.SubElement(top, "line").text = line
    ET.indent(top)
    return ET.tostring(top, encoding="unicode", xml_declaration=True) + "\n"


def _stats_text(module, purpose, values, fmt):
    if fmt == "raw":
        return "".join("%s: %s\n" % kv for kv in values.items())
    top = ET.Element("monitor", {"module": module, "purpose": purpose})
    for k, v in values.items():
        ET.SubElement(top, "field", {"name": k, "value": str(v)})
    ET.indent(top)
    return ET.tostring(top, encoding="unicode", xml_declaration=True) + "\n"


class Analysis:
    """Handlers of the four resources over a settings root and a statistics root."""

    # Description documents: builder and native form.
    DOCUMENTS = {
        ("CPU", "INFO"): (hardware.cpu_info_xml, "xml"),
        ("CPU", "TOPO"): (hardware.cpu_topo_xml, "xml"),
        ("MEM", "TOPO"): (hardware.mem_topo_xml, "xml"),
        ("NET", "TOPO"): (hardware.net_topo_xml, "xml"),
        ("MEM", "NUMA"): (hardware.mem_numa_raw, "raw"),
    }

    def __init__(self, root="/", sleep=None, stats_root="/"):
        self.stats_root = stats_root
        self.store = SettingStore(root)
        self.sleep = sleep or time.sleep

    def routes(self):
        na = _status_body("method is not allowed")
        return {
            "setting": restkit.method_table({"GET": self.setting_get, "PUT": self.setting_put,
                                             "POST": self.setting_post}, na),
            "monitor": restkit.method_table({"GET": self.monitor_get,
                                             "POST": self.monitor_post}, na),
            "profile": restkit.method_table({"GET": self.profile_get,
                                             "PUT": self.profile_put}, na),
            "collector": restkit.method_table({"POST": self.collector_post}, na),
        }

    # ---- setting -----------------------------------------------------------
    def setting_get(self, req):
        section, key = _texts(req.json(_status_body), "section", "key")
        try:
            status, value = self.store.get(section, key)
        except NoSection:
            return json_reply(404, {"status": "FAILED", "value": "section %s is not exist" % section})
        return json_reply(200, {"status": status, "value": value})

    def setting_put(self, req):
        section, key, value = _texts(req.json(_status_body), "section", "key", "value")
        status, text = self.store.put(section, key, value)
        return json_reply(200, {"status": status, "value": text})

    def setting_post(self, req):
        section, key, value = _texts(req.json(_status_body), "section", "key", "value")
        status, text = self.store.compare(section, key, value)
        return json_reply(200, {"status": status, "value": text})

    # ---- monitor -----------------------------------------------------------
    def monitor_get(self, req):
        module, purpose, fmt, path, para = _texts(req.json(_status_body), "module", "purpose",
                                                  "fmt", "path", "para")
        module, purpose = module.upper(), purpose.upper()
        if fmt not in ("xml", "raw"):
            return json_reply(200, {"status": "FAILED", "value": "format %s is not supported" % fmt})
        _, options = procstat.parse_fields(para)
        try:
            text, value = self._document(module, purpose, fmt, options)
        except (KeyError, ValueError) as e:
            return json_reply(200, {"status": "FAILED", "value": e.args[0] if e.args else str(e)})
        if path:
            try:
                fd = collector.open_output(path)
                with os.fdopen(fd, "w", encoding="utf-8") as f:
                    f.write(text)
            except collector.CollectError as e:
                return json_reply(200, {"status": "FAILED", "value": str(e)})
            except OSError as e:
                return json_reply(200, {"status": "FAILED",
                                        "value": "write %s failed: %s" % (path, e.strerror)})
        return json_reply(200, {"status": "OK", "value": value if value is not None
                                else (path or text)})

    def _document(self, module, purpose, fmt, options):
        """(document text, reply value or None for the default)."""
        if (module, purpose) == ("SYS", "INTERRUPTS"):
            irqs = " ".join(str(i) for i in hardware.interrupts(self.stats_root,
                                                                options.get("nic", "")))
            text = irqs + "\n"
            return (_raw_as_xml(module, purpose, text) if fmt == "xml" else text), irqs
        doc = self.DOCUMENTS.get((module, purpose))
        if doc is not None:
            build, native = doc
            text = build(self.stats_root)
            if native == fmt:
                return text, None
            if native == "xml":
                return "\n".join(_flatten(ET.fromstring(text))) + "\n", None
            return _raw_as_xml(module, purpose, text), None
        if (module, purpose) in procstat.FIELDS:
            return _stats_text(module, purpose, self._sample(module, purpose, options), fmt), None
        raise KeyError("module %s purpose %s is not supported" % (module, purpose))

    def _sample(self, module, purpose, options):
        interval = procstat.interval_of(options)
        a = procstat.Snapshot(self.stats_root)
        self.sleep(interval)
        b = procstat.Snapshot(self.stats_root)
        return procstat.metrics(module, purpose, a, b, options)

    def monitor_post(self, req):
        module, purpose, field = _texts(req.json(_status_body), "module", "purpose", "field")
        module, purpose = module.upper(), purpose.upper()
        fields, options = procstat.parse_fields(field)
        try:
            fields = procstat.select(module, purpose, fields)
            values = self._sample(module, purpose, options)
        except (KeyError, ValueError) as e:
            raise HttpError(400, _status_body(e.args[0] if e.args else str(e)))
        return json_reply(200, {f: values[f] for f in fields})

    # ---- profile -----------------------------------------------------------
    def profile_get(self, req):
        section, config, path = _texts(req.json(_status_body), "section", "config", "path")
        status, value = self.store.backup(section, config, path)
        return json_reply(200, {"status": status, "value": value})

    def profile_put(self, req):
        section, config = _texts(req.json(_status_body), "section", "config")
        status, value = self.store.restore(section, config)
        return json_reply(200, {"status": status, "value": value})

    # ---- collector ---------------------------------------------------------
    def collector_post(self, req):
        body = req.json(_status_body)
        pipe, path, data_type = _texts(body, "pipe", "file", "data_type")
        try:
            data = collector.collect(self.stats_root, body.get("monitors"),
                                     body.get("sample_num"), pipe, path, data_type,
                                     sleep=self.sleep, gone=req.peer_closed)
        except collector.CollectError as e:
            if isinstance(e, collector.CallerGone):
                sys.stderr.write("%s\n" % e)
            raise HttpError(400, _status_body(str(e)))
        return json_reply(200, {"path": path, "data": data})


def build_server(cfg, verbose=False):
    host = restkit.cfg_get(cfg, "server", "rest_host", DEFAULT_HOST)
    port = restkit.cfg_get(cfg, "server", "rest_port", DEFAULT_PORT)
    root = restkit.cfg_get(cfg, "analysis", "root", "/")
    stats_root = restkit.cfg_get(cfg, "analysis", "stats_root", "/")
    tls = None
    if restkit.cfg_switch(cfg, "server", "rest_tls"):
        tls = restkit.tls_context(restkit.cfg_get(cfg, "server", "tlsrestservercertfile"),
                                  restkit.cfg_get(cfg, "server", "tlsrestserverkeyfile"),
                                  restkit.cfg_get(cfg, "server", "tlsrestcacertfile"))
    return restkit.Server(host, port, Analysis(root, stats_root=stats_root).routes(), tls=tls,
                          verbose=verbose, error_body=_status_body)


def main(argv):
    if len(argv) != 2:
        sys.stderr.write("usage: app_rest.py <configuration file>\n")
        return 2
    try:
        cfg = restkit.load_config(argv[1])
        server = build_server(cfg, verbose=restkit.cfg_switch(cfg, "analysis", "verbose"))
    except Exception as e:  # a start-up failure is reported by exit status
        sys.stderr.write("analysis service failed to start: %s\n" % e)
        return 1
    sys.stderr.write("analysis service listening on %s\n" % server.describe())
    restkit.serve_forever(server)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
