"""qev_vetra end to end through its native module: the byte-identity contract
with _qev_vetra on every table source, drift equality, every keyword reaching
the engine, column kinds, temporal units, belief and the records built from
the native answers."""

import datetime as dt
import json
import math
import re

import duckdb
import numpy as np
import pandas as pd
import polars as pl
import pyarrow as pa
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import _qev_vetra
import qev_vetra

NAN = math.nan

# Columns as Python lists with None for null; floats may also hold NaN.
COLUMNS = {
    "f": [1.5, None, NAN, -2.0, 1e300, 0.0, -0.0, 7.25, None, 3.0, 1.5, 2.5],
    "i": [3, None, -7, 2**62, 0, 5, None, 5, 5, 1, 2, 3],
    "b": [True, False, None, True, True, False, None, True, False, True, True, True],
    "s": ["NA", "Apple", "apple", None, "", "é\"\\", "Apple", "x", None, "y", "z", "Apple"],
}
TYPES = {"f": pa.float64(), "i": pa.int64(), "b": pa.bool_(), "s": pa.string()}


def engine_dict(columns):
    """The same data as _qev_vetra takes it: nulls filled, their rows as null masks."""
    data, masks = {}, {}
    for name, values in columns.items():
        kind = TYPES.get(name) or (pa.float64() if all(v is None or isinstance(v, float) for v in values) else None)
        if kind == pa.float64():
            data[name] = np.array([NAN if v is None else v for v in values], dtype=np.float64)
            continue
        nulls = [r for r, v in enumerate(values) if v is None]
        if kind == pa.int64():
            data[name] = np.array([0 if v is None else v for v in values], dtype=np.int64)
        elif kind == pa.bool_():
            data[name] = np.array([False if v is None else v for v in values], dtype=bool)
        else:
            data[name] = ["" if v is None else v for v in values]
        if nulls:
            masks[name] = nulls
    return data, masks


def expected_json(columns, label="dataset", extra_masks=None):
    data, masks = engine_dict(columns)
    for name, rows in (extra_masks or {}).items():
        masks[name] = sorted(set(masks.get(name, [])) | set(rows))
    return _qev_vetra.validate_dataframe(data, label=label, options={"null_masks": masks}).to_json()


def arrow_table(columns):
    return pa.table({k: pa.array(v, type=TYPES[k], from_pandas=False) for k, v in columns.items()})


