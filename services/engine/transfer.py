"""File uploads: multipart/form-data parsing, the upload directories and archives.

Uploaded files are stored only in the upload directories below the transfer
directory; the daemon's save paths under LOGICAL_DIR are mapped onto it.
Stateless; any thread may call these functions.
"""

import bz2
import errno
import gzip
import io
import lzma
import os
import re
import stat
import sys
import tarfile
import tempfile
import zlib

# Save paths name files below this directory; the service keeps them below
# its own transfer directory, which is this one unless configured otherwise.
LOGICAL_DIR = "/etc/orveld"

# The daemon uploads data to classify and archives to train on, each to its own
# directory below LOGICAL_DIR; no other place there takes an upload.
UPLOAD_DIRS = ("classification", "training")

MAX_UPLOAD = 64 * 1024 * 1024
# Bounds of a training archive once unpacked: its members, its whole tar
# stream, and that stream against the packed size.
MAX_MEMBERS = 1000
MAX_UNPACKED = 64 * 1024 * 1024
MAX_RATIO = 100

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
    # Parts are found by their offsets, so that of a large upload only its
    # content is copied out of the body.
    marks = []
    at = body.find(delim)
    while at >= 0:
        marks.append(at)
        at = body.find(delim, at + len(delim))
    if len(marks) < 2 or not body.startswith(b"--", marks[-1] + len(delim)):
        raise TransferError("multipart body is not complete")
    fields = {}
    for start, end in zip(marks, marks[1:]):
        start += len(delim)
        if body.startswith(b"\r\n", start, end):
            start += 2
        if end - start >= 2 and body.endswith(b"\r\n", start, end):
            end -= 2
        sep = body.find(b"\r\n\r\n", start, end)
        if sep < 0:
            raise TransferError("multipart part has no header")
        head, content = body[start:sep], body[sep + 4:end]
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


# replace_file writes a new file under a temporary name beside it: a dot, its
# name, a random part and this suffix.  Until it is renamed into place it is
# no upload, and no request may name it.
_PART = ".part"


def _partial(name):
    """Whether name is of the form of a file that replace_file still writes."""
    return name.startswith(".") and name.endswith(_PART)


def _single(name, what):
    if not name or name in (".", "..") or "/" in name or "\x00" in name or _partial(name):
        raise TransferError("%s %r is not a valid name" % (what, name))
    return name


def _upload_dir(transfer_dir, service, savepath):
    """The real path of one upload directory, made when absent; never a link to elsewhere."""
    if service not in UPLOAD_DIRS:
        raise TransferError("savepath %s is outside the transfer directory" % savepath)
    top = os.path.realpath(transfer_dir)
    os.makedirs(top, mode=0o750, exist_ok=True)
    path = os.path.join(top, service)
    try:
        os.mkdir(path, 0o750)
    except FileExistsError:
        pass
    if not stat.S_ISDIR(os.lstat(path).st_mode):
        raise TransferError("savepath %s is outside the transfer directory" % savepath)
    return path


def target(transfer_dir, savepath, service, filename):
    """The path where an upload is stored: a single name in one of UPLOAD_DIRS.

    savepath is <transfer directory or LOGICAL_DIR>/<upload directory>/<name>;
    without one, the service field and the upload's base name say the same."""
    if savepath:
        if "\x00" in savepath or not savepath.startswith("/"):
            raise TransferError("savepath %s is outside the transfer directory" % savepath)
        norm = os.path.normpath(savepath)
        rel = None
        for base in (os.path.normpath(transfer_dir), os.path.realpath(transfer_dir), LOGICAL_DIR):
            if norm.startswith(base.rstrip("/") + "/"):
                rel = norm[len(base.rstrip("/")) + 1:]
                break
        parts = rel.split("/") if rel else []
        if len(parts) != 2 or ".." in parts:
            raise TransferError("savepath %s is outside the transfer directory" % savepath)
        service, name = parts
    else:
        name = os.path.basename(filename or "")
    _single(name, "file")
    return os.path.join(_upload_dir(transfer_dir, service, savepath), name)


def store(path, data):
    """Writes data as a new plain file at path, replacing only a plain file."""
    if len(data) > MAX_UPLOAD:
        raise TransferError("upload of %d bytes is larger than the limit of %d bytes"
                            % (len(data), MAX_UPLOAD))
    try:
        mode = os.lstat(path).st_mode
    except FileNotFoundError:
        mode = None
    if mode is not None and not stat.S_ISREG(mode):
        raise TransferError("savepath %s names an existing file that is not a plain file" % path)
    replace_file(path, lambda f: f.write(data))


