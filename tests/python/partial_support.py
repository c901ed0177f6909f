"""The generated table the runner tests share, its uneven partitions, and the
comparison of a merged report with the single-machine one.

One seeded table holds every column kind the runners carry: a key column with
repeated keys, a skewed float column with NaN, nulls and extremes, an integer
column with nulls and a sentinel, text with sentinels, case, spacing and typo
variants and nulls, text with personal data, a bool column with nulls, a
dictionary (category) column and a timestamp column with nulls. Whole rows
repeat inside partitions and across them. The partitions are uneven: some are
empty, one holds a single row, one holds nothing but copies of one row.
"""

import json
import math

import numpy as np
import pyarrow as pa

SEED = 20261213
N_BASE = 2400

CITIES = ["Oslo", "oslo", "OSLO", "Rome", "Rome ", "Rome.", "Paris", "Pariss", "Berlin", "Lisbon", "Lisboa",
          "NA", "", "null", "unknown", "Zürich", "Zu\u0308rich"]
GRADES = ["a", "b", "c", "d", "e", "f", "g", "h", "unused"]


def _contacts(rng, n):
    out = []
    for i in range(n):
        pick = rng.integers(0, 10)
        if pick < 4:
            out.append(f"user{rng.integers(0, 500)}@example.com")
        elif pick < 6:
            out.append(f"+1 555-01{rng.integers(0, 10)}-{rng.integers(1000, 10000)}")
        elif pick == 6:
            out.append(f"{rng.integers(100, 900)}-{rng.integers(10, 100)}-{rng.integers(1000, 10000)}")
        elif pick == 7:
            out.append("sk_live_" + "".join(rng.choice(list("abcdef0123456789"), 24)))
        else:
            out.append(f"note {rng.integers(0, 50)}")
    return out


def base_table(n=N_BASE, seed=SEED):
    rng = np.random.default_rng(seed)
    amount = rng.lognormal(3.0, 1.2, n)
    amount[rng.random(n) < 0.05] = np.nan
    amount[rng.integers(0, n, 4)] = [1e9, -5e8, 0.0, -0.0]
    amount[rng.integers(0, n, 12)] = -999.0
    amount_null = rng.random(n) < 0.02
    count = rng.integers(0, 7, n)
    count[rng.integers(0, n, 9)] = 9999
    count_null = rng.random(n) < 0.08
    city = list(rng.choice(CITIES, n, p=None))
    city_null = rng.random(n) < 0.03
    flag = rng.random(n) < 0.7
    flag_null = rng.random(n) < 0.04
    grade = rng.choice(len(GRADES) - 1, n, p=[0.4, 0.25, 0.15, 0.1, 0.05, 0.03, 0.015, 0.005])
    when = np.datetime64("2024-01-01T00:00:00", "us") + rng.integers(0, 400 * 86400, n).astype("timedelta64[s]")
    when_null = rng.random(n) < 0.05
    level = np.where(rng.random(n) < 0.995, 1, 2)
    rating = rng.integers(1, 6, n)
    key = np.arange(n, dtype=np.int64) * 7 + 1000
    key[rng.integers(0, n, 6)] = key[rng.integers(0, n, 6)]
    return pa.table({
        "key": pa.array(key),
        "amount": pa.array(amount, mask=amount_null),
        "count": pa.array(count, mask=count_null),
        "city": pa.array([None if m else c for c, m in zip(city, city_null)], pa.string()),
        "contact": pa.array(_contacts(rng, n), pa.string()),
        "flag": pa.array(flag, mask=flag_null),
        "grade": pa.DictionaryArray.from_arrays(pa.array(grade, pa.int32()), pa.array(GRADES)),
        "when": pa.array(when, mask=when_null),
        "source": pa.array(["batch-A"] * n),
        "level": pa.array(level),
        "rating": pa.array(rating),
    })


def partitions(seed=SEED):
    """The generated table in uneven partitions (pyarrow Tables, one schema)."""
    t = base_table(seed=seed)
    rows = [
        np.arange(0, 300),
        np.arange(0, 0),
        np.arange(300, 301),
        np.full(6, 17),  # nothing but copies of row 17, which partition 0 holds too
        np.concatenate([np.arange(301, 1100), np.arange(5, 16)]),  # repeats rows of partition 0
        np.arange(0, 0),
        np.concatenate([np.arange(1100, 1700), np.arange(1500, 1511), np.arange(1690, 1700)]),
        np.arange(1700, N_BASE),
        np.arange(0, 0),
    ]
    return [t.take(pa.array(r, pa.int64())) for r in rows]


def whole(parts):
    return pa.concat_tables(parts)


def _shape_ids(report):
    return {f["id"] for f in report["findings"] if f["code"] == "E9024"}


def _assert_like_shape(got, want):
    # Same finding; the moments may differ in their last bits (and a printed
    # digit next to a rounding boundary), the id with them.
    assert got["message"].split(" (skew")[0] == want["message"].split(" (skew")[0]
    assert {k: v for k, v in got.items() if k not in ("id", "message", "evidence")} == {
        k: v for k, v in want.items() if k not in ("id", "message", "evidence")
    }
    assert [e["label"] for e in got["evidence"]] == [e["label"] for e in want["evidence"]]
    for ge, we in zip(got["evidence"], want["evidence"]):
        if ge["kind"] == "metric":
            assert math.isclose(ge["value"], we["value"], rel_tol=1e-9), (ge, we)
        else:
            assert ge == we


def assert_same_report(got, want):
    """`got` (a merged run) equals `want` (single machine) byte for byte, except
    that the distribution-shape findings (E9024) may differ in the last bits of
    their moments (so in their ids, and the run id with them); every other
    finding is equal."""
    if got.to_json() == want.to_json():
        assert got.column_digest == want.column_digest
        assert got.per_value_lineage == want.per_value_lineage
        return
    g, w = json.loads(got.to_json()), json.loads(want.to_json())
    assert [(f["code"], f["column"]) for f in g["findings"]] == [(f["code"], f["column"]) for f in w["findings"]]
    for gf, wf in zip(g["findings"], w["findings"]):
        if gf["code"] != "E9024":
            assert gf == wf
        else:
            _assert_like_shape(gf, wf)
    assert {k: v for k, v in g.items() if k not in ("run_id", "findings")} == {
        k: v for k, v in w.items() if k not in ("run_id", "findings")
    }
    shape = _shape_ids(g) | _shape_ids(w)

    def digest(report):
        return {
            name: (d.missing_rate, d.distinct_count, d.is_constant, d.is_near_constant,
                   tuple("E9024" if i in shape else i for i in d.finding_ids))
            for name, d in report.column_digest.items()
        }

    assert digest(got) == digest(want)
    assert got.per_value_lineage == want.per_value_lineage


def keywords():
    """validate keywords that switch on every family: a key column, rules (one on a
    missing column, one that does not fit its column), a schema with a missing, a
    mistyped and unlisted columns, and per-value lineage."""
    import qev_vetra

    return dict(
        label="runners",
        key_column="key",
        rules=[
            qev_vetra.Range("amount", 0, 1e6),
            qev_vetra.AllowedStrings("city", ["Oslo", "Rome", "Paris"]),
            qev_vetra.AllowedInts("rating", [1, 2, 3, 4]),
            qev_vetra.Positive("ghost"),
            qev_vetra.NonNegative("city"),
        ],
        expected_schema={"key": "Int", "amount": "Float", "city": "Int", "ghost": "Str"},
        additional_sentinels=["unknown"],
        per_value_lineage=True,
    )
