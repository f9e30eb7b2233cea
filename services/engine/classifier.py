"""Workload models: a scikit-learn pipeline over the numeric columns of sample CSVs.

train() turns the columns of labelled CSV texts into features that do not
depend on the machine's size and fits a standard scaler and a random forest
(fixed seed, so the same data gives the same model); classify() answers the
class of the highest mean probability over the rows of a data file, or the
default class when that probability is below the threshold that the training
chose from runs it held out (a handful of folds of runs for a Training
request; every run on its own, and each run scored with a threshold chosen
without it, for the delivered model's build).  Models are pickled files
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
# The class answered when the model is unsure.
DEFAULT_CLASS = "default"
MODEL_KIND = "workload-pipeline"
SEED = 0
# Columns of the delivered samples that name the recording run and the
# recording machine's CPU count; neither is a measurement.
RUN_COLUMN = "sample.run"
CPUS_COLUMN = "sample.cpus"

# Columns that measure the machine's size rather than its load (memory
# amounts, the number of tasks, load averages that also lag a minute behind):
# a model that learnt them would not carry over to another machine.
MACHINE_COLUMNS = frozenset(
    ["MEM.STAT." + f for f in ("total", "free", "avail", "buffers", "cached", "used",
                               "swaptotal", "swapfree", "swapused")]
    + ["MEM.VMSTAT.memory." + f for f in ("swpt", "free", "buff", "cache")]
    + ["SYS.LDAVG." + f for f in ("plist-sz", "ldavg-1", "ldavg-5", "ldavg-15")])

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


# What the model learns from: shares and rates per CPU that do not depend on
# the machine's size. Each derived feature is (name, source columns, function
# of the row's values and the CPU count); its name's first element is the
# resource it measures. A feature is used when a data file has its sources.


def _ratio(a, b):
    return a / b if b > 0 else 0.0


def _log(rate, cpus=1):
    return math.log1p(max(rate, 0.0) / cpus)


_U, _CS = "CPU.STAT.util", "MEM.VMSTAT.system.cs"
DERIVED = [
    ("CPU.SHARE.busy", (_U,), lambda v, n: v[_U]),
    ("CPU.SHARE.usr", ("CPU.STAT.usr", _U), lambda v, n: _ratio(v["CPU.STAT.usr"], v[_U])),
    ("CPU.SHARE.sys", ("CPU.STAT.sys", _U), lambda v, n: _ratio(v["CPU.STAT.sys"], v[_U])),
    ("CPU.SHARE.irq", ("CPU.STAT.irq", "CPU.STAT.soft", _U),
     lambda v, n: _ratio(v["CPU.STAT.irq"] + v["CPU.STAT.soft"], v[_U])),
    ("STORAGE.SHARE.iowait", ("CPU.STAT.iowait",), lambda v, n: v["CPU.STAT.iowait"]),
    ("CPU.SHARE.spread", (_U, "CPU.STAT.cutil"),
     lambda v, n: _ratio(v[_U], v["CPU.STAT.cutil"])),
    ("CPU.PERCPU.running", ("MEM.VMSTAT.procs.r",), lambda v, n: v["MEM.VMSTAT.procs.r"] / n),
    ("STORAGE.PERCPU.blocked", ("MEM.VMSTAT.procs.b",),
     lambda v, n: v["MEM.VMSTAT.procs.b"] / n),
    ("CPU.PERCPU.interrupts", ("MEM.VMSTAT.system.in",),
     lambda v, n: _log(v["MEM.VMSTAT.system.in"], n)),
    ("CPU.PERCPU.switches", (_CS,), lambda v, n: _log(v[_CS], n)),
    ("CPU.PERBUSY.switches", (_CS, _U), lambda v, n: _log(v[_CS], n * max(v[_U], 1.0) / 100)),
    ("CPU.PERCPU.forks", ("SYS.TASKS.procs",), lambda v, n: _log(v["SYS.TASKS.procs"], n)),
    ("MEM.PERCPU.swapped", ("MEM.VMSTAT.swap.si", "MEM.VMSTAT.swap.so"),
     lambda v, n: _log(v["MEM.VMSTAT.swap.si"] + v["MEM.VMSTAT.swap.so"], n)),
    ("NET.PERCPU.packets", ("NET.STAT.rxpcks", "NET.STAT.txpcks"),
     lambda v, n: _log(v["NET.STAT.rxpcks"] + v["NET.STAT.txpcks"], n)),
    ("NET.PERPACKET.bytes", ("NET.STAT.rxpcks", "NET.STAT.txpcks", "NET.STAT.rxkBs",
                             "NET.STAT.txkBs"),
     lambda v, n: _log(1024 * _ratio(v["NET.STAT.rxkBs"] + v["NET.STAT.txkBs"],
                                     v["NET.STAT.rxpcks"] + v["NET.STAT.txpcks"]))),
    ("NET.SHARE.received", ("NET.STAT.rxkBs", "NET.STAT.txkBs"),
     lambda v, n: _ratio(v["NET.STAT.rxkBs"], v["NET.STAT.rxkBs"] + v["NET.STAT.txkBs"])),
    ("NET.PERCPU.errors", ("NET.STAT.errs",), lambda v, n: _log(v["NET.STAT.errs"], n)),
    ("STORAGE.PERCPU.reads", ("STORAGE.STAT.rs",), lambda v, n: _log(v["STORAGE.STAT.rs"], n)),
    ("STORAGE.PERCPU.writes", ("STORAGE.STAT.ws",), lambda v, n: _log(v["STORAGE.STAT.ws"], n)),
    ("STORAGE.PERCPU.bytes", ("STORAGE.STAT.rMBs", "STORAGE.STAT.wMBs"),
     lambda v, n: _log(1048576 * (v["STORAGE.STAT.rMBs"] + v["STORAGE.STAT.wMBs"]), n)),
    ("STORAGE.PERREQ.bytes", ("STORAGE.STAT.rs", "STORAGE.STAT.ws", "STORAGE.STAT.rMBs",
                              "STORAGE.STAT.wMBs"),
     lambda v, n: _log(1048576 * _ratio(v["STORAGE.STAT.rMBs"] + v["STORAGE.STAT.wMBs"],
                                        v["STORAGE.STAT.rs"] + v["STORAGE.STAT.ws"]))),
    ("STORAGE.PERREQ.read_bytes", ("STORAGE.STAT.rs", "STORAGE.STAT.rMBs"),
     lambda v, n: _log(1048576 * _ratio(v["STORAGE.STAT.rMBs"], v["STORAGE.STAT.rs"]))),
    ("STORAGE.PERREQ.write_bytes", ("STORAGE.STAT.ws", "STORAGE.STAT.wMBs"),
     lambda v, n: _log(1048576 * _ratio(v["STORAGE.STAT.wMBs"], v["STORAGE.STAT.ws"]))),
    ("STORAGE.SHARE.reads", ("STORAGE.STAT.rs", "STORAGE.STAT.ws"),
     lambda v, n: _ratio(v["STORAGE.STAT.rs"], v["STORAGE.STAT.rs"] + v["STORAGE.STAT.ws"])),
    ("STORAGE.WAIT.read", ("STORAGE.STAT.r_await",), lambda v, n: _log(v["STORAGE.STAT.r_await"])),
    ("STORAGE.WAIT.write", ("STORAGE.STAT.w_await",),
     lambda v, n: _log(v["STORAGE.STAT.w_await"])),
    ("STORAGE.QUEUE.depth", ("STORAGE.STAT.aqu-sz",), lambda v, n: _log(v["STORAGE.STAT.aqu-sz"])),
    ("STORAGE.SHARE.busy", ("STORAGE.STAT.util",), lambda v, n: v["STORAGE.STAT.util"]),
]
# Derived features that describe the mix of a resource's use rather than its
# amount: at rest they take any value, so they never name the limiting
# resource.
MIX_FEATURES = frozenset(
    ["CPU.SHARE.usr", "CPU.SHARE.sys", "CPU.SHARE.irq", "CPU.SHARE.spread",
     "CPU.PERBUSY.switches", "NET.PERPACKET.bytes",
     "NET.SHARE.received", "STORAGE.PERREQ.bytes", "STORAGE.PERREQ.read_bytes",
     "STORAGE.PERREQ.write_bytes", "STORAGE.SHARE.reads"])
# Columns that repeat another (idle is 100 - util, the run queue and the
# switch count appear twice, the paging rates follow the disk's), depend on
# the link's speed or follow whatever else the host runs (the share of memory
# in use); the model reads none of them.
REPEATED_COLUMNS = frozenset(
    ["MEM.STAT.util", "CPU.STAT.idle", "SYS.LDAVG.runq-sz", "SYS.TASKS.cswchs", "MEM.VMSTAT.io.bi",
     "MEM.VMSTAT.io.bo", "NET.STAT.ifutil", "MEM.VMSTAT.util.cpu", "MEM.VMSTAT.util.swap",
     "MEM.STAT.procs.r", "STORAGE.STAT.rareq-sz", "STORAGE.STAT.wareq-sz"])
NOT_MEASURED = frozenset([RUN_COLUMN, CPUS_COLUMN])

# The smallest mean class probability the model answers a class with when
# its training data gave no held-out runs to choose one from.
FALLBACK_THRESHOLD = 0.5
# Rows of a held-out run that one held-out verdict reads, as one Analysis call
# with a short collection would.
WINDOW = 5
# Folds of runs a Training request holds out to choose its threshold: one
# forest each, however many runs it sends.
TRAINING_FOLDS = 5
# Folds of the other runs that choose the threshold a held-out run of the
# build is scored with, and the trees of their smaller forests.
INNER_FOLDS = 3
INNER_TREES = 30
TREES = 100


def local_cpus():
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def feature_names(columns):
    """The features computable from a data file's numeric columns: every
    derived one whose sources it has, then its other measured columns raw."""
    have = set(columns)
    derived = [(name, sources) for name, sources, _ in DERIVED if have.issuperset(sources)]
    used = {c for _, sources in derived for c in sources}
    raw = [c for c in columns if c not in used and c not in REPEATED_COLUMNS
           and c not in MACHINE_COLUMNS and c not in NOT_MEASURED]
    return [name for name, _ in derived] + raw


_DERIVED_BY_NAME = {name: fn for name, _, fn in DERIVED}


def feature_rows(names, values, features):
    """The feature matrix (a list of lists) of a table's rows; the CPU count is
    the table's own column or, in data collected here, this machine's."""
    at = {n: i for i, n in enumerate(names)}
    missing = [f for f in features if f not in _DERIVED_BY_NAME and f not in at]
    missing += [s for f in features if f in _DERIVED_BY_NAME
                for s in next(src for n, src, _ in DERIVED if n == f) if s not in at]
    if missing:
        raise ModelError("data lacks the column %s" % missing[0])
    fallback = local_cpus()
    out = []
    for row in values:
        v = dict(zip(names, row))
        cpus = v.get(CPUS_COLUMN, fallback)
        cpus = cpus if cpus >= 1 else fallback
        out.append([_DERIVED_BY_NAME[f](v, cpus) if f in _DERIVED_BY_NAME else v[f]
                    for f in features])
    return out


def labelled_runs(tables):
    """(run name, label per row, feature matrix) per table, and the features
    every table has. A row without a label takes the file's name up to its
    first "-"; the run is the table's run column or else its file name."""
    parsed, features = [], None
    for name, text in tables:
        names, values, labels = read_table(text)
        base = os.path.basename(name)
        fallback = base.split("-", 1)[0].rsplit(".", 1)[0]
        row_labels = [(labels[i] if labels else "") or fallback for i in range(len(values))]
        run = run_name(text) or base
        usable = feature_names(names)
        features = usable if features is None else [f for f in features if f in usable]
        parsed.append((run, row_labels, names, values))
    if not features:
        raise ModelError("training data has no numeric column shared by every file")
    return [(run, labels, feature_rows(names, values, features))
            for run, labels, names, values in parsed], features


