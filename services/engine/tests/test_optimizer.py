"""The parameter search: knob spaces, engines, budget, history, restart and the HTTP route."""

import json
import os
import stat
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, ".."), os.path.join(HERE, "..", "..", "common")]

import engine  # noqa: E402
import optimizer  # noqa: E402
import restkit  # noqa: E402

KNOBS = [
    {"dtype": "int", "name": "x", "type": "discrete", "range": [-50, 50], "step": 1,
     "options": None, "items": None, "ref": "8"},
    {"dtype": "float", "name": "y", "type": "continuous", "range": [-5.0, 5.0], "step": 0,
     "options": None, "items": None, "ref": ""},
    {"dtype": "string", "name": "mode", "type": "discrete", "options": ["fast", "safe", "off"],
     "range": None, "items": None, "step": 0, "ref": "safe"},
]


def body(max_eval=30, knobs=KNOBS, engine_name="bayes", **extra):
    b = {"max_eval": max_eval, "knobs": knobs, "engine": engine_name, "random_starts": 0,
         "feature_filter": False, "split_count": 5, "noise": 1e-9, "sel_feature": False,
         "prj_name": "web"}
    b.update(extra)
    return b


def parse(param):
    return dict(item.split("=") for item in param.split(","))


def cost(p):
    """Least at x=17, y=1.5, mode=fast; x matters most, mode least."""
    return (int(p["x"]) - 17) ** 2 + 10 * (float(p["y"]) - 1.5) ** 2 \
        + (0 if p["mode"] == "fast" else 2)


def drive(tasks, ident, f=cost, first=0, baseline="1000"):
    """Runs a task the way the daemon does, from iteration first; returns (replies, values)."""
    replies = [tasks.report(ident, first, baseline)]
    values = []
    i = first
    while not replies[-1]["finished"]:
        i += 1
        values.append(f(parse(replies[-1]["param"])))
        replies.append(tasks.report(ident, i, repr(values[-1])))
        if i > first + 1000:
            raise AssertionError("search never finished")
    return replies, values


class TasksCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.state = os.path.join(self.tmp.name, "state")
        self.tasks = self.table()

    def tearDown(self):
        self.tasks.close()
        self.tmp.cleanup()

    def table(self, seed="1"):
        return optimizer.Tasks(self.state, seed)

    def run_task(self, b, **kw):
        ident, _ = self.tasks.create(b)
        return drive(self.tasks, ident, **kw)


