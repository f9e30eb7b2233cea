"""Hardware description documents built from <root>/proc and <root>/sys.

Each builder returns the document text (XML or plain text) that the
"monitor" resource writes for one module and purpose: processors, system
identification, memory slots, network devices, NUMA CPU lists and the
interrupts of a device.  Read-only and stateless; any thread may call them.
"""

import os
import struct
import xml.etree.ElementTree as ET


def _read(path, default=""):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read().strip()
    except OSError:
        return default


def _xml(root):
    ET.indent(root)
    return ET.tostring(root, encoding="unicode", xml_declaration=True) + "\n"


def _sub(parent, tag, text=None, **attrs):
    e = ET.SubElement(parent, tag, {k: str(v) for k, v in attrs.items()})
    if text is not None:
        e.text = str(text)
    return e


def parse_cpulist(text):
    cpus = []
    for piece in text.strip().split(","):
        a, sep, b = piece.partition("-")
        if not a.strip().isdigit():
            continue
        if sep and b.strip().isdigit():
            cpus.extend(range(int(a), int(b) + 1))
        else:
            cpus.append(int(a))
    return cpus


def cpuinfo(root):
    """Processor records of <root>/proc/cpuinfo, one dict per logical CPU."""
    procs, cur = [], {}
    for line in _read(os.path.join(root, "proc", "cpuinfo")).splitlines() + [""]:
        if not line.strip():
            if cur:
                procs.append(cur)
            cur = {}
            continue
        name, _, value = line.partition(":")
        cur[name.strip()] = value.strip()
    return procs


def cpu_info_xml(root):
    packages = {}
    for p in cpuinfo(root):
        packages.setdefault(p.get("physical id", "0"), []).append(p)
    max_khz = _read(os.path.join(root, "sys", "devices", "system", "cpu", "cpu0", "cpufreq",
                                 "cpuinfo_max_freq"))
    top = ET.Element("list")
    for pkg in sorted(packages, key=lambda x: int(x) if x.isdigit() else 0):
        threads = packages[pkg]
        first = threads[0]
        version = first.get("model name") or first.get("cpu model") or first.get("Processor", "")
        if max_khz.isdigit():
            hz = int(max_khz) * 1000
        else:
            try:
                hz = int(float(first.get("cpu MHz", "0")) * 1e6)
            except ValueError:
                hz = 0
        cores = first.get("cpu cores") or str(len({t.get("core id", t.get("processor"))
                                                   for t in threads}))
        node = _sub(top, "node", id="cpu:%s" % pkg, claimed="true", disabled="false")
        _sub(node, "description", "CPU")
        _sub(node, "product", version)
        _sub(node, "vendor", first.get("vendor_id", ""))
        _sub(node, "version", version)
        _sub(node, "size", hz)
        conf = _sub(node, "configuration")
        _sub(conf, "setting", id="cores", value=cores)
        _sub(conf, "setting", id="enabledcores", value=cores)
        _sub(conf, "setting", id="threads", value=len(threads))
    return _xml(top)


def numa_nodes(root):
    """Map of NUMA node id to its CPUs; one node 0 when the tree has no node dirs."""
    base = os.path.join(root, "sys", "devices", "system", "node")
    nodes = {}
    try:
        entries = os.listdir(base)
    except OSError:
        entries = []
    for e in entries:
        if e.startswith("node") and e[4:].isdigit():
            nodes[int(e[4:])] = parse_cpulist(_read(os.path.join(base, e, "cpulist")))
    if not nodes:
        online = _read(os.path.join(root, "sys", "devices", "system", "cpu", "online"))
        cpus = parse_cpulist(online) if online else [
            int(p["processor"]) for p in cpuinfo(root) if p.get("processor", "").isdigit()]
        nodes[0] = cpus
    return dict(sorted(nodes.items()))