def run_name(text):
    """The run column's value in a CSV text's first row, or an empty text."""
    header, _, rest = text.partition("\n")
    columns = next(csv.reader([header]))
    if RUN_COLUMN not in columns:
        return ""
    first = next(csv.reader([rest.partition("\n")[0]]), [])
    at = columns.index(RUN_COLUMN)
    return first[at] if at < len(first) else ""


def informative(matrix, features):
    """The features that vary over the training rows, each column once."""
    keep, seen = [], set()
    for j, f in enumerate(features):
        column = tuple(row[j] for row in matrix)
        if len(set(column)) > 1 and column not in seen:
            seen.add(column)
            keep.append(f)
    return keep


def _fit(matrix, labels, trees=TREES):
    from sklearn.ensemble import RandomForestClassifier
    from sklearn.pipeline import Pipeline
    from sklearn.preprocessing import StandardScaler

    pipeline = Pipeline([("scale", StandardScaler()),
                         ("forest", RandomForestClassifier(
                             n_estimators=trees, class_weight="balanced",
                             random_state=SEED, n_jobs=1))])
    pipeline.fit(matrix, labels)
    return pipeline


def _columns(matrix, features, keep):
    idx = [features.index(f) for f in keep]
    return [[row[j] for j in idx] for row in matrix]


