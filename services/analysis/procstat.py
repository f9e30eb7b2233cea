"""Statistics of the running system computed from two samples of /proc.

A Snapshot reads the counter files once; metrics(module, purpose, a, b,
options) turns two snapshots into rates and shares.  Pure functions over
the snapshots, so any thread may use them; the root directory is a
parameter so a private tree can stand in for the host's.
"""

import os
import time

# Fields each (module, purpose) offers, in the order they are reported.
FIELDS = {
    ("CPU", "STAT"): ["usr", "nice", "sys", "iowait", "irq", "soft", "steal", "guest",
                      "idle", "util", "cutil"],
    ("MEM", "STAT"): ["total", "free", "avail", "buffers", "cached", "used", "util",
                      "swaptotal", "swapfree", "swapused", "procs.r"],
    ("MEM", "VMSTAT"): ["procs.r", "procs.b", "memory.swpt", "memory.free", "memory.buff",
                        "memory.cache", "swap.si", "swap.so", "io.bi", "io.bo", "system.in",
                        "system.cs", "util.cpu", "util.swap"],
    ("NET", "STAT"): ["rxpcks", "txpcks", "rxkBs", "txkBs", "errs", "ifutil"],
    ("STORAGE", "STAT"): ["rs", "ws", "rMBs", "wMBs", "rrqm", "wrqm", "r_await", "w_await",
                          "rareq-sz", "wareq-sz", "aqu-sz", "util"],
    ("SYS", "LDAVG"): ["runq-sz", "plist-sz", "ldavg-1", "ldavg-5", "ldavg-15"],
    ("SYS", "TASKS"): ["procs", "cswchs"],
}

_UNCOUNTED_DISKS = ("loop", "ram", "zram", "dm-", "md")

_CPU_COLS = ["user", "nice", "system", "idle", "iowait", "irq", "softirq", "steal", "guest",
             "guest_nice"]


def _read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


class Snapshot:
    """One reading of the counter files below <root>/proc (and disks and link speeds in
    <root>/sys)."""

    def __init__(self, root="/", clock=time.monotonic):
        proc = os.path.join(root, "proc")
        self.root = root
        self.time = clock()
        self.cpus = {}
        self.counters = {}
        for line in _read(os.path.join(proc, "stat")).splitlines():
            f = line.split()
            if not f:
                continue
            if f[0].startswith("cpu"):
                vals = [int(x) for x in f[1:] if x.isdigit()]
                self.cpus[f[0]] = vals + [0] * (len(_CPU_COLS) - len(vals))
            elif f[0] in ("ctxt", "processes", "procs_running", "procs_blocked", "intr") \
                    and len(f) > 1 and f[1].isdigit():
                self.counters[f[0]] = int(f[1])
        self.meminfo = {}
        for line in _read(os.path.join(proc, "meminfo")).splitlines():
            name, _, rest = line.partition(":")
            parts = rest.split()
            if parts and parts[0].isdigit():
                self.meminfo[name.strip()] = int(parts[0])
        self.vmstat = {}
        for line in _read(os.path.join(proc, "vmstat")).splitlines():
            f = line.split()
            if len(f) == 2 and f[1].isdigit():
                self.vmstat[f[0]] = int(f[1])
        self.net = {}
        for line in _read(os.path.join(proc, "net", "dev")).splitlines():
            name, sep, rest = line.partition(":")
            f = rest.split()
            if sep and len(f) >= 16 and all(x.isdigit() for x in f[:16]):
                self.net[name.strip()] = [int(x) for x in f[:16]]
        self.disks = {}
        for line in _read(os.path.join(proc, "diskstats")).splitlines():
            f = line.split()
            if len(f) >= 14 and all(x.isdigit() for x in f[3:14]):
                self.disks[f[2]] = [int(x) for x in f[3:14]]
        self.loadavg = _read(os.path.join(proc, "loadavg")).split()
        try:
            self.whole_disks = set(os.listdir(os.path.join(root, "sys", "block")))
        except OSError:
            self.whole_disks = None

    def counted_disks(self):
        """Disks whose traffic makes up the machine's: whole disks (partitions
        are in them), not memory-backed or loop devices, nor devices mapped
        over other disks."""
        return [n for n in self.disks
                if (self.whole_disks is None or n in self.whole_disks)
                and not n.startswith(_UNCOUNTED_DISKS)]

    def link_speed(self, nic):
        """Link speed in Mbit/s, 0 when unknown."""
        text = _read(os.path.join(self.root, "sys", "class", "net", nic, "speed")).strip()
        try:
            return max(int(text), 0)
        except ValueError:
            return 0


