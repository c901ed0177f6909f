#!/usr/bin/env python3
"""Speed ratios of the engine, measured side by side in one run.

1. validate: N rows x (4 float64, 2 int64, 2 str, 1 bool) from a pyarrow
   table through qev_vetra._engine (threads=1, 2 and all cores) against the
   pandas/NumPy checks of bench_validate.py on a DataFrame built beforehand;
   and _qev_vetra.validate_dataframe (dict input, conversion included).
2. compare_drift: N rows x (10 float64 + 2 str) per side through _engine
   against scipy.stats.ks_2samp + wasserstein_distance and a pandas TVD
   (bench_drift.py's baseline); ms per numeric column single-threaded.
3. Call overhead of validate on a 10 x 3 frame (both modules).
4. The engine-only figures of the `qev_bench` tool (built with the tests):
   threads=2 against threads=1 without the interpreter, validate against one
   plain pass over the same buffers, ms per numeric drift column and, with
   --scaling, time per row and peak memory from 100k to 10M rows.

    PYTHONPATH=python:build/dev python3 bench/bench_speed.py [--rows N] [--repeat R] [--scaling]

Timings are best-of-R wall clock; on a shared machine run it when it is idle.
"""

import argparse
import os
import subprocess
import sys

import numpy as np
import pandas as pd
import pyarrow as pa
from bench_drift import baseline as drift_baseline
from bench_drift import make_frames as drift_frames
from bench_validate import baseline as validate_baseline
from bench_validate import make_frame as validate_frame
from timing import best_of

import _qev_vetra
from qev_vetra import _engine

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def ratio_line(label, base, ours, target=None):
    tail = f" (target >= {target})" if target else ""
    return f"{label}: baseline {base * 1e3:.0f} ms, engine {ours * 1e3:.0f} ms, {base / ours:.1f}x{tail}"


def bench_validate(rows, repeat):
    data = validate_frame(rows)
    df = pd.DataFrame(data)
    table = pa.table({k: (v if isinstance(v, np.ndarray) else pa.array(v, type=pa.string()))
                      for k, v in data.items()})
    t_base = best_of(lambda: validate_baseline(df), repeat)
    times = {}
    for threads in (1, 2, 0):
        times[threads] = best_of(
            lambda: _engine.validate(table, label="b", options={}, threads=threads), repeat)
    t_dict = best_of(lambda: _qev_vetra.validate_dataframe(data), repeat)
    print(f"validate, {rows:,} rows x 9 columns")
    print("  " + ratio_line("pandas/NumPy vs _engine threads=all", t_base, times[0], 10))
    print("  " + ratio_line("pandas/NumPy vs _engine threads=1", t_base, times[1]))
    print("  " + ratio_line("pandas/NumPy vs _qev_vetra (dict, conversion included)", t_base, t_dict))
    print(f"  _engine threads=2 vs threads=1: {times[1] / times[2]:.2f}x (target >= 1.6)")


def bench_drift(rows, repeat):
    train, test = drift_frames(rows)

    def arrow(frame):
        return pa.table({k: (v if isinstance(v, np.ndarray) else pa.array(v, type=pa.string()))
                         for k, v in frame.items()})

    ta, tb = arrow(train), arrow(test)
    t_base = best_of(lambda: drift_baseline(train, test), repeat)
    t1 = best_of(lambda: _engine.compare_drift(ta, tb, config={}, threads=1), repeat)
    t0 = best_of(lambda: _engine.compare_drift(ta, tb, config={}, threads=0), repeat)
    numeric = [k for k, v in train.items() if isinstance(v, np.ndarray)]
    na = pa.table({k: train[k] for k in numeric})
    nb = pa.table({k: test[k] for k in numeric})
    t_num = best_of(lambda: _engine.compare_drift(na, nb, config={}, threads=1), repeat)
    print(f"compare_drift, {rows:,} rows x (10 numeric + 2 str) per side")
    print("  " + ratio_line("scipy+pandas vs _engine threads=all", t_base, t0, 10))
    print("  " + ratio_line("scipy+pandas vs _engine threads=1", t_base, t1))
    print(f"  _engine threads=all vs threads=1: {t1 / t0:.2f}x")
    print(f"  numeric column, single-threaded: {t_num * 1e3 / len(numeric):.1f} ms (target <= 40)")


def bench_overhead(repeat):
    rng = np.random.default_rng(1)
    data = {"a": rng.normal(size=10), "b": rng.integers(0, 5, 10), "c": [f"s{k}" for k in range(10)]}
    table = pa.table({"a": data["a"], "b": data["b"], "c": pa.array(data["c"], type=pa.string())})
    n = 2000
    t_dict = best_of(lambda: [_qev_vetra.validate_dataframe(data) for _ in range(n)], repeat) / n
    t_arrow = best_of(
        lambda: [_engine.validate(table, label="x", options={}) for _ in range(n)], repeat) / n
    print("call overhead, 10 x 3 frame (target <= 50 us)")
    print(f"  _qev_vetra.validate_dataframe: {t_dict * 1e6:.1f} us")
    print(f"  qev_vetra._engine.validate: {t_arrow * 1e6:.1f} us")


def engine_only(rows, repeat, scaling):
    # The tool built with the module measured above, else the dev build's.
    here = os.path.dirname(_qev_vetra.__file__)
    tool = next((t for t in (os.path.join(here, "qev_bench"), os.path.join(ROOT, "build", "dev", "qev_bench"))
                 if os.path.exists(t)), None)
    if tool is None:
        print("engine-only figures: build the qev_bench target first")
        return
    args = [tool, "--rows", str(rows), "--repeat", str(repeat)] + (["--scaling"] if scaling else [])
    print("engine only (qev_bench):")
    out = subprocess.run(args, capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        print("  " + line)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--scaling", action="store_true")
    args = ap.parse_args()
    print(f"cores: {os.cpu_count()}; load average {os.getloadavg()[0]:.1f}")
    bench_validate(args.rows, args.repeat)
    bench_drift(args.rows, args.repeat)
    bench_overhead(args.repeat)
    engine_only(args.rows, args.repeat, args.scaling)


if __name__ == "__main__":
    sys.exit(main())
