"""Every keyword of the entry points: a wrong kind raises TypeError naming the
keyword, a value outside its range (NaN and the infinities included) raises
ValueError naming it, and both happen before any data is read. Then the
wiring: what reaches the native module for valid keywords (checked against a
recording stand-in of it)."""

import datetime as dt
import io
import math
import re
import sys

import numpy as np
import pandas as pd
import pytest

import qev_vetra
from package_fake_engine import FakeEngine

NAN = math.nan


class Untouchable:
    """A table whose use fails loudly: option errors must come first."""

    def __arrow_c_stream__(self, requested_schema=None):
        raise AssertionError("data was read before the options were checked")


BAD_VALIDATE = [
    ("label", 3, TypeError, "label must be a str, got int"),
    ("key_column", 1, TypeError, "key_column must be a str or None, got int"),
    ("expected_schema", ["Int"], TypeError, "expected_schema must be a mapping of column name to type name, got list"),
    ("expected_schema", {"a": int}, TypeError, "expected_schema['a'] must be a type name such as 'Int', 'Float' or 'Str', got type"),
    ("expected_schema", {1: "Int"}, TypeError, "expected_schema keys must be column names (str), got int"),
    ("strict_extra", 1, TypeError, "strict_extra must be True or False, got int"),
    ("strict_extra", "yes", TypeError, "strict_extra must be True or False, got str"),
    ("rules", qev_vetra.Positive("a"), TypeError, "rules must be a sequence of rules; wrap a single rule in a list"),
    ("rules", [("range", "a", 0, 1)], TypeError, "rules must hold only Range, AllowedFloats, AllowedInts, AllowedStrings, NonNegative or Positive rules, got tuple"),
    ("rules", "Positive", TypeError, "rules must be a sequence of qev_vetra rules"),
    ("near_constant_threshold", "0.9", TypeError, "near_constant_threshold must be a number (int or float), got str"),
    ("near_constant_threshold", True, TypeError, "near_constant_threshold must be a number (int or float), got bool"),
    ("near_constant_threshold", NAN, ValueError, "near_constant_threshold must be a finite number in [0, 1], got nan"),
    ("near_constant_threshold", 1.5, ValueError, "near_constant_threshold must be a finite number in [0, 1], got 1.5"),
    ("near_constant_threshold", -0.1, ValueError, "near_constant_threshold must be a finite number in [0, 1], got -0.1"),
    ("high_cardinality_ratio", math.inf, ValueError, "high_cardinality_ratio must be a finite number in [0, inf), got inf"),
    ("high_cardinality_ratio", -1, ValueError, "high_cardinality_ratio must be a finite number in [0, inf), got -1.0"),
    ("high_cardinality_ratio", None, TypeError, "high_cardinality_ratio must be a number (int or float), got NoneType"),
    ("duplicate_sample_cap", 2.0, TypeError, "duplicate_sample_cap must be an int, got float"),
    ("duplicate_sample_cap", False, TypeError, "duplicate_sample_cap must be an int, got bool"),
    ("duplicate_sample_cap", -1, ValueError, "duplicate_sample_cap must be a non-negative integer below 2**64, got -1"),
    ("duplicate_sample_cap", 2**64, ValueError, "duplicate_sample_cap must be a non-negative integer below 2**64"),
    ("auto_detect_sentinels", None, TypeError, "auto_detect_sentinels must be True or False, got NoneType"),
    ("additional_sentinels", "NA", TypeError, "additional_sentinels must be a sequence of str (a list or tuple, not a single str), got str"),
    ("additional_sentinels", ["NA", 0], TypeError, "additional_sentinels must hold only str values, got int"),
    ("per_value_lineage", "no", TypeError, "per_value_lineage must be True or False, got str"),
    ("null_masks", [1, 2], TypeError, "null_masks must be a mapping of column name to row indices, got list"),
    ("null_masks", {"a": "123"}, TypeError, "null_masks['a'] must be a sequence of row indices, got str"),
    ("null_masks", {"a": [1.0]}, TypeError, "null_masks['a'] must hold integer row indices, got float"),
    ("null_masks", {"a": [-1]}, ValueError, "null_masks['a'] holds an invalid row index -1"),
    ("null_masks", {"a": np.array([0.5])}, TypeError, "null_masks['a'] must hold integer row indices, got dtype float64"),
    ("null_masks", {"a": np.array([-2])}, ValueError, "null_masks['a'] holds a negative row index -2"),
    ("null_masks", {3: [1]}, TypeError, "null_masks keys must be column names (str), got int"),
    ("threads", 0, ValueError, "threads must be a positive int (at most 4096) or None for all cores, got 0"),
    ("threads", 1.5, TypeError, "threads must be a positive int or None (all cores), got float"),
    ("threads", True, TypeError, "threads must be a positive int or None (all cores), got bool"),
    ("progress", "bar", TypeError, "progress must be None, True/False or a callable(done, total), got str"),
]


