"""The parameter search: proposals, budget, determinism and ranking."""

import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))

import optimizer  # noqa: E402

KNOBS = [
    {"dtype": "int", "name": "threads", "type": "discrete", "range": [1, 64], "step": 1,
     "options": None, "items": None, "ref": "8"},
    {"dtype": "float", "name": "ratio", "type": "continuous", "range": [0.0, 1.0], "step": 0,
     "options": None, "items": None, "ref": ""},
    {"dtype": "string", "name": "mode", "type": "discrete", "options": ["fast", "safe", "off"],
     "range": None, "items": None, "step": 0, "ref": "safe"},
]


def body(max_eval=30, starts=5, knobs=KNOBS, **extra):
    b = {"max_eval": max_eval, "knobs": knobs, "engine": "bayes", "random_starts": starts,
         "feature_filter": False, "split_count": 5, "noise": 1e-9, "sel_feature": False,
         "prj_name": "web"}
    b.update(extra)
    return b


def cost(point):
    """Best at threads=40, ratio=0.3, mode=fast; the mode matters least."""
    return (point["threads"] - 40) ** 2 + 400 * (point["ratio"] - 0.3) ** 2 \
        + (0 if point["mode"] == "fast" else 5)


def parse(param):
    p = dict(item.split("=") for item in param.split(","))
    return {"threads": int(p["threads"]), "ratio": float(p["ratio"]), "mode": p["mode"]}


def run(task, f=cost):
    """Drives a task the way the daemon does; returns (replies, evaluated values)."""
    replies = [task.report(0, "1000")]
    values = []
    i = 0
    while not replies[-1]["finished"]:
        i += 1
        v = f(parse(replies[-1]["param"]))
        values.append(v)
        replies.append(task.report(i, repr(v)))
        if i > 1000:
            raise AssertionError("search never finished")
    return replies, values


class SearchTest(unittest.TestCase):
    def test_budget_and_final_reply(self):
        replies, values = run(optimizer.Task(body(max_eval=30), "1"))
        self.assertEqual(len(values), 30)
        self.assertTrue(all(not r["finished"] and r["rank"] == "" for r in replies[:-1]))
        final = replies[-1]
        self.assertEqual(cost(parse(final["param"])), min(values))
        weights = {k: float(w) for k, w in (i.split(":") for i in final["rank"].split(","))}
        self.assertEqual(set(weights), {"threads", "ratio", "mode"})
        self.assertAlmostEqual(sum(weights.values()), 1.0, places=3)
        self.assertGreater(weights["threads"], weights["mode"])
        # Later reports keep answering finished with the same result.
        again = optimizer.Task(body(max_eval=1), "1")
        run(again)
        self.assertTrue(again.report(5, "1")["finished"])

    def test_same_seed_same_search_other_seed_other_search(self):
        a = [r["param"] for r in run(optimizer.Task(body(), "7"))[0]]
        b = [r["param"] for r in run(optimizer.Task(body(), "7"))[0]]
        c = [r["param"] for r in run(optimizer.Task(body(), "8"))[0]]
        self.assertEqual(a, b)
        self.assertNotEqual(a, c)

    def test_refinement_beats_random_starts(self):
        wins = 0
        for seed in range(10):
            _, values = run(optimizer.Task(body(max_eval=40, starts=5), str(seed)))
            if min(values[5:]) < min(values[:5]):
                wins += 1
        self.assertGreaterEqual(wins, 8)

    def test_values_stay_in_their_spaces(self):
        knobs = [{"dtype": "int", "name": "a", "type": "discrete", "range": [10, 20], "step": 5,
                  "items": [7]},
                 {"dtype": "float", "name": "b", "type": "continuous", "range": [1, 2],
                  "step": 0.25}]
        task = optimizer.Task(body(max_eval=25, starts=5, knobs=knobs), "3")
        seen = set()
        reply = task.report(0, "")
        for i in range(1, 26):
            p = dict(item.split("=") for item in reply["param"].split(","))
            self.assertIn(p["a"], {"7", "10", "15", "20"})
            self.assertIn(p["b"], {"1", "1.25", "1.5", "1.75", "2"})
            seen.add(p["a"])
            reply = task.report(i, str(i))
        self.assertTrue(reply["finished"])
        self.assertGreater(len(seen), 1)

    def test_history_seeds_the_best_point(self):
        xref = [["threads=40", "ratio=0.3", "mode=fast", "dropped=1"],
                ["threads=2", "ratio=0.9", "mode=off"]]
        task = optimizer.Task(body(max_eval=3, starts=0, x_ref=xref, y_ref=["0", "900"]), "1")
        replies, values = run(task)
        # No proposal beats the referenced optimum, so it is the final answer.
        self.assertEqual(replies[-1]["param"], "threads=40,ratio=0.3,mode=fast")
        self.assertEqual(len(values), 3)

    def test_empty_value_after_a_restart_evaluates_nothing(self):
        task = optimizer.Task(body(max_eval=2), "1")
        first = task.report(12, "")
        self.assertEqual(task.report(12, "")["param"], first["param"])
        task.report(13, "5")
        self.assertTrue(task.report(14, "4")["finished"])

    def test_bad_bodies(self):
        cases = [
            body(knobs=[]),
            body(max_eval=0),
            body(max_eval="5"),
            body(knobs=[{"name": "a", "dtype": "string", "options": []}]),
            body(knobs=[{"name": "a", "dtype": "string", "options": ["x,y"]}]),
            body(knobs=[{"name": "a=b", "dtype": "int", "range": [1, 2]}]),
            body(knobs=[{"name": "a", "dtype": "int", "range": [5, 1]}]),
            body(knobs=[{"name": "a", "dtype": "int", "range": [1]}]),
            body(knobs=[{"name": "a", "dtype": "int", "range": [1, 2]},
                        {"name": "a", "dtype": "int", "range": [1, 2]}]),
            body(x_ref=[["threads=1"]], y_ref=["x"]),
        ]
        for b in cases:
            with self.subTest(body=b), self.assertRaises(optimizer.KnobError):
                optimizer.Task(b, "1")
        task = optimizer.Task(body(), "1")
        task.report(0, "1")
        with self.assertRaises(optimizer.KnobError):
            task.report(1, "fast")


class TasksTest(unittest.TestCase):
    def test_report_and_delete_by_id(self):
        tasks = optimizer.Tasks("1")
        ident, _ = tasks.create(body(max_eval=2))
        self.assertFalse(tasks.report(ident, 0, "1")["finished"])
        self.assertTrue(tasks.delete(ident))
        self.assertFalse(tasks.delete(ident))
        with self.assertRaises(KeyError):
            tasks.report(ident, 1, "1")


if __name__ == "__main__":
    unittest.main()
