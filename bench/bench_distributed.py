#!/usr/bin/env python3
"""Throughput and peak memory of the ways to validate one large table:
in memory (qev_vetra.validate on the whole table), out of core
(qev_vetra.validate_files with a memory budget), Dask (threaded scheduler, or a
two-worker LocalCluster with --dask-cluster) and Spark (local[2]).

Data: N generated rows (default 50,000,000; --rows), written once as Parquet
files under a temporary directory (or --dir, kept and reused): an int64 key
with repeats, a skewed float64 with NaN, an int64 with nulls, text with
sentinels and case variants, a bool, a dictionary column, a timestamp, and
repeated whole rows. Every mode runs in its own child process; its peak
memory is the largest resident size of the child's whole process tree
(JVM and Python workers included), sampled every 0.1 s.

    PYTHONPATH=python:build/dev python3 bench/bench_distributed.py [--rows N] [--modes memory,files,dask,spark]

The out-of-core run writes Parquet files (snappy, 10M rows each) until
the rows written take --out-of-core-gb gigabytes as Arrow buffers (what the
table takes in memory; on disk it is about 0.4 of that) and validates them
with validate_files under --memory-limit, printing the peak memory of the
process against the budget and the peak size of the spill directory (the
state of this table is about twice its Arrow size, so --dir needs free space
of about 2.5 times --out-of-core-gb):

    PYTHONPATH=python:build/dev python3 bench/bench_distributed.py --out-of-core-gb 20 --memory-limit 4GB --dir /big/disk/qev
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq

ROWS_PER_GROUP = 1_000_000
CITIES = ["Oslo", "oslo", "OSLO", "Rome", "Rome ", "Paris", "Berlin", "Lisbon", "Madrid", "Vienna",
          "NA", "", "unknown", "Zürich", "Prague", "Warsaw"]
GRADES = ["a", "b", "c", "d", "e", "f"]
MODES = ("memory", "files", "dask", "spark")


def make_chunk(seed, start, n):
    """Rows start .. start+n of the generated table (the same rows for the same seed)."""
    rng = np.random.default_rng([seed, start])
    key = np.arange(start, start + n, dtype=np.int64)
    repeats = rng.integers(0, n, max(n // 10_000, 1))
    key[repeats] = key[rng.integers(0, n, repeats.size)]
    amount = rng.lognormal(3.0, 1.2, n)
    amount[rng.random(n) < 0.02] = np.nan
    count = rng.integers(0, 50, n)
    city = pa.array(CITIES).take(pa.array(rng.integers(0, len(CITIES), n)))
    when = np.datetime64("2024-01-01T00:00:00", "s") + rng.integers(0, 30_000_000, n).astype("timedelta64[s]")
    table = pa.table({
        "key": key,
        "amount": amount,
        "count": pa.array(count, mask=rng.random(n) < 0.05),
        "city": city,
        "flag": rng.random(n) < 0.6,
        "grade": pa.DictionaryArray.from_arrays(pa.array(rng.integers(0, len(GRADES), n).astype(np.int32)),
                                                pa.array(GRADES)),
        "when": pa.array(when, mask=rng.random(n) < 0.01),
    })
    # The last 0.1% of the rows repeat the first ones.
    idx = np.arange(n)
    k = n // 1000
    if k:
        idx[n - k:] = idx[:k]
    return table.take(pa.array(idx))


def write_rows(directory, rows, files, seed, compression="snappy"):
    """`rows` generated rows in `files` Parquet files; returns the bytes written."""
    per_file = -(-rows // files)
    start = 0
    for f in range(files):
        end = min(start + per_file, rows)
        with pq.ParquetWriter(os.path.join(directory, f"part-{f:05d}.parquet"), make_chunk(seed, 0, 1).schema,
                              compression=compression) as writer:
            for lo in range(start, end, ROWS_PER_GROUP):
                writer.write_table(make_chunk(seed, lo, min(ROWS_PER_GROUP, end - lo)))
        start = end
    return sum(os.path.getsize(os.path.join(directory, n)) for n in os.listdir(directory))


def write_until(directory, gigabytes, seed):
    """Snappy Parquet files of 10M rows each until the rows take `gigabytes` as Arrow; returns rows."""
    target = gigabytes * 10**9
    arrow = rows = f = 0
    per_file = 10_000_000
    while arrow < target:
        path = os.path.join(directory, f"part-{f:05d}.parquet")
        with pq.ParquetWriter(path, make_chunk(seed, 0, 1).schema, compression="snappy") as writer:
            for lo in range(rows, rows + per_file, ROWS_PER_GROUP):
                chunk = make_chunk(seed, lo, ROWS_PER_GROUP)
                arrow += chunk.nbytes
                writer.write_table(chunk)
        rows += per_file
        f += 1
        print(f"  written {arrow / 1e9:.1f} GB as Arrow, {rows:,} rows", file=sys.stderr)
    return rows


# ---- child processes: one mode each, printing one JSON line ------------------


def run_child(mode, directory, memory_limit, spill_dir, dask_cluster):
    import qev_vetra

    t0 = time.perf_counter()
    extra = {}
    if mode == "memory":
        table = pq.read_table(directory)
        t1 = time.perf_counter()
        report = qev_vetra.validate(table)
        extra["validate_seconds"] = time.perf_counter() - t1
    elif mode == "files":
        report = qev_vetra.validate_files(directory, memory_limit=memory_limit, spill_dir=spill_dir)
    elif mode == "dask":
        import dask
        import dask.dataframe as dd
        import qev_vetra.dask

        ddf = dd.read_parquet(directory)
        if dask_cluster:
            from distributed import Client, LocalCluster

            with LocalCluster(n_workers=2, threads_per_worker=1, dashboard_address=None) as cluster, Client(cluster):
                report = qev_vetra.dask.validate(ddf, memory_limit=memory_limit)
        else:
            with dask.config.set(scheduler="threads"):
                report = qev_vetra.dask.validate(ddf, memory_limit=memory_limit)
    elif mode == "spark":
        from pyspark.sql import SparkSession
        import qev_vetra.spark

        spark = (SparkSession.builder.master("local[2]").config("spark.ui.enabled", "false")
                 .config("spark.ui.showConsoleProgress", "false")
                 .config("spark.sql.shuffle.partitions", "2").config("spark.driver.memory", "6g")
                 .config("spark.driver.maxResultSize", "4g").config("spark.sql.files.maxPartitionBytes", "16m")
                 .config("spark.pyspark.python", sys.executable).getOrCreate())
        spark.sparkContext.setLogLevel("ERROR")
        t0 = time.perf_counter()  # the session start is not the runner's time
        report = qev_vetra.spark.validate(spark.read.parquet(directory), memory_limit=memory_limit)
        seconds = time.perf_counter() - t0
        spark.stop()
        print(json.dumps({"seconds": seconds, "rows": report.n_rows, "codes": sorted(report.codes())}))
        return
    else:
        raise SystemExit(f"unknown mode {mode}")
    seconds = time.perf_counter() - t0
    print(json.dumps({"seconds": seconds, "rows": report.n_rows, "codes": sorted(report.codes()), **extra}))


# ---- parent: peak memory of a process tree -----------------------------------


def _children():
    out = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open(f"/proc/{name}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                out.setdefault(int(fields[1]), []).append(int(name))
            except OSError:
                pass
    return out


def _rss(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0


def tree_rss(root):
    children = _children()
    total, todo = 0, [root]
    while todo:
        pid = todo.pop()
        total += _rss(pid)
        todo.extend(children.get(pid, ()))
    return total


def dir_bytes(path):
    total = 0
    for root, _, names in os.walk(path):
        for n in names:
            try:
                total += os.path.getsize(os.path.join(root, n))
            except OSError:
                pass
    return total


def measure(cmd, spill_dir=None):
    """Runs cmd; returns (its JSON answer, peak tree RSS in bytes, peak spill directory bytes)."""
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True, env=os.environ)
    peak = [0, 0]
    done = threading.Event()

    def sample():
        while not done.is_set():
            peak[0] = max(peak[0], tree_rss(proc.pid))
            if spill_dir:
                peak[1] = max(peak[1], dir_bytes(spill_dir))
            done.wait(0.1)

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    out, _ = proc.communicate()
    done.set()
    sampler.join()
    if proc.returncode != 0:
        raise SystemExit(f"{' '.join(cmd)} failed with exit code {proc.returncode}")
    return json.loads(out.strip().splitlines()[-1]), peak[0], peak[1]


def child_cmd(args, mode, directory, spill_dir):
    cmd = [sys.executable, os.path.abspath(__file__), "--child", mode, "--dir", directory,
           "--memory-limit", args.memory_limit]
    if spill_dir:
        cmd += ["--spill-dir", spill_dir]
    if args.dask_cluster:
        cmd.append("--dask-cluster")
    return cmd


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--rows", type=int, default=50_000_000)
    ap.add_argument("--files", type=int, default=16)
    ap.add_argument("--seed", type=int, default=2026)
    ap.add_argument("--dir", help="where the Parquet files go (kept and reused); default: a temporary directory")
    ap.add_argument("--memory-limit", default="2GB", help="validate_files' budget and the runners' per-state budget")
    ap.add_argument("--modes", default=",".join(MODES))
    ap.add_argument("--dask-cluster", action="store_true", help="Dask on a two-worker LocalCluster")
    ap.add_argument("--out-of-core-gb", type=float, help="write rows taking this many GB as Arrow and run validate_files only")
    ap.add_argument("--child", help=argparse.SUPPRESS)
    ap.add_argument("--spill-dir", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        run_child(args.child, args.dir, args.memory_limit, args.spill_dir, args.dask_cluster)
        return

    own_dir = args.dir is None
    root = tempfile.mkdtemp(prefix="qev-bench-") if own_dir else args.dir
    data = os.path.join(root, "data")
    spill = os.path.join(root, "spill")
    os.makedirs(spill, exist_ok=True)
    stamp = os.path.join(root, "generated.json")
    want = {"rows": args.rows, "files": args.files, "seed": args.seed, "gb": args.out_of_core_gb}
    try:
        if not (os.path.exists(stamp) and json.load(open(stamp)).get("spec") == want):
            shutil.rmtree(data, ignore_errors=True)
            os.makedirs(data)
            t0 = time.perf_counter()
            if args.out_of_core_gb:
                write_until(data, args.out_of_core_gb, args.seed)
            else:
                write_rows(data, args.rows, args.files, args.seed)
            print(f"generated in {time.perf_counter() - t0:.0f} s", file=sys.stderr)
            with open(stamp, "w") as f:
                json.dump({"spec": want}, f)
        size = dir_bytes(data)

        if args.out_of_core_gb:
            answer, peak, spilled = measure(child_cmd(args, "files", data, spill), spill)
            print(f"validate_files on {answer['rows']:,} rows, {args.out_of_core_gb:g} GB as Arrow "
                  f"({size / 1e9:.1f} GB of Parquet), memory_limit={args.memory_limit}")
            print(f"  time {answer['seconds']:.0f} s, {answer['rows'] / answer['seconds']:,.0f} rows/s")
            print(f"  peak memory of the process {peak / 2**30:.2f} GiB; peak spill directory {spilled / 2**30:.2f} GiB")
            return

        print(f"rows: {args.rows:,} in {args.files} Parquet files ({size / 2**30:.2f} GiB on disk)")
        print(f"{'mode':<34} {'seconds':>8} {'rows/s':>12} {'peak memory':>12}")
        results = {}
        for mode in args.modes.split(","):
            answer, peak, _ = measure(child_cmd(args, mode, data, spill if mode == "files" else None),
                                      spill if mode == "files" else None)
            results[mode] = answer
            name = {
                "memory": "validate (in memory, incl. read)",
                "files": f"validate_files ({args.memory_limit})",
                "dask": "dask " + ("LocalCluster(2)" if args.dask_cluster else "threaded"),
                "spark": "spark local[2]",
            }[mode]
            print(f"{name:<34} {answer['seconds']:>8.1f} {answer['rows'] / answer['seconds']:>12,.0f} "
                  f"{peak / 2**30:>10.2f} GiB", flush=True)
            if mode == "memory":
                print(f"{'  validate alone':<34} {answer['validate_seconds']:>8.1f} "
                      f"{answer['rows'] / answer['validate_seconds']:>12,.0f}")
        codes = {mode: tuple(a["codes"]) for mode, a in results.items()}
        if len(set(codes.values())) > 1:
            print(f"finding codes differ between modes: {codes}")
        rows = {a["rows"] for a in results.values()}
        if rows != {args.rows}:
            print(f"row counts differ: { {m: a['rows'] for m, a in results.items()} }")
    finally:
        if own_dir:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