class KnobSpaceTest(TasksCase):
    SPACES = [
        ({"dtype": "int", "type": "discrete", "range": [10, 20], "step": 5, "items": [7]},
         {"7", "10", "15", "20"}),
        ({"dtype": "float", "type": "continuous", "range": [1, 2], "step": 0.25},
         {"1", "1.25", "1.5", "1.75", "2"}),
        ({"dtype": "float", "type": "discrete", "range": [0, 0.3], "step": 0.1},
         {"0", "0.1", "0.2", "0.3"}),
        ({"dtype": "int", "type": "continuous", "range": [0, 10], "step": 4}, {"0", "4", "8"}),
        ({"dtype": "int", "type": "discrete", "range": [1.5, 4.2]}, {"2", "3", "4"}),
        ({"dtype": "int", "type": "continuous", "items": [3, 1]}, {"1", "3"}),
        ({"dtype": "string", "options": ["on", "off", "on"]}, {"on", "off"}),
        ({"dtype": "int", "options": ["1", "2", "4"]}, {"1", "2", "4"}),
        ({"type": "discrete", "range": [0, 3]}, {"0", "1", "2", "3"}),
    ]

    def test_proposals_stay_in_their_spaces(self):
        knobs = [dict(desc, name="k%d" % i) for i, (desc, _) in enumerate(self.SPACES)]
        knobs.append({"dtype": "float", "name": "free", "type": "continuous",
                      "range": [0.5, 0.75]})
        for name in ("bayes", "cmaes"):
            with self.subTest(engine=name):
                replies, _ = self.run_task(body(max_eval=40, knobs=knobs, engine_name=name),
                                           f=lambda p: float(p["k0"]) + float(p["free"]))
                seen = {k["name"]: set() for k in knobs}
                for r in replies[:-1]:
                    p = parse(r["param"])
                    self.assertEqual(list(p), [k["name"] for k in knobs])
                    for k, v in p.items():
                        seen[k].add(v)
                    self.assertTrue(0.5 <= float(p["free"]) <= 0.75, p["free"])
                for i, (_, allowed) in enumerate(self.SPACES):
                    self.assertLessEqual(seen["k%d" % i], allowed, self.SPACES[i][0])
                    self.assertGreater(len(seen["k%d" % i]), 1, self.SPACES[i][0])

    def test_refused_bodies(self):
        int_knob = {"name": "a", "dtype": "int", "range": [1, 2]}
        cases = [
            (body(knobs=[]), "knobs must be a non-empty list"),
            (body(knobs=None), "knobs must be a non-empty list"),
            (body(max_eval=0), "max_eval"),
            (body(max_eval="5"), "max_eval"),
            (body(max_eval=True), "max_eval"),
            (body(random_starts=-1), "random_starts"),
            (body(noise="x"), "noise"),
            (body(engine_name="lhs"), "'lhs' is not supported"),
            (body(engine_name="abtest"), "'abtest' is not supported"),
            (body(engine_name="gridsearch"), "gridsearch needs a step, items or options for knob y"),
            (body(engine_name="gridsearch",
                  knobs=[{"name": "k%d" % i, "dtype": "int", "range": [0, 99]} for i in range(4)]),
             "more than"),
            (body(engine_name="gridsearch",
                  knobs=[{"name": "huge", "dtype": "int", "range": [0, 3.4e38]}]),
             "knob huge: range [0, 3.4e+38] passes the 64-bit integers"),
            (body(knobs=[dict(int_knob, range=[0, 1e30])]),
             "knob a: range [0, 1e+30] passes the 64-bit integers"),
            (body(knobs=[dict(int_knob, range=[-2.0 ** 64, 0])]), "passes the 64-bit integers"),
            (body(knobs=[dict(int_knob, range=[0, 2 ** 63])]), "passes the 64-bit integers"),
            (body(engine_name="gridsearch", knobs=[{"name": "fine", "dtype": "float",
                                                    "range": [0, 1], "step": 1e-12}]),
             "more than"),
            (body(knobs=[{"name": "a", "dtype": "string", "options": []}]), "has no options"),
            (body(knobs=[{"name": "a", "dtype": "string", "options": ["x,y"]}]), "option"),
            (body(knobs=[{"name": "a", "dtype": "string", "options": [3]}]), "option"),
            (body(knobs=[dict(int_knob, name="a=b")]), "knob name"),
            (body(knobs=[dict(int_knob, name="")]), "knob name"),
            (body(knobs=["a"]), "is not an object"),
            (body(knobs=[dict(int_knob, dtype="bool")]), "dtype"),
            (body(knobs=[dict(int_knob, type="log")]), "type"),
            (body(knobs=[dict(int_knob, range=[5, 1])]), "is empty"),
            (body(knobs=[dict(int_knob, range=[1.2, 1.8])]), "is empty"),
            (body(knobs=[dict(int_knob, range=[1])]), "range must hold two numbers"),
            (body(knobs=[dict(int_knob, range=[1, "2"])]), "range must be a finite number"),
            (body(knobs=[dict(int_knob, range=None)]), "needs a range"),
            (body(knobs=[dict(int_knob, range="1-2")]), "must be lists"),
            (body(knobs=[dict(int_knob, step=-1)]), "step must not be negative"),
            (body(knobs=[dict(int_knob, step=0.5)]), "must be whole"),
            (body(knobs=[{"name": "a", "dtype": "float", "type": "discrete", "range": [0, 1]}]),
             "a discrete range needs a step"),
            (body(knobs=[dict(int_knob, range=[0, 1e6], items=[0.5])]), "more than"),
            (body(knobs=[int_knob, int_knob]), "unique"),
            (body(x_ref=[["x=1"]], y_ref=["x"]), "y_ref value 'x' is not a number"),
            (body(x_ref=[["x=1"]], y_ref=["inf"]), "finite"),
            (body(x_ref=[["x=1"]], y_ref=[]), "same length"),
            (body(x_ref=["x=1"], y_ref=["1"]), "x_ref entries must be lists"),
        ]
        for b, text in cases:
            with self.subTest(body=b), self.assertRaises(optimizer.KnobError) as raised:
                self.tasks.create(b)
            self.assertIn(text, str(raised.exception))
        # A refused body leaves no task behind to count against the table's limit.
        self.assertEqual(self.tasks._store().get_all_studies(), [])


