"""Guardrail benchmarks: ratios against plain baselines (lower is better for
the streaming ratio, higher is better for the causal speed-up).

  streaming: 100 chunks of 10,000 rows x 8 columns through StreamingValidator
             (ingest + into_report) vs validate_dataframe on the concatenated
             frame; target ratio <= 1.5. With the default sample_cap the
             report covers the first 100,000 rows; a second line retains
             every row, so both sides validate the same 1,000,000 rows.
  causal:    causal_guardrail on 1,000,000 rows x 20 numeric columns (a few
             with NaN) vs numpy.corrcoef per pair after dropping the pair's
             NaN rows; target speed-up >= 2.

Run: PYTHONPATH=build/dev python3 bench/bench_guardrails.py
"""


import numpy as np

import _qev_vetra as qv
from timing import best_of



def make_chunk(rng, rows):
    return {
        "i0": rng.integers(0, 1000, rows),
        "i1": rng.integers(0, 50, rows),
        "f0": rng.standard_normal(rows),
        "f1": rng.exponential(2.0, rows),
        "f2": np.where(rng.random(rows) < 0.05, np.nan, rng.standard_normal(rows)),
        "b0": rng.random(rows) < 0.3,
        "s0": [f"cat{v}" for v in rng.integers(0, 20, rows)],
        "s1": [f"id{v}" for v in rng.integers(0, 5000, rows)],
    }


def bench_streaming():
    rng = np.random.default_rng(7)
    chunks = [make_chunk(rng, 10_000) for _ in range(100)]
    whole = {}
    for name in chunks[0]:
        parts = [c[name] for c in chunks]
        whole[name] = sum(parts, []) if isinstance(parts[0], list) else np.concatenate(parts)

    def streamed(config=None):
        v = qv.StreamingValidator("bench", config)
        for c in chunks:
            v.ingest_chunk(c)
        return v.into_report()

    t_once = best_of(lambda: qv.validate_dataframe(whole, "bench"), 3)
    t_stream = best_of(streamed, 3)
    print(f"streaming / validate-at-once: {t_stream / t_once:.2f}x (target <= 1.5)"
          f"  [{t_stream:.3f}s vs {t_once:.3f}s]")
    keep_all = {"sample_cap": 1_000_000}
    assert streamed(keep_all).to_json() == qv.validate_dataframe(whole, "bench").to_json()
    t_all = best_of(lambda: streamed(keep_all), 3)
    print(f"streaming every row / validate-at-once: {t_all / t_once:.2f}x"
          f"  [{t_all:.3f}s vs {t_once:.3f}s]")


def bench_causal():
    rng = np.random.default_rng(11)
    n, p = 1_000_000, 20
    base = rng.standard_normal(n)
    cols = {}
    for c in range(p):
        v = 0.3 * base + rng.standard_normal(n)
        if c % 5 == 0:
            v[rng.random(n) < 0.01] = np.nan
        cols[f"c{c:02d}"] = v
    names = sorted(cols)

    def baseline():
        for i in range(p):
            x = cols[names[i]]
            for j in range(i + 1, p):
                y = cols[names[j]]
                keep = ~(np.isnan(x) | np.isnan(y))
                np.corrcoef(x[keep], y[keep])

    t_base = best_of(baseline, 2)
    t_ours = best_of(lambda: qv.causal_guardrail(cols), 2)
    print(f"causal_guardrail speed-up over numpy.corrcoef: {t_base / t_ours:.2f}x (target >= 2)"
          f"  [{t_ours:.3f}s vs {t_base:.3f}s]")


if __name__ == "__main__":
    bench_streaming()
    bench_causal()
