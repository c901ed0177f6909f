#!/usr/bin/env python3
"""Peak memory of validate_files per phase (reading + collecting, then judging)
against its memory_limit, for growing row counts.

Data: bench_distributed.py's generated table (--rows N, several sizes
comma-separated), written once per size as Parquet under --dir (kept and
reused). Each size runs in its own child process that samples its own
resident size (/proc/self/status VmRSS) every 20 ms in a thread, so the
printed peaks are the child's, per phase; VmHWM is the kernel's high-water
mark over the whole child.

    PYTHONPATH=python:build/dev python3 bench/bench_out_of_core_memory.py --rows 10000000,30000000 --memory-limit 512MB --dir /tmp/qev-ooc
"""

import argparse
import json
import os
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
GiB = 2**30


def status(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    return 0


class Sampler:
    """The largest VmRSS seen since the last `phase` call, sampled in a thread."""

    def __init__(self):
        self.peak = 0
        self.peaks = {}
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            self.peak = max(self.peak, status("VmRSS"))
            time.sleep(0.02)

    def phase(self, name):
        self.peak = max(self.peak, status("VmRSS"))
        self.peaks[name] = self.peak
        self.peak = status("VmRSS")

    def stop(self):
        self._stop.set()
        self._thread.join()


def child(directory, memory_limit, spill_dir):
    import qev_vetra
    from qev_vetra import _files, _partial

    sampler = Sampler()
    base = status("VmRSS")
    t0 = time.perf_counter()
    # validate_files' own steps, timed apart: collect, then judge.
    limit = _partial.byte_size(memory_limit)
    settings = _partial.Settings(duplicate_sample_cap=5, memory_limit=_files._state_share(limit, 262144),
                                 spill_dir=spill_dir, threads=1)
    dataset = _files._source(directory, None, "paths_or_dataset")
    shown = _files._ReadProgress(None, _files._total(dataset), "validate_files")
    acc = _files.collect(dataset, settings, 262144, True, shown)
    sampler.phase("collect")
    t1 = time.perf_counter()
    resident, spilled, rows = acc.resident_bytes, acc.spilled_bytes, acc.n_rows
    report = _partial.judge(acc, label="bench", options=_judge_options(), threads=1, progress=None)
    sampler.phase("judge")
    t2 = time.perf_counter()
    del acc
    sampler.stop()
    print(json.dumps({
        "rows": rows, "base": base, "collect_s": t1 - t0, "judge_s": t2 - t1, "resident": resident, "spilled": spilled,
        "peak_collect": sampler.peaks["collect"], "peak_judge": sampler.peaks["judge"],
        "hwm": status("VmHWM"), "findings": len(report.findings),
    }))


def _judge_options():
    """The judge options validate_files passes by default."""
    import inspect

    from qev_vetra import _files, _partial

    defaults = {k: p.default for k, p in inspect.signature(_files.validate_files).parameters.items()
                if p.default is not inspect.Parameter.empty}
    return _partial.check_keywords(defaults, spill_dir_here=True).options


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--rows", default="10000000,30000000")
    ap.add_argument("--memory-limit", default="512MB")
    ap.add_argument("--dir", required=True)
    ap.add_argument("--seed", type=int, default=2026)
    ap.add_argument("--child", help=argparse.SUPPRESS)
    ap.add_argument("--spill-dir", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        child(args.child, args.memory_limit, args.spill_dir)
        return
    sys.path.insert(0, HERE)
    from bench_distributed import write_rows

    from qev_vetra._files import _state_share
    from qev_vetra._partial import byte_size

    budget = byte_size(args.memory_limit)
    share = _state_share(budget, 262144)
    print(f"validate_files, memory_limit={args.memory_limit} ({budget / GiB:.2f} GiB; "
          f"the state keeps {share / GiB:.2f} GiB)")
    print(f"{'rows':>12} {'collect s':>10} {'judge s':>8} {'spilled GiB':>12} {'peak collect':>13} "
          f"{'peak judge':>11} {'VmHWM':>7} {'imports':>8}  of budget")
    for rows in (int(r) for r in args.rows.split(",")):
        data = os.path.join(args.dir, f"rows-{rows}")
        if not os.path.isdir(data):
            os.makedirs(data + ".tmp", exist_ok=True)
            write_rows(data + ".tmp", rows, max(rows // 5_000_000, 1), args.seed)
            os.rename(data + ".tmp", data)
        spill = os.path.join(args.dir, "spill")
        os.makedirs(spill, exist_ok=True)
        out = subprocess.run([sys.executable, __file__, "--child", data, "--memory-limit", args.memory_limit,
                              "--spill-dir", spill, "--dir", args.dir], check=True, capture_output=True, text=True)
        r = json.loads(out.stdout.strip().splitlines()[-1])
        print(f"{r['rows']:>12,} {r['collect_s']:>10.1f} {r['judge_s']:>8.1f} {r['spilled'] / GiB:>12.2f} "
              f"{r['peak_collect'] / GiB:>13.2f} {r['peak_judge'] / GiB:>11.2f} {r['hwm'] / GiB:>7.2f} "
              f"{r['base'] / GiB:>8.2f}  "
              f"{r['hwm'] / budget:.0%}", flush=True)


if __name__ == "__main__":
    main()