@pytest.mark.parametrize("keyword, value, error, message", BAD_VALIDATE, ids=[f"{c[0]}-{i}" for i, c in enumerate(BAD_VALIDATE)])
def test_validate_rejects_bad_keywords(keyword, value, error, message):
    with pytest.raises(error, match=re.escape(message)):
        qev_vetra.validate(Untouchable(), **{keyword: value})


BAD_DRIFT = [
    ("mean_shift_warn", NAN, ValueError, "mean_shift_warn must be a finite number in [0, inf), got nan"),
    ("mean_shift_error", -0.5, ValueError, "mean_shift_error must be a finite number in [0, inf), got -0.5"),
    ("std_shift_warn", "x", TypeError, "std_shift_warn must be a number (int or float), got str"),
    ("ks_d_warn", 1.5, ValueError, "ks_d_warn must be a finite number in [0, 1], got 1.5"),
    ("ks_d_error", math.inf, ValueError, "ks_d_error must be a finite number in [0, 1], got inf"),
    ("category_tvd_warn", -0.1, ValueError, "category_tvd_warn must be a finite number in [0, 1]"),
    ("category_tvd_error", NAN, ValueError, "category_tvd_error must be a finite number in [0, 1]"),
    ("missingness_shift_warn", 2, ValueError, "missingness_shift_warn must be a finite number in [0, 1], got 2.0"),
    ("small_sample_threshold", 3.0, TypeError, "small_sample_threshold must be an int, got float"),
    ("small_sample_threshold", -3, ValueError, "small_sample_threshold must be a non-negative integer"),
    ("cardinality_explosion_ratio", NAN, ValueError, "cardinality_explosion_ratio must be a finite number"),
    ("entropy_shift_warn", None, TypeError, "entropy_shift_warn must be a number (int or float), got NoneType"),
    ("entropy_min_distinct", "3", TypeError, "entropy_min_distinct must be an int, got str"),
    ("mean_shift_near_zero_threshold", -1e-9, ValueError, "mean_shift_near_zero_threshold must be a finite number"),
    ("threads", -2, ValueError, "threads must be a positive int"),
    ("progress", 1, TypeError, "progress must be None, True/False or a callable(done, total), got int"),
]


@pytest.mark.parametrize("keyword, value, error, message", BAD_DRIFT, ids=[c[0] for c in BAD_DRIFT])
def test_compare_drift_rejects_bad_keywords(keyword, value, error, message):
    with pytest.raises(error, match=re.escape(message)):
        qev_vetra.compare_drift(Untouchable(), Untouchable(), **{keyword: value})


BAD_CAUSAL = [
    ("target_column", 1, TypeError, "target_column must be a str or None, got int"),
    ("strong_correlation_threshold", NAN, ValueError, "strong_correlation_threshold must be a finite number in [0, 1], got nan"),
    ("confounder_threshold", 1.2, ValueError, "confounder_threshold must be a finite number in [0, 1], got 1.2"),
    ("mode", "Default", ValueError, "mode must be 'default' or 'observational_only', got 'Default'"),
    ("mode", None, TypeError, "mode must be a str, got NoneType"),
    ("causal_keywords", "causes", TypeError, "causal_keywords must be a sequence of str (a list or tuple, not a single str), got str"),
    ("label_text", b"x", TypeError, "label_text must be a str or None, got bytes"),
    ("interpret_model_explanation_as_causal", 1, TypeError, "interpret_model_explanation_as_causal must be True or False, got int"),
]


@pytest.mark.parametrize("keyword, value, error, message", BAD_CAUSAL, ids=[c[0] for c in BAD_CAUSAL])
def test_causal_guardrail_rejects_bad_keywords(keyword, value, error, message):
    with pytest.raises(error, match=re.escape(message)):
        qev_vetra.causal_guardrail(Untouchable(), **{keyword: value})


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        (dict(time_col=3), TypeError, "time_col must be a str, got int"),
        (dict(time_col="t", max_timestamp=2**63), ValueError, "max_timestamp must fit in a signed 64-bit integer"),
        (dict(time_col="t", gap_threshold=True), TypeError, "gap_threshold must be an int, got bool"),
    ],
)
def test_detect_temporal_issues_rejects_bad_keywords(kwargs, error, message):
    with pytest.raises(error, match=re.escape(message)):
        qev_vetra.detect_temporal_issues(Untouchable(), **kwargs)


