"""The delivered samples of synthetic loads and the workload model built from them.

ORVELD_DEFAULT_MODEL names the model the build made (set by the build's test
of it); without it that case is skipped.
"""

import glob
import os
import sqlite3
import sys
import unittest
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..")]

import classifier  # noqa: E402

DATA = os.path.join(HERE, "..", "..", "..", "data")
SAMPLES = os.path.join(DATA, "models")


def delivered_classes():
    db = sqlite3.connect(":memory:")
    try:
        for name in ("schema.sql", "rows.sql"):
            with open(os.path.join(DATA, name)) as f:
                db.executescript(f.read())
        return {c for (c,) in db.execute("SELECT class FROM class_profile")}
    finally:
        db.close()


def sample_tables():
    tables = []
    for path in sorted(glob.glob(os.path.join(SAMPLES, "*.csv"))):
        with open(path, encoding="utf-8") as f:
            tables.append((os.path.basename(path), f.read()))
    return tables


def label_of(text):
    return classifier.read_table(text)[2][0]


def two_runs_each(tables):
    """The tables of the first two runs of every class: enough for a model
    that holds runs out, at a fraction of the training time."""
    kept, seen = [], {}
    for name, text in tables:
        label = label_of(text)
        if seen.get(label, 0) < 2:
            seen[label] = seen.get(label, 0) + 1
            kept.append((name, text))
    return kept


def run_of(name, text):
    return classifier.run_name(text) or name


def table(rows):
    """A CSV text of rows given as dicts with the same keys."""
    names = list(rows[0])
    return ",".join(names) + "\n" + "".join(",".join(str(r[n]) for n in names) + "\n"
                                            for r in rows)


class DeliveredSamplesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tables = sample_tables()

    def test_every_delivered_class_has_samples_of_several_runs(self):
        runs = {}
        for name, text in self.tables:
            with self.subTest(name=name):
                names, values, file_labels = classifier.read_table(text)
                self.assertGreaterEqual(len(values), 10)
                self.assertEqual(len(set(file_labels)), 1)
                self.assertIn(classifier.CPUS_COLUMN, names)
                run = classifier.run_name(text)
                self.assertTrue(run)
                runs.setdefault(file_labels[0], set()).add(run)
        self.assertEqual(set(runs), delivered_classes())
        for cls, names in runs.items():
            with self.subTest(cls=cls):
                self.assertGreaterEqual(len(names), 4)
        self.assertEqual(sum(len(r) for r in runs.values()), len(self.tables))

    def test_training_is_reproducible(self):
        tables = two_runs_each(self.tables)
        first, second = classifier.train(tables), classifier.train(tables)
        self.assertIsNotNone(first["held_out"])
        self.assertEqual(first["features"], second["features"])
        self.assertEqual(first["threshold"], second["threshold"])
        for name, text in tables:
            names, values, _ = classifier.read_table(text)
            x = classifier.feature_rows(names, values, first["features"])
            with self.subTest(sample=name):
                self.assertEqual(first["pipeline"].predict_proba(x).tolist(),
                                 second["pipeline"].predict_proba(x).tolist())