class SearchTest(TasksCase):
    def best_values(self, name, seeds):
        out = []
        for seed in seeds:
            tasks = self.table(str(seed))
            ident, _ = tasks.create(body(max_eval=50, engine_name=name))
            replies, values = drive(tasks, ident)
            self.assertEqual(cost(parse(replies[-1]["param"])), min(values))
            out.append((min(values), replies[-1]))
            tasks.close()
        return out

    def test_tpe_gets_near_the_optimum_and_ranks_the_knobs(self):
        seeds = range(4)
        tpe = self.best_values("bayes", seeds)
        rand = self.best_values("random", seeds)
        for best, final in tpe:
            self.assertLess(best, 15, final)
            p = parse(final["param"])
            self.assertLessEqual(abs(int(p["x"]) - 17), 3, final)
            weights = {k: float(w) for k, w in (i.split(":") for i in final["rank"].split(","))}
            self.assertEqual(set(weights), {"x", "y", "mode"})
            self.assertAlmostEqual(sum(weights.values()), 1.0, places=3)
            self.assertEqual(max(weights, key=weights.get), "x")
            self.assertEqual(list(weights), sorted(weights, key=lambda k: -weights[k]))
        self.assertLess(sum(b for b, _ in tpe), sum(b for b, _ in rand))

    def test_every_engine_runs_out_its_budget(self):
        for name in ("bayes", "tpe", "TPE ", "", "random", "cmaes"):
            with self.subTest(engine=name):
                ident, iters = self.tasks.create(body(max_eval=12, engine_name=name))
                self.assertEqual(iters, 12)
                replies, values = drive(self.tasks, ident)
                self.assertEqual(len(values), 12)
                self.assertTrue(all(not r["finished"] and r["rank"] == "" for r in replies[:-1]))
                self.assertEqual(replies[1]["message"], "iteration 2 of 12")
                final = replies[-1]
                self.assertEqual((final["message"], final["finished"]), ("search finished", True))
                self.assertEqual(cost(parse(final["param"])), min(values))
                # Later reports keep giving the same final reply.
                self.assertEqual(self.tasks.report(ident, 13, "1"), final)

    def test_grid_search_tries_each_point_once_then_ends(self):
        knobs = [{"name": "a", "dtype": "int", "range": [0, 2]},
                 {"name": "b", "dtype": "string", "options": ["p", "q"]}]
        replies, values = self.run_task(body(max_eval=20, knobs=knobs, engine_name="gridsearch"),
                                        f=lambda p: int(p["a"]) + (p["b"] == "q"))
        points = [r["param"] for r in replies[:-1]]
        self.assertEqual(len(points), 6)
        self.assertEqual(len(set(points)), 6)
        self.assertEqual(replies[-1]["param"], "a=0,b=p")

    def test_same_seed_same_search_other_seed_other_search(self):
        def params(seed):
            tasks = self.table(seed)
            ident, _ = tasks.create(body(max_eval=15))
            out = [r["param"] for r in drive(tasks, ident)[0]]
            tasks.close()
            return out

        a = params("7")
        self.assertEqual(a, params("7"))
        self.assertNotEqual(a, params("8"))

    def test_the_budget_counts_from_the_first_reported_iteration(self):
        ref = {"x_ref": [["x=17", "y=1.5", "mode=fast"]], "y_ref": ["0"]}
        cases = [  # first iteration, max_eval, history, evaluations
            (0, 5, {}, 5),
            (12, 14, {}, 2),
            (3, 3, {}, 1),    # nothing evaluated yet: one proposal still runs
            (3, 3, ref, 0),   # the history answers at once
            (1, 4, ref, 3),
        ]
        for first, max_eval, history, evaluations in cases:
            with self.subTest(first=first, max_eval=max_eval, history=bool(history)):
                ident, _ = self.tasks.create(body(max_eval=max_eval, **history))
                replies, values = drive(self.tasks, ident, first=first, baseline="")
                self.assertEqual(len(values), evaluations)
                if history:
                    self.assertEqual(replies[-1]["param"], "x=17,y=1.5,mode=fast")

    def test_reports_without_an_evaluation_keep_the_proposal(self):
        ident, _ = self.tasks.create(body(max_eval=2))
        first = self.tasks.report(ident, 0, "5")       # the baseline: no proposal was out
        for iteration, value in ((0, ""), (0, "  "), (1, "")):
            with self.subTest(value=value):
                self.assertEqual(self.tasks.report(ident, iteration, value), first)
        for value in ("fast", "nan", "-inf", "1e999"):
            with self.subTest(value=value), self.assertRaises(optimizer.KnobError):
                self.tasks.report(ident, 1, value)
        with self.assertRaises(optimizer.KnobError):
            self.tasks.report(ident, -1, "1")
        second = self.tasks.report(ident, 1, "4")
        self.assertNotEqual(second["param"], first["param"])
        self.assertFalse(second["finished"])
        self.assertTrue(self.tasks.report(ident, 2, "3")["finished"])