def replace_file(path, write):
    """Puts a new file of mode 0600 at path, its bytes written by write(binary file).

    They go to a temporary file beside it that is renamed into place: a
    reader sees the old file or the whole new one, and a link at path is
    replaced, never followed."""
    directory, name = os.path.split(path)
    fd, tmp = tempfile.mkstemp(prefix="." + name, suffix=_PART, dir=directory)
    try:
        with os.fdopen(fd, "wb") as f:
            write(f)
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


def _upload(transfer_dir, service, path):
    """The real path of the existing plain file in the upload directory of
    service that path names, or None; a file still being written is none."""
    if not isinstance(path, str) or not path or "\x00" in path:
        return None
    real = os.path.realpath(path)
    if os.path.dirname(real) == os.path.join(os.path.realpath(transfer_dir), service) \
            and os.path.isfile(real) and not _partial(os.path.basename(real)):
        return real
    return None


def inside(transfer_dir, service, path):
    """Whether path names an existing plain file in the upload directory of service."""
    return _upload(transfer_dir, service, path) is not None


def take(transfer_dir, service, path):
    """The text of the upload that path names, which is then removed: the file
    itself in the upload directory, never a link that led there.  An upload
    that is not there raises FileNotFoundError."""
    real = _upload(transfer_dir, service, path)
    if real is None:
        raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), path)
    with open(real, encoding="utf-8", errors="replace") as f:
        text = f.read()
    try:
        os.unlink(real)
    except FileNotFoundError:
        pass
    except OSError as e:
        sys.stderr.write("removing the upload %s failed: %s\n" % (real, e.strerror))
    return text


def overlaps(transfer_dir, directory):
    """Whether directory and an upload directory of transfer_dir lie one within the other."""
    real = os.path.realpath(directory)
    for service in UPLOAD_DIRS:
        up = os.path.join(os.path.realpath(transfer_dir), service)
        if os.path.commonpath([real, up]) in (real, up):
            return True
    return False


class _Bounded(io.RawIOBase):
    """The decompressed stream of an archive, cut off at MAX_UNPACKED bytes and at
    MAX_RATIO times the packed size (beyond a first MiB).

    The members' declared sizes count against the same bound: a sparse member
    stores only its data but unpacks to its declared size, holes filled."""

    def __init__(self, stream, packed):
        self.stream = stream
        self.limit = min(MAX_UNPACKED, max(1024 * 1024, MAX_RATIO * packed))
        self.count = 0
        self.declared = 0

    def readable(self):
        return True

    def readinto(self, buf):
        n = self.stream.readinto(buf)
        self.count += n
        self._check(self.count)
        return n

    def declare(self, size):
        self.declared += max(size, 0)
        self._check(self.declared)

    def _check(self, total):
        if total > self.limit:
            raise TransferError("training data unpacks to more than %d bytes" % self.limit)


def _unpacked(data):
    """The bounded decompressed stream of an archive: gzip, bzip2 and xz are undone."""
    packed = io.BytesIO(data)
    if data[:2] == b"\x1f\x8b":
        stream = gzip.GzipFile(fileobj=packed)
    elif data[:3] == b"BZh":
        stream = bz2.BZ2File(packed)
    elif data[:6] == b"\xfd7zXZ\x00":
        stream = lzma.LZMAFile(packed)
    else:
        stream = packed
    return _Bounded(stream, len(data))


def archive_tables(data):
    """(file name, text) of every CSV member of a tar archive, read in memory.

    At most MAX_MEMBERS members; the whole unpacked stream and the members'
    declared sizes are bounded (see _Bounded), so a small archive cannot
    unpack to a flood."""
    tables = []
    bounded = _unpacked(data)
    try:
        with tarfile.open(fileobj=io.BufferedReader(bounded), mode="r|") as tar:
            for count, m in enumerate(tar, 1):
                if count > MAX_MEMBERS:
                    raise TransferError("training data has more than %d members" % MAX_MEMBERS)
                bounded.declare(m.size)
                if not m.isfile() or not m.name.endswith(".csv"):
                    continue
                tables.append((m.name, tar.extractfile(m).read().decode("utf-8", "replace")))
    except tarfile.ReadError as e:
        if not tables:
            raise TransferError("training data is not a tar archive: %s" % e)
        raise TransferError("training data is not a valid archive: %s" % e)
    except (tarfile.TarError, OSError, EOFError, zlib.error, lzma.LZMAError) as e:
        raise TransferError("training data is not a valid archive: %s" % e)
    if not tables:
        raise TransferError("training data holds no CSV file")
    return tables