def _pct(part, whole):
    return round(100.0 * part / whole, 2) if whole > 0 else 0.0


def _rate(a, b, dt):
    return round((b - a) / dt, 2) if dt > 0 else 0.0


def _cpu_shares(a, b):
    d = [y - x for x, y in zip(a, b)]
    total = sum(d[:8])  # guest time is already counted in user
    return d, total


def _cpu_util(d, total):
    return _pct(total - d[3] - d[4], total)


def metrics(module, purpose, a, b, options=None):
    """Values of every field of module.purpose between snapshots a and b."""
    options = options or {}
    key = (module, purpose)
    dt = b.time - a.time
    if key == ("CPU", "STAT"):
        d, total = _cpu_shares(a.cpus.get("cpu", [0] * 10), b.cpus.get("cpu", [0] * 10))
        per = [_cpu_util(*_cpu_shares(a.cpus[c], b.cpus[c]))
               for c in b.cpus if c != "cpu" and c in a.cpus]
        return {"usr": _pct(d[0], total), "nice": _pct(d[1], total), "sys": _pct(d[2], total),
                "iowait": _pct(d[4], total), "irq": _pct(d[5], total),
                "soft": _pct(d[6], total), "steal": _pct(d[7], total),
                "guest": _pct(d[8], total), "idle": _pct(d[3], total),
                "util": _cpu_util(d, total), "cutil": max(per) if per else 0.0}
    if key == ("MEM", "STAT"):
        m = b.meminfo
        total, free = m.get("MemTotal", 0), m.get("MemFree", 0)
        buffers = m.get("Buffers", 0)
        cached = m.get("Cached", 0) + m.get("SReclaimable", 0)
        used = max(total - free - buffers - cached, 0)
        st, sf = m.get("SwapTotal", 0), m.get("SwapFree", 0)
        return {"total": total, "free": free, "avail": m.get("MemAvailable", free),
                "buffers": buffers, "cached": cached, "used": used, "util": _pct(used, total),
                "swaptotal": st, "swapfree": sf, "swapused": st - sf,
                "procs.r": b.counters.get("procs_running", 0)}
    if key == ("MEM", "VMSTAT"):
        m = b.meminfo
        st, sf = m.get("SwapTotal", 0), m.get("SwapFree", 0)
        d, total = _cpu_shares(a.cpus.get("cpu", [0] * 10), b.cpus.get("cpu", [0] * 10))
        va, vb = a.vmstat, b.vmstat
        return {"procs.r": b.counters.get("procs_running", 0),
                "procs.b": b.counters.get("procs_blocked", 0),
                "memory.swpt": st - sf, "memory.free": m.get("MemFree", 0),
                "memory.buff": m.get("Buffers", 0),
                "memory.cache": m.get("Cached", 0) + m.get("SReclaimable", 0),
                "swap.si": _rate(va.get("pswpin", 0), vb.get("pswpin", 0), dt),
                "swap.so": _rate(va.get("pswpout", 0), vb.get("pswpout", 0), dt),
                "io.bi": _rate(va.get("pgpgin", 0), vb.get("pgpgin", 0), dt),
                "io.bo": _rate(va.get("pgpgout", 0), vb.get("pgpgout", 0), dt),
                "system.in": _rate(a.counters.get("intr", 0), b.counters.get("intr", 0), dt),
                "system.cs": _rate(a.counters.get("ctxt", 0), b.counters.get("ctxt", 0), dt),
                "util.cpu": _cpu_util(d, total), "util.swap": _pct(st - sf, st)}
    if key == ("NET", "STAT"):
        nic = options.get("nic", "")
        if nic and nic not in b.net:
            raise ValueError("interface %s is not exist" % nic)
        names = [nic] if nic else [n for n in b.net if n != "lo"]
        sa = [sum(a.net.get(n, [0] * 16)[i] for n in names) for i in range(16)]
        sb = [sum(b.net[n][i] for n in names) for i in range(16)]
        rxb, txb = _rate(sa[0], sb[0], dt), _rate(sa[8], sb[8], dt)
        speed = sum(b.link_speed(n) for n in names)
        return {"rxpcks": _rate(sa[1], sb[1], dt), "txpcks": _rate(sa[9], sb[9], dt),
                "rxkBs": round(rxb / 1024, 2), "txkBs": round(txb / 1024, 2),
                "errs": _rate(sa[2] + sa[10], sb[2] + sb[10], dt),
                "ifutil": min(_pct(max(rxb, txb) * 8, speed * 1e6), 100.0) if speed else 0.0}
    if key == ("STORAGE", "STAT"):
        dev = options.get("device", "") or options.get("disk", "")
        if dev and dev not in b.disks:
            raise ValueError("disk %s is not exist" % dev)
        names = [dev] if dev else b.counted_disks()
        d = [sum(b.disks[n][i] - a.disks.get(n, b.disks[n])[i] for n in names)
             for i in range(11)]
        rios, rmrg, rsec, rtick, wios, wmrg, wsec, wtick, _, iotick, queue = d
        return {"rs": _rate(0, rios, dt), "ws": _rate(0, wios, dt),
                "rMBs": round(_rate(0, rsec, dt) * 512 / 1048576, 2),
                "wMBs": round(_rate(0, wsec, dt) * 512 / 1048576, 2),
                "rrqm": _rate(0, rmrg, dt), "wrqm": _rate(0, wmrg, dt),
                "r_await": round(rtick / rios, 2) if rios else 0.0,
                "w_await": round(wtick / wios, 2) if wios else 0.0,
                "rareq-sz": round(rsec / 2 / rios, 2) if rios else 0.0,
                "wareq-sz": round(wsec / 2 / wios, 2) if wios else 0.0,
                "aqu-sz": round(queue / 1000 / dt, 2) if dt > 0 else 0.0,
                "util": min(_pct(iotick, dt * 1000), 100.0) if dt > 0 else 0.0}
    if key == ("SYS", "LDAVG"):
        la = b.loadavg + ["0"] * (5 - len(b.loadavg))
        return {"runq-sz": b.counters.get("procs_running", 0),
                "plist-sz": _int(la[3].partition("/")[2]),
                "ldavg-1": _float(la[0]), "ldavg-5": _float(la[1]), "ldavg-15": _float(la[2])}
    if key == ("SYS", "TASKS"):
        return {"procs": _rate(a.counters.get("processes", 0), b.counters.get("processes", 0), dt),
                "cswchs": _rate(a.counters.get("ctxt", 0), b.counters.get("ctxt", 0), dt)}
    raise KeyError("%s.%s" % key)


