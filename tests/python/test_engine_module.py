"""qev_vetra._engine reads Arrow tables (pyarrow, pandas, polars, duckdb) through the
C stream interface: the same reports as _qev_vetra on the same data given as NumPy
arrays / lists, every Arrow type mapped to its column kind, and hostile producers
turned into clear exceptions with everything released."""

import decimal
import gc
import json
import math
import re
import weakref

import duckdb
import numpy as np
import pandas as pd
import polars as pl
import pyarrow as pa
import pytest

import _qev_vetra as qv
from qev_vetra import _engine

NAN = float("nan")


# ---- the same data as _qev_vetra takes it ----------------------------------------------


def plain(table):
    """(data, null_masks) for _qev_vetra: NumPy arrays / lists with Arrow nulls
    filled (NaN, 0, False, "") and the null rows of every non-float column."""
    data, masks = {}, {}
    for name, column in zip(table.column_names, table.columns):
        t = column.type
        nulls = [i for i, v in enumerate(column.is_null().to_pylist()) if v]
        if pa.types.is_floating(t) or pa.types.is_null(t):
            data[name] = np.array(
                [NAN if v is None else v for v in column.to_pylist()], dtype=np.float64)
            continue
        if pa.types.is_integer(t):
            data[name] = np.array([v or 0 for v in column.to_pylist()], dtype=np.int64)
        elif pa.types.is_boolean(t):
            data[name] = np.array([bool(v) for v in column.to_pylist()], dtype=bool)
        else:
            data[name] = [v or "" for v in column.to_pylist()]
        if nulls:
            masks[name] = nulls
    return data, masks


def reference_json(table, label="dataset"):
    data, masks = plain(table)
    return qv.validate_dataframe(data, label, {"null_masks": masks}).to_json()


def report_json(source, **options):
    return _engine.validate(source, label="dataset", options=options)[0]


def report(source, **options):
    return json.loads(report_json(source, **options))


def digest(source, **options):
    return {row[0]: row[1:] for row in _engine.validate(source, label="d", options=options)[1]}


# ---- tables whose columns are float64 / int64 / bool / utf8 -------------------------------


def mixed(n=40, seed=0):
    rng = np.random.default_rng(seed)
    f = rng.normal(10, 3, n).tolist()
    f[3], f[7] = None, NAN
    i = rng.integers(-5, 50, n).tolist()
    i[1] = i[9] = None
    b = (rng.random(n) < 0.3).tolist()
    b[4] = None
    s = [["alpha", "beta", "", "N/A", "caf\u00e9", "\u6771\u4eac"][k % 6] for k in range(n)]
    s[2] = s[11] = None
    return pa.table({"f": f, "i": i, "b": b, "s": s})


CONTRACT_TABLES = {
    "mixed with nulls": mixed(),
    "no nulls": pa.table({"x": [1.0, 2.0, 2.0], "n": [3, 3, 3], "t": ["a", "b", "a"],
                          "ok": [True, True, False]}),
    "duplicate rows and constants": pa.table({"k": [1, 1, 2, 2, 2] * 4, "c": [7] * 20,
                                              "s": ["x", "x", "y", "y", "y"] * 4}),
    "all null": pa.table({"i": pa.array([None] * 6, pa.int64()),
                          "s": pa.array([None] * 6, pa.string()),
                          "b": pa.array([None] * 6, pa.bool_()),
                          "f": pa.array([None] * 6, pa.float64())}),
    "sentinels and near constants": pa.table({
        "v": [-999, 1, 2, 3, -999, 4, 5, 6, 7, 8] * 5,
        "s": ["NULL", "a", "b", "none", "a", "b", "a", "b", "a", "-"] * 5,
        "nc": [1.0] * 49 + [2.0]}),
    "zero rows": pa.table({"f": pa.array([], pa.float64()), "i": pa.array([], pa.int64()),
                           "b": pa.array([], pa.bool_())}),
    "zero columns": pa.table({}),
}


class ArrayOnly:
    """A producer with only __arrow_c_array__ (one struct array)."""

    def __init__(self, batch):
        self.batch = batch

    def __arrow_c_array__(self, requested_schema=None):
        return self.batch.__arrow_c_array__()


def as_batch(t):
    return ArrayOnly(pa.RecordBatch.from_pydict(t.to_pydict(), schema=t.schema))


