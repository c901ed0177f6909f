"""causal_guardrail with CausalGuardrailReport, and detect_temporal_issues."""

import math

import numpy as np
import pytest

import _qev_vetra as qv

STRONG = "StrongCorrelationNoIntervention"
CONFOUNDER = "LikelyConfounder"
LANGUAGE = "CausalLanguageInLabel"
OBSERVATIONAL = "ObservationalOnly"
EXPLAIN = "ModelExplanationAsCausal"

NAN = math.nan
LINE = {"x": [1.0, 2.0, 3.0, 4.0], "y": [2.0, 4.0, 6.0, 8.0]}


def summary(report):
    return report.n_correlations, report.n_confounder_hints, report.warning_kinds()


# ---- causal_guardrail ---------------------------------------------------------


def confounded():
    # x and z both follow t closely, so each pair is strongly associated.
    rng = np.random.default_rng(3)
    t = rng.standard_normal(400)
    return {"t": t, "x": t + 0.3 * rng.standard_normal(400), "z": t + 0.3 * rng.standard_normal(400)}


@pytest.mark.parametrize(
    "data, kwargs, expected",
    [
        (LINE, {}, (1, 0, [STRONG])),
        ({"x": LINE["x"], "y": [-2.0, -4.0, -6.0, -8.0]}, {}, (1, 0, [STRONG])),
        ({"b": [1, 2, 3], "A": [3.0, 1.0, 2.0]}, {}, (1, 0, [])),
        # Constant columns, also when the mean is inexact and when constant
        # only over the usable rows, correlate with nothing.
        ({"x": [1.0, 2.0, 3.0], "c": [5.0, 5.0, 5.0]}, {}, (0, 0, [])),
        ({"x": list(range(7)), "c": [0.1] * 7}, {}, (0, 0, [])),
        ({"x": [0.1, 0.1, 0.1, 5.0], "y": [1.0, 2.0, 3.0, NAN]}, {}, (0, 0, [])),
        ({"x": [1.0, NAN, 3.0], "y": [NAN, 2.0, 4.0]}, {}, (0, 0, [])),
        ({"x": [1.0], "y": [2.0]}, {}, (0, 0, [])),
        # Only Int and Float columns take part.
        ({"x": [1.0, 2.0, 3.0], "b": np.array([True, False, True]), "s": ["a", "b", "c"]}, {}, (0, 0, [])),
        ({"x": [1.0, 2.0, 3.0], "i": np.array([1, 2, 4], dtype=np.int32)}, {}, (1, 0, [STRONG])),
        # Scale alone must not drop a correlation (products over- or underflow).
        ({"x": [1e100, 2e100, 3e100], "y": [2e100, 4e100, 6e100]}, {}, (1, 0, [STRONG])),
        ({"x": [1e-150, 2e-150, 3e-150], "y": [2e-150, 4e-150, 7e-150]}, {}, (1, 0, [STRONG])),
        ({"x": [1.0, math.inf, 3.0], "y": [1.0, 2.0, 3.0]}, {}, (0, 0, [])),
        ({}, {}, (0, 0, [])),
        ({}, {"label_text": "causes", "interpret_model_explanation_as_causal": True},
         (0, 0, [LANGUAGE, EXPLAIN])),
        (LINE, {"causal_config": {"mode": "observational_only"}}, (1, 0, [OBSERVATIONAL, STRONG])),
        ({"x": [1.0, 2.0, 3.0, 4.0], "y": [2.0, 1.0, 4.0, 3.0]},
         {"causal_config": {"mode": "observational_only"}}, (1, 0, [OBSERVATIONAL])),
        ({"x": [1.0, 2.0]}, {"causal_config": {"mode": "observational_only"}}, (0, 0, [])),
        (LINE, {"causal_config": {"strong_correlation_threshold": 1}}, (1, 0, [STRONG])),
        (LINE, {"causal_config": {"strong_correlation_threshold": NAN}}, (1, 0, [])),
        (LINE, {"causal_config": {"strong_correlation_threshold": np.float32(0.5), "unknown": 1}},
         (1, 0, [STRONG])),
        (confounded(), {"target_column": "t"}, (3, 2, [CONFOUNDER, CONFOUNDER, STRONG, STRONG, STRONG])),
        (confounded(), {"target_column": "missing"}, (3, 0, [STRONG, STRONG, STRONG])),
        (confounded(), {"target_column": "t", "causal_config": {"confounder_threshold": 1.5}},
         (3, 0, [STRONG, STRONG, STRONG])),
        ({"t": ["a", "b", "c"], "x": [1.0, 2.0, 3.0], "z": [1.0, 2.0, 4.0]}, {"target_column": "t"},
         (1, 0, [STRONG])),
    ],
)
def test_correlations_and_warnings(data, kwargs, expected):
    assert summary(qv.causal_guardrail(data, **kwargs)) == expected