def cpu_topo_xml(root):
    procs = cpuinfo(root)
    sockets = {p.get("physical id", "0") for p in procs}
    first = procs[0] if procs else {}
    cores = first.get("cpu cores", "")
    threads = first.get("siblings", "")
    dmi = os.path.join(root, "sys", "class", "dmi", "id")
    infos = [
        ("OSName", "Linux"),
        ("OSRelease", _read(os.path.join(root, "proc", "sys", "kernel", "osrelease"))),
        ("OSVersion", _read(os.path.join(root, "proc", "sys", "kernel", "version"))),
        ("Architecture", os.uname().machine),
        ("CPUModel", first.get("model name", "")),
        ("Sockets", len(sockets) if procs else 0),
        ("CoresPerSocket", cores),
        ("ThreadsPerCore", int(threads) // int(cores) if threads.isdigit() and cores.isdigit()
         and int(cores) else ""),
        ("NUMANodes", len(numa_nodes(root))),
        ("DMIBIOSVendor", _read(os.path.join(dmi, "bios_vendor"))),
        ("DMIBIOSVersion", _read(os.path.join(dmi, "bios_version"))),
        ("DMIProductName", _read(os.path.join(dmi, "product_name"))),
    ]
    top = ET.Element("topology")
    obj = _sub(top, "object", type="Machine")
    for name, value in infos:
        _sub(obj, "info", name=name, value=value)
    return _xml(top)


def _dmi_strings(raw, length):
    strings = raw[length:].split(b"\x00")
    return [s.decode("latin-1").strip() for s in strings]


def _memory_device(raw):
    """Fields of one SMBIOS memory-device record (type 17), or None."""
    if len(raw) < 0x15 or raw[0] != 17:
        return None
    length = raw[1]
    strs = _dmi_strings(raw, length)

    def s(off):
        if off >= length:
            return ""
        i = raw[off]
        return strs[i - 1] if 0 < i <= len(strs) else ""

    def w(off):
        return struct.unpack_from("<H", raw, off)[0] if off + 2 <= length else 0

    size = w(0x0C)
    if size == 0xFFFF:
        mib = 0
    elif size == 0x7FFF and length >= 0x20:
        mib = struct.unpack_from("<I", raw, 0x1C)[0] & 0x7FFFFFFF
    elif size & 0x8000:
        mib = (size & 0x7FFF) // 1024
    else:
        mib = size
    return {"handle": "DMI:%04x" % w(2), "width": w(0x0A), "size": mib * 1024 * 1024,
            "slot": s(0x10), "bank": s(0x11), "speed": w(0x15), "vendor": s(0x17),
            "serial": s(0x18), "product": s(0x1A)}


def memory_devices(root):
    base = os.path.join(root, "sys", "firmware", "dmi", "entries")
    try:
        entries = [e for e in os.listdir(base) if e.startswith("17-")]
    except OSError:
        return []
    devices = []
    for e in sorted(entries, key=lambda x: int(x[3:]) if x[3:].isdigit() else 0):
        try:
            with open(os.path.join(base, e, "raw"), "rb") as f:
                dev = _memory_device(f.read())
        except OSError:
            continue
        if dev:
            devices.append(dev)
    return devices


def mem_topo_xml(root):
    top = ET.Element("topology")
    devices = memory_devices(root)
    if devices:
        mem = _sub(top, "memorys")
        _sub(mem, "id", "memory")
        _sub(mem, "physid", "0")
        for i, d in enumerate(devices):
            _slot(mem, i, d["slot"] + (" " + d["bank"] if d["bank"] else ""), d["size"],
                  d["width"], d["speed"] * 1000000, d)
    else:
        # Without firmware tables each NUMA node stands for one bank.
        for node in numa_nodes(root):
            meminfo = _read(os.path.join(root, "sys", "devices", "system", "node",
                                         "node%d" % node, "meminfo"))
            kb = 0
            for line in meminfo.splitlines():
                f = line.split()
                if "MemTotal:" in f and f.index("MemTotal:") + 1 < len(f):
                    kb = int(f[f.index("MemTotal:") + 1])
            if not kb and node == 0:
                for line in _read(os.path.join(root, "proc", "meminfo")).splitlines():
                    if line.startswith("MemTotal:"):
                        kb = int(line.split()[1])
            mem = _sub(top, "memorys")
            _sub(mem, "id", "memory:%d" % node)
            _sub(mem, "physid", str(node))
            _slot(mem, 0, "NODE %d" % node, kb * 1024, 0, 0, {})
    return _xml(top)