SOURCES = {
    "pyarrow Table": lambda t: t,
    "RecordBatchReader": lambda t: t.to_reader(),
    "stream capsule": lambda t: t.__arrow_c_stream__(),
    "struct array (__arrow_c_array__)": as_batch,
    "polars": pl.from_arrow,
    "pandas (Arrow dtypes)": lambda t: t.to_pandas(types_mapper=pd.ArrowDtype),
    "duckdb relation": lambda t: duckdb.from_arrow(t),
}


@pytest.mark.parametrize("source", SOURCES)
@pytest.mark.parametrize("name", CONTRACT_TABLES)
def test_validate_matches_qev_vetra_on_the_same_data(name, source):
    table = CONTRACT_TABLES[name]
    if source in ("polars", "duckdb relation") and table.num_columns == 0:
        pytest.skip("this producer has no table without columns")
    assert report_json(SOURCES[source](table)) == reference_json(table)


@pytest.mark.parametrize("source", ["pyarrow Table", "polars", "duckdb relation"])
def test_compare_drift_matches_qev_vetra(source):
    train = mixed(60, seed=1)
    test = mixed(50, seed=2)
    shifted = test.set_column(0, "f", pa.array([None if v is None else v + 9
                                                for v in test["f"].to_pylist()]))
    shifted = shifted.append_column("extra", pa.array(range(50)))
    out = json.loads(_engine.compare_drift(SOURCES[source](train), SOURCES[source](shifted),
                                           config={}))
    ref = qv.compare_drift(plain(train)[0], plain(shifted)[0])
    assert out["report_json"] == ref.to_json()
    assert [f["code"] for f in out["findings"]] == ref.finding_codes()
    assert out["findings"], "the shifted table must drift"
    assert (out["n_train"], out["n_test"]) == (60, 50)
    assert out["test_only_columns"] == ["extra"]
    # Findings are in the report JSON's finding form.
    assert list(out["findings"][0]) == ["id", "code", "severity", "message", "column",
                                        "row_range", "sample_size", "evidence", "assumptions",
                                        "suggested_next_checks"]
    config = {"ks_d_warn": 0.9, "ks_d_error": 0.95, "mean_shift_warn": 100.0,
              "mean_shift_error": 200.0, "std_shift_warn": 100.0}
    relaxed = json.loads(_engine.compare_drift(train, shifted, config=config))
    assert relaxed["report_json"] == qv.compare_drift(plain(train)[0], plain(shifted)[0],
                                                      config).to_json()


def test_user_null_masks_merge_with_arrow_nulls():
    table = pa.table({"i": [1, None, 3, 4, 5], "s": ["a", "b", None, "d", "e"]})
    data, masks = plain(table)
    user = {"i": [0, 1], "s": [4], "absent": [2]}
    merged = {"i": [0, 1], "s": [2, 4], "absent": [2]}
    assert masks == {"i": [1], "s": [2]}
    ours = _engine.validate(table, label="dataset", options={"null_masks": user})[0]
    assert ours == qv.validate_dataframe(data, options={"null_masks": merged}).to_json()


# ---- every Arrow type -----------------------------------------------------------------------

# Arrow array -> the same values as _qev_vetra takes them (nulls filled) and the null rows.
ROUND_TRIP = [
    (pa.array([1, None, -3, 127], pa.int8()), np.array([1, 0, -3, 127]), [1]),
    (pa.array([1, None, 3, 255], pa.uint8()), np.array([1, 0, 3, 255]), [1]),
    (pa.array([-32768, None, 3], pa.int16()), np.array([-32768, 0, 3]), [1]),
    (pa.array([65535, None, 3], pa.uint16()), np.array([65535, 0, 3]), [1]),
    (pa.array([-2**31, None, 3], pa.int32()), np.array([-2**31, 0, 3]), [1]),
    (pa.array([2**32 - 1, None, 3], pa.uint32()), np.array([2**32 - 1, 0, 3]), [1]),
    (pa.array([2**63 - 1, None, 3], pa.uint64()), np.array([2**63 - 1, 0, 3]), [1]),
    (pa.array([0.5, None, -1.25, NAN], pa.float32()), np.array([0.5, NAN, -1.25, NAN]), []),
    (pa.array(np.array([0.5, 2, -1], np.float16)).fill_null(0), np.array([0.5, 2.0, -1.0]), []),
    (pa.array([True, None, False], pa.bool_()), np.array([True, False, False]), [1]),
    (pa.array(["a", None, "\u00e9t\u00e9"], pa.large_string()), ["a", "", "\u00e9t\u00e9"], [1]),
    (pa.array(["short", None, "a string longer than twelve bytes"], pa.string_view()),
     ["short", "", "a string longer than twelve bytes"], [1]),
    (pa.array([None, None, None], pa.null()), np.array([NAN, NAN, NAN]), []),
]