@pytest.fixture
def fake(monkeypatch):
    engine = FakeEngine()
    monkeypatch.setitem(sys.modules, "qev_vetra._engine", engine)
    return engine


def test_validate_hands_the_engine_plain_checked_options(fake):
    rules = [qev_vetra.Range("a", 0, 1), qev_vetra.AllowedStrings("s", ("x",)), qev_vetra.Positive("a")]
    report = qev_vetra.validate(
        {"a": [1.0, 2.0], "s": ["x", None]},
        label="t",
        key_column="a",
        expected_schema={"a": "Float"},
        strict_extra=True,
        rules=rules,
        near_constant_threshold=1,
        high_cardinality_ratio=0.25,
        duplicate_sample_cap=np.int64(2),
        auto_detect_sentinels=False,
        additional_sentinels=("??",),
        per_value_lineage=True,
        null_masks={"a": np.array([1], dtype=np.uint8)},
        threads=3,
    )
    name, call = fake.calls[-1]
    assert name == "validate" and call["label"] == "t" and call["threads"] == 3 and call["progress"] is None
    assert call["options"] == {
        "key_column": "a",
        "expected_schema": {"a": "Float"},
        "strict_extra": True,
        "rules": [("range", "a", 0.0, 1.0), ("allowed_strings", "s", ["x"]), ("positive", "a")],
        "near_constant_threshold": 1.0,
        "high_cardinality_ratio": 0.25,
        "duplicate_sample_cap": 2,
        "auto_detect_sentinels": False,
        "additional_sentinels": ["??"],
        "per_value_lineage": True,
        "null_masks": {"a": [1]},
    }
    assert type(call["options"]["duplicate_sample_cap"]) is int
    # The records built from the native answer.
    assert report.label == "t" and report.n_rows == 2
    assert report.column_digest["a"] == qev_vetra.ColumnDigest("a", 0.0, 1, True, False, ())
    assert report.per_value_lineage == (
        qev_vetra.ValueLineage("s", "Apple", (qev_vetra.LineageStage("Lowercase", (), "apple", ("apple",)),)),
    )
    assert report.lineage("s", "Apple") is report.per_value_lineage[0]
    # The Arrow null of "s" row 1 reached the engine as a null-mask entry: E9001 via null mask.
    assert any(f.code == "E9001" and f.column == "s" for f in report.findings)


def test_threads_none_means_all_cores(fake):
    qev_vetra.validate({"a": [1.0]})
    assert fake.calls[-1][1]["threads"] == 0


def test_progress_callable_reaches_the_engine_and_true_draws_only_on_a_terminal(fake, monkeypatch):
    seen = []
    qev_vetra.validate({"a": [1.0]}, progress=lambda done, total: seen.append((done, total)))
    assert seen == [(0, 2), (2, 2)]

    monkeypatch.setattr(sys, "stderr", io.StringIO())
    qev_vetra.validate({"a": [1.0]}, progress=True)
    assert fake.calls[-1][1]["progress"] is None and sys.stderr.getvalue() == ""

    class Tty(io.StringIO):
        def isatty(self):
            return True

    monkeypatch.setattr(sys, "stderr", Tty())
    qev_vetra.validate({"a": [1.0]}, progress=True)
    out = sys.stderr.getvalue()
    assert out.startswith("\rvalidate [") and "100.0%" in out and out.endswith("\n")


def test_compare_drift_config_has_every_field(fake):
    qev_vetra.compare_drift({"a": [1.0]}, {"a": [2.0]}, ks_d_warn=0.05, small_sample_threshold=1)
    config = fake.calls[-1][1]["config"]
    assert config == {
        "mean_shift_warn": 0.1, "mean_shift_error": 0.3, "std_shift_warn": 0.25, "ks_d_warn": 0.05,
        "ks_d_error": 0.2, "category_tvd_warn": 0.1, "category_tvd_error": 0.25,
        "missingness_shift_warn": 0.05, "small_sample_threshold": 1, "cardinality_explosion_ratio": 2.0,
        "entropy_shift_warn": 0.2, "entropy_min_distinct": 3, "mean_shift_near_zero_threshold": 1e-9,
    }


