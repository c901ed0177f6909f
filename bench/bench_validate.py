#!/usr/bin/env python3
"""validate_dataframe against the same checks written with pandas/NumPy.

Frame: N rows (default 1,000,000) with 4 float64 columns (NaN and outliers in
some), 2 int64, 2 low-cardinality str columns (Python lists, the only way str
columns reach the engine) and 1 bool column.

Baseline, on a pandas DataFrame built beforehand (not timed): NaN counts,
duplicated rows, nunique and value_counts per column, per numeric column the
five quantiles (0, .25, .5, .75, 1), the MAD, the IQR / modified-z outlier
masks, skew and kurtosis. The engine side is one `validate_dataframe` call on
the dict, conversion included, which runs every check family.

Memory: peak resident memory of the validate call above what the process held
before it (VmHWM after resetting it through /proc/self/clear_refs; falls back
to ru_maxrss), measured in a fresh subprocess, against the frame's in-memory
size (the engine's copy: 8 bytes per numeric cell, 1 per bool, and per str
cell its UTF-8 bytes plus an 8-byte offset).

Also: conversion of a 1,000,000-element Python list (floats, ints, strs)
alone, against numpy.array(list).

    PYTHONPATH=build/dev python3 bench/bench_validate.py [--rows N] [--repeat R]

Targets: engine >= 3x faster than the baseline; peak < 3x the frame size.
"""

import argparse
import os
import subprocess
import sys

import numpy as np
import pandas as pd
from timing import best_of, peak_growth_bytes


def make_frame(n_rows, seed=5):
    rng = np.random.default_rng(seed)
    data = {}
    for c in range(4):
        v = rng.normal(50.0 * (c + 1), 10.0, n_rows)
        if c % 2 == 0:
            v[rng.random(n_rows) < 0.02] = np.nan
        out = rng.random(n_rows) < 0.001
        v[out] = v[out] * 40.0 + 1000.0
        data[f"f{c}"] = v
    data["i0"] = rng.integers(0, 1_000_000, n_rows)
    data["i1"] = rng.integers(0, 12, n_rows)
    cities = ["Berlin", "Paris", "Lisboa", "Oslo", "Roma", "Wien", "Praha", "NA"]
    data["s0"] = [cities[k] for k in rng.integers(0, len(cities), n_rows)]
    grades = [f"grade_{k}" for k in range(40)]
    data["s1"] = [grades[k] for k in rng.integers(0, len(grades), n_rows)]
    data["b0"] = rng.random(n_rows) < 0.3
    return data


def frame_bytes(data):
    total = 0
    for v in data.values():
        if isinstance(v, np.ndarray):
            total += v.nbytes
        else:
            counts = pd.Series(v).value_counts()
            total += int(sum(len(s.encode()) * c for s, c in counts.items())) + 8 * len(v)
    return total


def baseline(df):
    numeric = [c for c in df.columns if df[c].dtype.kind in "fi"]
    out = {}
    out["nan"] = df.isna().sum()
    out["dup"] = int(df.duplicated().sum())
    for c in df.columns:
        s = df[c]
        out[c, "nunique"] = s.nunique(dropna=False)
        out[c, "vc"] = s.value_counts(dropna=False)
    for c in numeric:
        x = df[c].to_numpy(dtype=np.float64)
        x = x[~np.isnan(x)]
        q0, q1, med, q3, q4 = np.quantile(x, [0.0, 0.25, 0.5, 0.75, 1.0])
        mad = np.median(np.abs(x - med))
        iqr = q3 - q1
        z = np.abs(x - med) * (0.6745 / mad) if mad > 0 else np.zeros_like(x)
        extreme = (x < q1 - 3 * iqr) | (x > q3 + 3 * iqr) | (z >= 5.0)
        mild = ~extreme & ((x < q1 - 1.5 * iqr) | (x > q3 + 1.5 * iqr) | (z >= 3.5))
        out[c, "outliers"] = (int(mild.sum()), int(extreme.sum()), q0, q4)
        out[c, "shape"] = (df[c].skew(), df[c].kurt())
    return out



def peak_child(n_rows):
    """Runs in a fresh interpreter: prints the frame size and the peak RSS
    growth of one validate call, in bytes."""
    import _qev_vetra

    data = make_frame(n_rows)
    size = frame_bytes(data)

    peak = peak_growth_bytes(lambda: _qev_vetra.validate_dataframe(data))
    print(size, peak)


def bench_conversion(n, repeat):
    """Conversion alone: a second column of another length makes the frame
    constructor fail after every column has been converted, so no check runs."""
    import _qev_vetra

    def convert(values):
        try:
            _qev_vetra.validate_dataframe({"x": values, "short": [0.0]})
        except ValueError:
            return
        raise AssertionError("the frame should have been rejected")

    rng = np.random.default_rng(3)
    float_list = rng.normal(size=n).tolist()
    words = [f"w{k}" for k in range(200)]
    str_list = [words[k] for k in rng.integers(0, len(words), n)]
    int_list = rng.integers(0, 1000, n).tolist()
    for name, values in (("floats", float_list), ("ints", int_list), ("strs", str_list)):
        t_ours = best_of(lambda: convert(values), repeat)
        t_np = best_of(lambda: np.array(values), repeat)
        print(f"list conversion, {n:,} {name}: {t_ours * 1e3:.1f} ms; numpy.array(list) "
              f"{t_np * 1e3:.1f} ms; ratio {t_ours / t_np:.2f}")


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

    data = make_frame(args.rows)
    df = pd.DataFrame(data)
    t_base = best_of(lambda: baseline(df), args.repeat)
    t_engine = best_of(lambda: _qev_vetra.validate_dataframe(data), args.repeat)
    print(f"rows: {args.rows:,}")
    print(f"baseline (pandas/NumPy checks): {t_base:.3f} s")
    print(f"engine (validate_dataframe, conversion included): {t_engine:.3f} s")
    print(f"speed ratio baseline / engine: {t_base / t_engine:.2f}x (target >= 3)")

    child = subprocess.run(
        [sys.executable, os.path.abspath(__file__), "--peak-child", "--rows", str(args.rows)],
        capture_output=True, text=True, check=True, env=os.environ)
    size, peak = (int(v) for v in child.stdout.split())
    print(f"frame size {size / 2**20:.1f} MiB; peak growth during validate {peak / 2**20:.1f} MiB; "
          f"ratio {peak / size:.2f}x (target < 3)")

    bench_conversion(args.rows, args.repeat)


if __name__ == "__main__":
    main()