@pytest.mark.parametrize("array,values,nulls", ROUND_TRIP, ids=lambda v: str(getattr(v, "type", "")))
def test_every_numeric_and_text_type_reads_as_its_column_kind(array, values, nulls):
    table = pa.table({"c": array, "pad": pa.array(range(len(array)), pa.int64())})
    data = {"c": values, "pad": np.arange(len(array), dtype=np.int64)}
    masks = {"c": nulls} if nulls else {}
    expected = qv.validate_dataframe(data, options={"null_masks": masks}).to_json()
    assert report_json(table) == expected


@pytest.mark.parametrize("array,fmt", [
    (pa.array([10, 3, None, 40], pa.timestamp("s")), "tss:"),
    (pa.array([10, 3, None, 40], pa.timestamp("ms", tz="UTC")), "tsm:UTC"),
    (pa.array([10, 3, None, 40], pa.timestamp("us", tz="Asia/Tokyo")), "tsu:Asia/Tokyo"),
    (pa.array([10, 3, None, 40], pa.timestamp("ns")), "tsn:"),
    (pa.array([10, 3, None, 40], pa.date32()), "tdD"),
    (pa.array([10, 3, None, 40], pa.date64()), "tdm"),
    (pa.array([10, 3, None, 40], pa.duration("us")), "tDu"),
], ids=lambda v: getattr(v, "type", v))
def test_temporal_types_read_as_datetime_in_their_own_unit(array, fmt):
    table = pa.table({"t": array, "other": pa.array([decimal.Decimal("1.5")] * 4)})
    assert _engine.column_unit(table, "t") == fmt
    # Only the time column is read: the decimal column does not matter.
    unit, findings = _engine.detect_temporal_issues(table, time_col="t", max_timestamp=20,
                                                    gap_threshold=25)
    assert unit == fmt
    raw = np.array([10, 3, 3, 40], dtype=np.int64)  # the null takes the time before it
    expected = qv.detect_temporal_issues({"t": raw}, "t",
                                         {"max_timestamp": 20, "gap_threshold": 25})
    assert [f["code"] for f in json.loads(findings)] == expected
    assert report(pa.table({"t": array}))["input"]["column_types"] == {"t": "DateTime"}


def test_dictionaries_read_as_categorical_columns():
    text = ["lo", "hi", None, "lo", "mid", "lo", "hi", None]
    # The same codes and dictionary whatever the index width or level layout.
    reference = report_json(pa.table({"c": pa.array(text).dictionary_encode()}))
    for index in (pa.int8(), pa.int16(), pa.int64(), pa.uint8(), pa.uint16(), pa.uint32(),
                  pa.uint64()):
        encoded = pa.table({"c": pa.array(text).dictionary_encode().cast(
            pa.dictionary(index, pa.string()))})
        assert report_json(encoded) == reference
    for levels in (pa.large_string(), pa.string_view()):
        assert report_json(pa.table({"c": pa.array(text).dictionary_encode().cast(
            pa.dictionary(pa.int32(), levels))})) == reference
    doc = json.loads(reference)
    assert doc["input"]["column_types"] == {"c": "CategoricalAdaptive"}
    # Missing rate from the null rows; distinct values are the dictionary's entries.
    assert digest(pa.table({"c": pa.array(text).dictionary_encode()}))["c"][:2] == (0.25, 3)
    unused = pa.DictionaryArray.from_arrays(pa.array([0, None, 0], pa.int32()),
                                            pa.array(["x", "unused"]))
    assert digest(pa.table({"c": unused}))["c"][:2] == (1 / 3, 2)
    # Field metadata selects the Categorical variant (codes + levels).
    field = pa.field("c", pa.dictionary(pa.int32(), pa.string()),
                     metadata={"qev.kind": "Categorical"})
    tagged = pa.table([pa.array(text).dictionary_encode()], schema=pa.schema([field]))
    assert report(tagged)["input"]["column_types"] == {"c": "Categorical"}
    # Levels plus the rows without one, as a Str column counts its "" rows.
    assert digest(tagged)["c"][:2] == (0.25, 4)


