#!/usr/bin/env python3
"""How fast Ctrl-C stops qev_vetra.validate and qev_vetra.compare_drift on a
large pyarrow table (default 30,000,000 rows: 4 float64, 2 int64, 2 utf8 and
1 bool column, as in bench_validate.py).

A child process builds the table, then starts the call; the parent sends
SIGINT after each delay given (default 1 s, then later points of the run)
and prints the time from the signal to the KeyboardInterrupt caught in the
child (target: at most 0.5 s). A delay past the end of the call shows as
"finished first".

    PYTHONPATH=python:build/dev python3 bench/bench_interrupt.py [--rows N] [--delays 1,3,6]
"""

import argparse
import os
import signal
import subprocess
import sys
import time

CHILD = r"""
import sys, time
import numpy as np
import pyarrow as pa
import pyarrow.compute as pc
import qev_vetra

n, call, threads = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
rng = np.random.default_rng(5)
cols = {}
for c in range(4):
    v = rng.normal(50.0 * (c + 1), 10.0, n)
    if c % 2 == 0:
        v[rng.random(n) < 0.02] = np.nan
    cols[f"f{c}"] = v
cols["i0"] = rng.integers(0, 1_000_000, n)
cols["i1"] = rng.integers(0, 12, n)
cities = pa.array(["Berlin", "Paris", "Lisboa", "Oslo", "Roma", "Wien", "Praha", "NA"])
cols["s0"] = pc.take(cities, pa.array(rng.integers(0, 8, n)))
grades = pa.array([f"grade_{k}" for k in range(40)])
cols["s1"] = pc.take(grades, pa.array(rng.integers(0, 40, n)))
cols["b0"] = rng.random(n) < 0.3
table = pa.table(cols)
half = n // 2
train, test = table.slice(0, half), table.slice(half)
print("ready", flush=True)
t0 = time.time()
try:
    if call == "validate":
        qev_vetra.validate(table, threads=threads)
    else:
        qev_vetra.compare_drift(train, test, threads=threads)
except KeyboardInterrupt:
    print("interrupted", time.time(), flush=True)
else:
    print("finished", time.time() - t0, flush=True)
"""


def one_run(rows, call, threads, delay):
    proc = subprocess.Popen([sys.executable, "-c", CHILD, str(rows), call, str(threads)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=os.environ)
    try:
        line = proc.stdout.readline()
        if line != "ready\n":
            raise RuntimeError("child failed: " + line + proc.stderr.read())
        time.sleep(delay)
        sent = time.time()
        proc.send_signal(signal.SIGINT)
        out = proc.stdout.readline().split()
        proc.wait(timeout=600)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    if out and out[0] == "interrupted":
        return float(out[1]) - sent
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=30_000_000)
    ap.add_argument("--delays", default="1,3,6,10")
    ap.add_argument("--threads", default="1,2")
    ap.add_argument("--calls", default="validate,compare_drift")
    args = ap.parse_args()
    delays = [float(d) for d in args.delays.split(",")]
    print(f"rows: {args.rows:,}")
    worst = 0.0
    for call in args.calls.split(","):
        for threads in (int(t) for t in args.threads.split(",")):
            for delay in delays:
                latency = one_run(args.rows, call, threads, delay)
                if latency is None:
                    print(f"{call} threads={threads} SIGINT at {delay:.1f} s: finished first")
                    continue
                worst = max(worst, latency)
                print(f"{call} threads={threads} SIGINT at {delay:.1f} s: "
                      f"KeyboardInterrupt after {latency:.3f} s")
    print(f"worst signal-to-KeyboardInterrupt: {worst:.3f} s (target <= 0.5)")


if __name__ == "__main__":
    main()
