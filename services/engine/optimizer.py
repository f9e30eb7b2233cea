"""Parameter search over posted knobs: random starts, then refinement.

A Task proposes parameter sets ("name=value" items joined by ","), takes
the evaluation of each (smaller is better) and, once its budget of
evaluations is spent, reports the best set and a ranking of the knobs.
The search is deterministic for a given seed and knob list.  A Task is not
thread-safe; the Tasks table serialises access per task.
"""

import math
import random
import secrets
import threading


class KnobError(ValueError):
    pass


def _num(value, what):
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
        raise KnobError("%s must be a finite number" % what)
    return float(value)


def _fmt_float(x):
    text = repr(float(x))
    return text[:-2] if text.endswith(".0") else text


class Knob:
    """One parameter's value space: choices (discrete) or an interval (continuous)."""

    def __init__(self, desc):
        if not isinstance(desc, dict):
            raise KnobError("knob %r is not an object" % (desc,))
        self.name = desc.get("name")
        if not isinstance(self.name, str) or not self.name or any(c in self.name for c in ",="):
            raise KnobError("knob name %r is not valid" % (self.name,))
        self.type = str(desc.get("type") or "discrete").lower()
        self.dtype = str(desc.get("dtype") or "int").lower()
        options = desc.get("options") or []
        rng = desc.get("range") or []
        items = desc.get("items") or []
        if not all(isinstance(x, list) for x in (options, rng, items)):
            raise KnobError("knob %s: options, range and items must be lists" % self.name)
        step = desc.get("step") or 0
        step = _num(step, "knob %s step" % self.name)
        self.choices = None
        self.low = self.high = None
        if self.dtype == "string" or (options and not rng):
            for o in options:
                if not isinstance(o, str) or not o or any(c in o for c in ",="):
                    raise KnobError("knob %s: option %r is not valid" % (self.name, o))
            self.choices = list(dict.fromkeys(options))
            if not self.choices:
                raise KnobError("knob %s has no options" % self.name)
            return
        if len(rng) != 2 and not items:
            raise KnobError("knob %s needs a range of two numbers or items" % self.name)
        values = [_num(x, "knob %s item" % self.name) for x in items]
        if len(rng) == 2:
            lo, hi = (_num(x, "knob %s range" % self.name) for x in rng)
            if lo > hi:
                raise KnobError("knob %s: range %s is empty" % (self.name, rng))
            self.low, self.high = lo, hi
        self.integer = self.dtype == "int"
        if step < 0:
            raise KnobError("knob %s: step must not be negative" % self.name)
        self.step = step or (1.0 if self.integer else 0.0)
        if self.type == "discrete" or self.low is None:
            grid = set(values)
            if self.low is not None:
                if self.step <= 0:
                    raise KnobError("knob %s: a discrete range needs a step" % self.name)
                count = int(math.floor((self.high - self.low) / self.step + 1e-9)) + 1
                if count > 1000000:
                    raise KnobError("knob %s has too many values" % self.name)
                grid.update(self.low + k * self.step for k in range(count))
            grid = {round(g) if self.integer else round(g, 9) for g in grid}
            self.choices = sorted(grid)

    def numeric(self):
        return self.choices is None or not isinstance(self.choices[0], str)

    def random(self, rng):
        if self.choices is not None:
            return rng.choice(self.choices)
        x = rng.uniform(self.low, self.high)
        return self._snap(x)

    def _snap(self, x):
        x = min(max(x, self.low), self.high)
        if self.step:
            x = self.low + round((x - self.low) / self.step) * self.step
            x = min(x, self.high)
        return round(x) if self.integer else round(x, 9)

    def near(self, value, radius, rng):
        """A value close to value; radius is a share of the knob's span."""
        if self.choices is not None and not self.numeric():
            return rng.choice(self.choices) if rng.random() < max(radius, 0.1) else value
        if self.choices is not None:
            i = self.choices.index(value) if value in self.choices else 0
            width = max(1, int(round(radius * len(self.choices))))
            j = min(max(i + int(round(rng.gauss(0, width))), 0), len(self.choices) - 1)
            return self.choices[j]
        return self._snap(rng.gauss(value, radius * (self.high - self.low)))

    def text(self, value):
        if isinstance(value, str):
            return value
        if self.integer:
            return str(int(round(value)))
        return _fmt_float(value)

    def parse(self, text):
        """A value of this knob from its text, None when it does not fit."""
        if self.choices is not None and not self.numeric():
            return text if text in self.choices else None
        try:
            x = float(text)
        except ValueError:
            return None
        if self.choices is not None:
            return min(self.choices, key=lambda c: abs(c - x))
        return self._snap(x)

    def position(self, value):
        """The value as a number for the ranking."""
        if self.choices is not None and not self.numeric():
            return float(self.choices.index(value))
        return float(value)