class FeatureTest(unittest.TestCase):
    """The features of the same load on machines of other sizes, and the
    columns that are dropped."""

    ROW = {"CPU.STAT.usr": 40.0, "CPU.STAT.sys": 10.0, "CPU.STAT.iowait": 2.0,
           "CPU.STAT.irq": 0.0, "CPU.STAT.soft": 1.0, "CPU.STAT.idle": 47.0,
           "CPU.STAT.util": 51.0, "CPU.STAT.cutil": 100.0, "MEM.STAT.util": 5.0,
           "MEM.VMSTAT.procs.r": 4, "MEM.VMSTAT.procs.b": 1, "MEM.VMSTAT.swap.si": 0.0,
           "MEM.VMSTAT.swap.so": 0.0, "MEM.VMSTAT.system.in": 4000.0,
           "MEM.VMSTAT.system.cs": 8000.0, "NET.STAT.rxpcks": 1000.0,
           "NET.STAT.txpcks": 1000.0, "NET.STAT.rxkBs": 100.0, "NET.STAT.txkBs": 1000.0,
           "NET.STAT.errs": 0.0, "STORAGE.STAT.rs": 400.0, "STORAGE.STAT.ws": 100.0,
           "STORAGE.STAT.rMBs": 1.5625, "STORAGE.STAT.wMBs": 0.78125,
           "STORAGE.STAT.r_await": 1.0, "STORAGE.STAT.w_await": 2.0,
           "STORAGE.STAT.aqu-sz": 0.5, "STORAGE.STAT.util": 30.0, "SYS.TASKS.procs": 40.0,
           "SYS.TASKS.cswchs": 8000.0, "SYS.LDAVG.runq-sz": 4}
    # Counts and rates that grow with the number of CPUs.
    PER_CPU = ("MEM.VMSTAT.procs.r", "MEM.VMSTAT.procs.b", "MEM.VMSTAT.system.in",
               "MEM.VMSTAT.system.cs", "NET.STAT.rxpcks", "NET.STAT.txpcks", "NET.STAT.rxkBs",
               "NET.STAT.txkBs", "STORAGE.STAT.rs", "STORAGE.STAT.ws", "STORAGE.STAT.rMBs",
               "STORAGE.STAT.wMBs", "SYS.TASKS.procs", "SYS.TASKS.cswchs", "SYS.LDAVG.runq-sz")

    def features(self, row, cpus):
        names = list(row) + [classifier.CPUS_COLUMN]
        return dict(zip(classifier.feature_names(names),
                        classifier.feature_rows(names, [list(row.values()) + [cpus]],
                                                classifier.feature_names(names))[0]))

    def test_the_same_load_on_a_machine_twice_the_size_gives_the_same_features(self):
        small = self.features(self.ROW, 8)
        big = self.features({k: v * 2 if k in self.PER_CPU else v for k, v in self.ROW.items()},
                            16)
        self.assertEqual(small.keys(), big.keys())
        for name in small:
            with self.subTest(feature=name):
                self.assertAlmostEqual(small[name], big[name], places=9)

    def test_per_request_and_per_packet_sizes(self):
        f = self.features(self.ROW, 8)
        for name, want in (("STORAGE.PERREQ.read_bytes", 4096), ("STORAGE.PERREQ.write_bytes", 8192),
                           ("NET.PERPACKET.bytes", 1100 * 1024 / 2000)):
            with self.subTest(feature=name):
                self.assertAlmostEqual(f[name], classifier._log(want), places=9)

    def test_duplicated_and_constant_columns_are_dropped(self):
        rows = []
        for i in range(8):
            row = dict(self.ROW, **{"CPU.STAT.util": 20.0 + i, "CPU.STAT.idle": 80.0 - i,
                                    "X.COPY.a": float(i), "X.COPY.b": float(i)})
            row[classifier.CPUS_COLUMN] = 8
            row[classifier.LABEL_COLUMN] = "base:" + ("hpc" if i % 2 else "default")
            rows.append(row)
        model = classifier.train([("a.csv", table(rows))])
        self.assertIn("CPU.SHARE.busy", model["features"])
        self.assertEqual(len({"X.COPY.a", "X.COPY.b"} & set(model["features"])), 1)
        for dropped in ("CPU.STAT.idle", "SYS.TASKS.cswchs", "SYS.LDAVG.runq-sz",
                        "STORAGE.SHARE.busy", classifier.CPUS_COLUMN):
            with self.subTest(column=dropped):
                self.assertNotIn(dropped, model["features"])


class DecisionTest(unittest.TestCase):
    """The answer and its percentage from the rows' class probabilities."""

    CLASSES = ["database", "default", "hpc"]

    def test_cases(self):
        for proba, threshold, want in (
                ([[0.1, 0.1, 0.8], [0.1, 0.3, 0.6]], 0.5, ("hpc", 0.7)),
                # Unsure: the default class, with the probability of the likeliest.
                ([[0.5, 0.1, 0.4], [0.3, 0.3, 0.4]], 0.5, ("default", 0.4)),
                ([[0.6, 0.0, 0.4]], 0.6, ("database", 0.6)),
                ([[0.2, 0.5, 0.3]], 0.6, ("default", 0.5))):
            with self.subTest(proba=proba, threshold=threshold):
                got, share = classifier.decide(self.CLASSES, proba, threshold)
                self.assertEqual((got, round(share, 9)), want)

    def test_a_quiet_machine_gives_default_with_resource_none(self):
        model = classifier.train(two_runs_each(sample_tables()))
        # This machine at rest: no traffic, a percent or two of CPU time.
        names = classifier.read_table(sample_tables()[0][1])[0]
        quiet = dict.fromkeys(names, 0.0)
        quiet.update({"CPU.STAT.idle": 98.0, "CPU.STAT.util": 2.0, "CPU.STAT.usr": 1.0,
                      "CPU.STAT.sys": 1.0, "CPU.STAT.cutil": 5.0, "MEM.STAT.util": 20.0,
                      "MEM.VMSTAT.system.in": 300.0, "MEM.VMSTAT.system.cs": 400.0,
                      "SYS.TASKS.cswchs": 400.0, "SYS.LDAVG.runq-sz": 1.0,
                      "MEM.VMSTAT.procs.r": 1.0, classifier.CPUS_COLUMN: 8})
        got, resource, _ = classifier.classify(model, table([quiet] * 5))
        self.assertEqual((got, resource), ("default", "none"))

    def test_classify_answers_default_with_the_mean_probability_when_unsure(self):
        tables = two_runs_each(sample_tables())
        model = classifier.train(tables)
        hpc = next(t for _, t in tables if label_of(t) == "hpc")
        names, values, _ = classifier.read_table(hpc)
        mean = model["pipeline"].predict_proba(
            classifier.feature_rows(names, values, model["features"])).mean(axis=0)
        top = float(mean.max())
        self.assertEqual(classifier.classify(model, hpc)[::2], ("hpc", top))
        model["threshold"] = top + 0.01
        self.assertEqual(classifier.classify(model, hpc)[::2], ("default", top))