class HistoryTest(TasksCase):
    def test_history_is_told_before_the_first_proposal(self):
        xref = [["x=17", "y=1.5", "mode=fast", "dropped=1"],
                ["x=-40", "y=4", "mode=off"],
                # Passed over: a value outside its space, a missing knob, an unknown option.
                ["x=500", "y=1", "mode=fast"],
                ["x=3", "mode=fast"],
                ["x=3", "y=1", "mode=turbo"],
                ["x=3.5", "y=1", "mode=fast"]]
        yref = ["0", "3300", "-1e9", "-1e9", "-1e9", "-1e9"]
        replies, values = self.run_task(body(max_eval=3, x_ref=xref, y_ref=yref))
        self.assertEqual(len(values), 3)
        # Nothing beats the referenced optimum, so it is the answer.
        self.assertEqual(replies[-1]["param"], "x=17,y=1.5,mode=fast")

    def test_history_steers_tpe(self):
        # Every reference far from the optimum but one near it: the model starts there.
        xref = [["x=%d" % x, "y=0", "mode=fast"] for x in (-50, -30, -10, 10, 16, 30, 50)]
        yref = [repr(cost({"x": x[0][2:], "y": "0", "mode": "fast"})) for x in xref]
        _, values = self.run_task(body(max_eval=8, x_ref=xref, y_ref=yref))
        self.assertLess(min(values), 100)


class RestartTest(TasksCase):
    def test_a_new_table_on_the_same_directory_continues_each_task(self):
        ident, _ = self.tasks.create(body(max_eval=6))
        other, _ = self.tasks.create(body(max_eval=6, engine_name="random"))
        reply = self.tasks.report(ident, 0, "1000")
        values = []
        for i in (1, 2):
            values.append(cost(parse(reply["param"])))
            reply = self.tasks.report(ident, i, repr(values[-1]))
        pending = reply
        self.tasks.close()

        self.tasks = self.table()
        self.assertEqual(self.tasks.report(ident, 2, ""), pending)
        replies, more = drive(self.tasks, ident, first=2, baseline="")
        self.assertEqual(len(values + more), 6)
        final = replies[-1]
        self.assertEqual(cost(parse(final["param"])), min(values + more))
        self.tasks.close()

        self.tasks = self.table()
        self.assertEqual(self.tasks.report(ident, 7, "1"), final)
        self.assertFalse(self.tasks.report(other, 0, "5")["finished"])
        self.assertTrue(self.tasks.delete(ident))
        self.assertFalse(self.tasks.delete(ident))
        with self.assertRaises(KeyError):
            self.tasks.report(ident, 1, "1")
        self.assertTrue(self.tasks.delete(other))

    def test_proposals_after_a_restart_are_not_replayed(self):
        knobs = [{"name": "f", "dtype": "float", "type": "continuous", "range": [0, 1]}]
        ident, _ = self.tasks.create(body(max_eval=8, knobs=knobs, engine_name="random"))
        reply = self.tasks.report(ident, 0, "1")
        before = []
        for i in (1, 2, 3):
            before.append(reply["param"])
            reply = self.tasks.report(ident, i, str(i))
        self.tasks.close()
        self.tasks = self.table()
        replies, _ = drive(self.tasks, ident, f=lambda p: float(p["f"]), first=3, baseline="")
        after = [r["param"] for r in replies[:-1]]
        self.assertEqual(len(after), 5)
        self.assertFalse(set(before) & set(after))

    def test_unknown_ids(self):
        for ident in ("0123456789abcdef", "../../etc/passwd", "", "A" * 16):
            with self.subTest(ident=ident):
                with self.assertRaises(KeyError):
                    self.tasks.report(ident, 0, "1")
                self.assertFalse(self.tasks.delete(ident))

    def test_storage_lies_below_the_state_directory_with_private_modes(self):
        self.tasks.create(body(max_eval=2))
        self.assertEqual(stat.S_IMODE(os.stat(self.state).st_mode), 0o750)
        db = os.path.join(self.state, optimizer.DB_NAME)
        self.assertEqual(stat.S_IMODE(os.stat(db).st_mode), 0o600)
        self.assertEqual(os.listdir(self.tmp.name), ["state"])