def decide(classes, probabilities, threshold):
    """(class, its mean probability) of the rows' class probabilities; below
    the threshold the answer is the default class."""
    mean = [sum(p[k] for p in probabilities) / len(probabilities) for k in range(len(classes))]
    best = max(range(len(classes)), key=lambda k: (mean[k], -k))
    if mean[best] < threshold and DEFAULT_CLASS in classes:
        return DEFAULT_CLASS, mean[best]
    return classes[best], mean[best]


def run_folds(runs, folds):
    """The fold of every run: its own with folds None, else the runs of each
    class dealt in turn to `folds` folds, so every fold leaves each class runs
    to learn from. None unless every class has at least two runs."""
    per_class = {}
    for i, (_, labels, _) in enumerate(runs):
        per_class.setdefault(labels[0], []).append(i)
    if len(per_class) < 2 or min(len(r) for r in per_class.values()) < 2:
        return None
    if folds is None:
        return list(range(len(runs)))
    fold, turn = [0] * len(runs), 0
    for members in per_class.values():
        for i in members:
            fold[i] = turn % folds
            turn += 1
    return fold


def held_out(runs, features, folds=None, trees=TREES):
    """For every run, the class probabilities of its rows from a model fitted
    on the runs outside its fold (see run_folds). None unless every class has
    at least two runs."""
    fold = run_folds(runs, folds)
    if fold is None:
        return None
    results = [None] * len(runs)
    for f in sorted(set(fold)):
        rest = [(l, row) for j, (_, ls, m) in enumerate(runs) if fold[j] != f
                for l, row in zip(ls, m)]
        train_x = [row for _, row in rest]
        keep = informative(train_x, features)
        pipe = _fit(_columns(train_x, features, keep), [l for l, _ in rest], trees)
        classes = [str(c) for c in pipe.classes_]
        for i, (run, labels, matrix) in enumerate(runs):
            if fold[i] == f:
                proba = pipe.predict_proba(_columns(matrix, features, keep)).tolist()
                results[i] = (run, labels, classes, proba)
    return results


