#!/usr/bin/python3
"""Trains a workload model from labelled sample CSVs with the engine stand-in's
own training code and tests it on runs it did not learn from:
build_model.py OUTPUT.model SAMPLE.csv...

Every run (one file) is held out once and classified by a model fitted on the
others, whole as an Analysis call's data file would be and row by row, with
an unsure threshold chosen without it (from folds of the other runs); the
accuracies, the recall per class and, beside them, the row accuracy of the
best single column are printed. When less than MIN_ACCURACY of the held-out
runs get their class, the model is not written and the exit status is 1. The
delivered model's own threshold is chosen from all held-out runs. The build
runs it on the samples of this directory to make default.model.
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "services", "engine"))

import classifier  # noqa: E402

MIN_ACCURACY = 0.9


def single_column_baseline(tables):
    """(feature, held-out accuracy per row) of the best one-column tree."""
    from sklearn.tree import DecisionTreeClassifier

    runs, features = classifier.labelled_runs(tables)
    best = ("none", 0.0)
    for j, feature in enumerate(features):
        right = total = 0
        for i, (_, labels, matrix) in enumerate(runs):
            x = [[row[j]] for k, (_, _, m) in enumerate(runs) if k != i for row in m]
            y = [l for k, (_, ls, _) in enumerate(runs) if k != i for l in ls]
            tree = DecisionTreeClassifier(min_samples_leaf=3, random_state=classifier.SEED)
            tree.fit(x, y)
            got = tree.predict([[row[j]] for row in matrix])
            right += sum(g == want for g, want in zip(got, labels))
            total += len(labels)
        if right / total > best[1]:
            best = (feature, right / total)
    return best


def report(model, tables):
    """Prints the held-out figures; true when they reach MIN_ACCURACY."""
    results, threshold = model["held_out"], model.get("nested_thresholds")
    if not results:
        print("held-out test: every class needs samples from two runs or more")
        return False
    per_row, row_recall = classifier.held_out_scores(results, threshold)
    windowed, _ = classifier.held_out_scores(results, threshold, classifier.WINDOW)
    per_run, run_recall = classifier.held_out_scores(results, threshold, None)
    feature, baseline = single_column_baseline(tables)
    low, high = min(threshold.values()), max(threshold.values())
    print("held-out runs: %d, each classified whole with a threshold chosen without it: "
          "%.1f%% right; per %d rows %.1f%%, per row %.1f%%; those thresholds %.2f to %.2f, "
          "the model's %.2f" % (len(results), 100 * per_run, classifier.WINDOW, 100 * windowed,
                                100 * per_row, low, high, model["threshold"]))
    for name, recall in (("runs", run_recall), ("rows", row_recall)):
        print("recall per class (%s): %s" % (name, ", ".join(
            "%s %.1f%%" % (c, 100 * r) for c, r in recall.items())))
    print("baseline, the best single column (%s): %.1f%% of rows" % (feature, 100 * baseline))
    return per_run >= MIN_ACCURACY


def main(argv):
    if len(argv) < 3 or not argv[1].endswith(classifier.MODEL_SUFFIX):
        sys.stderr.write("usage: build_model.py OUTPUT%s SAMPLE.csv...\n" % classifier.MODEL_SUFFIX)
        return 2
    tables = []
    for path in argv[2:]:
        with open(path, encoding="utf-8") as f:
            tables.append((os.path.basename(path), f.read()))
    try:
        model = classifier.train(tables, folds=None, nested=True)
    except classifier.ModelError as e:
        sys.stderr.write("build_model.py: %s\n" % e)
        return 1
    if not report(model, tables):
        sys.stderr.write("build_model.py: the model recognises less than %d%% of the held-out runs\n"
                         % (100 * MIN_ACCURACY))
        return 1
    out_dir, name = os.path.split(os.path.abspath(argv[1]))
    classifier.save_model(model, out_dir, name)
    print("%s: classes %s from %d samples" % (argv[1], " ".join(model["classes"]),
                                              sum(model["counts"].values())))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
