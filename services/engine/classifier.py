"""Workload models: nearest centroid over the numeric columns of sample CSVs.

train() builds a model from labelled CSV texts, classify() votes every row
of a data file to its nearest class centroid in standardised space.  Models
are JSON files.  Pure functions apart from the file helpers; any thread may
call them.
"""

import csv
import io
import json
import math
import os
import tarfile

LABEL_COLUMN = "workload.type"
MODEL_SUFFIX = ".model"
DEFAULT_MODEL = "default"
MAX_MEMBER = 64 * 1024 * 1024

_LIMITS = {"CPU": "cpu", "MEM": "memory", "NET": "network", "STORAGE": "io", "SYS": "cpu"}


class ModelError(Exception):
    pass


def read_table(text):
    """(numeric column names, rows of floats, labels per row or None)."""
    rows = list(csv.reader(io.StringIO(text)))
    if not rows or not rows[0]:
        raise ModelError("data has no header")
    header, body = rows[0], [r for r in rows[1:] if r]
    if not body:
        raise ModelError("data has no samples")
    label_at = header.index(LABEL_COLUMN) if LABEL_COLUMN in header else -1
    numeric = []
    for i, name in enumerate(header):
        if i == label_at:
            continue
        try:
            [float(r[i]) for r in body]
        except (ValueError, IndexError):
            continue
        numeric.append(i)
    names = [header[i] for i in numeric]
    values = [[float(r[i]) for i in numeric] for r in body]
    labels = None
    if label_at >= 0:
        labels = [r[label_at].rsplit(":", 1)[-1].strip() if label_at < len(r) else ""
                  for r in body]
    return names, values, labels


def archive_tables(data):
    """(file name, text) of every CSV member of a tar.gz archive, read in memory."""
    try:
        tar = tarfile.open(fileobj=io.BytesIO(data), mode="r:*")
    except (tarfile.TarError, OSError, EOFError) as e:
        raise ModelError("training data is not a tar archive: %s" % e)
    tables = []
    with tar:
        try:
            for m in tar:
                if not m.isfile() or not m.name.endswith(".csv"):
                    continue
                if m.size > MAX_MEMBER:
                    raise ModelError("%s is too large" % m.name)
                tables.append((m.name, tar.extractfile(m).read().decode("utf-8", "replace")))
        except (tarfile.TarError, OSError, EOFError) as e:
            raise ModelError("training data is not a valid archive: %s" % e)
    if not tables:
        raise ModelError("training data holds no CSV file")
    return tables


def train(tables):
    """A model from (file name, CSV text) pairs; rows without a label take the file's."""
    samples, features = [], None
    for name, text in tables:
        names, values, labels = read_table(text)
        fallback = os.path.basename(name).split("-", 1)[0].rsplit(".", 1)[0]
        if features is None:
            features = names
        else:
            features = [f for f in features if f in names]
        for i, row in enumerate(values):
            label = (labels[i] if labels else "") or fallback
            samples.append((label, dict(zip(names, row))))
    if not features:
        raise ModelError("training data has no numeric column shared by every file")
    matrix = [[s[f] for f in features] for _, s in samples]
    n = len(matrix)
    mean = [sum(col) / n for col in zip(*matrix)]
    scale = []
    for j, col in enumerate(zip(*matrix)):
        sd = math.sqrt(sum((x - mean[j]) ** 2 for x in col) / n)
        scale.append(sd if sd > 1e-12 else 1.0)
    sums, counts = {}, {}
    for (label, _), row in zip(samples, matrix):
        z = [(x - m) / s for x, m, s in zip(row, mean, scale)]
        acc = sums.setdefault(label, [0.0] * len(features))
        for j, v in enumerate(z):
            acc[j] += v
        counts[label] = counts.get(label, 0) + 1
    centroids = {k: [v / counts[k] for v in acc] for k, acc in sums.items()}
    return {"kind": "nearest-centroid", "version": 1, "features": features, "mean": mean,
            "scale": scale, "centroids": centroids, "counts": counts}


def check_model(model):
    try:
        f = model["features"]
        ok = (model.get("kind") == "nearest-centroid" and isinstance(f, list) and f
              and len(model["mean"]) == len(f) and len(model["scale"]) == len(f)
              and model["centroids"]
              and all(len(c) == len(f) for c in model["centroids"].values()))
    except (KeyError, TypeError, AttributeError):
        ok = False
    if not ok:
        raise ModelError("model is not a valid workload model")
    return model


def classify(model, text):
    """(workload type, resource limit, share of rows voting for it)."""
    names, values, _ = read_table(text)
    feats = model["features"]
    missing = [f for f in feats if f not in names]
    if missing:
        raise ModelError("data lacks the column %s" % missing[0])
    idx = [names.index(f) for f in feats]
    votes, zsum = {}, [0.0] * len(feats)
    for row in values:
        z = [(row[i] - m) / s for i, m, s in zip(idx, model["mean"], model["scale"])]
        zsum = [a + b for a, b in zip(zsum, z)]
        label = min(sorted(model["centroids"]),
                    key=lambda k: sum((a - b) ** 2 for a, b in zip(z, model["centroids"][k])))
        votes[label] = votes.get(label, 0) + 1
    winner = max(sorted(votes), key=lambda k: votes[k])
    zmean = [v / len(values) for v in zsum]
    top = max(range(len(feats)), key=lambda j: zmean[j])
    limit = "none"
    if zmean[top] > 0:
        prefix = feats[top].split(".", 1)[0]
        limit = _LIMITS.get(prefix.upper(), prefix.lower())
    return winner, limit, votes[winner] / len(values)


def model_file(modelpath, name):
    """The file of a named model: a file, a file with the suffix, or a model directory."""
    name = name or DEFAULT_MODEL
    base = name if os.path.isabs(name) else os.path.join(modelpath or "", name)
    for candidate in (base, base + MODEL_SUFFIX, os.path.join(base, "workload" + MODEL_SUFFIX)):
        if os.path.isfile(candidate):
            return candidate
    raise ModelError("model %s is not found" % name)


def load_model(path):
    try:
        with open(path, encoding="utf-8") as f:
            return check_model(json.load(f))
    except (OSError, ValueError) as e:
        raise ModelError("model %s can not be read: %s" % (path, e))


def output_file(outputpath):
    """Where a trained model goes: the path itself when it ends with the suffix,
    else workload.model inside that directory (made when missing)."""
    if not outputpath or not os.path.isabs(outputpath) or "\x00" in outputpath:
        raise ModelError("outputpath %r is not an absolute path" % (outputpath,))
    path = os.path.normpath(outputpath)
    if path.endswith(MODEL_SUFFIX):
        return path
    if not os.path.isdir(path):
        if not os.path.isdir(os.path.dirname(path)):
            raise ModelError("outputpath %s is not exist" % outputpath)
        os.mkdir(path, 0o750)
    return os.path.join(path, "workload" + MODEL_SUFFIX)


def save_model(model, path):
    tmp = "%s.%d.tmp" % (path, os.getpid())
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600)
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            json.dump(model, f, indent=1)
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise
