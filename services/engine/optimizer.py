"""Parameter search tasks run on optuna's samplers with the ask-and-tell interface.

A task proposes parameter sets ("name=value" items joined by ","), takes the
evaluation of each (smaller is better) and, once its iterations are spent,
reports the best set and the knobs' importance ("name:weight" items).  Every
task lives in one optuna SQLite storage below the engine's state directory
(study name = task id, knob table and progress as study user attributes), so
a restarted engine serves the tasks of the one before.  Sampling works on an
in-memory copy of each open study; what it evaluates is written through.
Tasks may be called from any thread: one lock serialises the storage.
"""

import decimal
import hashlib
import math
import os
import secrets
import sqlite3
import threading
import time
import warnings

DB_NAME = "optimizer.db"
MAX_EVAL = 100000
MAX_CHOICES = 10000
MAX_GRID = 100000
# Integer knobs are sampled as 64-bit integers.
INT64_MIN, INT64_MAX = -2 ** 63, 2 ** 63 - 1

_optuna_lib = None


def _optuna():
    """optuna, imported at the first search: it is large, and the engine serves more than that."""
    global _optuna_lib
    if _optuna_lib is None:
        import optuna
        optuna.logging.set_verbosity(optuna.logging.WARNING)
        _optuna_lib = optuna
    return _optuna_lib


class KnobError(ValueError):
    """A request the search cannot take; the text says why."""


class StorageError(RuntimeError):
    """The task storage failed; the request may be repeated."""


def _num(value, what):
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
        raise KnobError("%s must be a finite number" % what)
    return float(value)


def _whole(value, what):
    if isinstance(value, bool) or not isinstance(value, int):
        raise KnobError("%s must be an integer" % what)
    return value


def _tidy(x):
    """x without the binary noise of step arithmetic (0.30000000000000004 -> 0.3)."""
    return float("%.12g" % x)


def _text(value):
    if isinstance(value, str):
        return value
    if isinstance(value, int):
        return str(value)
    text = repr(_tidy(value))
    return text[:-2] if text.endswith(".0") else text


# ---- knobs ------------------------------------------------------------------