@pytest.mark.parametrize("array,message", [
    (pa.array([1, 2], pa.decimal128(10, 2)),
     "column `c`: unsupported Arrow type d:10,2: cast it to float64 (or to utf8 to keep every "
     "digit)"),
    (pa.array([b"x"], pa.binary()),
     "column `c`: unsupported Arrow type z: cast it to utf8 (string) if it holds text"),
    (pa.array([[1, 2]], pa.list_(pa.int64())),
     "column `c`: unsupported Arrow type +l: cast it to utf8 (e.g. as JSON text), or explode it "
     "into rows"),
    (pa.array([{"a": 1}]),
     "column `c`: unsupported Arrow type +s: cast it to separate columns (unnest the struct)"),
    (pa.array([1], pa.time64("us")),
     "column `c`: unsupported Arrow type ttu: cast it to int64 (time since midnight in its unit) "
     "or to a timestamp"),
    (pa.array([1, 2]).dictionary_encode(),
     "column `c`: unsupported Arrow type dictionary<i,l>: cast it to its value type (decode the "
     "dictionary)"),
    (pa.array([1, 2**63], pa.uint64()),
     "column `c`: uint64 value 9223372036854775808 at row 1 does not fit a signed 64-bit Int: "
     "cast it to float64, or to int64 if values past 9223372036854775807 are errors"),
], ids=lambda v: str(getattr(v, "type", "")))
def test_unsupported_types_raise_type_error_naming_the_cast(array, message):
    with pytest.raises(TypeError, match=re.escape(message)):
        _engine.validate(pa.table({"ok": [1] * len(array), "c": array}), label="d", options={})


# ---- chunks, slices, empty tables --------------------------------------------------------------


def test_chunked_and_sliced_tables_read_like_one_contiguous_table():
    whole = mixed(30, seed=5)
    batches = whole.to_batches(max_chunksize=7)
    chunked = pa.Table.from_batches(batches)
    assert chunked["f"].num_chunks == 5
    assert report_json(chunked) == report_json(whole) == reference_json(whole)
    for offset, length in [(1, 20), (7, 9), (13, 17), (29, 1)]:
        part = chunked.slice(offset, length)
        assert part["s"].chunks[0].offset > 0 or offset % 7 == 0
        assert report_json(part) == reference_json(part.combine_chunks())
    # Each chunk with its own dictionary: merged by the bytes, levels in order
    # of first appearance, the same report as one dictionary holding them all.
    dicts = pa.chunked_array([pa.array(["b", "a", None]).dictionary_encode(),
                              pa.array(["c", "a", "a"]).dictionary_encode()])
    assert dicts.chunks[0].dictionary != dicts.chunks[1].dictionary
    one = pa.DictionaryArray.from_arrays(pa.array([1, None, 2, 1, 1], pa.int32()),
                                         pa.array(["b", "a", "c"]))
    assert report_json(pa.table({"c": dicts}).slice(1)) == report_json(pa.table({"c": one}))
    # Chunks sharing one dictionary (read once) give the unchunked report.
    whole = pa.array(["u", "v", None, "w", "u"] * 30).dictionary_encode()
    shared = pa.chunked_array([whole.slice(0, 40), whole.slice(40, 70), whole.slice(110)])
    assert shared.chunks[0].dictionary.buffers()[1].address == \
        shared.chunks[2].dictionary.buffers()[1].address
    assert report_json(pa.table({"c": shared})) == report_json(pa.table({"c": whole}))


def test_empty_tables_keep_their_column_kinds():
    schema = pa.schema([("f", pa.float64()), ("s", pa.string()), ("c", pa.dictionary(
        pa.int32(), pa.string())), ("t", pa.timestamp("ns"))])
    empty = schema.empty_table()
    doc = report(empty)
    assert doc["input"]["n_rows"] == 0
    assert doc["input"]["column_types"] == {"c": "CategoricalAdaptive", "f": "Float",
                                            "s": "Str", "t": "DateTime"}
    # A reader without batches.
    no_batches = pa.RecordBatchReader.from_batches(schema, [])
    assert report(no_batches)["input"] == doc["input"]
    assert report(pa.table({}))["input"] == {"dataset_label": "dataset", "n_rows": 0,
                                             "n_cols": 0, "column_types": {}}


# ---- dataframe libraries --------------------------------------------------------------------------