class Task:
    def __init__(self, body, seed):
        knobs = body.get("knobs")
        if not isinstance(knobs, list) or not knobs:
            raise KnobError("knobs must be a non-empty list")
        self.knobs = [Knob(k) for k in knobs]
        names = [k.name for k in self.knobs]
        if len(set(names)) != len(names):
            raise KnobError("knob names must be unique")
        budget = body.get("max_eval")
        if isinstance(budget, bool) or not isinstance(budget, int) or not 0 < budget <= 100000:
            raise KnobError("max_eval must be a positive integer")
        self.budget = budget
        starts = body.get("random_starts") or 0
        if isinstance(starts, bool) or not isinstance(starts, int) or starts < 0:
            raise KnobError("random_starts must not be negative")
        self.starts = min(starts or max(1, min(10, budget // 3)), budget)
        noise = body.get("noise") or 0.0
        self.noise = abs(_num(noise, "noise")) if noise else 0.0
        self.engine = str(body.get("engine") or "")
        self.rng = random.Random("%s|%s|%s" % (seed, body.get("prj_name", ""),
                                               ",".join(names)))
        self.history = []          # (point, value) of every evaluation, references first
        self.seen = set()
        self.proposed = 0
        self.pending = None
        self.finished = False
        self._references(body.get("x_ref"), body.get("y_ref"))

    def _references(self, xref, yref):
        if not xref or not yref:
            return
        if not isinstance(xref, list) or not isinstance(yref, list) or len(xref) != len(yref):
            raise KnobError("x_ref and y_ref must be lists of the same length")
        by_name = {k.name: k for k in self.knobs}
        for items, y in zip(xref, yref):
            try:
                value = float(y)
            except (TypeError, ValueError):
                raise KnobError("y_ref value %r is not a number" % (y,))
            if not isinstance(items, list):
                raise KnobError("x_ref entries must be lists")
            point = {}
            for item in items:
                name, _, text = str(item).partition("=")
                knob = by_name.get(name.strip())
                if knob is not None:
                    v = knob.parse(text.partition("=")[0])
                    if v is not None:
                        point[knob.name] = v
            if len(point) == len(self.knobs) and math.isfinite(value):
                self.history.append((point, value))
                self.seen.add(self._key(point))

    def _key(self, point):
        return tuple(point[k.name] for k in self.knobs)

    def text(self, point):
        return ",".join("%s=%s" % (k.name, k.text(point[k.name])) for k in self.knobs)

    def best(self):
        best = None
        for point, value in self.history:
            if best is None or value < best[1] - self.noise:
                best = (point, value)
        return best

    def _propose(self):
        best = self.best()
        explore = self.proposed < self.starts or best is None
        for attempt in range(32):
            if explore:
                point = {k.name: k.random(self.rng) for k in self.knobs}
            else:
                later = self.proposed - self.starts
                left = max(self.budget - self.starts, 1)
                radius = 0.25 * (1 - later / left) + 0.02
                radius *= 1 + attempt / 8
                point = {k.name: k.near(best[0][k.name], radius, self.rng) for k in self.knobs}
            if self._key(point) not in self.seen:
                break
        self.seen.add(self._key(point))
        self.proposed += 1
        return point

    def report(self, iterations, value_text):
        """Takes one evaluation; returns the reply body of the step."""
        if not self.finished and value_text.strip() and (self.pending is not None
                                                         or iterations == 0):
            try:
                value = float(value_text)
            except ValueError:
                raise KnobError("evaluation value %s is not a number" % value_text)
            if not math.isfinite(value):
                raise KnobError("evaluation value %s is not a number" % value_text)
            if self.pending is not None:
                self.history.append((self.pending, value))
                self.pending = None
        evaluated = self.proposed - (1 if self.pending is not None else 0)
        if self.finished or evaluated >= self.budget:
            self.finished = True
            self.pending = None
            best = self.best()
            return {"param": self.text(best[0]) if best else "", "message": "search finished",
                    "rank": self.rank(), "finished": True}
        if self.pending is None:
            self.pending = self._propose()
        return {"param": self.text(self.pending),
                "message": "iteration %d of %d" % (self.proposed, self.budget),
                "rank": "", "finished": False}

    def rank(self):
        """Knob importance: absolute correlation of each knob with the evaluations."""
        ys = [v for _, v in self.history]
        weights = []
        for k in self.knobs:
            xs = [k.position(p[k.name]) for p, _ in self.history]
            weights.append(abs(_correlation(xs, ys)))
        total = sum(weights)
        if total <= 0:
            weights = [1.0 / len(self.knobs)] * len(self.knobs)
        else:
            weights = [w / total for w in weights]
        return ",".join("%s:%.4f" % (k.name, w) for k, w in zip(self.knobs, weights))


def _correlation(xs, ys):
    n = len(xs)
    if n < 2:
        return 0.0
    mx, my = sum(xs) / n, sum(ys) / n
    sxy = sum((x - mx) * (y - my) for x, y in zip(xs, ys))
    sxx = sum((x - mx) ** 2 for x in xs)
    syy = sum((y - my) ** 2 for y in ys)
    if sxx <= 0 or syy <= 0:
        return 0.0
    return sxy / math.sqrt(sxx * syy)


class Tasks:
    """The open tasks by id; every method may be called from any thread."""

    LIMIT = 256

    def __init__(self, seed):
        self.seed = seed
        self.lock = threading.Lock()
        self.tasks = {}

    def create(self, body):
        task = Task(body, self.seed)
        with self.lock:
            if len(self.tasks) >= self.LIMIT:
                raise KnobError("too many open optimizer tasks")
            ident = secrets.token_hex(8)
            self.tasks[ident] = (task, threading.Lock())
        return ident, task

    def report(self, ident, iterations, value):
        with self.lock:
            entry = self.tasks.get(ident)
        if entry is None:
            raise KeyError(ident)
        task, lock = entry
        with lock:
            return task.report(iterations, value)

    def delete(self, ident):
        with self.lock:
            return self.tasks.pop(ident, None) is not None