def synthetic_runs(per_class, rows=6):
    """(file name, CSV text) of per_class runs of three classes that differ in
    their CPU, disk and network columns, each run a little apart."""
    tables = []
    for k, cls in enumerate(("default", "hpc", "database")):
        for r in range(per_class):
            body = []
            for i in range(rows):
                row = dict(FeatureTest.ROW)
                wobble = (i * 7 + r * 3) % 5
                row["CPU.STAT.util"] = (10.0, 95.0, 30.0)[k] + wobble
                row["CPU.STAT.usr"] = row["CPU.STAT.util"] * (0.5, 0.95, 0.3)[k]
                row["STORAGE.STAT.rs"] = (5.0, 2.0, 900.0)[k] * (1 + wobble / 10)
                row["MEM.VMSTAT.system.cs"] = (9000.0, 800.0, 5000.0)[k] + 100 * wobble
                row[classifier.RUN_COLUMN] = f"{cls}-{r}"
                row[classifier.CPUS_COLUMN] = 8
                row[classifier.LABEL_COLUMN] = "t:" + cls
                body.append(row)
            tables.append((f"{cls}-{r}.csv", table(body)))
    return tables


class HeldOutTest(unittest.TestCase):
    """The runs a training holds out, and the threshold a held-out run of the
    build is scored with."""

    def test_a_training_fits_a_bounded_number_of_forests_however_many_runs(self):
        tables = synthetic_runs(8)
        fit = classifier._fit
        with mock.patch.object(classifier, "_fit", side_effect=fit) as fits:
            model = classifier.train(tables)
        self.assertEqual(fits.call_count, classifier.TRAINING_FOLDS + 1)
        self.assertEqual(len(model["held_out"]), len(tables))
        self.assertNotIn("nested_thresholds", model)

    def test_every_fold_leaves_each_class_runs_to_learn_from(self):
        for per_class, folds in ((2, 5), (3, 2), (7, 5), (4, None)):
            runs = classifier.labelled_runs(synthetic_runs(per_class, rows=2))[0]
            fold = classifier.run_folds(runs, folds)
            with self.subTest(per_class=per_class, folds=folds):
                self.assertEqual(len(set(fold)), min(folds or len(runs), len(runs)))
                for f in set(fold):
                    left = {ls[0] for i, (_, ls, _) in enumerate(runs) if fold[i] != f}
                    self.assertEqual(left, {"default", "hpc", "database"})
        one = classifier.labelled_runs(synthetic_runs(1, rows=2))[0]
        self.assertIsNone(classifier.run_folds(one, 5))

    def test_a_runs_nested_threshold_does_not_depend_on_it(self):
        tables = synthetic_runs(3)
        first = classifier.train(tables, folds=None, nested=True)["nested_thresholds"]
        self.assertEqual(set(first), {f"{c}-{r}" for c in ("default", "hpc", "database")
                                      for r in range(3)})
        # The scored run made unlike its class leaves its own threshold as it was.
        names = [n for n, _ in tables]
        at = names.index("hpc-1.csv")
        rows = [dict(zip(tables[at][1].splitlines()[0].split(","), line.split(",")))
                for line in tables[at][1].splitlines()[1:]]
        for row in rows:
            row["CPU.STAT.util"], row["MEM.VMSTAT.system.cs"] = "12.0", "9500.0"
        changed = tables[:at] + [(names[at], table(rows))] + tables[at + 1:]
        second = classifier.train(changed, folds=None, nested=True)["nested_thresholds"]
        self.assertEqual(second["hpc-1"], first["hpc-1"])


@unittest.skipUnless(os.environ.get("ORVELD_DEFAULT_MODEL"), "no built model named")
class BuiltModelTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        directory, name = os.path.split(os.environ["ORVELD_DEFAULT_MODEL"])
        cls.model = classifier.load_model(directory, name)

    def test_built_model_knows_the_delivered_classes(self):
        self.assertEqual(set(self.model["classes"]), delivered_classes())

    def test_held_out_runs_are_recognised(self):
        """Each delivered run, classified whole by a model trained on the other
        runs with a threshold chosen without it, gets its class in 90% of the
        runs or more."""
        results = self.model["held_out"]
        runs = {run_of(n, t) for n, t in sample_tables()}
        self.assertEqual({run for run, _, _, _ in results}, runs)
        threshold = self.model["nested_thresholds"]
        self.assertEqual(set(threshold), runs)
        per_run, recall = classifier.held_out_scores(results, threshold, None)
        per_row, _ = classifier.held_out_scores(results, threshold)
        print("\nheld-out runs right %.1f%%, rows %.1f%%; recall per class (runs) %s" % (
            100 * per_run, 100 * per_row,
            ", ".join("%s %.1f%%" % (c, 100 * r) for c, r in recall.items())))
        self.assertGreaterEqual(per_run, 0.9)


if __name__ == "__main__":
    unittest.main()