def test_pandas_category_datetime_and_string_columns():
    frame = pd.DataFrame({
        "cat": pd.Categorical(["a", "b", None, "a"]),
        "when": pd.to_datetime(["2024-01-01", "2024-01-03", None, "2024-01-02"]).astype(
            "datetime64[ns]"),
        "name": pd.array(["x", None, "y", "z"], dtype="string"),
        "n": pd.array([1, None, 3, 4], dtype="Int64"),
    })
    doc = report(frame)
    assert doc["input"]["column_types"] == {"cat": "CategoricalAdaptive", "n": "Int",
                                            "name": "Str", "when": "DateTime"}
    assert digest(frame)["cat"][:2] == (0.25, 2)
    assert _engine.column_unit(frame, "when") == "tsn:"
    day = 86_400 * 10**9
    unit, findings = _engine.detect_temporal_issues(frame, time_col="when", max_timestamp=None,
                                                    gap_threshold=day + 1)
    base = pd.Timestamp("2024-01-01").value
    raw = np.array([base, base + 2 * day, base + 2 * day, base + day])  # null: the time before
    expected = qv.detect_temporal_issues({"when": raw}, "when", {"gap_threshold": day + 1})
    assert [f["code"] for f in json.loads(findings)] == expected
    # The pandas default string dtype goes through the same stream.
    plain_frame = pd.DataFrame({"s": ["a", None, "b"]})
    assert report(plain_frame)["input"]["column_types"] == {"s": "Str"}
    # Null rows hold "" plus a mask entry, as with _qev_vetra.
    assert report_json(plain_frame) == reference_json(pa.table({"s": ["a", None, "b"]}))


def test_polars_categorical_and_enum():
    frame = pl.DataFrame({
        "cat": pl.Series(["a", "b", None, "a"], dtype=pl.Categorical),
        "enum": pl.Series(["lo", "hi", "lo", None], dtype=pl.Enum(["lo", "mid", "hi"])),
        "s": ["x", None, "y", "x"],
    })
    doc = report(frame)
    assert doc["input"]["column_types"] == {"cat": "CategoricalAdaptive",
                                            "enum": "CategoricalAdaptive", "s": "Str"}
    d = digest(frame)
    assert d["cat"][:2] == (0.25, 2)
    assert d["enum"][:2] == (0.25, 3)  # the enum's levels, used or not
    assert report_json(frame.select("s")) == reference_json(pa.table({"s": ["x", None, "y", "x"]}))


def test_duckdb_relation_reads_like_the_arrow_table():
    rel = duckdb.sql("select range::BIGINT as i, (range % 3)::VARCHAR as s, range / 2.0 as f, "
                     "range % 2 = 0 as b from range(10)")
    table = rel.arrow()
    if isinstance(table, pa.RecordBatchReader):
        table = table.read_all()
    assert report_json(duckdb.sql("select range::BIGINT as i, (range % 3)::VARCHAR as s, "
                                  "range / 2.0 as f, range % 2 = 0 as b from range(10)")) == \
        reference_json(table.cast(pa.schema([("i", pa.int64()), ("s", pa.string()),
                                              ("f", pa.float64()), ("b", pa.bool_())])))


# ---- options ------------------------------------------------------------------------------------


def codes(source, **options):
    return [f["code"] for f in report(source, **options)["findings"]]


def test_every_validate_option_reaches_the_engine():
    table = pa.table({"k": [1, 2, 2, 4], "x": [1.0, -2.0, 3.0, 50.0], "s": ["a", "b", "zz", "a"]})
    found = codes(table, key_column="k", expected_schema={"x": "Int", "gone": "Str"},
                  strict_extra=True,
                  rules=[("non_negative", "x"), ("range", "x", 0.0, 10.0),
                         ("allowed_strings", "s", ["a", "b"]), ("positive", "nope"),
                         ("allowed_ints", "k", [1, 2]), ("allowed_floats", "x", [1.0])])
    for code in ("E9004", "E9012", "E9014", "E9020", "E9021", "E9022"):
        assert code in found
    assert "E9005" in codes(table, key_column="missing")
    # Thresholds and sentinel switches.
    near = pa.table({"v": [1] * 9 + [2]})
    assert digest(near)["v"][3] is False
    assert digest(near, near_constant_threshold=0.85)["v"][3] is True
    sentinel = pa.table({"s": ["x", "y", "MISSING", "x"]})
    assert "E9008" not in codes(sentinel)
    assert "E9008" in codes(sentinel, additional_sentinels=["MISSING"])
    assert "E9008" not in codes(sentinel, additional_sentinels=["MISSING"],
                                auto_detect_sentinels=False)
    # Options given equal the _qev_vetra defaults give the same report.
    defaults = dict(key_column=None, expected_schema=None, strict_extra=False, rules=[],
                    near_constant_threshold=0.99, high_cardinality_ratio=0.5,
                    duplicate_sample_cap=5, auto_detect_sentinels=True, additional_sentinels=[],
                    per_value_lineage=False, null_masks={})
    assert report_json(mixed(), **defaults) == reference_json(mixed())


