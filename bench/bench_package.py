#!/usr/bin/env python3
"""qev_vetra.validate on Arrow tables against _qev_vetra on NumPy arrays and
lists, and against the pandas/NumPy checks of bench_validate.py.

Data: the frame of bench_validate.py (N rows, default 1,000,000: 4 float64,
2 int64, 2 utf8 and 1 bool column) as a pyarrow Table, built beforehand (not
timed). Timed:

- qev_vetra.validate(table) against _qev_vetra.validate_dataframe(d) on the
  same data as NumPy arrays and Python lists (target: >= 1.5x faster);
- the same call against the pandas/NumPy checks of bench_validate.py
  (target: >= 8x faster);
- qev_vetra.compare_drift on two tables against _qev_vetra.compare_drift on
  the dicts;
- a pandas DataFrame with the default `str` dtype, a `category` and a
  `datetime64[ns]` column, through the same C stream (time only).

Memory: peak resident growth of one qev_vetra.validate(table) call, in a fresh
process, against the table's Arrow buffers (target: at most 1.5x), with one
thread and with two.

    PYTHONPATH=python:build/dev python3 bench/bench_package.py [--rows N] [--repeat R]
"""

import argparse
import os
import subprocess
import sys

import pandas as pd
from bench_arrow import make_table
from bench_validate import baseline, make_frame
from timing import best_of, peak_growth_bytes


def peak_child(n_rows, threads):
    import qev_vetra

    table = make_table(make_frame(n_rows))
    size = table.nbytes
    peak = peak_growth_bytes(lambda: qev_vetra.validate(table, threads=threads))
    print(size, peak)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--peak-child", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--threads", type=int, default=0, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.peak_child:
        peak_child(args.rows, args.threads or None)
        return

    import _qev_vetra
    import qev_vetra

    data = make_frame(args.rows)
    table = make_table(data)
    df = pd.DataFrame(data)
    assert qev_vetra.validate(table).to_json() == _qev_vetra.validate_dataframe(data).to_json()

    t_pkg = best_of(lambda: qev_vetra.validate(table), args.repeat)
    t_native = best_of(lambda: _qev_vetra.validate_dataframe(data), args.repeat)
    t_base = best_of(lambda: baseline(df), args.repeat)
    print(f"rows: {args.rows:,}")
    print(f"qev_vetra.validate(pyarrow table): {t_pkg:.3f} s")
    print(f"_qev_vetra.validate_dataframe(arrays + lists): {t_native:.3f} s; "
          f"ratio {t_native / t_pkg:.2f}x (target >= 1.5)")
    print(f"pandas/NumPy checks: {t_base:.3f} s; ratio {t_base / t_pkg:.2f}x (target >= 8)")

    half = args.rows // 2
    train, test = table.slice(0, half), table.slice(half)
    d_train = {k: v[:half] for k, v in data.items()}
    d_test = {k: v[half:] for k, v in data.items()}
    t_drift_pkg = best_of(lambda: qev_vetra.compare_drift(train, test), args.repeat)
    t_drift_native = best_of(lambda: _qev_vetra.compare_drift(d_train, d_test), args.repeat)
    print(f"compare_drift: tables {t_drift_pkg:.3f} s, arrays + lists {t_drift_native:.3f} s; "
          f"ratio {t_drift_native / t_drift_pkg:.2f}x")

    pdf = pd.DataFrame({
        "name": pd.Series(data["s0"], dtype="str"),
        "grade": pd.Series(data["s1"], dtype="category"),
        "when": pd.to_datetime(data["i0"], unit="s"),
        "value": data["f0"],
    })
    t_pandas = best_of(lambda: qev_vetra.validate(pdf), args.repeat)
    print(f"pandas frame (str, category, datetime64[ns], float64): {t_pandas:.3f} s")

    for threads in (1, 2):
        child = subprocess.run(
            [sys.executable, os.path.abspath(__file__), "--peak-child", "--rows", str(args.rows),
             "--threads", str(threads)],
            capture_output=True, text=True, check=True, env=os.environ)
        size, peak = (int(v) for v in child.stdout.split())
        print(f"threads={threads}: Arrow buffers {size / 2**20:.1f} MiB; peak growth during validate "
              f"{peak / 2**20:.1f} MiB; ratio {peak / size:.2f}x (target <= 1.5)")

if __name__ == "__main__":
    main()