class OpenTasksTest(TasksCase):
    def table(self, seed="1"):
        self.now = getattr(self, "now", 1000.0)
        tasks = optimizer.Tasks(self.state, seed, clock=lambda: self.now)
        tasks.PER_CLIENT = 3
        return tasks

    def test_each_client_address_has_its_own_cap(self):
        mine = [self.tasks.create(body(max_eval=5), "10.0.0.1")[0] for _ in range(3)]
        with self.assertRaises(optimizer.KnobError) as raised:
            self.tasks.create(body(max_eval=5), "10.0.0.1")
        self.assertEqual(str(raised.exception), "too many open optimizer tasks of client 10.0.0.1")
        other = self.tasks.create(body(max_eval=5), "10.0.0.2")[0]
        # A restarted table counts the stored tasks of each address.
        self.tasks.close()
        self.tasks = self.table()
        with self.assertRaises(optimizer.KnobError):
            self.tasks.create(body(max_eval=5), "10.0.0.1")
        self.assertTrue(self.tasks.delete(mine[0]))
        mine[0] = self.tasks.create(body(max_eval=5), "10.0.0.1")[0]
        self.assertFalse(self.tasks.report(other, 0, "1")["finished"])

    def test_tasks_left_idle_expire(self):
        kept, left = (self.tasks.create(body(max_eval=50), "10.0.0.1")[0] for _ in range(2))
        for _ in range(4):
            self.now += optimizer.Tasks.IDLE / 2
            self.assertFalse(self.tasks.report(kept, 0, "1")["finished"])
        with self.assertRaises(KeyError):
            self.tasks.report(left, 0, "1")
        self.assertFalse(self.tasks.delete(left))
        # Expired tasks free their client's places, also after a restart.
        self.tasks.close()
        self.tasks = self.table()
        for _ in range(2):
            self.tasks.create(body(max_eval=5), "10.0.0.1")
        self.now += optimizer.Tasks.IDLE + 1
        self.assertEqual(len({self.tasks.create(body(max_eval=5), "10.0.0.1")[0]
                              for _ in range(3)}), 3)
        with self.assertRaises(KeyError):
            self.tasks.report(kept, 1, "1")
        names = {s.study_name for s in self.tasks._store().get_all_studies()}
        self.assertEqual(len(names), 3)
        self.assertNotIn(kept, names)


class PublicApiTest(unittest.TestCase):
    def test_optimizer_uses_only_public_names_of_optuna(self):
        """Every private name the module reaches for (x._y) is one it defines itself."""
        import ast
        with open(optimizer.__file__) as f:
            tree = ast.parse(f.read())
        own = {n.name for n in ast.walk(tree) if isinstance(n, (ast.FunctionDef, ast.ClassDef))}
        own |= {t.id for n in ast.walk(tree) if isinstance(n, ast.Assign)
                for t in n.targets if isinstance(t, ast.Name)}
        own |= {n.attr for n in ast.walk(tree) if isinstance(n, ast.Attribute)
                and isinstance(n.ctx, ast.Store)}
        used = {n.attr for n in ast.walk(tree) if isinstance(n, ast.Attribute)
                and n.attr.startswith("_") and not n.attr.startswith("__")}
        self.assertEqual(used - own, set())


