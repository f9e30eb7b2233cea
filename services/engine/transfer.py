"""File uploads: multipart/form-data parsing and the transfer directory.

Uploaded files are stored only below the transfer directory; the daemon's
save paths under LOGICAL_DIR are mapped onto it.  Stateless; any thread may
call these functions.
"""

import os
import re

# Save paths name files below this directory; the service keeps them below
# its own transfer directory, which is this one unless configured otherwise.
LOGICAL_DIR = "/etc/orveld"

_PARAM = re.compile(r';\s*([A-Za-z0-9_-]+)\s*=\s*("(?:[^"\\]|\\.)*"|[^;]*)')


class TransferError(Exception):
    pass


def _params(value):
    out = {}
    for name, raw in _PARAM.findall(value):
        raw = raw.strip()
        if raw.startswith('"') and raw.endswith('"') and len(raw) >= 2:
            raw = re.sub(r"\\(.)", r"\1", raw[1:-1])
        out[name.lower()] = raw
    return out


def parse_multipart(content_type, body):
    """{field name: (file name or None, bytes)} of a multipart/form-data body."""
    kind = content_type.split(";", 1)[0].strip().lower()
    if kind != "multipart/form-data":
        raise TransferError("content type %s is not multipart/form-data" % (kind or "(none)"))
    boundary = _params(content_type).get("boundary", "")
    if not boundary or len(boundary) > 200:
        raise TransferError("multipart body has no boundary")
    delim = b"--" + boundary.encode("latin-1")
    pieces = body.split(delim)
    if len(pieces) < 3 or not pieces[-1].startswith(b"--"):
        raise TransferError("multipart body is not complete")
    fields = {}
    for piece in pieces[1:-1]:
        if piece.startswith(b"\r\n"):
            piece = piece[2:]
        if piece.endswith(b"\r\n"):
            piece = piece[:-2]
        head, sep, content = piece.partition(b"\r\n\r\n")
        if not sep:
            raise TransferError("multipart part has no header")
        disposition = ""
        for line in head.decode("utf-8", "replace").split("\r\n"):
            name, _, value = line.partition(":")
            if name.strip().lower() == "content-disposition":
                disposition = value
        params = _params(";" + disposition.split(";", 1)[1]) if ";" in disposition else {}
        if "name" not in params:
            raise TransferError("multipart part has no name")
        fields[params["name"]] = (params.get("filename"), content)
    return fields


def _single(name, what):
    if not name or name in (".", "..") or "/" in name or "\x00" in name:
        raise TransferError("%s %r is not a valid name" % (what, name))
    return name


def target(transfer_dir, savepath, service, filename):
    """The path below transfer_dir where an upload is stored."""
    top = os.path.realpath(transfer_dir)
    if savepath:
        if "\x00" in savepath or not savepath.startswith("/"):
            raise TransferError("savepath %s is outside the transfer directory" % savepath)
        norm = os.path.normpath(savepath)
        rel = None
        for base in (os.path.normpath(transfer_dir), top, LOGICAL_DIR):
            if norm.startswith(base.rstrip("/") + "/"):
                rel = norm[len(base.rstrip("/")) + 1:]
                break
        if not rel or ".." in rel.split("/"):
            raise TransferError("savepath %s is outside the transfer directory" % savepath)
        parts = rel.split("/")
    else:
        parts = [_single(service, "service"), _single(os.path.basename(filename or ""), "file")]
    path = os.path.join(top, *parts)
    parent = os.path.dirname(path)
    os.makedirs(parent, mode=0o750, exist_ok=True)
    real_parent = os.path.realpath(parent)
    if real_parent != top and not real_parent.startswith(top + os.sep):
        raise TransferError("savepath %s is outside the transfer directory" % savepath)
    return os.path.join(real_parent, parts[-1])


def store(path, data):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(data)


def inside(transfer_dir, path):
    """Whether path names an existing file below transfer_dir."""
    if not isinstance(path, str) or not path or "\x00" in path:
        return False
    top = os.path.realpath(transfer_dir)
    real = os.path.realpath(path)
    return real.startswith(top + os.sep) and os.path.isfile(real)
