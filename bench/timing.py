"""Timing and memory helpers shared by the benchmark scripts (run them as
`python3 bench/<script>.py`, which puts this folder on the import path)."""

import time


def best_of(fn, repeat):
    """The fastest of `repeat` wall-clock runs of fn(), in seconds."""
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def status_kb(key):
    """A /proc/self/status field in kB (VmRSS, VmHWM, ...), or None if absent."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return None