def test_per_value_lineage_and_digest_shapes():
    table = pa.table({"s": ["Apple", "apple", "APPLE ", "pear", "N/A", "kiwi"]})
    out, dig, lineage = _engine.validate(table, label="d", options={"per_value_lineage": True})
    assert _engine.validate(table, label="d", options={})[2] is None
    assert lineage, "text values have lineage"
    kinds = {"SentinelToNull", "Lowercase", "NormalizeWhitespacePunct", "StripCombiningMarks",
             "RareCategory", "TooManyDistinct"}
    for column, value, stages in lineage:
        assert column == "s" and isinstance(value, str)
        for kind, payload, output, collisions in stages:
            assert kind in kinds
            assert isinstance(payload, tuple) and isinstance(collisions, tuple)
            assert output is None or isinstance(output, str)
    ids = {f["id"] for f in json.loads(out)["findings"] if f["column"] == "s"}
    (name, missing, distinct, const, near, finding_ids), = dig
    assert name == "s" and set(finding_ids) == ids
    assert isinstance(distinct, int) and isinstance(const, bool)


@pytest.mark.parametrize("options,error,message", [
    ({"bogus": 1}, TypeError, "unknown option key 'bogus'"),
    ({"near_constant_threshold": "high"}, TypeError, "option 'near_constant_threshold': "),
    ({"key_column": 3}, TypeError, "option 'key_column': expected str, got int"),
    ({"expected_schema": {"a": 1}}, TypeError, "option 'expected_schema': expected str, got int"),
    ({"rules": [("range", "x", 1.0)]}, TypeError,
     "option 'rules': rule 0: a 'range' rule has 4 items, got 3"),
    ({"rules": [("between", "x")]}, ValueError, "option 'rules': rule 0: unknown rule kind "
                                                "'between'"),
    ({"rules": "x"}, TypeError, "option 'rules': expected a sequence of rule tuples, got str"),
    ({"null_masks": {"a": [-1]}}, OverflowError, "option 'null_masks': column 'a': "),
    ({"duplicate_sample_cap": -1}, OverflowError, "option 'duplicate_sample_cap': "),
], ids=lambda v: str(v)[:30])
def test_bad_options_raise_naming_the_key(options, error, message):
    with pytest.raises(error, match="^" + re.escape(message)):
        _engine.validate(pa.table({"a": [1]}), label="d", options=options)


def test_arguments_are_checked():
    t = pa.table({"a": [1, 2]})
    with pytest.raises(TypeError, match="missing required keyword-only argument: 'options'"):
        _engine.validate(t, label="d")
    with pytest.raises(TypeError):
        _engine.validate(t, "d", {})  # keyword-only
    with pytest.raises(ValueError, match="argument 'threads' must be >= 0, got -1"):
        _engine.validate(t, label="d", options={}, threads=-1)
    with pytest.raises(TypeError, match="argument 'progress' must be None or a callable"):
        _engine.validate(t, label="d", options={}, progress=3)
    with pytest.raises(TypeError, match="unknown config key 'ks'"):
        _engine.compare_drift(t, t, config={"ks": 1})
    with pytest.raises(ValueError, match="option 'mode': "):
        _engine.causal_guardrail(t, target_column=None, config={"mode": "sideways"},
                                 label_text=None, interpret_model_explanation_as_causal=False)
    outputs = {_engine.validate(mixed(), label="d", options={}, threads=n)[0] for n in (0, 1, 4)}
    assert len(outputs) == 1


def test_progress_ends_at_the_total_and_its_exception_propagates():
    calls = []
    table = mixed(40)
    _engine.validate(table, label="d", options={}, progress=lambda done, total: calls.append(
        (done, total)))
    assert calls and calls[-1] == (40 * 4, 40 * 4)
    assert all(done <= total for done, total in calls)
    calls.clear()
    _engine.compare_drift(table, table.slice(0, 10), config={},
                          progress=lambda done, total: calls.append((done, total)))
    assert calls[-1] == (200, 200)

    def stop(done, total):
        raise LookupError("stop here")

    with pytest.raises(LookupError, match="stop here"):
        _engine.validate(table, label="d", options={}, progress=stop)


