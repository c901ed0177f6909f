"""Peak memory of `qev-vetra validate --stream` on a generated CSV larger than
the data it keeps (the file is written under /tmp and never committed).

    python3 bench/bench_cli_stream_memory.py [SIZE_GB] [PATH]

Prints the file size, the wall time, the peak resident set of the command and
the ratio of that peak to the file size."""

from __future__ import annotations

import os
import resource
import subprocess
import sys
import time

import numpy as np


def generate(path: str, size: int) -> None:
    rng = np.random.default_rng(7)
    n = 400_000
    ids = np.arange(n)
    x = rng.normal(50, 12, n).round(3)
    cats = np.array(["alpha", "beta", "gamma", "Beta", "delta"])[rng.integers(0, 5, n)]
    flags = np.where(rng.random(n) < 0.3, "true", "false")
    lines = [f"{i},{v},{c},user{i % 9973}@example.com,{f}\n" for i, v, c, f in zip(ids, x, cats, flags)]
    chunk = "".join(lines).encode()
    with open(path + ".part", "wb") as fh:
        fh.write(b"id,x,cat,email,flag\n")
        written = 0
        while written < size:
            fh.write(chunk)
            written += len(chunk)
    os.replace(path + ".part", path)


def main() -> None:
    gb = float(sys.argv[1]) if len(sys.argv) > 1 else 5.0
    path = sys.argv[2] if len(sys.argv) > 2 else f"/tmp/qev_big_{gb:g}GB.csv"
    size = int(gb * (1 << 30))
    if not os.path.exists(path) or os.path.getsize(path) < size:
        t = time.perf_counter()
        generate(path, size)
        print(f"generated {path} in {time.perf_counter() - t:.0f} s")
    cmd = [sys.executable, "-m", "qev_vetra", "validate", path, "--stream", "--to", "json", "--fail-on", "never",
           "--no-progress", "-o", "/tmp/qev_big_report.json"]
    t = time.perf_counter()
    proc = subprocess.run(cmd, capture_output=True)
    wall = time.perf_counter() - t
    peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss * 1024
    if proc.returncode != 0:
        sys.exit(f"qev-vetra failed ({proc.returncode}): {proc.stderr.decode()}")
    file_size = os.path.getsize(path)
    print(f"file {file_size / (1 << 30):.2f} GiB, wall {wall:.0f} s, "
          f"peak RSS {peak / (1 << 20):.0f} MiB, peak/file = {peak / file_size:.3f}")


if __name__ == "__main__":
    main()
