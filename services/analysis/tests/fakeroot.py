"""A private /proc and /sys tree for the analysis service's tests."""

import os
import struct

STAT = """cpu  {u} 0 {s} {i} 0 0 0 0 0 0
cpu0 {u} 0 {s} {i} 0 0 0 0 0 0
cpu1 0 0 0 {i} 0 0 0 0 0 0
intr {intr} 0 0
ctxt {ctxt}
processes {forks}
procs_running 3
procs_blocked 1
"""

MEMINFO = """MemTotal:       1000 kB
MemFree:         400 kB
MemAvailable:    600 kB
Buffers:         100 kB
Cached:          200 kB
SReclaimable:     50 kB
SwapTotal:       200 kB
SwapFree:        150 kB
"""

NETDEV = """Inter-|   Receive                                                |  Transmit
 face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed
    lo: 999 9 0 0 0 0 0 0 999 9 0 0 0 0 0 0
  eth0: {rxb} {rxp} {err} 0 0 0 0 0 {txb} {txp} 0 0 0 0 0 0
"""

DISKSTATS = "   8       0 sda {rios} 0 {rsec} {rtick} {wios} 0 {wsec} {wtick} 0 {iotick} {queue}\n"

CPUINFO = """processor\t: 0
vendor_id\t: TestVendor
model name\t: Test CPU 9000
physical id\t: 0
core id\t\t: 0
cpu cores\t: 2
siblings\t: 2
cpu MHz\t\t: 2400.000

processor\t: 1
vendor_id\t: TestVendor
model name\t: Test CPU 9000
physical id\t: 0
core id\t\t: 1
cpu cores\t: 2
siblings\t: 2
cpu MHz\t\t: 2400.000
"""

INTERRUPTS = """           CPU0       CPU1
   0:         10          0   IO-APIC    2-edge      timer
  26:          5          0   PCI-MSI 524290-edge      eth0-TxRx-1
  30:          1          0   PCI-MSI 524300-edge      eth10
 NMI:          0          0   Non-maskable interrupts
"""


def write(root, rel, text, mode=0o644):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)
    return path


def counters(root, u=100, s=50, i=850, intr=1000, ctxt=500, forks=10, rxb=0, rxp=0, err=0,
             txb=0, txp=0, rios=0, rsec=0, rtick=0, wios=0, wsec=0, wtick=0, iotick=0, queue=0):
    write(root, "proc/stat", STAT.format(u=u, s=s, i=i, intr=intr, ctxt=ctxt, forks=forks))
    write(root, "proc/net/dev", NETDEV.format(rxb=rxb, rxp=rxp, err=err, txb=txb, txp=txp))
    write(root, "proc/diskstats", DISKSTATS.format(rios=rios, rsec=rsec, rtick=rtick, wios=wios,
                                                   wsec=wsec, wtick=wtick, iotick=iotick,
                                                   queue=queue))
    write(root, "proc/vmstat", "pgpgin %d\npgpgout %d\npswpin 0\npswpout 0\n" % (rsec, wsec))


def dmi_memory(slot, bank, size_mib, handle):
    """One SMBIOS type-17 record with its string table."""
    length = 0x22
    rec = bytearray(length)
    rec[0], rec[1] = 17, length
    struct.pack_into("<H", rec, 2, handle)
    struct.pack_into("<H", rec, 0x0A, 64)
    struct.pack_into("<H", rec, 0x0C, size_mib)
    rec[0x10], rec[0x11] = 1, 2
    struct.pack_into("<H", rec, 0x15, 3200)
    rec[0x17], rec[0x18], rec[0x1A] = 3, 4, 5
    strings = [slot, bank, "Maker", "SN%d" % handle, "PART-1"]
    return bytes(rec) + b"\x00".join(s.encode() for s in strings) + b"\x00\x00"


def build(root):
    write(root, "proc/sys/net/ipv4/ip_forward", "0\n")
    write(root, "proc/sys/vm/swappiness", "60\n")
    write(root, "proc/sys/vm/dirty_ratio", "20\n")
    write(root, "proc/sys/vm/overcommit_ratio", "50\n")
    write(root, "proc/sys/net/ipv4/tcp_rmem", "4096\t87380\t6291456\n")
    write(root, "proc/sys/kernel/osrelease", "6.1.0-test\n")
    write(root, "proc/sys/kernel/version", "#1 SMP test\n")
    os.symlink("/etc", os.path.join(root, "proc/sys/escape"))
    write(root, "sys/kernel/mm/transparent_hugepage/enabled", "always [madvise] never\n")
    write(root, "sys/kernel/mm/transparent_hugepage/defrag", "always defer [madvise] never\n")
    dev = "sys/devices/pci0000:00/0000:00:03.0"
    write(root, dev + "/vendor", "0x8086\n")
    write(root, dev + "/device", "0x100e\n")
    write(root, dev + "/numa_node", "-1\n")
    os.makedirs(os.path.join(root, dev, "msi_irqs/24"))
    os.makedirs(os.path.join(root, dev, "msi_irqs/25"))
    os.makedirs(os.path.join(root, "sys/bus/pci/drivers/e1000"))
    os.symlink(os.path.join(root, "sys/bus/pci/drivers/e1000"), os.path.join(root, dev, "driver"))
    write(root, dev + "/net/eth0/speed", "1000\n")
    os.symlink(os.path.join(root, dev), os.path.join(root, dev, "net/eth0/device"))
    os.makedirs(os.path.join(root, "sys/class/net"))
    os.symlink(os.path.join(root, dev, "net/eth0"), os.path.join(root, "sys/class/net/eth0"))
    write(root, "sys/class/net/lo/operstate", "unknown\n")
    write(root, "sys/class/dmi/id/bios_version", "1.2.3\n")
    write(root, "sys/devices/system/node/node0/cpulist", "0-1\n")
    write(root, "sys/devices/system/node/node0/meminfo", "Node 0 MemTotal:  2048000 kB\n"
                                                         "Node 0 MemFree:  1024000 kB\n")
    write(root, "sys/devices/system/node/node1/cpulist", "\n")
    ent = os.path.join(root, "sys/firmware/dmi/entries")
    for i, (slot, size) in enumerate((("DIMM000", 16384), ("DIMM010", 0))):
        d = os.path.join(ent, "17-%d" % i)
        os.makedirs(d)
        with open(os.path.join(d, "raw"), "wb") as f:
            f.write(dmi_memory(slot, "BANK %d" % i, size, 0x1100 + i))
    write(root, "proc/meminfo", MEMINFO)
    write(root, "proc/loadavg", "0.50 0.25 0.10 2/345 6789\n")
    write(root, "proc/cpuinfo", CPUINFO)
    write(root, "proc/interrupts", INTERRUPTS)
    write(root, "proc/cmdline", "BOOT_IMAGE=/vmlinuz root=/dev/sda1 isolcpus=2,4-6 quiet\n")
    write(root, "proc/4242/comm", "nginx\n")
    write(root, "proc/4343/comm", "nginx\n")
    write(root, "proc/4444/comm", "sshd\n")
    counters(root)
