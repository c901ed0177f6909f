"""StreamingValidator: chunked ingestion, its lifecycle and error texts, and
the report compared with validating the retained rows at once."""

import json
import math

import numpy as np
import pytest

import _qev_vetra as qv

FINALIZED = "StreamingValidator already finalized"
TYPE_CHANGED = "ingest_chunk: column type changed mid-stream"


def rows(begin, end):
    """Rows [begin, end) of a mixed frame with repeating rows and a Bool that
    does not follow the other columns' period."""
    r = range(begin, end)
    return {
        "id": [i % 7 for i in r],
        "x": [(i % 7) * 0.5 if i % 9 else None for i in r],
        "s": ["three" if i % 7 == 3 else "other" for i in r],
        "b": np.array([(i % 7) % 3 == 0 for i in r], dtype=bool),
    }


def stream(chunks, label="lbl", config=None, options=None):
    v = qv.StreamingValidator(label, config)
    for c in chunks:
        v.ingest_chunk(c)
    return v.into_report(options)


def label_of(report):
    return json.loads(report.to_json())["input"]["dataset_label"]


@pytest.mark.parametrize(
    "bounds, cap, kept",
    [
        ([(0, 40), (40, 41), (41, 95)], 1000, 95),  # fits the cap
        ([(0, 60), (60, 120)], 100, 100),
        ([(0, 60), (60, 120)], 10, 10),  # cap inside the first chunk
        ([(0, 150)], None, 150),
    ],
)
def test_report_equals_validating_retained_rows(bounds, cap, kept):
    config = None if cap is None else {"sample_cap": cap, "distinct_cap": 3}
    streamed = stream([rows(b, e) for b, e in bounds], config=config)
    at_once = qv.validate_dataframe(rows(0, kept), "lbl")
    assert streamed.n_rows == kept
    # Row-wise findings (duplicate rows in particular) match only when every
    # retained row, Bool column included, is a row that was really ingested.
    assert "E9003" in at_once.finding_codes() or kept < 8
    assert streamed.to_json() == at_once.to_json()


def test_labels_and_empty_stream():
    v = qv.StreamingValidator("mine")
    v.ingest_chunk({})  # no columns: still no schema
    empty = v.into_report()
    assert (empty.n_rows, empty.n_cols, empty.n_findings, label_of(empty)) == (0, 0, 0, "mine")
    assert label_of(stream([rows(0, 5)], options={})) == "stream"
    assert label_of(stream([rows(0, 5)], options={"dataset_label": ""})) == "lbl"
    assert label_of(stream([rows(0, 5)], options={"dataset_label": "x"})) == "x"
    nothing_kept = json.loads(stream([rows(0, 30)], config={"sample_cap": 0}).to_json())["input"]
    assert (nothing_kept["n_rows"], nothing_kept["column_types"]) == (
        0, {"b": "Bool", "id": "Int", "s": "Str", "x": "Float"})
    assert label_of(stream([rows(0, 5)], label="dataset")) == label_of(qv.StreamingValidator().into_report())


@pytest.mark.parametrize(
    "second, text",
    [
        ({"b": [1], "a": [1]}, 'ingest_chunk: column schema mismatch. expected ["a", "b"], got ["b", "a"]'),
        ({"a": [1], "b": ["x"], "c\t\u00a0\"": [1]},
         'ingest_chunk: column schema mismatch. expected ["a", "b"], got ["a", "b", "c\\t\\u{a0}\\""]'),
        ({"a": [1]}, 'ingest_chunk: column schema mismatch. expected ["a", "b"], got ["a"]'),
        ({}, 'ingest_chunk: column schema mismatch. expected ["a", "b"], got []'),
        # The failing column comes after a valid one: "a" must not grow.
        ({"a": [7], "b": [1.0]}, TYPE_CHANGED),
        ({"a": [1.5], "b": ["y"]}, TYPE_CHANGED),
        ({"a": np.array([1.0]), "b": ["y"]}, TYPE_CHANGED),
        ({"a": [7], "b": [math.nan]}, TYPE_CHANGED),  # NaN is a Float value, not a missing type
        ({"a": [True], "b": [np.bool_(True)]}, TYPE_CHANGED),
    ],
)
def test_rejected_chunk_changes_nothing(second, text):
    first = {"a": [1, 2], "b": ["p", "q"]}
    v = qv.StreamingValidator("lbl")
    v.ingest_chunk(first)
    with pytest.raises(ValueError) as info:
        v.ingest_chunk(second)
    assert str(info.value) == text
    assert str(info.value).count("ingest_chunk: ") == 1
    v.ingest_chunk({"a": [3], "b": ["r"]})  # still collecting
    expected = qv.validate_dataframe({"a": [1, 2, 3], "b": ["p", "q", "r"]}, "lbl")
    assert v.into_report().to_json() == expected.to_json()


