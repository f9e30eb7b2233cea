"""The delivered samples of synthetic loads and the workload model built from them.

ORVELD_DEFAULT_MODEL names the model the build made (set by the build's test
of it); without it that case is skipped.
"""

import glob
import os
import sqlite3
import sys
import unittest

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


def split(text, every):
    """(rows kept, every every-th row) of a CSV text, each with the header."""
    header, *rows = text.splitlines(keepends=True)
    held = [r for i, r in enumerate(rows) if i % every == every - 1]
    kept = [r for i, r in enumerate(rows) if i % every != every - 1]
    return header + "".join(kept), header + "".join(held)


def label_of(text):
    return classifier.read_table(text)[2][0]


class DeliveredSamplesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tables = sample_tables()

    def test_every_delivered_class_has_labelled_samples(self):
        labels = set()
        for name, text in self.tables:
            with self.subTest(name=name):
                names, values, file_labels = classifier.read_table(text)
                labels |= set(file_labels)
                self.assertGreaterEqual(len(values), 10)
                self.assertEqual(len(set(file_labels)), 1)
                self.assertTrue(set(names) - classifier.MACHINE_COLUMNS)
        self.assertEqual(labels, delivered_classes())

    def test_held_out_rows_are_recognised(self):
        parts = [(name,) + split(text, 3) for name, text in self.tables]
        model = classifier.train([(name, kept) for name, kept, _ in parts])
        for name, _, held in parts:
            want = label_of(held)
            with self.subTest(sample=name):
                got, _, share = classifier.classify(model, held)
                self.assertEqual(got, want)
                self.assertGreaterEqual(share, 0.75)

    def test_cpu_bound_load_is_hpc_and_idle_is_default(self):
        model = classifier.train(self.tables)
        rows = {label_of(text): text for _, text in self.tables}
        # This machine at rest: its memory in use as when idle, no traffic, a
        # percent or two of CPU time.
        names, values, _ = classifier.read_table(rows["default"])
        at = names.index("MEM.STAT.util")
        quiet = dict.fromkeys(names, 0.0)
        quiet.update({"CPU.STAT.idle": 98.0, "CPU.STAT.util": 2.0, "CPU.STAT.usr": 1.0,
                      "CPU.STAT.sys": 1.0, "CPU.STAT.cutil": 5.0,
                      "MEM.STAT.util": sum(v[at] for v in values) / len(values),
                      "MEM.VMSTAT.system.in": 300.0, "MEM.VMSTAT.system.cs": 400.0,
                      "SYS.TASKS.cswchs": 400.0, "SYS.LDAVG.runq-sz": 1.0,
                      "MEM.VMSTAT.procs.r": 1.0})
        rows["quiet"] = ",".join(names) + "\n" + ",".join(str(quiet[n]) for n in names) + "\n"
        for data, cls, limit in (("hpc", "hpc", "cpu"), ("default", "default", None),
                                 ("quiet", "default", "none")):
            with self.subTest(data=data):
                got, resource, _ = classifier.classify(model, rows[data])
                self.assertEqual(got, cls)
                if limit:
                    self.assertEqual(resource, limit)

    def test_training_is_reproducible(self):
        first, second = classifier.train(self.tables), classifier.train(self.tables)
        self.assertEqual(first["features"], second["features"])
        for name, text in self.tables:
            names, values, _ = classifier.read_table(text)
            x = [[row[names.index(f)] for f in first["features"]] for row in values]
            with self.subTest(sample=name):
                self.assertEqual(first["pipeline"].predict_proba(x).tolist(),
                                 second["pipeline"].predict_proba(x).tolist())


@unittest.skipUnless(os.environ.get("ORVELD_DEFAULT_MODEL"), "no built model named")
class BuiltModelTest(unittest.TestCase):
    def test_built_model_recognises_every_sample(self):
        path = os.environ["ORVELD_DEFAULT_MODEL"]
        directory, name = os.path.split(path)
        model = classifier.load_model(directory, name)
        self.assertEqual(set(model["classes"]), delivered_classes())
        for name, text in sample_tables():
            with self.subTest(sample=name):
                self.assertEqual(classifier.classify(model, text)[0], label_of(text))


if __name__ == "__main__":
    unittest.main()