class RouteTest(unittest.TestCase):
    """The optimizer resource of the engine, called in-process."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.state = os.path.join(self.tmp.name, "state")
        self.engines = []

    def tearDown(self):
        for e in self.engines:
            e.tasks.close()
        self.tmp.cleanup()

    def engine(self, state=None):
        e = engine.Engine(os.path.join(self.tmp.name, "xfer"), "1", state or self.state)
        self.engines.append(e)
        return e

    @staticmethod
    def call(eng, method, ident="", payload=None, raw=None):
        data = raw if raw is not None else json.dumps(payload).encode()
        try:
            code, data, _ = eng.optimizer(restkit.Request(method, "optimizer", ident, {}, data))
        except restkit.HttpError as e:
            code, data = e.code, e.body
        return code, data.decode()

    def test_refused_requests(self):
        eng = self.engine()
        code, data = self.call(eng, "POST", payload=body(max_eval=3))
        task = json.loads(data)["task_id"]
        cases = [  # method, id, body, status, text in the reply
            ("POST", "", b"{", 400, "request body is not valid JSON"),
            ("POST", "", b"[]", 400, "request body must be a JSON object"),
            ("POST", "", body(knobs=[]), 400, "create task failed: knobs must be a non-empty list"),
            ("POST", "", body(knobs=[{"name": "n", "dtype": "int", "range": [0, 1e30]}]), 400,
             "create task failed: knob n: range [0, 1e+30] passes the 64-bit integers"),
            ("POST", "", body(engine_name="lhs"), 400,
             "create task failed: optimizer engine 'lhs' is not supported; use one of bayes, "
             "cmaes, gridsearch, random, tpe"),
            ("POST", task, body(), 405, "method is not allowed"),
            ("GET", "", None, 405, "method is not allowed"),
            ("PUT", "", {"iterations": 0, "value": "1"}, 405, "method is not allowed"),
            ("PUT", "0123456789abcdef", {"iterations": 0, "value": "1"}, 404,
             "task 0123456789abcdef is not exist"),
            ("PUT", task, b"{", 400, "not valid JSON"),
            ("PUT", task, {"iterations": "1", "value": "1"}, 400, "iterations must be an integer"),
            ("PUT", task, {"iterations": True, "value": "1"}, 400, "iterations must be an integer"),
            ("PUT", task, {"iterations": 1, "value": 5}, 400, "value a text"),
            ("PUT", task, {"iterations": -1, "value": "5"}, 400, "must not be negative"),
            ("PUT", task, {"iterations": 1, "value": "fast"}, 400, "fast is not a number"),
            ("DELETE", "0123456789abcdef", None, 404, "is not exist"),
        ]
        for method, ident, payload, status, text in cases:
            with self.subTest(method=method, payload=payload):
                raw = payload if isinstance(payload, bytes) else None
                code, data = self.call(eng, method, ident, payload, raw)
                self.assertEqual(code, status, data)
                self.assertIn(text, data)
                if method == "PUT" and status == 400:
                    reply = json.loads(data)
                    self.assertEqual(sorted(reply), ["finished", "message", "param", "rank"])
                    self.assertFalse(reply["finished"])

    def test_a_restarted_engine_serves_the_tasks_of_the_one_before(self):
        code, data = self.call(self.engine(), "POST", payload=body(max_eval=4))
        created = json.loads(data)
        self.assertEqual((code, created["status"], created["message"], created["iters"]),
                         (200, "OK", "task created", 4))
        task = created["task_id"]
        first = self.call(self.engines[0], "PUT", task, {"iterations": 0, "value": "9"})
        self.engines[0].tasks.close()

        again = self.engine()
        self.assertEqual(self.call(again, "PUT", task, {"iterations": 0, "value": ""}), first)
        self.assertEqual(self.call(again, "DELETE", task, None)[0], 200)
        self.assertEqual(self.call(again, "DELETE", task, None)[0], 404)
        self.assertEqual(self.call(again, "PUT", task, {"iterations": 1, "value": "1"})[0], 404)

    def test_a_storage_failure_is_a_server_error(self):
        blocked = os.path.join(self.tmp.name, "file")
        open(blocked, "w").close()
        eng = self.engine(os.path.join(blocked, "state"))
        code, data = self.call(eng, "POST", payload=body())
        self.assertEqual(code, 500)
        self.assertTrue(data.startswith("create task failed: optimizer storage failed: "), data)
        code, data = self.call(eng, "PUT", "0123456789abcdef", {"iterations": 0, "value": "1"})
        self.assertEqual(code, 500)
        self.assertFalse(json.loads(data)["finished"])


if __name__ == "__main__":
    unittest.main()
