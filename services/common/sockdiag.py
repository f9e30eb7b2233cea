"""Socket diagnostics and route lookups over netlink, for the stand-ins' check
of plain TCP callers: who owns the caller's socket, and whether the caller
is on this host as the kernel routes the reply to it.  Every function asks
the kernel afresh over a socket of its own and may be called from any
thread; the one thing kept, whether socket diagnostics serve, is learnt once.
"""

import errno
import ipaddress
import os
import socket
import struct
import sys

# Where the kernel's socket tables and the host's addresses are read.
PROC = "/proc"

# ---- callers on this host ------------------------------------------------------
# Without TLS a caller on this host is served only when its socket belongs to
# root or to the service's own user: the kernel names the owner of every TCP
# socket of this network namespace.  A caller from another host has no socket
# here and is not checked; one the kernel cannot name (gone, closed, or never
# found) is refused unless it surely is on another host.

_TIME_WAIT, _CLOSE = 6, 7

# Netlink: message header, message types and flags, and the two families used.
_NLMSG = struct.Struct("=IHHII")
_NLMSG_ERROR, _NLMSG_DONE = 2, 3
_NLM_F_REQUEST, _NLM_F_DUMP = 0x1, 0x300
_NETLINK_ROUTE, _NETLINK_SOCK_DIAG = 0, 4
_SOCK_DIAG_BY_FAMILY = 20
_RTM_NEWROUTE, _RTM_GETROUTE = 24, 26
_RTN_LOCAL, _RTN_ANYCAST = 2, 4
_RTA_DST, _RTA_SRC, _RTA_OIF, _RTA_UID = 1, 2, 4, 25
_RTA_IP_PROTO, _RTA_SPORT, _RTA_DPORT = 27, 28, 29
_NO_COOKIE = 0xFFFFFFFF
# struct inet_diag_msg: family, state, timer, retransmits, the socket's id
# (ports, addresses, interface, cookie), expires, queues, uid, inode.
_DIAG_MSG = struct.Struct("=BBBB2s2s16s16s12sIIIII")
# Every request here is answered by one message, or by a dump that matches
# nothing; this bounds a hostile or odd answer.
_NETLINK_MAX_BYTES = 1 << 20
_NETLINK_WAIT = 2.0
# What a route lookup answers for an address the kernel has no route to.
_NO_ROUTE = (errno.ENETUNREACH, errno.EHOSTUNREACH)

# Whether socket diagnostics serve TCP here: None until learnt, which
# happens once per process (threads that learn it together learn the same).
_diag_serves = None


def _ip(text):
    ip = ipaddress.ip_address(text.split("%", 1)[0] if isinstance(text, str) else text)
    if ip.version == 6 and ip.ipv4_mapped is not None:
        return ip.ipv4_mapped
    return ip


def _mapped(ip):
    return ipaddress.IPv6Address("::ffff:%s" % ip)


def _scope(address):
    """The interface index (scope id) of an (address, port, flow, scope) tuple, else 0."""
    return address[3] if len(address) > 3 else 0


def _netlink(protocol, msg_type, flags, payload):
    """The (type, payload) of each message the kernel answers one request with;
    a dump ends at its NLMSG_DONE (a failed dump's error is given as an
    NLMSG_ERROR), a lookup after its one answer.  Raises OSError when netlink
    or the family is not there or the answer is malformed."""
    with socket.socket(socket.AF_NETLINK, socket.SOCK_DGRAM, protocol) as s:
        s.settimeout(_NETLINK_WAIT)
        seq = 1
        s.sendto(_NLMSG.pack(_NLMSG.size + len(payload), msg_type, _NLM_F_REQUEST | flags, seq, 0)
                 + payload, (0, 0))
        answers, total = [], 0
        while True:
            data, _, mflags, sender = s.recvmsg(65536)
            if mflags & socket.MSG_TRUNC:
                raise OSError(errno.EMSGSIZE, "netlink answer truncated")
            total += len(data)
            if total > _NETLINK_MAX_BYTES:
                raise OSError(errno.EMSGSIZE, "netlink answer too long")
            if sender[0] != 0:
                continue  # not from the kernel
            at = 0
            while at + _NLMSG.size <= len(data):
                length, typ, _, mseq, _ = _NLMSG.unpack_from(data, at)
                if length < _NLMSG.size or at + length > len(data):
                    raise OSError(errno.EBADMSG, "malformed netlink answer")
                body = data[at + _NLMSG.size:at + length]
                at += (length + 3) & ~3
                if mseq != seq:
                    continue
                if typ == _NLMSG_DONE:
                    if len(body) >= 4 and _netlink_error(body):
                        answers.append((_NLMSG_ERROR, body))
                    return answers
                answers.append((typ, body))
                if typ == _NLMSG_ERROR or not flags & _NLM_F_DUMP:
                    return answers
            if not data:
                raise OSError(errno.EBADMSG, "empty netlink answer")


