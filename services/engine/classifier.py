"""Workload models: a scikit-learn pipeline over the numeric columns of sample CSVs.

train() fits a standard scaler and a random forest (fixed seed, so the same
data gives the same model) on labelled CSV texts; classify() takes the
majority verdict over the rows of a data file.  Models are pickled files
inside one models directory, named by a single path element.  Pure functions
apart from the file helpers; any thread may call them, a loaded model is only
read.  scikit-learn is imported when a model is first fitted or loaded.
"""

import csv
import io
import math
import os
import pickle
import stat

import transfer

LABEL_COLUMN = "workload.type"
MODEL_SUFFIX = ".model"
DEFAULT_MODEL = "default"
MODEL_KIND = "workload-pipeline"
SEED = 0

# Columns that measure the machine's size rather than its load (memory
# amounts, the number of tasks, load averages that also lag a minute behind):
# a model that learnt them would not carry over to another machine.
MACHINE_COLUMNS = frozenset(
    ["MEM.STAT." + f for f in ("total", "free", "avail", "buffers", "cached", "used",
                               "swaptotal", "swapfree", "swapused")]
    + ["MEM.VMSTAT.memory." + f for f in ("swpt", "free", "buff", "cache")]
    + ["SYS.LDAVG." + f for f in ("plist-sz", "ldavg-1", "ldavg-5", "ldavg-15")])

# Columns that grow as the load shrinks; they never name the limiting resource.
SPARE_COLUMNS = frozenset(["CPU.STAT.idle"])

_LIMITS = {"CPU": "cpu", "MEM": "memory", "NET": "network", "STORAGE": "io", "SYS": "cpu"}
_VMSTAT_LIMITS = {"procs": "cpu", "system": "cpu", "io": "io", "swap": "memory",
                  "memory": "memory", "util.cpu": "cpu", "util.swap": "memory"}


class ModelError(Exception):
    pass


def read_table(text):
    """(names of the columns holding finite numbers, rows of floats, labels per row
    or None)."""
    rows = list(csv.reader(io.StringIO(text)))
    if not rows or not rows[0]:
        raise ModelError("data has no header")
    header, body = rows[0], [r for r in rows[1:] if r]
    if not body:
        raise ModelError("data has no samples")
    label_at = header.index(LABEL_COLUMN) if LABEL_COLUMN in header else -1
    numeric = []
    for i in range(len(header)):
        if i == label_at:
            continue
        try:
            if all(math.isfinite(float(r[i])) for r in body):
                numeric.append(i)
        except (ValueError, IndexError):
            pass
    names = [header[i] for i in numeric]
    values = [[float(r[i]) for i in numeric] for r in body]
    labels = None
    if label_at >= 0:
        labels = [r[label_at].rsplit(":", 1)[-1].strip() if label_at < len(r) else ""
                  for r in body]
    return names, values, labels


def resource_group(feature):
    """The resource a column measures: cpu, memory, io or network."""
    module, _, rest = feature.partition(".")
    purpose, _, field = rest.partition(".")
    if (module, purpose) == ("MEM", "VMSTAT"):
        for prefix in (field, field.split(".", 1)[0]):
            if prefix in _VMSTAT_LIMITS:
                return _VMSTAT_LIMITS[prefix]
    return _LIMITS.get(module.upper(), module.lower())


def train(tables):
    """A model from (file name, CSV text) pairs; rows without a label take the file's."""
    samples, features = [], None
    for name, text in tables:
        names, values, labels = read_table(text)
        fallback = os.path.basename(name).split("-", 1)[0].rsplit(".", 1)[0]
        usable = [n for n in names if n not in MACHINE_COLUMNS]
        features = usable if features is None else [f for f in features if f in usable]
        for i, row in enumerate(values):
            label = (labels[i] if labels else "") or fallback
            samples.append((label, dict(zip(names, row))))
    if not features:
        raise ModelError("training data has no numeric column shared by every file")

    from sklearn.ensemble import RandomForestClassifier
    from sklearn.pipeline import Pipeline
    from sklearn.preprocessing import StandardScaler

    matrix = [[s[f] for f in features] for _, s in samples]
    labels = [label for label, _ in samples]
    pipeline = Pipeline([("scale", StandardScaler()),
                         ("forest", RandomForestClassifier(n_estimators=100, random_state=SEED,
                                                           n_jobs=1))])
    pipeline.fit(matrix, labels)
    counts = {}
    for label in labels:
        counts[label] = counts.get(label, 0) + 1
    return {"kind": MODEL_KIND, "version": 1, "features": features,
            "classes": [str(c) for c in pipeline.classes_], "counts": counts,
            "pipeline": pipeline}


