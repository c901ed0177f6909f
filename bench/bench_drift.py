"""compare_drift against scipy + pandas over the same columns.

Two frames of 1,000,000 rows: 10 float64 columns (the test side shifted so
every column reports a distribution shift and its Wasserstein distance) and
2 string columns given as Python lists. The baseline computes, per numeric
column, scipy.stats.ks_2samp(...).statistic and
scipy.stats.wasserstein_distance, and per string column a total-variation
distance from pandas value_counts. Both sides start from the same Python
objects, so list conversion is timed on both. Prints the ratio
baseline / compare_drift (higher is better; the target is >= 2x) for the
whole frames and for the string columns alone, checks that the findings agree
with the baseline's statistics, then reports the peak memory one
compare_drift call adds on top of its converted frames.

    PYTHONPATH=build/dev python3 bench/bench_drift.py [n_rows]
"""

import subprocess
import sys

import numpy as np
from timing import best_of, peak_growth_bytes

N_NUMERIC = 10
N_STRING = 2
TARGET = 2.0


def make_frames(n_rows, seed=7):
    rng = np.random.default_rng(seed)
    train, test = {}, {}
    for i in range(N_NUMERIC):
        train[f"x{i}"] = rng.normal(0.0, 1.0, n_rows)
        test[f"x{i}"] = rng.normal(0.3, 1.2, n_rows)
    levels = [f"level_{k:03d}" for k in range(80)]
    for i in range(N_STRING):
        train[f"s{i}"] = [levels[k] for k in rng.integers(0, 60, n_rows)]
        test[f"s{i}"] = [levels[k] for k in rng.integers(10, 80, n_rows)]
    return train, test


def baseline(train, test):
    import pandas as pd
    from scipy import stats

    out = {}
    for name, a in train.items():
        b = test[name]
        if isinstance(a, np.ndarray):
            out[name] = (stats.ks_2samp(a, b).statistic, stats.wasserstein_distance(a, b))
        else:
            p = pd.Series(a).value_counts(normalize=True)
            q = pd.Series(b).value_counts(normalize=True)
            p, q = p.align(q, fill_value=0.0)
            out[name] = 0.5 * float((p - q).abs().sum())
    return out




def peak_memory_child(n_rows):
    import gc

    import _qev_vetra as q

    train, test = make_frames(n_rows)
    gc.collect()
    print(peak_growth_bytes(lambda: q.compare_drift(train, test)))


def strings_only(frame):
    return {k: v for k, v in frame.items() if not isinstance(v, np.ndarray)}


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--memory":
        peak_memory_child(int(sys.argv[2]))
        return
    import _qev_vetra as q

    n_rows = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    train, test = make_frames(n_rows)
    t_ours = best_of(lambda: q.compare_drift(train, test), 2)
    expected = {}
    t_base = best_of(lambda: expected.update(baseline(train, test)), 1)
    str_train, str_test = strings_only(train), strings_only(test)
    t_ours_str = best_of(lambda: q.compare_drift(str_train, str_test), 3)
    t_base_str = best_of(lambda: baseline(str_train, str_test), 3)

    # Every column whose baseline statistic crosses the default warning
    # threshold must carry its finding (D >= 0.1 -> E9039, TVD >= 0.1 -> E9034).
    codes = q.compare_drift(train, test).finding_codes()
    want_ks = sum(1 for v in expected.values() if isinstance(v, tuple) and v[0] >= 0.1)
    want_tvd = sum(1 for v in expected.values() if not isinstance(v, tuple) and v >= 0.1)
    agree = codes.count("E9039") == want_ks and codes.count("E9034") == want_tvd
    print(f"rows={n_rows} numeric={N_NUMERIC} string={N_STRING} "
          f"E9039={codes.count('E9039')} E9034={codes.count('E9034')} "
          f"findings agree with baseline: {'yes' if agree else 'NO'}")
    ratio = t_base / t_ours
    print(f"compare_drift {t_ours:.3f}s  scipy+pandas {t_base:.3f}s  "
          f"ratio {ratio:.2f}x (target >= {TARGET:.0f}x: {'met' if ratio >= TARGET else 'MISSED'})")
    print(f"string columns only: compare_drift {t_ours_str:.3f}s  pandas {t_base_str:.3f}s  "
          f"ratio {t_base_str / t_ours_str:.2f}x")

    grown = int(subprocess.run([sys.executable, __file__, "--memory", str(n_rows)],
                               capture_output=True, text=True, check=True).stdout)
    column_bytes = 8 * n_rows
    # What the two converted frames hold: float values, string bytes + offsets.
    frames = 2 * N_NUMERIC * column_bytes + 2 * N_STRING * (len("level_000") + 8) * n_rows
    print(f"peak memory beyond the converted frames: {(grown - frames) / column_bytes:.1f} "
          f"float columns (one sorted copy per side is 2)")


if __name__ == "__main__":
    main()