def nested_thresholds(runs, features):
    """{run: the threshold chosen from the other runs alone}: for every run,
    the runs without it are held out in INNER_FOLDS folds and choose the
    threshold that run is scored with."""
    chosen = {}
    for i, (run, _, _) in enumerate(runs):
        inner = held_out(runs[:i] + runs[i + 1:], features, INNER_FOLDS, INNER_TREES)
        chosen[run] = choose_threshold(inner) if inner else FALLBACK_THRESHOLD
    return chosen


def windows(results, size):
    """(true label, class probabilities of `size` consecutive rows) of every
    held-out run, in consecutive non-overlapping windows; size None takes each
    run whole, as one data file."""
    for _, labels, classes, proba in results:
        step = size or len(proba)
        for at in range(0, len(proba) - step + 1, step):
            yield labels[at], classes, proba[at:at + step]


def choose_threshold(results):
    """The threshold that makes the most held-out windows right, the middle of
    the range of such thresholds."""
    cases = list(windows(results, WINDOW))
    tops = sorted({round(decide(c, p, 0.0)[1], 6) for _, c, p in cases})
    candidates = [0.0] + tops
    scores = [sum(decide(c, p, t)[0] == want for want, c, p in cases) for t in candidates]
    best = max(scores)
    good = [t for t, s in zip(candidates, scores) if s == best]
    return (good[0] + good[-1]) / 2