def _slot(parent, index, slot, size, width, clock, d):
    c = _sub(parent, "children")
    _sub(c, "id", "bank:%d" % index)
    _sub(c, "class", "memory")
    _sub(c, "claimed", "true")
    _sub(c, "handle", d.get("handle", ""))
    _sub(c, "description", "DIMM" if size else "[empty]")
    _sub(c, "product", d.get("product", ""))
    _sub(c, "vendor", d.get("vendor", ""))
    _sub(c, "physid", str(index))
    _sub(c, "serial", d.get("serial", ""))
    _sub(c, "slot", slot)
    _sub(c, "units", "bytes")
    _sub(c, "size", size)
    _sub(c, "width", width)
    _sub(c, "clock", clock)


def nics(root):
    base = os.path.join(root, "sys", "class", "net")
    try:
        return sorted(n for n in os.listdir(base) if n != "lo")
    except OSError:
        return []


def net_topo_xml(root):
    top = ET.Element("topology")
    base = os.path.join(root, "sys", "class", "net")
    for name in nics(root):
        dev = os.path.join(base, name, "device")
        driver = os.path.basename(os.path.realpath(os.path.join(dev, "driver"))) \
            if os.path.exists(os.path.join(dev, "driver")) else ""
        product = _read(os.path.join(dev, "device"))
        n = _sub(top, "networks")
        _sub(n, "logicalname", name)
        _sub(n, "vendor", _read(os.path.join(dev, "vendor")))
        _sub(n, "product", product or driver or "virtual")
        _sub(n, "businfo", os.path.basename(os.path.realpath(dev)) if os.path.exists(dev) else "")
        _sub(n, "driver", driver)
        _sub(n, "speed", _read(os.path.join(base, name, "speed")))
        c = _sub(n, "children")
        _sub(c, "logicalname", name)
        _sub(c, "claimed", "true" if driver else "false")
        _sub(c, "class", "network")
    return _xml(top)


def mem_numa_raw(root):
    nodes = numa_nodes(root)
    lines = ["available: %d nodes (%s)" % (len(nodes), ",".join(str(n) for n in nodes))]
    for node, cpus in nodes.items():
        lines.append("node %d cpus: %s" % (node, " ".join(str(c) for c in cpus)))
        meminfo = _read(os.path.join(root, "sys", "devices", "system", "node",
                                     "node%d" % node, "meminfo"))
        for line in meminfo.splitlines():
            f = line.split()
            for key, label in (("MemTotal:", "size"), ("MemFree:", "free")):
                if key in f and f.index(key) + 1 < len(f) and f[f.index(key) + 1].isdigit():
                    lines.append("node %d %s: %d MB" % (node, label,
                                                        int(f[f.index(key) + 1]) // 1024))
    return "\n".join(lines) + "\n"


def interrupts(root, nic=""):
    """Interrupt numbers of a network device, or of the whole system for no device."""
    irqs = set()
    table = _read(os.path.join(root, "proc", "interrupts")).splitlines()
    if nic:
        dev = os.path.join(root, "sys", "class", "net", nic)
        if not os.path.exists(dev):
            raise ValueError("interface %s is not exist" % nic)
        try:
            irqs.update(int(e) for e in os.listdir(os.path.join(dev, "device", "msi_irqs"))
                        if e.isdigit())
        except OSError:
            pass
    for line in table:
        num, sep, rest = line.partition(":")
        num = num.strip()
        if not sep or not num.isdigit():
            continue
        if not nic:
            irqs.add(int(num))
            continue
        for word in rest.split():
            if word == nic or word.startswith((nic + "-", nic + "@")):
                irqs.add(int(num))
                break
    return sorted(irqs)