def test_confounder_needs_every_link():
    # x and z both follow t but are nearly unrelated to each other.
    rng = np.random.default_rng(5)
    t = rng.standard_normal(5000)
    u, w = rng.standard_normal(5000), rng.standard_normal(5000)
    data = {"t": t, "x": t + 1.2 * u, "z": t - 1.2 * u + 0.1 * w}
    r = np.corrcoef([data["t"], data["x"], data["z"]])
    assert abs(r[0, 1]) >= 0.4 and abs(r[0, 2]) >= 0.4 and abs(r[1, 2]) < 0.4
    report = qv.causal_guardrail(data, target_column="t", causal_config={"strong_correlation_threshold": 2})
    assert summary(report) == (3, 0, [])


@pytest.mark.parametrize(
    "label, keywords, n_matches",
    [
        ("This feature CAUSES churn", None, 1),
        ("evidence of causality", None, 1),  # "causal" is a substring
        ("because the data says so", None, 0),
        ("leads_to and drives and due_to", None, 3),
        ("anything", [], 0),
        ("anything", [""], 1),
        ("x causes y", ["causes", "causes"], 2),
        ("X CAUSES Y", ["CaUsEs"], 1),
        # Full Unicode lower-casing on both sides: final sigma, dotted capital I, Kelvin sign.
        ("ΟΔΥΣΣΕΥΣ", ["οδυσσευς"], 1),
        ("İstanbul", ["i\u0307stanbul"], 1),
        ("\u212a-means", ["k-means"], 1),
        ("STRASSE", ["straße"], 0),
    ],
)
def test_causal_language_scan(label, keywords, n_matches):
    config = None if keywords is None else {"causal_keywords": keywords}
    report = qv.causal_guardrail({}, causal_config=config, label_text=label)
    assert report.warning_kinds() == [LANGUAGE] * n_matches


def test_all_kinds_in_slug_order():
    data = confounded()
    report = qv.causal_guardrail(
        data, target_column="t", causal_config={"mode": "observational_only"},
        label_text="drives", interpret_model_explanation_as_causal=True)
    kinds = report.warning_kinds()
    assert sorted(set(kinds), key=kinds.index) == [LANGUAGE, CONFOUNDER, EXPLAIN, OBSERVATIONAL, STRONG]
    assert report.n_warnings == len(kinds) and kinds is not report.warning_kinds()


@pytest.mark.parametrize(
    "kwargs, exc, text",
    [
        ({"causal_config": {"strong_correlation_threshold": "0.5"}}, TypeError, None),
        ({"causal_config": {"confounder_threshold": None}}, TypeError, None),
        ({"causal_config": {"strong_correlation_threshold": 10**400}}, OverflowError, None),
        ({"causal_config": {"mode": "Default"}}, ValueError,
         "unknown causal mode `Default`; expected `default` or `observational_only`"),
        ({"causal_config": {"mode": ""}}, ValueError,
         "unknown causal mode ``; expected `default` or `observational_only`"),
        ({"causal_config": {"mode": b"default"}}, TypeError, None),
        ({"causal_config": {"causal_keywords": "causes"}}, TypeError, None),
        ({"causal_config": {"causal_keywords": ["causes", 1]}}, TypeError, None),
        # Keys are read in order: the threshold fails before the mode.
        ({"causal_config": {"mode": "nope", "strong_correlation_threshold": "x"}}, TypeError, None),
        ({"causal_config": {"mode": "nope", "causal_keywords": 3}}, ValueError, "unknown causal mode `nope`"),
        ({"causal_config": []}, TypeError, "argument 'causal_config': 'list' object cannot be converted to 'PyDict'"),
        ({"target_column": 3}, TypeError, "argument 'target_column': 'int' object cannot be converted to 'PyString'"),
        ({"label_text": b"x"}, TypeError, "argument 'label_text': 'bytes' object cannot be converted to 'PyString'"),
        ({"interpret_model_explanation_as_causal": 1}, TypeError,
         "argument 'interpret_model_explanation_as_causal': 'int' object cannot be converted to 'PyBool'"),
        ({"colour": 1}, TypeError, "causal_guardrail() got an unexpected keyword argument 'colour'"),
    ],
)
def test_causal_argument_errors(kwargs, exc, text):
    with pytest.raises(exc) as info:
        qv.causal_guardrail(LINE, **kwargs)
    assert type(info.value) is exc
    if text is not None:
        assert str(info.value).startswith(text)