def held_out_scores(results, threshold, size=1):
    """(share of held-out windows of `size` rows answered right, that share per
    true class) with the given threshold, or with each run's own from a
    {run: threshold} map."""
    right, total = {}, {}
    for result in results:
        t = threshold[result[0]] if isinstance(threshold, dict) else threshold
        for want, classes, proba in windows([result], size):
            total[want] = total.get(want, 0) + 1
            right[want] = right.get(want, 0) + (decide(classes, proba, t)[0] == want)
    if not total:
        return 0.0, {}
    return (sum(right.values()) / sum(total.values()),
            {c: right[c] / total[c] for c in sorted(total)})


def train(tables, folds=TRAINING_FOLDS, nested=False):
    """A model from (file name, CSV text) pairs. When every class comes in two
    runs or more, the runs are also held out, fold by fold (folds None: each
    run on its own); their verdicts choose the threshold of the unsure answer
    and are kept in the model. nested also keeps, for every run, the threshold
    chosen without it ("nested_thresholds"), for an honest held-out figure."""
    runs, features = labelled_runs(tables)
    evaluation = held_out(runs, features, folds)
    threshold = choose_threshold(evaluation) if evaluation else FALLBACK_THRESHOLD
    matrix = [row for _, _, m in runs for row in m]
    labels = [l for _, ls, _ in runs for l in ls]
    keep = informative(matrix, features)
    if not keep:
        raise ModelError("training data has no column that varies")
    pipeline = _fit(_columns(matrix, features, keep), labels)
    counts = {}
    for label in labels:
        counts[label] = counts.get(label, 0) + 1
    model = {"kind": MODEL_KIND, "version": 2, "features": keep,
             "classes": [str(c) for c in pipeline.classes_], "counts": counts,
             "threshold": threshold, "held_out": evaluation, "pipeline": pipeline}
    if nested and evaluation:
        model["nested_thresholds"] = nested_thresholds(runs, features)
    return model


def check_model(model):
    from sklearn.pipeline import Pipeline

    try:
        f, pipe = model["features"], model["pipeline"]
        ok = (model.get("kind") == MODEL_KIND and isinstance(f, list) and f
              and all(isinstance(x, str) for x in f) and isinstance(pipe, Pipeline)
              and getattr(pipe, "n_features_in_", None) == len(f)
              and list(model["classes"]) == [str(c) for c in pipe.classes_]
              and isinstance(model.get("threshold", 0.0), float))
    except (KeyError, TypeError, AttributeError):
        ok = False
    if not ok:
        raise ModelError("model is not a valid workload model")
    return model


def classify(model, text):
    """(workload type, resource limit, mean probability) over the rows of a
    data file: the class of the highest mean class probability with that
    probability, the default class in its place when the probability is below
    the model's threshold."""
    import numpy

    names, values, _ = read_table(text)
    feats = model["features"]
    x = numpy.array(feature_rows(names, values, feats), dtype=float)
    pipeline = model["pipeline"]
    winner, share = decide(model["classes"], pipeline.predict_proba(x).tolist(),
                           model.get("threshold", 0.0))
    # The resource whose amount of use stands out most against the training
    # data, when one stands half a standard deviation or more above it.
    zmean = pipeline.named_steps["scale"].transform(x).mean(axis=0)
    amounts = [j for j, f in enumerate(feats) if f not in MIX_FEATURES] or list(range(len(feats)))
    top = max(amounts, key=lambda j: zmean[j])
    limit = resource_group(feats[top]) if zmean[top] >= 0.5 else "none"
    return winner, limit, share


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

    The delivered model's file is refused: a training never replaces it.  The
    file name it would write is compared, in any letter case, since a file
    system may not tell cases apart."""
    if not isinstance(outputpath, str) or not outputpath.strip("/"):
        raise ModelError("outputpath %r names no model" % (outputpath,))
    name = model_name(outputpath.rstrip("/").rsplit("/", 1)[-1])
    if os.path.basename(model_file("", name)).casefold() == \
            (DEFAULT_MODEL + MODEL_SUFFIX).casefold():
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