def chunked(table):
    # Three chunks, the middle one a slice with a non-zero offset.
    batches = []
    n = table.num_rows
    for lo, hi in ((0, n // 3), (n // 3, 2 * n // 3), (2 * n // 3, n)):
        batches.append(table.slice(lo, hi - lo).combine_chunks().to_batches()[0] if hi > lo else None)
    return pa.Table.from_batches([b for b in batches if b is not None], schema=table.schema)


def pandas_frame(columns):
    return pd.DataFrame({
        "f": pd.Series(columns["f"], dtype="float64"),
        "i": pd.Series(columns["i"], dtype="Int64"),
        "b": pd.Series(columns["b"], dtype="boolean"),
        "s": pd.Series(columns["s"], dtype="str"),
    })


SOURCES = {
    "pyarrow table": arrow_table,
    "chunked and sliced": lambda c: chunked(arrow_table(c)),
    "record batch": lambda c: arrow_table(c).to_batches()[0] if arrow_table(c).num_rows else arrow_table(c),
    "record batch reader": lambda c: pa.RecordBatchReader.from_batches(arrow_table(c).schema, arrow_table(c).to_batches()),
    "pandas": pandas_frame,
    "pandas filtered": lambda c: pandas_frame(c).iloc[::-1].iloc[::-1],
    "polars": lambda c: pl.from_arrow(arrow_table(c)),
    "polars lazy": lambda c: pl.from_arrow(arrow_table(c)).lazy(),
    "duckdb": lambda c: duckdb.from_arrow(arrow_table(c)),
    "dict of lists": lambda c: dict(c),
}


@pytest.mark.parametrize("source", list(SOURCES))
def test_validate_is_byte_identical_to_the_engine_on_every_source(source):
    table = SOURCES[source](COLUMNS)
    assert qev_vetra.validate(table).to_json() == expected_json(COLUMNS)


def test_validate_null_masks_merge_with_table_nulls():
    masks = {"i": [0, 1, 11], "f": [0], "nope": [2]}
    got = qev_vetra.validate(arrow_table(COLUMNS), label="m", null_masks=masks).to_json()
    assert got == expected_json(COLUMNS, label="m", extra_masks=masks)


def test_empty_tables_and_zero_columns():
    # (An empty Str column has no list form in _qev_vetra: an empty list is Float there.)
    empty = {k: [] for k in ("f", "i", "b")}
    assert qev_vetra.validate(arrow_table(empty)).to_json() == expected_json(empty)
    assert qev_vetra.validate(arrow_table({"s": []})).column_types == {"s": "Str"}
    assert qev_vetra.validate(pa.table({})).to_json() == _qev_vetra.validate_dataframe({}).to_json()
    assert qev_vetra.validate({}).n_cols == 0


@settings(max_examples=40, deadline=None)
@given(
    n=st.integers(1, 25),
    seed=st.integers(0, 2**32 - 1),
)
def test_random_tables_match_the_engine(n, seed):
    rng = np.random.default_rng(seed)

    def pick(values):
        return [None if rng.random() < 0.2 else values[int(k)] for k in rng.integers(0, len(values), n)]

    columns = {
        "f": pick([0.0, -0.0, 1.0, NAN, 2.5, 1e16, -999.0]),
        "i": pick([0, 1, -1, 2**63 - 1, -(2**63), 7, -999]),
        "b": pick([True, False]),
        "s": pick(["a", "A", "NA", "", "b ", "b", "ǅ", "\x00"]),
    }
    table = arrow_table(columns)
    assert qev_vetra.validate(table).to_json() == expected_json(columns)
    assert qev_vetra.validate(chunked(table), threads=1).to_json() == expected_json(columns)


def test_compare_drift_equals_the_engine():
    rng = np.random.default_rng(1)
    train = {"x": list(rng.normal(0, 1, 200)), "y": [int(v) for v in rng.integers(0, 9, 200)],
             "c": [["a", "b", "c"][int(v)] for v in rng.integers(0, 3, 200)], "only_train": [1.0] * 200}
    test = {"x": list(rng.normal(0.8, 2, 40)), "y": [int(v) for v in rng.integers(3, 20, 40)],
            "c": [["a", "d", "e", "f"][int(v)] for v in rng.integers(0, 4, 40)], "only_test": ["q"] * 40}
    types = {"x": pa.float64(), "y": pa.int64(), "c": pa.string(), "only_train": pa.float64(), "only_test": pa.string()}

    def table(cols):
        return pa.table({k: pa.array(v, type=types[k]) for k, v in cols.items()})

    def as_engine(cols):
        return {k: (np.array(v) if types[k] != pa.string() else v) for k, v in cols.items()}

    expected = _qev_vetra.compare_drift(as_engine(train), as_engine(test))
    for a, b in ((table(train), table(test)), (pd.DataFrame(train), pd.DataFrame(test)), (train, test)):
        got = qev_vetra.compare_drift(a, b)
        assert got.report_json == expected.to_json()
        assert got.codes() == expected.finding_codes()
        assert (got.n_train, got.n_test) == (expected.n_train, expected.n_test)
        assert list(got.shared_columns) == expected.shared_columns
        assert list(got.train_only_columns) == expected.train_only_columns
        assert list(got.test_only_columns) == expected.test_only_columns
    ks = [f for f in got.findings if f.code == "E9039"]
    assert ks and ks[0].get("ks_d") is not None and ks[0].get("wasserstein_1") is not None
    assert qev_vetra.DriftReport.from_json(got.to_json()) == got
    # The belief with drift is validate_and_compare's, score for score.
    vr, dr, br = _qev_vetra.validate_and_compare(as_engine(train), as_engine(test))
    b = qev_vetra.belief(qev_vetra.validate(table(train)), qev_vetra.compare_drift(table(train), table(test)))
    assert b.score_dict() == br.score_dict()
    assert list(b.assumptions) == br.assumptions


def test_belief_without_drift_equals_the_engine():
    data, masks = engine_dict(COLUMNS)
    expected = _qev_vetra.belief_report(_qev_vetra.validate_dataframe(data, options={"null_masks": masks}))
    got = qev_vetra.belief(qev_vetra.validate(arrow_table(COLUMNS)))
    assert got.score_dict() == expected.score_dict()


def codes_of(report, code):
    return [f for f in report.findings if f.code == code]


def test_every_validation_keyword_reaches_the_engine():
    t = pa.table({"id": [1, 1, 2, 3] * 5, "age": [5.0, -1.0, 130.0, 40.0] * 5, "s": ["x", "??", "y", "NA"] * 5})
    r = qev_vetra.validate(t, key_column="id")
    assert codes_of(r, "E9004")[0].message == "key column `id` has 17 duplicate values across 3 groups"
    assert codes_of(qev_vetra.validate(t, key_column="nope"), "E9005")

    r = qev_vetra.validate(t, expected_schema={"id": "Int", "age": "Int", "gone": "Str"})
    assert [f.code for f in r.findings if f.code.startswith("E902")] == ["E9022", "E9020", "E9021"]
    strict = qev_vetra.validate(t, expected_schema={"id": "Int", "age": "Float"}, strict_extra=True)
    assert codes_of(strict, "E9022")[0].severity == "error"

    rules = [qev_vetra.Range("age", 0, 120), qev_vetra.AllowedInts("age", [1]), qev_vetra.Positive("missing"),
             qev_vetra.AllowedStrings("s", ["x", "y"]), qev_vetra.NonNegative("s"), qev_vetra.AllowedFloats("id", [1.0])]
    r = qev_vetra.validate(t, rules=rules)
    mism = sorted(f.message for f in codes_of(r, "E9013"))
    assert mism == [
        "rule `Discriminant(1)` is not applicable to column `id` of type `Int` (skipped)",
        "rule `Discriminant(2)` is not applicable to column `age` of type `Float` (skipped)",
        "rule `Discriminant(4)` is not applicable to column `s` of type `Str` (skipped)",
    ]
    assert codes_of(r, "E9012")[0].column == "missing"
    assert sorted(f.get("violations").value for f in codes_of(r, "E9014")) == [10, 10]

    r = qev_vetra.validate(t, near_constant_threshold=0.5)
    assert "near-constant threshold 0.50" in {a for f in codes_of(r, "E9011") for a in f.assumptions}
    r = qev_vetra.validate(t, high_cardinality_ratio=0.1)
    assert codes_of(r, "E9015")
    r = qev_vetra.validate(pa.table({"a": [1] * 12}), duplicate_sample_cap=2)
    assert codes_of(r, "E9003")[0].get("sample_row_indices").value == "0,1"
    assert not codes_of(qev_vetra.validate(t, auto_detect_sentinels=False), "E9008")
    sentinels = codes_of(qev_vetra.validate(t, additional_sentinels=["??"]), "E9008")[0]
    assert sentinels.get("n_sentinel_rows").value == 10


def test_per_value_lineage_and_digest_records():
    t = pa.table({"s": ["Apple", "apple", "apple", "NULL"], "x": [1.0, NAN, 3.0, 4.0]})
    plain = qev_vetra.validate(t)
    r = qev_vetra.validate(t, per_value_lineage=True)
    assert plain.per_value_lineage is None
    assert r.to_json() == plain.to_json()
    apple = r.lineage("s", "Apple")
    assert apple.stages[0].kind == "Lowercase" and apple.stages[0].output == "apple"
    assert apple.stages[0].collisions == ("apple",)
    assert r.lineage("s", "NULL").stages == (qev_vetra.LineageStage("SentinelToNull", ("NULL",), None, ()),)
    assert set(r.column_digest) == {"s", "x"}
    assert r.column_digest["x"].missing_rate == 0.25
    assert r.column_digest["s"].missing_rate == 0.25  # the NULL sentinel
    ids = {f.id for f in r.findings if f.column == "x"}
    assert set(r.column_digest["x"].finding_ids) == ids


def test_threads_never_change_the_report():
    t = arrow_table(COLUMNS)
    assert qev_vetra.validate(t, threads=1).to_json() == qev_vetra.validate(t).to_json()


@pytest.mark.parametrize(
    "array, kind",
    [
        (pa.array([1.0, 2.0], pa.float32()), "Float"),
        (pa.array([1, 2], pa.int8()), "Int"),
        (pa.array([1, 2], pa.uint32()), "Int"),
        (pa.array(["a", None], pa.large_string()), "Str"),
        (pa.array(["a", "b"]).dictionary_encode(), "CategoricalAdaptive"),
        (pa.array([1, 2], pa.timestamp("ms", tz="UTC")), "DateTime"),
        (pa.array([1, 2], pa.date32()), "DateTime"),
        (pa.array([1, 2], pa.duration("s")), "DateTime"),
        (pa.array([None, None], pa.null()), "Float"),
    ],
)
def test_arrow_column_kinds(array, kind):
    assert qev_vetra.validate(pa.table({"c": array})).column_types == {"c": kind}


def test_both_categorical_variants_are_reachable():
    cat = pd.Categorical(["lo", "hi", None, "lo"])
    assert qev_vetra.validate({"c": cat}).column_types == {"c": "Categorical"}
    assert qev_vetra.validate(pd.DataFrame({"c": cat})).column_types == {"c": "CategoricalAdaptive"}


def test_unsupported_arrow_type_is_a_clear_type_error():
    import decimal

    with pytest.raises(TypeError, match=re.escape("column `d`")):
        qev_vetra.validate(pa.table({"d": pa.array([decimal.Decimal("1.5")])}))


def test_temporal_with_datetime_arguments():
    ts = pa.array([0, 60, 30, 3600 * 5], pa.timestamp("s", tz="UTC"))
    r = qev_vetra.detect_temporal_issues(
        pa.table({"t": ts}), "t",
        max_timestamp=dt.datetime(1970, 1, 1, 0, 0, 45, tzinfo=dt.timezone.utc),
        gap_threshold=dt.timedelta(hours=1),
    )
    assert sorted(r.codes()) == ["E9050", "E9052", "E9053"]
    leak = r.by_code()["E9052"][0]
    assert leak.get("n_after_cutoff").value == 2 and leak.get("cutoff_timestamp").value == 45.0
    gap = r.by_code()["E9053"][0]
    assert gap.get("gap_threshold").value == 3600.0
    plain = _qev_vetra.detect_temporal_issues({"t": np.array([0, 60, 30, 18000], dtype=np.int64)}, "t",
                                              {"max_timestamp": 45, "gap_threshold": 3600})
    assert sorted(r.codes()) == sorted(plain)
    assert qev_vetra.TemporalReport.from_json(r.to_json()) == r


def test_temporal_missing_column_and_non_temporal_column():
    with pytest.raises(ValueError, match="time column `nope` not found"):
        qev_vetra.detect_temporal_issues(pa.table({"t": [1, 2]}), "nope")
    assert qev_vetra.detect_temporal_issues(pa.table({"t": ["a"]}), "t").codes() == ["E9054"]


def test_causal_guardrail_records():
    data = {"x": [1.0, 2.0, 3.0, 4.0], "y": [2.0, 4.0, 6.0, 8.1], "t": [1.0, 2.0, 2.9, 4.2]}
    expected = _qev_vetra.causal_guardrail({k: np.array(v) for k, v in data.items()}, target_column="t",
                                           label_text="x CAUSES y", interpret_model_explanation_as_causal=True)
    got = qev_vetra.causal_guardrail(pa.table(data), target_column="t", label_text="x CAUSES y",
                                     interpret_model_explanation_as_causal=True)
    assert got.warning_kinds() == expected.warning_kinds()
    assert len(got.correlations) == expected.n_correlations
    assert len(got.confounder_hints) == expected.n_confounder_hints
    strong = [w for w in got.warnings if w.kind == "StrongCorrelationNoIntervention"]
    assert strong and all(w.r is not None and abs(w.r) >= 0.7 for w in strong)
    assert json.loads(got.to_json())["correlations"][0]["a"] == got.correlations[0].a


class Weird:
    def __float__(self):
        raise ZeroDivisionError("no float for you")


class FailingStream:
    def __arrow_c_stream__(self, requested_schema=None):
        raise RuntimeError("producer broke")


def test_hostile_names_and_values():
    names = {"x\ty": [1.0, 2.0], "é\"\\\n": ["a", None], "": [1, 2], "k" * 10_000: [True, None]}
    got = qev_vetra.validate(names).to_json()
    data = {"x\ty": np.array([1.0, 2.0]), "é\"\\\n": ["a", ""], "": np.array([1, 2]), "k" * 10_000: np.array([True, False])}
    assert got == _qev_vetra.validate_dataframe(data, options={"null_masks": {"é\"\\\n": [1], "k" * 10_000: [1]}}).to_json()
    # Arrow's C interface cuts names at a NUL; such a name is refused rather than merged with another.
    for table in ({"x\x00y": [1.0]}, pa.table({"x\x00y": [1.0]}), pd.DataFrame({"x\x00y": [1.0]}),
                  pl.DataFrame({"x\x00y": [1.0]})):
        with pytest.raises(ValueError, match="contains a NUL character"):
            qev_vetra.validate(table)
    with pytest.raises(TypeError, match="column `w`"):
        qev_vetra.validate({"w": [1.0, Weird()]})
    with pytest.raises(RuntimeError, match="producer broke"):
        qev_vetra.validate(FailingStream())
    with pytest.raises(TypeError, match="data must be a table"):
        qev_vetra.validate(v for v in range(3))


def test_repeated_names_and_a_drained_reader_do_not_crash():
    t = pa.Table.from_arrays([pa.array([1.0, 2.0]), pa.array([3, 4])], names=["a", "a"])
    r = qev_vetra.validate(t)
    assert r.n_cols == 2 and r.column_types == {"a": "Int"}
    reader = pa.RecordBatchReader.from_batches(t.schema, t.to_batches())
    first = qev_vetra.validate(reader)
    assert first.n_rows == 2
    try:
        again = qev_vetra.validate(reader)
    except (ValueError, RuntimeError, OSError, pa.ArrowException):
        pass
    else:
        assert again.n_rows == 0


def test_dict_datetimes_and_categoricals_reach_the_engine_with_their_nulls():
    r = qev_vetra.validate({
        "t": np.array(["2020-01-01", "NaT", "2020-01-03"], dtype="datetime64[ns]"),
        "c": pd.Categorical(["a", None, "b"]),
        "u": np.array([1, 2, 3], dtype=np.uint16),
    })
    assert r.column_types == {"c": "Categorical", "t": "DateTime", "u": "Int"}
    missing = {f.column: f.get("n_missing").value for f in r.findings if f.code == "E9001"}
    assert missing == {"t": 1, "c": 1}


def test_progress_callback_sees_the_run_finish_and_its_errors_stop_it():
    seen = []
    qev_vetra.validate(arrow_table(COLUMNS), progress=lambda done, total: seen.append((done, total)))
    assert seen and seen[-1][0] == seen[-1][1] > 0
    assert all(0 <= d <= n for d, n in seen)
    seen.clear()
    qev_vetra.compare_drift(arrow_table(COLUMNS), arrow_table(COLUMNS), progress=lambda d, n: seen.append((d, n)))
    assert seen and seen[-1][0] == seen[-1][1]

    def boom(done, total):
        raise KeyError("stop")

    with pytest.raises(KeyError, match="stop"):
        qev_vetra.validate(arrow_table(COLUMNS), progress=boom)


def test_null_times_are_neither_disorder_nor_gaps():
    t = pa.table({"t": pa.array([10, None, 20, None, 30], pa.timestamp("s"))})
    r = qev_vetra.detect_temporal_issues(t, "t", gap_threshold=dt.timedelta(seconds=15))
    assert r.codes() == []
