"""StateAccumulator.judge on damaged or mismatched states: spill files cut short,
changed or removed under the judge, merges refused part way, and the full option
set (rules, schema, key, lineage) on states merged from many uneven chunks. A
damaged state raises (OSError, ValueError) and never reports on altered entries;
what the accumulator held before a refused merge is judged exactly as before."""

import os
import random

import numpy as np
import pyarrow as pa
import pytest

from qev_vetra import _engine

StateAccumulator = _engine.StateAccumulator


def frame(n, seed):
    """Every kind of column; its numeric columns take few values, so no
    distribution-shape figure whose last digits follow the order of the sums."""
    rng = np.random.default_rng(seed)
    ints = rng.integers(0, 4, n).tolist()
    for i in range(0, n, 13):
        ints[i] = None
    keys = np.arange(n)
    keys[n // 3] = keys[n // 2] = 5
    idx = np.arange(n)
    idx[n - 20:] = idx[:20]  # duplicate rows across chunks
    table = pa.table({
        "k": pa.array(keys),
        "i": pa.array(ints, pa.int64()),
        "s": pa.array(rng.choice(["Oslo", "oslo", "OSLO ", "", "N/A", "bob@mail.org",
                                  "Caf\u00c3\u00a9", "caf\u00e9", "cafe\u0301"], n)),
        "c": pa.array(rng.choice(["x", "y", "Y"], n)).dictionary_encode(),
        "b": pa.array(rng.integers(0, 2, n).astype(bool)),
        "f": pa.array(rng.choice([0.0, -0.0, 1.0, float("nan")], n)),
        "t": pa.array(rng.integers(0, 3, n) * 1000, pa.timestamp("ms")),
    })
    return table.take(pa.array(idx))


def chunks(n, rng, parts):
    cuts = sorted({0, n, *(rng.randrange(n + 1) for _ in range(parts))})
    cuts.insert(1, cuts[0])  # an empty chunk
    return list(zip(cuts, cuts[1:]))


def spill_files(directory):
    return sorted(os.path.join(root, name) for root, _, names in os.walk(directory)
                  for name in names)


OPTIONS = {
    "key_column": "k",
    "duplicate_sample_cap": 4,
    "per_value_lineage": True,
    "expected_schema": {"k": "Int", "s": "Str", "gone": "Float"},
    "rules": [("range", "f", 0.0, 0.5), ("non_negative", "i"), ("allowed_strings", "s", ["Oslo"]),
              ("positive", "absent")],
    "additional_sentinels": ["N/A"],
}


@pytest.mark.parametrize("seed", range(3))
def test_all_options_on_many_uneven_chunks(seed):
    table = frame(500, seed)
    rng = random.Random(seed)
    accs = []
    for a, b in chunks(table.num_rows, rng, 9):
        acc = StateAccumulator(duplicate_sample_cap=4)
        acc.add(table.slice(a, b - a), a)
        accs.append(acc)
    rng.shuffle(accs)
    total = StateAccumulator(duplicate_sample_cap=4)
    for k, acc in enumerate(accs):
        if k % 2:
            total.merge(acc)
        else:
            total.add_bytes(acc.to_bytes())
    want = _engine.validate(table, label="t", options=OPTIONS)
    assert total.judge(label="t", options=OPTIONS, threads=2) == want


@pytest.fixture
def spilled(tmp_path):
    table = frame(300, 4)
    acc = StateAccumulator(duplicate_sample_cap=4, memory_limit=0, spill_dir=tmp_path)
    for a in range(0, 300, 70):
        acc.add(table.slice(a, 70), a)
    assert acc.spilled_bytes > 0 and acc.resident_bytes == 0
    want = _engine.validate(table, label="t", options=OPTIONS)
    assert acc.judge(label="t", options=OPTIONS) == want
    return acc, want, spill_files(tmp_path)


def test_spill_files_cut_short_raise_and_recover(spilled):
    acc, want, files = spilled
    assert files
    for path in files:
        with open(path, "rb") as f:
            original = f.read()
        with open(path, "wb") as f:
            f.write(original[: len(original) // 2])
        with pytest.raises((OSError, ValueError)):
            acc.judge(label="t", options=OPTIONS)
        with open(path, "wb") as f:
            f.write(original)
    assert acc.n_rows == 300
    assert acc.judge(label="t", options=OPTIONS) == want


def test_changed_spill_bytes_raise_value_error(spilled):
    acc, want, files = spilled
    rng = random.Random(3)
    for path in files:
        with open(path, "rb") as f:
            original = f.read()
        for _ in range(6):
            damaged = bytearray(original)
            at = rng.randrange(len(damaged))
            damaged[at] ^= rng.randrange(1, 256)
            with open(path, "wb") as f:
                f.write(damaged)
            with pytest.raises(ValueError):
                acc.judge(label="t", options=OPTIONS, threads=2)
        with open(path, "wb") as f:
            f.write(original)
    assert acc.judge(label="t", options=OPTIONS) == want


def test_removed_spill_files_raise_os_error(spilled):
    acc, _, files = spilled
    os.remove(files[len(files) // 2])
    with pytest.raises(OSError):
        acc.judge(label="t", options=OPTIONS)
    with pytest.raises(OSError):
        acc.to_bytes()


def test_refused_merges_leave_the_state_judged_as_before():
    table = frame(200, 6)
    acc = StateAccumulator(duplicate_sample_cap=4)
    acc.add(table.slice(0, 120), 0)
    want = _engine.validate(table.slice(0, 120), label="t", options=OPTIONS)
    strangers = [
        (StateAccumulator(duplicate_sample_cap=5), table.slice(120), 120),  # another cap
        (StateAccumulator(duplicate_sample_cap=4), table.slice(120).drop_columns(["t"]), 120),
        (StateAccumulator(duplicate_sample_cap=4), table.slice(100), 100),  # rows twice
    ]
    for other, chunk, offset in strangers:
        other.add(chunk, offset)
        with pytest.raises(ValueError):
            acc.merge(other)
        with pytest.raises(ValueError):
            acc.add_bytes(other.to_bytes())
        raw = bytearray(other.to_bytes())
        raw[len(raw) // 2] ^= 0x40
        with pytest.raises(ValueError):
            acc.add_bytes(bytes(raw))
    assert acc.judge(label="t", options=OPTIONS) == want
    # The rest of the rows, added after all that, complete the table.
    acc.add(table.slice(120), 120)
    assert acc.judge(label="t", options=OPTIONS) == _engine.validate(table, label="t",
                                                                       options=OPTIONS)