def _netlink_error(payload):
    """The errno of an NLMSG_ERROR payload (0: an acknowledgement)."""
    if len(payload) < 4:
        raise OSError(errno.EBADMSG, "malformed netlink error")
    return -struct.unpack_from("=i", payload)[0]


def _diag_id(ip, port):
    return struct.pack("!H", port), ip.packed.ljust(16, b"\0")


def _diag_end(family, port, address):
    """(address, port) of one end in an inet_diag_msg."""
    if family == socket.AF_INET:
        return ipaddress.IPv4Address(address[:4]), struct.unpack("!H", port)[0]
    if family == socket.AF_INET6:
        return _ip(address), struct.unpack("!H", port)[0]
    raise OSError(errno.EBADMSG, "socket diagnostics of family %d" % family)


def _diag_request(family, states, local, remote, ifindex):
    """struct inet_diag_req_v2 for TCP sockets in states (a bit per state)
    whose ends are local and remote ((port, address) bytes each) on ifindex."""
    return (struct.pack("=BBBBI", family, socket.IPPROTO_TCP, 0, 0, states)
            + local[0] + remote[0] + local[1] + remote[1]
            + struct.pack("=III", ifindex, _NO_COOKIE, _NO_COOKIE))


def _diag_learn():
    """Whether socket diagnostics serve TCP here, asked once per process: a
    dump that asks for no state matches no socket and ends in NLMSG_DONE where
    they serve, while it fails with ENOENT where TCP's module is missing.
    Raises OSError on any other failure, and it is asked again next time."""
    global _diag_serves
    if _diag_serves is None:
        none = (b"\0\0", bytes(16))
        try:
            answers = _netlink(_NETLINK_SOCK_DIAG, _SOCK_DIAG_BY_FAMILY, _NLM_F_DUMP,
                               _diag_request(socket.AF_INET, 0, none, none, 0))
        except OSError as e:
            if e.errno not in (errno.EPROTONOSUPPORT, errno.EAFNOSUPPORT):
                raise
            answers = [(_NLMSG_ERROR, struct.pack("=i", -errno.ENOENT))]
        serves = True
        for typ, body in answers:
            if typ == _NLMSG_ERROR:
                err = _netlink_error(body)
                if err == errno.ENOENT:
                    serves = False
                elif err:
                    raise OSError(err, "socket diagnostics: %s" % os.strerror(err))
        _diag_serves = serves
    return _diag_serves


def _diag_lookup(local, remote, ifindex=0):
    """(state, uid, inode) of the TCP socket whose own end is local and whose
    other end is remote ((ip, port) each) on interface ifindex (0: any that
    is bound to none), or None when the kernel has none of that 4-tuple.
    Raises OSError when the interface cannot tell."""
    family = socket.AF_INET if local[0].version == 4 else socket.AF_INET6
    req = _diag_request(family, 0xFFFFFFFF, _diag_id(*local), _diag_id(*remote), ifindex)
    for typ, body in _netlink(_NETLINK_SOCK_DIAG, _SOCK_DIAG_BY_FAMILY, 0, req):
        if typ == _NLMSG_ERROR:
            err = _netlink_error(body)
            if err == errno.ENOENT:
                return None
            raise OSError(err, "socket diagnostics: %s" % os.strerror(err))
        if typ == _SOCK_DIAG_BY_FAMILY and len(body) >= _DIAG_MSG.size:
            fam, state, _, _, p_sport, p_dport, p_src, p_dst, _, _, _, _, uid, inode = \
                _DIAG_MSG.unpack_from(body)
            if (_diag_end(fam, p_sport, p_src), _diag_end(fam, p_dport, p_dst)) != (local, remote):
                return None  # some other socket (a listener) is no end of this connection
            return state, uid, inode
    raise OSError(errno.EBADMSG, "no socket diagnostics answer")


def _table_address(ip):
    """ip as the socket tables print it: 32-bit words in the host's byte order."""
    b = ip.packed
    return "".join("%08X" % int.from_bytes(b[i:i + 4], sys.byteorder) for i in range(0, len(b), 4))


def _table_owner(p, o, proc):
    """socket_owner read from the socket tables below proc: the kernel formats
    all of them on each read."""
    tables = [("tcp6", p, o)] if p[0].version == 6 else [
        ("tcp", p, o), ("tcp6", (_mapped(p[0]), p[1]), (_mapped(o[0]), o[1]))]
    for name, (pa, pp), (oa, op) in tables:
        needle = " %s:%04X %s:%04X " % (_table_address(pa), pp, _table_address(oa), op)
        try:
            with open(os.path.join(proc, "net", name), encoding="ascii", errors="replace") as f:
                text = f.read()
        except OSError:
            continue
        at = text.find(needle)
        while at >= 0:
            end = text.find("\n", at)
            # local, remote, state, queues, timer, retransmits, uid, timeout, inode, ...
            fields = text[at:end if end >= 0 else len(text)].split()
            if len(fields) >= 9 and fields[2] not in ("%02X" % _TIME_WAIT, "%02X" % _CLOSE) \
                    and fields[8] != "0":
                try:
                    return int(fields[6])
                except ValueError:
                    pass
            at = text.find(needle, at + 1)
    return None