def check_model(model):
    from sklearn.pipeline import Pipeline

    try:
        f, pipe = model["features"], model["pipeline"]
        ok = (model.get("kind") == MODEL_KIND and isinstance(f, list) and f
              and all(isinstance(x, str) for x in f) and isinstance(pipe, Pipeline)
              and getattr(pipe, "n_features_in_", None) == len(f)
              and list(model["classes"]) == [str(c) for c in pipe.classes_])
    except (KeyError, TypeError, AttributeError):
        ok = False
    if not ok:
        raise ModelError("model is not a valid workload model")
    return model


def classify(model, text):
    """(workload type, resource limit, share of rows voting for it)."""
    import numpy

    names, values, _ = read_table(text)
    feats = model["features"]
    missing = [f for f in feats if f not in names]
    if missing:
        raise ModelError("data lacks the column %s" % missing[0])
    idx = [names.index(f) for f in feats]
    x = numpy.array([[row[i] for i in idx] for row in values], dtype=float)
    pipeline = model["pipeline"]
    votes = {}
    for label in pipeline.predict(x):
        votes[str(label)] = votes.get(str(label), 0) + 1
    winner = max(sorted(votes), key=lambda k: votes[k])
    # The resource that stands out most against the training data, when one
    # stands half a standard deviation or more above it.
    zmean = pipeline.named_steps["scale"].transform(x).mean(axis=0)
    for j, f in enumerate(feats):
        if f in SPARE_COLUMNS:
            zmean[j] = -numpy.inf
    top = int(zmean.argmax())
    limit = resource_group(feats[top]) if zmean[top] >= 0.5 else "none"
    return winner, limit, votes[winner] / len(values)


def model_name(name):
    """A client's model name as a file name element; the suffix may be given."""
    if not isinstance(name, str) or "/" in name or "\x00" in name or ".." in name:
        raise ModelError("model name %r is not valid" % (name,))
    if name.endswith(MODEL_SUFFIX):
        name = name[:-len(MODEL_SUFFIX)]
    if not name or name == ".":
        raise ModelError("model name %r is not valid" % (name,))
    return name


def output_name(outputpath):
    """The model name a training's output path gives: its last path element.

    The delivered model's name is refused: a training never replaces it."""
    if not isinstance(outputpath, str) or not outputpath.strip("/"):
        raise ModelError("outputpath %r names no model" % (outputpath,))
    name = model_name(outputpath.rstrip("/").rsplit("/", 1)[-1])
    if name == DEFAULT_MODEL:
        raise ModelError("model name %s is reserved for the delivered model; "
                         "choose another name" % DEFAULT_MODEL)
    return name


def model_file(models_dir, name):
    return os.path.join(models_dir, model_name(name) + MODEL_SUFFIX)


def _check_own(st, name):
    """A model file is code to the unpickler: only a plain file of this process's
    user that no one else may write is loaded, as the service and the install write them."""
    if not stat.S_ISREG(st.st_mode) or st.st_uid != os.geteuid() \
            or st.st_mode & (stat.S_IWGRP | stat.S_IWOTH):
        raise ModelError("model %s can not be read: not a plain file of this service's user "
                         "writable by it alone" % name)


def load_model(models_dir, name):
    """The model called name inside models_dir (the default for an empty name)."""
    name = name or DEFAULT_MODEL
    path = model_file(models_dir, name)
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC | os.O_NONBLOCK)
    except FileNotFoundError:
        raise ModelError("model %s is not found" % name)
    except OSError as e:
        raise ModelError("model %s can not be read: %s" % (name, e.strerror))
    try:
        with os.fdopen(fd, "rb") as f:
            _check_own(os.fstat(f.fileno()), name)
            model = pickle.load(f)
    except ModelError:
        raise
    except Exception as e:  # any unpickling failure means an unusable file
        raise ModelError("model %s can not be read: %s" % (name, e))
    return check_model(model)


def save_model(model, models_dir, name):
    """Writes the model as models_dir/<name>.model, atomically; returns the path."""
    path = model_file(models_dir, name)
    os.makedirs(models_dir, mode=0o750, exist_ok=True)
    transfer.replace_file(path, lambda f: pickle.dump(model, f, protocol=pickle.HIGHEST_PROTOCOL))
    return path
