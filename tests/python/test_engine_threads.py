"""qev_vetra._engine with several threads: the same bytes as one thread, and
the progress callback stays on the calling thread."""

import threading
import time

import numpy as np
import pyarrow as pa
import pytest
from interrupt_support import Interrupted, interrupt_after  # noqa: F401 (fixture)

from qev_vetra import _engine

THREADS = [1, 2, 3, 8, 0]


def varied_table(seed, n):
    rng = np.random.default_rng(seed)
    f = rng.normal(50, 10, n)
    f[rng.random(n) < 0.05] = np.nan
    f[rng.random(n) < 0.01] = -999.0
    if n > 3:
        f[:2] = [np.inf, -0.0]
    ints = rng.integers(-5, 40, n)
    words = ["red", "Red", "red ", "NA", "", "grün", "a@b.com", "555-123-4567", "unknown"]
    s = [words[k] for k in rng.integers(0, len(words), n)]
    cat = pa.array([["lo", "mid", "hi"][k] for k in rng.integers(0, 3, n)], type=pa.string())
    cat = cat.dictionary_encode()
    return pa.table({
        "f": f,
        "g": rng.lognormal(0, 2, n),
        "i": ints,
        "big": rng.integers(-(2**63), 2**63 - 1, n, dtype=np.int64, endpoint=True),
        "s": pa.array(s, type=pa.string()),
        "b": rng.random(n) < 0.3,
        "c": cat,
    })


@pytest.mark.parametrize("seed, n", [(0, 0), (1, 1), (2, 25), (3, 400), (4, 6000), (5, 70000)])
def test_output_does_not_depend_on_threads(seed, n):
    train = varied_table(seed, n)
    test = varied_table(seed + 50, max(n // 2, 1))
    options = {"key_column": "i", "rules": [("non_negative", "f"), ("allowed_strings", "s", ["red"])],
               "per_value_lineage": True, "null_masks": {"i": [0, 2]}}
    runs = [(_engine.validate(train, label="t", options=options, threads=t),
             _engine.compare_drift(train, test, config={}, threads=t)) for t in THREADS]
    for got in runs[1:]:
        assert got == runs[0]
    assert '"findings":[]' not in runs[0][0][0] or n == 0


def test_progress_is_called_on_the_calling_thread():
    n = 2_000_000
    rng = np.random.default_rng(9)
    table = pa.table({f"x{k}": rng.normal(0, 1, n) for k in range(4)})
    caller = threading.get_ident()
    seen = []
    _engine.validate(table, label="p", options={}, threads=2,
                     progress=lambda done, total: seen.append((threading.get_ident(), done, total)))
    assert seen, "a run of this size reports progress"
    assert {ident for ident, _, _ in seen} == {caller}
    assert [done for _, done, _ in seen] == sorted(done for _, done, _ in seen)


def test_an_exception_in_progress_stops_a_threaded_run():
    n = 2_000_000
    rng = np.random.default_rng(10)
    table = pa.table({f"x{k}": rng.normal(0, 1, n) for k in range(4)})

    def progress(done, total):
        raise KeyError("stop here")

    with pytest.raises(KeyError, match="stop here"):
        _engine.validate(table, label="p", options={}, threads=2, progress=progress)
    # The module still works afterwards.
    assert _engine.validate(varied_table(1, 30), label="t", options={}, threads=2)[0]


@pytest.mark.parametrize("threads", [1, 2])
def test_a_signal_stops_a_run_while_its_columns_are_read(interrupt_after, threads):
    n = 3_000_000
    rng = np.random.default_rng(3)
    table = pa.table({f"s{j}": pa.array(rng.integers(0, 90_000, n)).cast(pa.string()) for j in range(6)})
    start = time.monotonic()
    with pytest.raises(Interrupted):
        interrupt_after(0.01)
        _engine.validate(table, label="t", options={}, threads=threads)
    # Stopped at the next poll, not after the run: a full run takes seconds.
    assert time.monotonic() - start < 1.0