def test_causal_guardrail_config_and_records(fake):
    report = qev_vetra.causal_guardrail(
        {"x": [1.0, 2.0], "y": [2.0, 4.0]}, target_column="y", mode="observational_only",
        causal_keywords=["drives"], label_text="x drives y",
    )
    call = fake.calls[-1][1]
    assert call["config"] == {"strong_correlation_threshold": 0.7, "confounder_threshold": 0.4,
                              "mode": "observational_only", "causal_keywords": ["drives"]}
    assert call["target_column"] == "y" and call["label_text"] == "x drives y" and call["interpret"] is False
    assert report.observational_only
    assert report.correlations == (qev_vetra.Correlation("x", "y", 1.0, 4),)
    assert report.warnings[0].columns == ("x", "y") and report.warnings[0].r == 1.0
    assert qev_vetra.CausalReport.from_json(report.to_json()) == report


UTC = dt.timezone.utc


@pytest.mark.parametrize(
    "unit, kwargs, expected",
    [
        ("tss:UTC", dict(max_timestamp=dt.datetime(1970, 1, 1, 0, 1, tzinfo=UTC)), (60, None)),
        ("tsm:", dict(max_timestamp=dt.datetime(1970, 1, 1, 0, 0, 1)), (1000, None)),
        ("tsn:", dict(max_timestamp=pd.Timestamp("1970-01-01 00:00:00.000000005")), (5, None)),
        ("tsu:", dict(max_timestamp=np.datetime64("1970-01-02")), (86_400_000_000, None)),
        ("tsu:", dict(max_timestamp=np.datetime64(-1, "ns")), (-1, None)),            # rounded down
        ("tdD", dict(max_timestamp=dt.date(1970, 1, 11), gap_threshold=dt.timedelta(hours=36)), (10, 1)),
        ("tdm", dict(max_timestamp=dt.datetime(1970, 1, 2)), (86_400_000, None)),
        ("tsu:", dict(gap_threshold=dt.timedelta(milliseconds=5)), (None, 5000)),
        ("tsn:", dict(gap_threshold=np.timedelta64(2, "s")), (None, 2_000_000_000)),
        ("tsn:", dict(gap_threshold=pd.Timedelta(nanoseconds=7)), (None, 7)),
        ("tDs", dict(max_timestamp=dt.timedelta(minutes=2)), (120, None)),
        ("tss:", dict(max_timestamp=5, gap_threshold=dt.timedelta(seconds=3)), (5, 3)),
    ],
)
def test_temporal_times_are_converted_to_the_column_unit(fake, unit, kwargs, expected):
    fake.units["t"] = unit
    report = qev_vetra.detect_temporal_issues({"t": [1, 2]}, "t", **kwargs)
    call = fake.calls[-1][1]
    assert (call["max_timestamp"], call["gap_threshold"]) == expected
    assert report.time_type == unit


@pytest.mark.parametrize(
    "unit, kwargs, error, message",
    [
        ("l", dict(max_timestamp=dt.datetime(2020, 1, 1)), TypeError,
         "max_timestamp: time column `t` holds plain numbers (Arrow format 'l'); give an int"),
        ("tss:UTC", dict(max_timestamp=dt.datetime(2020, 1, 1)), ValueError,
         "max_timestamp is a naive datetime but time column `t` has a zone"),
        ("tss:", dict(max_timestamp=dt.datetime(2020, 1, 1, tzinfo=UTC)), ValueError,
         "max_timestamp is a time-zone-aware datetime but time column `t` has no zone"),
        ("tss:", dict(max_timestamp=np.datetime64("NaT")), ValueError, "max_timestamp is NaT"),
        ("tsn:", dict(max_timestamp=np.datetime64("2300-01-01")), ValueError,
         "max_timestamp is beyond the range of the time column's 64-bit values"),
        ("tss:", dict(gap_threshold=np.timedelta64(1, "M")), ValueError, "has no fixed length"),
        ("tss:", dict(gap_threshold=dt.datetime(2020, 1, 1)), TypeError,
         "gap_threshold must be an int, timedelta or numpy.timedelta64"),
        ("tss:", dict(max_timestamp="2020-01-01"), TypeError, "max_timestamp must be an int, datetime, date"),
    ],
)
def test_temporal_time_errors(fake, unit, kwargs, error, message):
    fake.units["t"] = unit
    with pytest.raises(error, match=re.escape(message)):
        qev_vetra.detect_temporal_issues({"t": [1, 2]}, "t", **kwargs)


def test_temporal_missing_column_is_an_error_not_a_finding(fake):
    fake.units["t"] = "tss:"
    with pytest.raises(ValueError, match="time column `nope` not found"):
        qev_vetra.detect_temporal_issues({"t": [1, 2]}, "nope", gap_threshold=dt.timedelta(seconds=1))
