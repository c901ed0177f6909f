"""StateAccumulator.compare_drift: drift between two accumulators equals
_engine.compare_drift on the tables of their rows, whatever the chunks and the
order they were added in (means and deviations up to their last digits)."""

import json
import random

import numpy as np
import pyarrow as pa
import pytest

from qev_vetra import _engine

StateAccumulator = _engine.StateAccumulator
SUMMED = {"E9030", "E9031"}  # built on means and deviations


def drift_table(n, seed, shift, side):
    rng = np.random.default_rng(seed)
    floats = rng.normal(shift, 1 + shift, n)
    floats[rng.random(n) < 0.1] = np.nan
    ints = rng.integers(0, 10, n) + int(shift * 3)
    words = rng.choice(["x", "y", "z", "", "NA", "w"][: 4 + int(shift > 0) * 2], n).tolist()
    for i in range(0, n, 9):
        words[i] = None
    return pa.table({
        "f": pa.array(floats, pa.float64()),
        "i": pa.array([None if k % 13 == 0 else int(v) for k, v in enumerate(ints)], pa.int64()),
        "s": pa.array(words, pa.string()),
        "b": pa.array(rng.random(n) < (0.5 if shift else 0.2)),
        "d": pa.array(rng.choice(["p", "q", "r", "t"][: 3 + int(shift > 0)], n))
        .dictionary_encode(),
        "only_" + side: pa.array(np.ones(n)),
    })


def accumulate(table, rng):
    n = table.num_rows
    cuts = sorted({0, n, *(rng.randrange(n + 1) for _ in range(3))})
    cuts.insert(1, 0)  # an empty chunk
    chunks = list(zip(cuts, cuts[1:]))
    rng.shuffle(chunks)
    acc = StateAccumulator()
    for a, b in chunks:
        part = StateAccumulator()
        part.add(table.slice(a, b - a), a)
        acc.merge(part)
    return acc


def comparable(report):
    out = dict(report)
    findings = []
    for f in report["findings"]:
        f = dict(f)
        if f["code"] in SUMMED:
            f.pop("id")
            f["message"] = f["message"].split(":")[0]
            f["evidence"] = [e["label"] for e in f["evidence"]]
        findings.append(f)
    out["findings"] = findings
    out.pop("report_json")  # holds the finding count only, checked below
    return out


@pytest.mark.parametrize("seed", range(3))
def test_accumulators_drift_like_their_tables(seed):
    train = drift_table(500, seed, 0.0, "train")
    test = drift_table(300, seed + 10, 0.2 + 0.4 * seed, "test")
    config = {"entropy_shift_warn": 0.05}
    want = json.loads(_engine.compare_drift(train, test, config=config))
    rng = random.Random(seed)
    got = json.loads(accumulate(train, rng).compare_drift(accumulate(test, rng), config=config,
                                                         threads=2))
    assert comparable(got) == comparable(want)
    assert json.loads(got["report_json"]) == json.loads(want["report_json"])
    for w, g in zip(want["findings"], got["findings"]):
        if w["code"] in SUMMED:
            assert [e["value"] for e in g["evidence"]] == pytest.approx(
                [e["value"] for e in w["evidence"]], rel=1e-12)
    codes = {f["code"] for f in want["findings"]}
    assert codes >= {"E9037", "E9038", "E9034"} and (seed == 0 or "E9039" in codes)


def test_an_accumulator_against_itself_finds_no_shift():
    acc = accumulate(drift_table(200, 5, 0.0, "train"), random.Random(1))
    report = json.loads(acc.compare_drift(acc, config={}))
    assert report["findings"] == [] and report["n_train"] == report["n_test"] == 200


def test_bad_arguments_name_the_parameter():
    acc = StateAccumulator()
    with pytest.raises(TypeError, match="test"):
        acc.compare_drift(pa.table({"x": [1]}), config={})
    with pytest.raises(TypeError, match="config"):
        acc.compare_drift(acc)
    with pytest.raises(TypeError):
        acc.compare_drift(acc, {})  # config is keyword-only
    with pytest.raises(TypeError):
        acc.compare_drift(acc, config={"ks_d_warn": "high"})
    with pytest.raises(ValueError):
        acc.compare_drift(acc, config={}, threads=-1)