def test_signatures_follow_the_stub():
    import ast
    import inspect
    import pathlib

    import qev_vetra

    stub = ast.parse(pathlib.Path(qev_vetra.__file__).with_name("_engine.pyi").read_text())
    functions = {f.name: f for f in stub.body if isinstance(f, ast.FunctionDef)}
    assert sorted(functions) == ["causal_guardrail", "column_unit", "compare_drift",
                                 "detect_temporal_issues", "validate"]
    for name, f in functions.items():
        want = [(a.arg, "POSITIONAL_OR_KEYWORD") for a in f.args.args] + \
            [(a.arg, "KEYWORD_ONLY") for a in f.args.kwonlyargs]
        got = [(p.name, p.kind.name) for p in inspect.signature(getattr(_engine, name)).parameters
               .values()]
        assert got == want, name


# ---- causal, temporal, column_unit -------------------------------------------------------------


def test_causal_guardrail_leaves_null_rows_out_of_correlations():
    x = [1, 2, None, 4, 5, None, 7, 8, 9, 10]
    y = [2.0, 4.1, 500.0, 8.2, 9.9, -400.0, 14.1, 16.0, 18.2, 19.9]
    out = json.loads(_engine.causal_guardrail(
        pa.table({"x": x, "y": y}), target_column="y", config={}, label_text="x causes y",
        interpret_model_explanation_as_causal=True))
    keep = [i for i, v in enumerate(x) if v is not None]
    r = np.corrcoef([x[i] for i in keep], [y[i] for i in keep])[0, 1]
    (corr,) = out["correlations"]
    assert (corr["a"], corr["b"], corr["n"]) == ("x", "y", 10)
    assert corr["r"] == pytest.approx(r, rel=1e-12)
    kinds = [w["kind"] for w in out["warnings"]]
    assert "StrongCorrelationNoIntervention" in kinds and "CausalLanguageInLabel" in kinds
    strong = next(w for w in out["warnings"] if w["kind"] == "StrongCorrelationNoIntervention")
    assert strong["columns"] == ["x", "y"] and strong["r"] == pytest.approx(r, rel=1e-12)
    # Without nulls the kinds match _qev_vetra's on the same data.
    full = {"a": np.arange(20.0), "b": np.arange(20.0) * 2 + 1}
    ours = json.loads(_engine.causal_guardrail(pa.table(full), target_column=None, config={},
                                               label_text=None,
                                               interpret_model_explanation_as_causal=False))
    assert [w["kind"] for w in ours["warnings"]] == qv.causal_guardrail(full).warning_kinds()


@pytest.mark.parametrize("times,nulls,expected", [
    # A null is neither a step back to 0 nor a gap.
    ([10, 0, 20, 0, 30], [1, 3], []),
    ([0, 0, 10, 20], [0, 1], []),
    # Real disorder and gaps still show, at their own rows.
    ([10, 0, 5, 100], [1], ["E9050", "E9053"]),
    ([0, 0, 0], [0, 1, 2], []),
])
def test_null_times_take_the_time_before_them(times, nulls, expected):
    column = pa.array([None if i in nulls else t for i, t in enumerate(times)], pa.timestamp("s"))
    _, findings = _engine.detect_temporal_issues(pa.table({"t": column}), time_col="t",
                                                 max_timestamp=None, gap_threshold=50)
    found = json.loads(findings)
    assert [f["code"] for f in found] == expected
    as_int = pa.table({"t": pa.array([None if i in nulls else t for i, t in enumerate(times)],
                                     pa.int64())})
    assert _engine.detect_temporal_issues(as_int, time_col="t", max_timestamp=None,
                                          gap_threshold=50)[1] == findings


def test_missing_columns_are_value_errors():
    t = pa.table({"a": [1, 2]})
    with pytest.raises(ValueError, match=re.escape("time column `t` not found")):
        _engine.detect_temporal_issues(t, time_col="t", max_timestamp=None, gap_threshold=None)
    with pytest.raises(ValueError, match=re.escape("column `b` not found")):
        _engine.column_unit(t, "b")
    assert _engine.column_unit(t.to_batches()[0], "a") == "l"
    assert _engine.column_unit(ArrayOnly(t.to_batches()[0]), "a") == "l"


# ---- hostile producers ------------------------------------------------------------------------------


