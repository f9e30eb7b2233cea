"""Data collection: samples named monitors into a CSV file.

collect() takes one sample per interval, writes each as a CSV row as soon
as it is taken and reports progress lines into an optional named pipe.  It
runs on the requesting connection's thread and stops, keeping the rows
written, when its caller has gone away, which it looks at least every
CHECK_EVERY seconds; concurrent collections share nothing but the files
their callers name.
"""

import csv
import errno
import os
import select
import stat
import time

import procstat

LABEL_COLUMN = "workload.type"
MAX_SAMPLES = 1000000
# The longest the caller goes unchecked, whatever the interval.
CHECK_EVERY = 1.0


class CollectError(Exception):
    pass


class CallerGone(CollectError):
    """The collection's caller went away before its last sample."""


def open_output(path, mode=0o600):
    """Opens a client-named output file: absolute, in an existing directory, no symlink."""
    if not isinstance(path, str) or not os.path.isabs(path) or "\x00" in path:
        raise CollectError("path %r is not an absolute path" % (path,))
    parent = os.path.dirname(path)
    if not os.path.isdir(parent):
        raise CollectError("directory %s is not exist" % parent)
    try:
        return os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW, mode)
    except OSError as e:
        raise CollectError("open %s failed: %s" % (path, e.strerror))


class Progress:
    """Writes progress lines into a named pipe once a reader has opened it.

    The pipe is never waited on: a line that finds it full is dropped, so a
    reader that does not read holds up nothing.  A line is cut to PIPE_BUF
    bytes, which the pipe takes whole or not at all."""

    def __init__(self, path, wait=10.0, gone=lambda: False):
        self.fd = -1
        if not path:
            return
        try:
            st = os.stat(path)
        except OSError as e:
            raise CollectError("pipe %s is not exist: %s" % (path, e.strerror))
        if not stat.S_ISFIFO(st.st_mode):
            raise CollectError("pipe %s is not a named pipe" % path)
        deadline = time.monotonic() + wait
        while True:
            try:
                self.fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
                break
            except OSError as e:
                if e.errno != errno.ENXIO or time.monotonic() > deadline or gone():
                    self.fd = -1
                    return
                time.sleep(0.05)

    def line(self, text):
        if self.fd < 0:
            return
        try:
            os.write(self.fd, text.encode("utf-8")[:select.PIPE_BUF - 1] + b"\n")
        except BlockingIOError:
            pass
        except OSError:
            self.close()

    def close(self):
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1


def plan(monitors):
    """Columns to collect as (module, purpose, field, options) and the interval."""
    if not isinstance(monitors, list) or not monitors:
        raise CollectError("no monitors to collect")
    columns, interval = [], None
    for m in monitors:
        if not isinstance(m, dict):
            raise CollectError("monitor %r is not an object" % (m,))
        module = str(m.get("module", "")).upper()
        purpose = str(m.get("purpose", "")).upper()
        fields, options = procstat.parse_fields(str(m.get("field", "")))
        try:
            fields = procstat.select(module, purpose, fields)
            step = procstat.interval_of(options)
        except (KeyError, ValueError) as e:
            raise CollectError(e.args[0] if e.args else str(e))
        if "interval" in options:
            interval = step if interval is None else max(interval, step)
        for f in fields:
            columns.append((module, purpose, f, options))
    return columns, interval if interval is not None else 1.0


def _wait(interval, sleep, gone):
    """Sleeps interval seconds in steps of at most CHECK_EVERY, asking gone()
    after each; True as soon as it is."""
    left = interval
    while True:
        step = min(left, CHECK_EVERY)
        sleep(step)
        left -= step
        if gone():
            return True
        if left <= 0:
            return False


def collect(root, monitors, sample_num, pipe, path, data_type, sleep=time.sleep,
            gone=lambda: False):
    """Takes sample_num samples into path; returns the mean of every column.

    gone() is asked at least every CHECK_EVERY seconds of each interval's
    wait: once it is true, no more samples are taken and CallerGone is
    raised."""
    if isinstance(sample_num, bool) or not isinstance(sample_num, int) \
            or not 0 < sample_num <= MAX_SAMPLES:
        raise CollectError("sample_num %r is not valid" % (sample_num,))
    columns, interval = plan(monitors)
    names = ["%s.%s.%s" % (mo, pu, f) for mo, pu, f, _ in columns]
    fd = open_output(path)
    progress = Progress(pipe, gone=gone)
    sums = [0.0] * len(columns)
    try:
        with os.fdopen(fd, "w", newline="", encoding="utf-8") as out:
            writer = csv.writer(out)
            writer.writerow(names + ([LABEL_COLUMN] if data_type else []))
            out.flush()
            progress.line("start to collect %d samples every %gs" % (sample_num, interval))
            prev = procstat.Snapshot(root)
            for i in range(sample_num):
                if _wait(interval, sleep, gone):
                    raise CallerGone("collection into %s stopped after %d of %d samples: "
                                     "its caller went away" % (path, i, sample_num))
                cur = procstat.Snapshot(root)
                cache, row = {}, []
                for j, (mo, pu, f, opts) in enumerate(columns):
                    key = (mo, pu, tuple(sorted(opts.items())))
                    if key not in cache:
                        try:
                            cache[key] = procstat.metrics(mo, pu, prev, cur, opts)
                        except ValueError as e:
                            raise CollectError(str(e))
                    value = cache[key][f]
                    sums[j] += value
                    row.append(value)
                writer.writerow(row + ([data_type] if data_type else []))
                out.flush()
                progress.line("collected sample %d/%d" % (i + 1, sample_num))
                prev = cur
            progress.line("finished collecting data into %s" % path)
    finally:
        progress.close()
    return {n: round(s / sample_num, 4) for n, s in zip(names, sums)}