def socket_owner(peer, ours, proc=PROC):
    """The uid of the live socket of this host whose own end is peer and whose
    other end is ours ((address, port[, flow, scope]) each), or None when
    there is none.

    A socket in TIME_WAIT or CLOSE or one its process has closed is nobody's:
    it names no owner.  The kernel is asked through socket diagnostics for
    that one socket, on the interface of ours (its scope id), and one it does
    not find has none.  The socket tables below proc are read only where that
    interface is missing (or could not be learnt about), or always when proc
    is not the kernel's own."""
    p, o = (_ip(peer[0]), peer[1]), (_ip(ours[0]), ours[1])
    if proc == PROC:
        try:
            serves = _diag_learn()
        except OSError:
            serves = False
        if serves:
            found = _diag_lookup(p, o, _scope(ours))
            if found is None:
                return None
            state, uid, inode = found
            if state in (_TIME_WAIT, _CLOSE) or inode == 0:
                return None
            return uid
    return _table_owner(p, o, proc)


def _rtattr(kind, value):
    return struct.pack("=HH", 4 + len(value), kind) + value + b"\0" * (-len(value) % 4)


def route_request(peer, ours, uid):
    """The RTM_GETROUTE payload that asks the route of what a socket of uid
    sends over TCP from ours to peer ((address, port[, flow, scope]) each, of
    one family; out of peer's interface when it has a scope id): the route a
    reply to peer takes, so rules that select by source, port or user count.
    Raises ValueError when the two ends are of different families."""
    (dst, dport), (src, sport) = (_ip(peer[0]), peer[1]), (_ip(ours[0]), ours[1])
    if dst.version != src.version:
        raise ValueError("the ends %s and %s are of different families" % (dst, src))
    family = socket.AF_INET if dst.version == 4 else socket.AF_INET6
    bits, ifindex = dst.max_prefixlen, _scope(peer)
    return (struct.pack("=BBBBBBBBI", family, bits, bits, 0, 0, 0, 0, 0, 0)
            + _rtattr(_RTA_DST, dst.packed) + _rtattr(_RTA_SRC, src.packed)
            + _rtattr(_RTA_IP_PROTO, bytes([socket.IPPROTO_TCP]))
            + _rtattr(_RTA_SPORT, struct.pack("!H", sport))
            + _rtattr(_RTA_DPORT, struct.pack("!H", dport))
            + _rtattr(_RTA_UID, struct.pack("=I", uid))
            + (_rtattr(_RTA_OIF, struct.pack("=I", ifindex)) if ifindex else b""))


def route_type(peer, ours):
    """The type (RTN_*) of the route by which the kernel sends this service's
    reply from ours to peer (see route_request), as `ip route get` asks it,
    or None when it has no route there.  Raises OSError when the kernel
    cannot be asked."""
    req = route_request(peer, ours, os.geteuid())
    for typ, body in _netlink(_NETLINK_ROUTE, _RTM_GETROUTE, 0, req):
        if typ == _NLMSG_ERROR:
            err = _netlink_error(body)
            if err in _NO_ROUTE:
                return None
            raise OSError(err or errno.EBADMSG, "route lookup: %s" % os.strerror(err))
        if typ == _RTM_NEWROUTE and len(body) >= 12:
            return body[7]
    raise OSError(errno.EBADMSG, "no route lookup answer")


def on_this_host(peer, ours, proc=PROC):
    """Whether a caller from peer on a connection accepted on ours
    ((address, port[, flow, scope]) each) is on this host: always when ours
    is a loopback address, else when peer's address is a loopback address,
    one of the interfaces', or one the kernel delivers on this host: the
    route of the reply to it (route_type) is local, as for the AnyIP ranges
    of local routes in any table that a rule reaches, or anycast.

    When the kernel cannot be asked, every address counts as its own."""
    try:
        if _ip(ours[0]).is_loopback:
            return True
        ip = _ip(peer[0])
        if ip.is_loopback or route_type(peer, ours) in (_RTN_LOCAL, _RTN_ANYCAST):
            return True
        if ip.version == 6:
            with open(os.path.join(proc, "net", "if_inet6"), encoding="ascii") as f:
                return any(line.split()[:1] == [ip.exploded.replace(":", "")] for line in f)
        return False
    except (OSError, ValueError):
        return True


_ONLY_ROOT = "refused: on this host only root and the service's own user may call this service; "


def caller_refusal(sock, peer, proc=PROC):
    """None when the plain TCP connection sock from peer may be served, else the reason why not."""
    try:
        ours = sock.getsockname()
    except OSError:
        ours = None
    try:
        uid = socket_owner(peer, ours, proc) if ours is not None else None
    except (OSError, ValueError):
        uid = None
    if uid is None:
        if ours is not None and not on_this_host(peer, ours, proc):
            return None
        return _ONLY_ROOT + "the owner of the connection's socket is not known"
    if uid in (0, os.geteuid()):
        return None
    return _ONLY_ROOT + "the connection's socket belongs to uid %d" % uid