class Knob:
    """One parameter: its name and its optuna distribution, built from the posted description."""

    def __init__(self, desc):
        if not isinstance(desc, dict):
            raise KnobError("knob %r is not an object" % (desc,))
        self.name = desc.get("name")
        if not isinstance(self.name, str) or not self.name or any(c in self.name for c in ",="):
            raise KnobError("knob name %r is not valid" % (self.name,))
        self.desc = {k: desc.get(k) for k in ("name", "dtype", "type", "range", "items", "step",
                                              "options")}
        self.dist = self._distribution()

    def _distribution(self):
        dist = _optuna().distributions
        name = self.name
        dtype = str(self.desc["dtype"] or "").strip().lower()
        kind = str(self.desc["type"] or "discrete").strip().lower()
        options, rng, items = (self.desc[k] or [] for k in ("options", "range", "items"))
        if not all(isinstance(x, list) for x in (options, rng, items)):
            raise KnobError("knob %s: options, range and items must be lists" % name)
        if dtype not in ("", "int", "float", "string"):
            raise KnobError("knob %s: dtype %r is not one of int, float, string" % (name, dtype))
        if kind not in ("discrete", "continuous"):
            raise KnobError("knob %s: type %r is not discrete or continuous" % (name, kind))
        if dtype == "string" or (options and not rng):
            for o in options:
                if not isinstance(o, str) or not o or any(c in o for c in ",="):
                    raise KnobError("knob %s: option %r is not valid" % (name, o))
            choices = list(dict.fromkeys(options))
            if not choices:
                raise KnobError("knob %s has no options" % name)
            return dist.CategoricalDistribution(choices)

        integer = dtype in ("", "int")
        step = _num(self.desc["step"] or 0, "knob %s step" % name)
        if step < 0:
            raise KnobError("knob %s: step must not be negative" % name)
        if integer and step != int(step):
            raise KnobError("knob %s: the step of an integer knob must be whole" % name)
        values = [_num(x, "knob %s item" % name) for x in items]
        if rng and len(rng) != 2:
            raise KnobError("knob %s: range must hold two numbers" % name)
        if not rng and not values:
            raise KnobError("knob %s needs a range of two numbers or items" % name)
        low = high = None
        if rng:
            low, high = (_num(x, "knob %s range" % name) for x in rng)
            if integer:
                low, high = math.ceil(low), math.floor(high)
                if not (INT64_MIN <= low <= INT64_MAX and INT64_MIN <= high <= INT64_MAX):
                    raise KnobError("knob %s: range %s passes the 64-bit integers"
                                    % (name, rng))
            if low > high:
                raise KnobError("knob %s: range %s is empty" % (name, rng))
            if integer:
                step = int(step) or 1
                high = low + (high - low) // step * step
            elif step:
                span = decimal.Decimal(repr(high)) - decimal.Decimal(repr(low))
                high = float(decimal.Decimal(repr(low))
                             + span // decimal.Decimal(repr(step)) * decimal.Decimal(repr(step)))

        if low is None or (kind == "discrete" and values):
            grid = set(round(v) if integer else _tidy(v) for v in values)
            if low is not None:
                if not step:
                    raise KnobError("knob %s: a discrete range needs a step" % name)
                count = int(round((high - low) / step)) + 1
                if count + len(grid) > MAX_CHOICES:
                    raise KnobError("knob %s has more than %d values" % (name, MAX_CHOICES))
                grid.update(low + k * step if integer else _tidy(low + k * step)
                            for k in range(count))
            if len(grid) > MAX_CHOICES:
                raise KnobError("knob %s has more than %d values" % (name, MAX_CHOICES))
            return dist.CategoricalDistribution(sorted(grid))
        if integer:
            return dist.IntDistribution(low, high, step=step)
        if kind == "discrete" and not step:
            raise KnobError("knob %s: a discrete range needs a step" % name)
        return dist.FloatDistribution(low, high, step=step or None)

    def count(self):
        """How many values the knob has; None for a continuous knob."""
        dist = _optuna().distributions
        d = self.dist
        if isinstance(d, dist.CategoricalDistribution):
            return len(d.choices)
        if isinstance(d, dist.IntDistribution):
            return (d.high - d.low) // d.step + 1
        return None if d.step is None else int(round((d.high - d.low) / d.step)) + 1

    def grid(self):
        """Every value of a knob that count() found finite."""
        dist = _optuna().distributions
        d = self.dist
        if isinstance(d, dist.CategoricalDistribution):
            return list(d.choices)
        values = [d.low + k * d.step for k in range(self.count())]
        return values if isinstance(d, dist.IntDistribution) else [_tidy(v) for v in values]

    def parse(self, text):
        """The knob's value written as text, None when the text names no value of it."""
        dist = _optuna().distributions
        d = self.dist
        if isinstance(d, dist.CategoricalDistribution) and isinstance(d.choices[0], str):
            return text if text in d.choices else None
        try:
            x = float(text)
        except ValueError:
            return None
        if not math.isfinite(x):
            return None
        close = 1e-6 * max(1.0, abs(x))
        if isinstance(d, dist.CategoricalDistribution):
            best = min(d.choices, key=lambda c: abs(c - x))
            return best if abs(best - x) <= close else None
        if x < d.low - close or x > d.high + close:
            return None
        x = min(max(x, d.low), d.high)
        if d.step is not None:
            k = round((x - d.low) / d.step)
            if abs(d.low + k * d.step - x) > close:
                return None
            x = d.low + k * d.step
        if isinstance(d, dist.IntDistribution):
            return int(round(x))
        return _tidy(x)


def _knobs(descs):
    if not isinstance(descs, list) or not descs:
        raise KnobError("knobs must be a non-empty list")
    knobs = [Knob(d) for d in descs]
    names = [k.name for k in knobs]
    if len(set(names)) != len(names):
        raise KnobError("knob names must be unique")
    return knobs


# ---- samplers ---------------------------------------------------------------

# Engine names a client may send, and the sampler that serves each.  An
# empty name is the default, the tree-structured Parzen estimator.
ENGINES = {"": "tpe", "bayes": "tpe", "tpe": "tpe", "random": "random", "cmaes": "cmaes",
           "gridsearch": "grid"}


def _engine(name):
    key = str(name if name is not None else "").strip().lower()
    if key not in ENGINES:
        raise KnobError("optimizer engine %r is not supported; use one of %s"
                        % (name, ", ".join(sorted(k for k in ENGINES if k))))
    return ENGINES[key]


def _grid_space(knobs):
    """The values of each knob for a grid search, and how many combinations they make."""
    total = 1
    for k in knobs:
        count = k.count()
        if count is None:
            raise KnobError("engine gridsearch needs a step, items or options for knob %s"
                            % k.name)
        total *= count
        if total > MAX_GRID:
            raise KnobError("engine gridsearch: the knobs have more than %d combinations"
                            % MAX_GRID)
    return {k.name: k.grid() for k in knobs}, total


def _sampler(kind, seed, starts, knobs):
    optuna = _optuna()
    if kind == "tpe":
        return optuna.samplers.TPESampler(seed=seed, n_startup_trials=starts)
    if kind == "random":
        return optuna.samplers.RandomSampler(seed=seed)
    if kind == "cmaes":
        return optuna.samplers.CmaEsSampler(seed=seed, n_startup_trials=starts,
                                            warn_independent_sampling=False)

    class Grid(optuna.samplers.GridSampler):
        # The base class stops an optimize loop once the grid is covered; a
        # task ends by its own count instead.
        def after_trial(self, study, trial, state, values):
            pass

    return Grid(_grid_space(knobs)[0], seed=seed)


def _seed(*parts):
    digest = hashlib.sha256("|".join(str(p) for p in parts).encode()).digest()
    return int.from_bytes(digest[:4], "big")


# ---- one task ---------------------------------------------------------------

def _references(knobs, xref, yref):
    """Completed trials of an earlier search, from name=value lists and their values.

    A list that does not give every knob a value of its space is passed over."""
    if not xref and not yref:
        return []
    if not isinstance(xref, list) or not isinstance(yref, list) or len(xref) != len(yref):
        raise KnobError("x_ref and y_ref must be lists of the same length")
    optuna = _optuna()
    by_name = {k.name: k for k in knobs}
    dists = {k.name: k.dist for k in knobs}
    trials = []
    for items, y in zip(xref, yref):
        try:
            value = float(y)
        except (TypeError, ValueError):
            raise KnobError("y_ref value %r is not a number" % (y,))
        if not math.isfinite(value):
            raise KnobError("y_ref value %r is not a finite number" % (y,))
        if not isinstance(items, list):
            raise KnobError("x_ref entries must be lists")
        params = {}
        for item in items:
            name, _, text = str(item).partition("=")
            knob = by_name.get(name.strip())
            if knob is not None:
                v = knob.parse(text.partition("=")[0])
                if v is not None:
                    params[knob.name] = v
        if len(params) == len(knobs):
            trials.append(optuna.trial.create_trial(params=params, distributions=dists,
                                                    value=value))
    return trials


def _description(body, seed):
    """What a new task keeps of its request body; raises KnobError for a body it cannot take."""
    knobs = _knobs(body.get("knobs"))
    kind = _engine(body.get("engine"))
    budget = body.get("max_eval")
    if isinstance(budget, bool) or not isinstance(budget, int) or not 0 < budget <= MAX_EVAL:
        raise KnobError("max_eval must be a positive integer up to %d" % MAX_EVAL)
    starts = body.get("random_starts") or 0
    if _whole(starts, "random_starts") < 0:
        raise KnobError("random_starts must not be negative")
    noise = abs(_num(body.get("noise") or 0.0, "noise"))
    if kind == "grid":
        _grid_space(knobs)
    names = ",".join(k.name for k in knobs)
    return knobs, {"knobs": [k.desc for k in knobs], "engine": kind, "budget": budget,
                   "starts": min(starts or max(1, min(10, budget // 3)), budget), "noise": noise,
                   "seed": _seed(seed, body.get("prj_name", ""), names), "history": 0}


class Task:
    """One search: its stored study and the in-memory study it samples on.

    The stored study holds the description ("task"), the first report's
    iteration ("offset"), the proposal out ("pending") and the final reply
    ("final") as user attributes, and every completed trial.  Not thread-safe:
    the Tasks table calls it under its lock."""

    def __init__(self, stored, knobs=None):
        attrs = stored.user_attrs
        desc = attrs["task"]
        self.stored = stored
        self.knobs = knobs or _knobs(desc["knobs"])
        self.dists = {k.name: k.dist for k in self.knobs}
        self.budget = desc["budget"]
        self.noise = desc["noise"]
        self.seed = desc["seed"]
        self.history = desc["history"]
        self.offset = attrs.get("offset")
        self.final = attrs.get("final")
        self.limit = _grid_space(self.knobs)[1] if desc["engine"] == "grid" else math.inf
        self.mem = self.pending = None
        if self.final is None:
            optuna = _optuna()
            done = stored.get_trials(deepcopy=False, states=(optuna.trial.TrialState.COMPLETE,))
            sampler = _sampler(desc["engine"], _seed(self.seed, len(done)), desc["starts"],
                               self.knobs)
            self.mem = optuna.create_study(direction="minimize", sampler=sampler)
            self.mem.add_trials(done)
            if attrs.get("pending") is not None:
                self.mem.enqueue_trial(attrs["pending"])
                self.pending = self.mem.ask(self.dists)

    def _completed(self):
        return self.mem.get_trials(deepcopy=False, states=(_optuna().trial.TrialState.COMPLETE,))

    def text(self, params):
        return ",".join("%s=%s" % (k.name, _text(params[k.name])) for k in self.knobs)

    def report(self, iterations, value_text):
        """Takes one evaluation and gives the reply of the step.

        The first report's iteration number is where the search stands (0, or
        the last iteration of an earlier search it continues); the task ends
        once that number plus what it has evaluated reaches max_eval.  A value
        with no proposal out (the baseline) or an empty value evaluates nothing."""
        if iterations < 0:
            raise KnobError("iterations must not be negative")
        value = None
        if value_text.strip():
            try:
                value = float(value_text)
            except ValueError:
                value = math.nan
            if not math.isfinite(value):
                raise KnobError("evaluation value %s is not a number" % value_text)
        if self.final is not None:
            return self.final
        if self.offset is None:
            self.stored.set_user_attr("offset", iterations)
            self.offset = iterations
        if self.pending is not None and value is not None:
            self.stored.add_trial(self.mem.tell(self.pending.number, value))
            self.pending = None
        completed = len(self._completed())
        told = completed - self.history
        if completed and (self.offset + told >= self.budget or told >= self.limit):
            return self._finish()
        if self.pending is None:
            self.pending = self.mem.ask(self.dists)
            self.stored.set_user_attr("pending", self.pending.params)
        return {"param": self.text(self.pending.params),
                "message": "iteration %d of %d" % (self.offset + told + 1, self.budget),
                "rank": "", "finished": False}

    def _finish(self):
        best = None
        for t in self._completed():
            if best is None or t.value < best.value - self.noise:
                best = t
        final = {"param": self.text(best.params), "message": "search finished",
                 "rank": self.rank(), "finished": True}
        self.stored.set_user_attr("final", final)
        self.stored.set_user_attr("pending", None)
        self.final, self.mem, self.pending = final, None, None
        return final

    def rank(self):
        """Knob importance by fANOVA over the completed trials, weights summing to 1.

        Too few or too uniform evaluations to tell the knobs apart weigh them equally."""
        optuna = _optuna()
        names = [k.name for k in self.knobs]
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                weights = optuna.importance.get_param_importances(
                    self.mem, params=names,
                    evaluator=optuna.importance.FanovaImportanceEvaluator(n_trees=16, seed=self.seed))
        except Exception:  # fANOVA cannot fit degenerate data; the fallback covers that
            weights = {}
        if len(weights) != len(names) or not all(math.isfinite(w) for w in weights.values()) \
                or sum(weights.values()) <= 0:
            weights = {n: 1.0 / len(names) for n in names}
        order = sorted(names, key=lambda n: -weights[n])
        return ",".join("%s:%.4f" % (n, weights[n]) for n in order)


# ---- the table of tasks -----------------------------------------------------

def _is_ident(ident):
    return isinstance(ident, str) and len(ident) == 16 and \
        all(c in "0123456789abcdef" for c in ident)


class Tasks:
    """The tasks by id, kept in state_dir/optimizer.db; every method may be called from any thread.

    Each client address may hold PER_CLIENT tasks, and a task that no call
    has used for IDLE seconds is dropped; a restarted table counts its
    stored tasks as used at its start.  The storage is opened at the first
    request, so an engine that runs no search never loads optuna."""

    PER_CLIENT = 64
    # Bounds the storage whatever the number of addresses.
    LIMIT = 4096
    IDLE = 6 * 3600.0

    def __init__(self, state_dir, seed, clock=time.monotonic):
        self.state_dir = state_dir
        self.seed = seed
        self.clock = clock
        self.lock = threading.Lock()
        self.open = {}
        # Task id -> [client address, clock reading of its last call].
        self.used = {}
        self._storage = None
        self._conns = []

    def _store(self):
        if self._storage is None:
            optuna = _optuna()
            import sqlalchemy.pool
            os.makedirs(self.state_dir, mode=0o750, exist_ok=True)
            path = os.path.join(os.path.realpath(self.state_dir), DB_NAME)
            os.close(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600))
            conns = []

            def connect():
                conn = sqlite3.connect(path, timeout=30, check_same_thread=False)
                conn.execute("PRAGMA journal_mode=WAL")
                conn.execute("PRAGMA synchronous=NORMAL")
                conns.append(conn)
                return conn

            # One connection, used under the table's lock: opening and closing
            # one per statement costs a checkpoint each time.
            storage = optuna.storages.RDBStorage(
                "sqlite:///" + path,
                engine_kwargs={"creator": connect, "poolclass": sqlalchemy.pool.StaticPool})
            now = self.clock()
            self.used = {s.study_name: [s.user_attrs.get("task", {}).get("client", ""), now]
                         for s in storage.get_all_studies()}
            self._storage, self._conns = storage, conns
        return self._storage

    def close(self):
        with self.lock:
            if self._storage is not None:
                self._storage.remove_session()
                for conn in self._conns:
                    conn.close()
                self._storage, self._conns = None, []
            self.open.clear()
            self.used.clear()

    def _guard(self, fn, *args):
        """fn(*args) under the lock; a storage failure becomes StorageError.

        Any failure but a refused request forgets the open tasks: they are
        read back from the storage when next asked for."""
        with self.lock:
            try:
                return fn(*args)
            except (KnobError, KeyError):
                raise
            except Exception as e:
                self.open.clear()
                if isinstance(e, _storage_errors()):
                    raise StorageError("optimizer storage failed: %s" % e) from e
                raise

    def create(self, body, client=""):
        """(task id, iterations) of a new task for the client at that address;
        raises KnobError for a body it cannot take."""
        return self._guard(self._create, body, client)

    def _create(self, body, client):
        optuna = _optuna()
        knobs, desc = _description(body, self.seed)
        history = _references(knobs, body.get("x_ref"), body.get("y_ref"))
        storage = self._store()
        now = self.clock()
        for ident, (_, last) in list(self.used.items()):
            if now - last > self.IDLE:
                self._drop(ident)
        if sum(1 for c, _ in self.used.values() if c == client) >= self.PER_CLIENT:
            raise KnobError("too many open optimizer tasks of client %s" % (client or "(none)"))
        if len(self.used) >= self.LIMIT:
            raise KnobError("too many open optimizer tasks")
        ident = secrets.token_hex(8)
        stored = optuna.create_study(storage=storage, study_name=ident, direction="minimize",
                                     sampler=optuna.samplers.RandomSampler())
        try:
            stored.add_trials(history)
            desc["history"] = len(history)
            desc["client"] = client
            stored.set_user_attr("task", desc)
            self.open[ident] = Task(stored, knobs)
        except BaseException:
            optuna.delete_study(study_name=ident, storage=storage)
            raise
        self.used[ident] = [client, now]
        return ident, desc["budget"]

    def _task(self, ident):
        if not _is_ident(ident):
            raise KeyError(ident)
        self._store()
        now = self.clock()
        entry = self.used.get(ident)
        if entry is not None and now - entry[1] > self.IDLE:
            self._drop(ident)
            raise KeyError(ident)
        task = self.open.get(ident)
        if task is None:
            optuna = _optuna()
            stored = optuna.load_study(study_name=ident, storage=self._store(),
                                       sampler=optuna.samplers.RandomSampler())
            task = self.open[ident] = Task(stored)
        if entry is None:
            entry = self.used[ident] = [task.stored.user_attrs["task"].get("client", ""), now]
        entry[1] = now
        return task

    def report(self, ident, iterations, value):
        """The reply of one step; KeyError for an unknown task, KnobError for a bad value."""
        return self._guard(lambda: self._task(ident).report(iterations, value))

    def delete(self, ident):
        """Whether a task of that id was there to drop."""
        return self._guard(self._drop, ident)

    def _drop(self, ident):
        self.open.pop(ident, None)
        self.used.pop(ident, None)
        if not _is_ident(ident):
            return False
        try:
            _optuna().delete_study(study_name=ident, storage=self._store())
        except KeyError:
            return False
        return True


def _storage_errors():
    import sqlalchemy.exc
    return (OSError, sqlite3.Error, sqlalchemy.exc.SQLAlchemyError,
            _optuna().exceptions.OptunaError)
