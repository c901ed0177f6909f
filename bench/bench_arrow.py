#!/usr/bin/env python3
"""qev_vetra._engine.validate on a pyarrow table against _qev_vetra.validate_dataframe
on the same data as NumPy arrays and Python lists, and against the pandas/NumPy checks
of bench_validate.py.

Frame: the one of bench_validate.py (N rows, default 1,000,000: 4 float64 with NaN and
outliers, 2 int64, 2 low-cardinality str, 1 bool), built once as NumPy arrays / lists
and once as a pyarrow table (not timed). The Arrow side is one call: reading the C
stream into engine columns (no Python object per value, numeric columns copied once,
strings copied straight into the column's byte arena) plus the validation.

Also: the read alone, timed through detect_temporal_issues on one column (a
single-column read and a cheap check) against the same call on the NumPy array / list;
and the peak resident memory growth of one validate call (fresh subprocess) against
the table's Arrow buffers.

    PYTHONPATH=python:build/dev python3 bench/bench_arrow.py [--rows N] [--repeat R]

Targets: >= 1.5x faster than validate_dataframe on arrays/lists; >= 8x faster than the
pandas/NumPy checks; extra peak memory <= 1.5x the table's Arrow buffers.
"""

import argparse
import os
import subprocess
import sys

import numpy as np
import pandas as pd
import pyarrow as pa
from bench_validate import baseline, make_frame
from timing import best_of, peak_growth_bytes


def make_table(data):
    """The frame as a pyarrow table; lists of str become utf8 columns."""
    return pa.table({name: pa.array(values, type=pa.string()) if isinstance(values, list)
                     else pa.array(values) for name, values in data.items()})


def peak_child(n_rows):
    """Fresh interpreter: prints the table's buffer size and the peak RSS growth of
    one validate call, in bytes."""
    from qev_vetra import _engine

    table = make_table(make_frame(n_rows))
    size = table.nbytes
    peak = peak_growth_bytes(lambda: _engine.validate(table, label="dataset", options={}))
    print(size, peak)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--peak-child", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.peak_child:
        peak_child(args.rows)
        return

    import _qev_vetra
    from qev_vetra import _engine

    data = make_frame(args.rows)
    table = make_table(data)
    same = _engine.validate(table, label="dataset", options={})[0] == \
        _qev_vetra.validate_dataframe(data).to_json()
    t_arrow = best_of(lambda: _engine.validate(table, label="dataset", options={}), args.repeat)
    t_dict = best_of(lambda: _qev_vetra.validate_dataframe(data), args.repeat)
    df = pd.DataFrame(data)
    t_base = best_of(lambda: baseline(df), args.repeat)
    print(f"rows: {args.rows:,}; same report bytes: {same}")
    print(f"_engine.validate(pyarrow table): {t_arrow:.3f} s")
    print(f"_qev_vetra.validate_dataframe(arrays + lists): {t_dict:.3f} s")
    print(f"pandas/NumPy checks: {t_base:.3f} s")
    print(f"ratio validate_dataframe / _engine: {t_dict / t_arrow:.2f}x (target >= 1.5)")
    print(f"ratio pandas checks / _engine: {t_base / t_arrow:.2f}x (target >= 8)")

    # The read alone, as nearly as Python can see it: one column through the
    # same cheap check on both paths (detect_temporal_issues reads nothing else).
    for name in ("f0", "i0", "s1"):
        column = table.select([name])
        t_read = best_of(lambda: _engine.detect_temporal_issues(
            column, time_col=name, max_timestamp=None, gap_threshold=None), args.repeat)
        t_conv = best_of(lambda: _qev_vetra.detect_temporal_issues({name: data[name]}, name),
                         args.repeat)
        kind = "list" if isinstance(data[name], list) else "NumPy array"
        print(f"one {table[name].type} column + temporal check: Arrow {t_read * 1e3:.1f} ms; "
              f"{kind} {t_conv * 1e3:.1f} ms; ratio {t_conv / t_read:.2f}x")

    child = subprocess.run(
        [sys.executable, os.path.abspath(__file__), "--peak-child", "--rows", str(args.rows)],
        capture_output=True, text=True, check=True, env=os.environ)
    size, peak = (int(v) for v in child.stdout.split())
    print(f"Arrow buffers {size / 2**20:.1f} MiB; peak growth during validate "
          f"{peak / 2**20:.1f} MiB; ratio {peak / size:.2f}x (target <= 1.5)")


if __name__ == "__main__":
    main()