def _int(text):
    try:
        return int(text)
    except ValueError:
        return 0


def _float(text):
    try:
        return float(text)
    except ValueError:
        return 0.0


def parse_fields(text):
    """Splits a field text into (fields, options).

    Items are separated by ";", "," or blanks; "--name=value" is an option
    ("--field=x" and "--fields=x" add the field x), any other item a field.
    """
    fields, options = [], {}
    for item in text.replace(";", " ").replace(",", " ").split():
        if item.startswith("--"):
            name, _, value = item[2:].partition("=")
            if name in ("field", "fields"):
                if value:
                    fields.append(value)
            elif name:
                options[name] = value
        else:
            fields.append(item)
    return fields, options


def interval_of(options, default=1.0):
    text = options.get("interval", "")
    if not text:
        return default
    value = float(text)
    if not 0 < value <= 3600:
        raise ValueError("interval %s is out of range" % text)
    return value


def select(module, purpose, fields):
    """Checks the asked fields against the offer; empty asks for all of them."""
    offer = FIELDS.get((module, purpose))
    if offer is None:
        raise KeyError("monitor %s.%s is not supported" % (module, purpose))
    unknown = [f for f in fields if f not in offer]
    if unknown:
        raise KeyError("field %s of %s.%s is not supported" % (unknown[0], module, purpose))
    return fields or list(offer)