class Producer:
    def __init__(self, result):
        self.result = result

    def __arrow_c_stream__(self, requested_schema=None):
        if isinstance(self.result, Exception):
            raise self.result
        return self.result


def test_bad_table_objects_raise_clear_errors():
    with pytest.raises(ZeroDivisionError, match="producer broke"):
        _engine.validate(Producer(ZeroDivisionError("producer broke")), label="d", options={})
    with pytest.raises(TypeError, match=re.escape(
            "argument 'table': __arrow_c_stream__() result must be a PyCapsule named "
            "'arrow_array_stream', got int")):
        _engine.validate(Producer(42), label="d", options={})
    schema_capsule, _ = pa.array([1]).__arrow_c_array__()
    with pytest.raises(TypeError, match="got a capsule named 'arrow_schema'"):
        _engine.validate(Producer(schema_capsule), label="d", options={})
    with pytest.raises(TypeError, match="got a capsule named 'arrow_schema'"):
        _engine.validate(schema_capsule, label="d", options={})
    with pytest.raises(TypeError, match=re.escape(
            "argument 'train' must be an Arrow table (an object with __arrow_c_stream__ or "
            "__arrow_c_array__, or an 'arrow_array_stream' PyCapsule), got dict")):
        _engine.compare_drift({"a": [1]}, pa.table({"a": [1]}), config={})
    with pytest.raises(TypeError, match=re.escape(
            "a table must be an Arrow struct of columns (format +s), got format l: pass a table or "
            "record batch, not a single column")):
        _engine.validate(ArrayOnly(pa.array([1, 2])), label="d", options={})
    capsule = pa.table({"a": [1]}).__arrow_c_stream__()
    _engine.validate(capsule, label="d", options={})
    with pytest.raises(ValueError, match="already consumed"):
        _engine.validate(capsule, label="d", options={})


def test_stream_failing_mid_way_raises_and_releases_everything():
    schema = pa.schema([("a", pa.int64()), ("s", pa.string())])
    seen = []

    def batches():
        for k in range(3):
            batch = pa.record_batch({"a": np.arange(10_000) + k, "s": ["v"] * 10_000},
                                    schema=schema)
            seen.append(weakref.ref(batch))
            yield batch
        raise ValueError("source dried up")

    gc.collect()
    before = pa.total_allocated_bytes()
    reader = pa.RecordBatchReader.from_batches(schema, batches())
    with pytest.raises(RuntimeError, match="Arrow stream failed reading batch 3: .*source dried up"):
        _engine.validate(reader, label="d", options={})
    del reader
    gc.collect()
    assert len(seen) == 3
    assert all(ref() is None for ref in seen)
    assert pa.total_allocated_bytes() == before


def test_ctrl_c_inside_a_python_producer_stays_a_keyboard_interrupt():
    schema = pa.schema([("a", pa.int64())])

    def batches():
        yield pa.record_batch({"a": [1, 2]}, schema=schema)
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        _engine.validate(pa.RecordBatchReader.from_batches(schema, batches()), label="d",
                         options={})


@pytest.mark.parametrize("column,message", [
    # Offsets going backwards.
    (pa.Array.from_buffers(pa.string(), 2, [None, pa.py_buffer(np.array([0, 4, 2], np.int32)),
                                            pa.py_buffer(b"abcd")]),
     "column `c` (batch 0): invalid Arrow array: string offsets decrease at row 1"),
    # Bytes that are not UTF-8.
    (pa.Array.from_buffers(pa.string(), 1, [None, pa.py_buffer(np.array([0, 2], np.int32)),
                                            pa.py_buffer(b"\xff\xfe")]),
     "column `c` (batch 0): invalid Arrow array: row 0 is not UTF-8"),
    # A dictionary code past the dictionary.
    (pa.DictionaryArray.from_arrays(pa.array([0, 5], pa.int32()), pa.array(["x", "y"]),
                                    safe=False),
     "column `c` (batch 0): invalid Arrow array: dictionary code 5 at row 1 past the "
     "dictionary's 2 entries"),
])
@pytest.mark.parametrize("threads", [1, 2])
def test_malformed_arrays_are_value_errors(column, message, threads):
    # Among good columns and before another bad one: the first bad column in
    # column order is named, however the columns are spread over threads.
    n = len(column)
    table = pa.table({"a": np.arange(n), "c": column, "s": ["v"] * n, "d": column})
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        _engine.validate(table, label="d", options={}, threads=threads)