def test_causal_frame_errors_win():
    with pytest.raises(ValueError, match="^column `a`: TypeError:"):
        qv.causal_guardrail({"a": [1, "x"]}, causal_config={"mode": "bad"})
    with pytest.raises(TypeError, match="^argument 'data': 'list' object cannot be converted to 'PyDict'$"):
        qv.causal_guardrail([1])


# ---- detect_temporal_issues -----------------------------------------------------

I64_MIN, I64_MAX = -(2**63), 2**63 - 1


@pytest.mark.parametrize(
    "values, config, codes",
    [
        ([1, 2, 2, 3], None, []),
        ([3, 1, 2], None, ["E9050"]),
        ([5, 4, 3], {"max_timestamp": 100, "gap_threshold": 0}, ["E9050"]),
        ([50, 150, 100, 200, 300, 101], {"max_timestamp": 100}, ["E9050", "E9052"]),
        ([50, 100], {"max_timestamp": 100}, []),
        ([0, 5, 30, 31, 60], {"gap_threshold": 10}, ["E9053"]),
        ([0, 5, 30, 31, 60], {"gap_threshold": 29}, []),
        ([7], {"gap_threshold": -5}, []),
        ([7, 7], {"gap_threshold": -1}, ["E9053"]),
        ([5, 1, 200], {"max_timestamp": 100, "gap_threshold": 50}, ["E9050", "E9052", "E9053"]),
        ([1.9, 1.2], None, []),  # truncation toward zero: 1, 1
        ([-0.5, NAN, 0.7], None, []),  # 0, 0, 0
        ([1.0, NAN], None, ["E9050"]),  # NaN becomes 0
        ([-1e300, 1e300], {"gap_threshold": I64_MAX - 1}, ["E9053"]),  # saturation
        ([1e300, math.inf], {"max_timestamp": I64_MAX}, []),
        (np.array([I64_MIN, I64_MAX]), {"gap_threshold": I64_MAX - 1}, ["E9053"]),
        (np.array([I64_MAX, I64_MIN]), {"gap_threshold": I64_MIN}, ["E9050"]),
        (np.array([1, 2], dtype=np.int32), {"max_timestamp": 1, "other": "ignored"}, ["E9052"]),
        (["a", "b"], {"max_timestamp": 0}, ["E9054"]),
        (np.array([True, False]), {"max_timestamp": 0}, ["E9054"]),
        ([], {"max_timestamp": 0, "gap_threshold": 0}, []),
    ],
)
def test_temporal_codes(values, config, codes):
    assert qv.detect_temporal_issues({"other": list(range(len(values))), "t": values}, "t", config) == codes


def test_temporal_column_lookup():
    assert qv.detect_temporal_issues({}, "t") == ["E9054"]
    assert qv.detect_temporal_issues({"T": [2, 1]}, "t", {"max_timestamp": 0}) == ["E9054"]
    assert qv.detect_temporal_issues({"t": [2, 1]}, time_col="t") == ["E9050"]


@pytest.mark.parametrize(
    "args, exc, text",
    [
        (([1], "t"), TypeError, "argument 'data': 'list' object cannot be converted to 'PyDict'"),
        (({"t": [1]}, 5), TypeError, "argument 'time_col': 'int' object cannot be converted to 'PyString'"),
        (({"t": [1]}, "t", []), TypeError, "argument 'config': 'list' object cannot be converted to 'PyDict'"),
        (({"t": [1]}, "t", {"max_timestamp": 2**63}), OverflowError, None),
        (({"t": [1]}, "t", {"gap_threshold": 1.5}), TypeError, None),
        (({"t": [1]}, "t", {"max_timestamp": None}), TypeError, None),
        (({"t": [1]}, "t", {"max_timestamp": 1, "gap_threshold": "x"}), TypeError, None),
        (({"t": [1, "x"]}, "t", {"max_timestamp": "x"}), ValueError, "column `t`: TypeError:"),
        (({"t": [1]},), TypeError, "detect_temporal_issues() missing 1 required positional argument: 'time_col'"),
    ],
)
def test_temporal_errors(args, exc, text):
    with pytest.raises(exc) as info:
        qv.detect_temporal_issues(*args)
    assert type(info.value) is exc
    if text is not None:
        assert str(info.value).startswith(text)
