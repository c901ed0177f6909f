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


def peak_growth_bytes(fn):
    """Peak resident-memory growth while fn() runs, in bytes: VmHWM after
    resetting it through /proc/self/clear_refs, or ru_maxrss where the reset
    is not allowed (then only growth beyond the process's earlier peak shows).
    Call it in a fresh interpreter so earlier work does not hide the peak."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        before = status_kb("VmRSS")
        fn()
        return (status_kb("VmHWM") - before) * 1024
    except OSError:
        import resource

        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
        fn()
        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024 - before