def test_first_chunk_fixes_the_types():
    v = qv.StreamingValidator()
    v.ingest_chunk({"a": [None]})  # Float: the first chunk decides
    with pytest.raises(ValueError, match=f"^{TYPE_CHANGED}$"):
        v.ingest_chunk({"a": [1]})


@pytest.mark.parametrize("missing", [[], [None, None]])
def test_untyped_column_takes_the_stream_type(missing):
    first = {"i": [5], "f": [0.5], "s": ["x"], "b": [np.bool_(True)]}
    n = len(missing)
    v = qv.StreamingValidator("lbl")
    v.ingest_chunk(first)
    v.ingest_chunk({k: list(missing) for k in first})
    v.ingest_chunk({"i": [6], "f": [None], "s": [None], "b": [None]})
    expected = {
        "i": [5] + [0] * n + [6],
        "f": [0.5] + [None] * n + [None],
        "s": ["x"] + [""] * n + [""],
        "b": np.array([True] + [False] * n + [False]),
    }
    assert v.into_report().to_json() == qv.validate_dataframe(expected, "lbl").to_json()


def test_lifecycle():
    v = qv.StreamingValidator()
    v.ingest_chunk({"a": [1]})
    with pytest.raises(TypeError, match="^argument 'options': 'list' object cannot be converted to 'PyDict'$"):
        v.into_report([])
    v.ingest_chunk({"a": [2]})  # a bad argument does not finalize
    with pytest.raises(TypeError, match="validate options `config` must be a dict"):
        v.into_report({"config": 1})
    # Past the argument check the validator is finalized, even on failure.
    for call in (v.into_report, lambda: v.ingest_chunk({"a": [3]})):
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == FINALIZED
    with pytest.raises(TypeError, match="^argument 'chunk'"):
        v.ingest_chunk([1])  # argument errors still come first


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda: qv.StreamingValidator(config={"sample_cap": -1}), OverflowError, None),
        (lambda: qv.StreamingValidator(config={"distinct_cap": 2**64}), OverflowError, None),
        (lambda: qv.StreamingValidator(config={"sample_cap": "10"}), TypeError, None),
        (lambda: qv.StreamingValidator(config=[]), TypeError,
         "argument 'config': 'list' object cannot be converted to 'PyDict'"),
        (lambda: qv.StreamingValidator(None), TypeError,
         "argument 'label': 'NoneType' object cannot be converted to 'PyString'"),
        (lambda: qv.StreamingValidator("a", None, 1), TypeError,
         "StreamingValidator.__new__() takes from 0 to 2 positional arguments but 3 were given"),
        (lambda: qv.StreamingValidator().ingest_chunk(), TypeError,
         "StreamingValidator.ingest_chunk() missing 1 required positional argument: 'chunk'"),
        (lambda: qv.StreamingValidator().ingest_chunk({"a": [1, 2], "b": [1]}), ValueError,
         'DataFrame::from_columns failed: ColumnLengthMismatch { expected: 2, got: 1, column: "b" }'),
        (lambda: qv.StreamingValidator().ingest_chunk({"a": [{}]}), ValueError,
         "column `a`: TypeError: column list element type not supported: dict"),
        (lambda: qv.StreamingValidator().into_report(options=None, extra=1), TypeError,
         "StreamingValidator.into_report() got an unexpected keyword argument 'extra'"),
    ],
)
def test_argument_errors(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc
    if text is not None:
        assert str(info.value) == text


def test_keyword_arguments_and_results():
    v = qv.StreamingValidator(config={"sample_cap": 5, "unknown": "ignored"})
    assert v.ingest_chunk(chunk={"a": [1]}) is None
    assert isinstance(v.into_report(options={}), qv.VetraReport)


class Reenters:
    """An int-like element whose conversion calls back into the validator."""

    def __init__(self, action):
        self.action = action

    def __index__(self):
        self.action()
        return 9


def test_reentrant_calls_during_conversion():
    v = qv.StreamingValidator("lbl")
    v.ingest_chunk({"a": [1]})
    v.ingest_chunk({"a": [2, Reenters(lambda: v.ingest_chunk({"a": [3]}))]})
    assert v.into_report().to_json() == qv.validate_dataframe({"a": [1, 3, 2, 9]}, "lbl").to_json()

    w = qv.StreamingValidator()
    reports = []

    def finalize_once():
        if not reports:
            reports.append(w.into_report())

    with pytest.raises(ValueError, match=f"^{FINALIZED}$"):
        w.ingest_chunk({"a": [Reenters(finalize_once)]})
    assert reports[0].n_rows == 0
