#!/usr/bin/python3
"""Trains a workload model from labelled sample CSVs with the engine stand-in's
own training code: build_model.py OUTPUT.model SAMPLE.csv...

The build runs it on the samples of this directory to make default.model.
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "services", "engine"))

import classifier  # noqa: E402


def main(argv):
    if len(argv) < 3 or not argv[1].endswith(classifier.MODEL_SUFFIX):
        sys.stderr.write("usage: build_model.py OUTPUT%s SAMPLE.csv...\n" % classifier.MODEL_SUFFIX)
        return 2
    tables = []
    for path in argv[2:]:
        with open(path, encoding="utf-8") as f:
            tables.append((os.path.basename(path), f.read()))
    try:
        model = classifier.train(tables)
    except classifier.ModelError as e:
        sys.stderr.write("build_model.py: %s\n" % e)
        return 1
    out_dir, name = os.path.split(os.path.abspath(argv[1]))
    classifier.save_model(model, out_dir, name)
    print("%s: classes %s from %d samples" % (argv[1], " ".join(model["classes"]),
                                              sum(model["counts"].values())))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
