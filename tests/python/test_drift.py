"""compare_drift, validate_and_compare, belief_report and their result classes
as Python sees them; KS D is cross-checked against scipy through the E9039
threshold."""

import json

import numpy as np
import pytest
from scipy import stats

import _qev_vetra as qev

NAN = float("nan")


def codes(train, test, config=None):
    return qev.compare_drift(train, test, config).finding_codes()


# ---- compare_drift --------------------------------------------------------------

CAT_BASE = ["a"] * 30 + ["b"] * 30
CAT_TINY_NEW = ["new"] + ["a"] * 29 + ["b"] * 30
BOOL_HALF = np.array([True, False] * 30)
BOOL_MOSTLY = np.array([False] + [True] * 59)


@pytest.mark.parametrize("train, test, expected", [
    ({}, {}, ["E9036"]),
    ({"x": [1.0] * 50}, {"x": [1.0] * 30}, []),
    ({"x": [1.0] * 50}, {"x": [1.0] * 29}, ["E9036"]),
    # Int against Float compares numerically, Int against Str not at all.
    ({"x": list(range(100, 140))}, {"x": np.arange(100.0, 140.0)}, []),
    ({"x": np.arange(40, dtype=np.int32)}, {"x": ["a"] * 40}, []),
    ({"x": [5.0] * 40}, {"x": [NAN] * 40}, ["E9035"]),
    # Near-zero means skip mean, std and range; the distribution shift stays.
    ({"x": [-1.0, 1.0] * 20}, {"x": [-100.0, 100.0] * 20}, ["E9039"]),
    # Mean 0 -> 1: the relative shift is capped, severity error.
    ({"x": [0.0] * 40}, {"x": [1.0] * 40}, ["E9032", "E9030", "E9039"]),
    # -0.0 and +0.0 are different points for KS.
    ({"x": [-0.0] * 40}, {"x": [0.0] * 40}, ["E9039"]),
    ({"x": [0.0] * 40}, {"x": [0.0] * 40}, []),
    ({"x": [3.0] * 40}, {"x": [3.0] * 36 + [NAN] * 4}, ["E9035"]),
    ({"c": ["a", "a", "b"]}, {"c": ["a", "c"]}, ["E9036", "E9034"]),
    ({"c": CAT_BASE}, {"c": CAT_TINY_NEW}, ["E9034"]),
    ({"c": CAT_BASE}, {"c": CAT_BASE}, []),
    ({"c": BOOL_HALF}, {"c": BOOL_MOSTLY}, ["E9034"]),
    ({"c": BOOL_HALF}, {"c": ["true", "false"] * 30}, []),
    ({"c": list("abc") * 20}, {"c": list("abcdefghijkl") * 5}, ["E9019", "E9018", "E9034"]),
])
def test_compare_drift_findings(train, test, expected):
    assert codes(train, test) == expected


def test_report_members_and_json():
    one = [1]
    r = qev.compare_drift({"b": one, "z": one, "\u00e9": one, 'q"': one},
                          {"y": one, "\u00e9": one, 'q"': one, "c": one})
    assert (r.n_train, r.n_test, r.n_findings) == (1, 1, len(r.finding_codes()))
    assert r.shared_columns == ['q"', "\u00e9"]
    assert r.train_only_columns == ["b", "z"]
    assert r.test_only_columns == ["c", "y"]
    assert r.finding_codes() == ["E9036", "E9037", "E9037", "E9038", "E9038"]
    assert repr(r) == "<InductionRiskReport n_train=1 n_test=1 n_findings=5>"
    text = r.to_json()
    assert " " not in text
    assert list(json.loads(text).items()) == [
        ("n_train", 1), ("n_test", 1), ("shared_columns", ['q"', "\u00e9"]), ("n_findings", 5)]
    assert r.shared_columns is not r.shared_columns
    assert qev.compare_drift({}, {}).to_json() == (
        '{"n_train":0,"n_test":0,"shared_columns":[],"n_findings":1}')


NUM_SHIFT = ({"x": [10.0] * 40}, {"x": [11.5] * 40})  # mean shift 0.15, D = 1
NUM_SPREAD = ({"x": [9.0, 11.0] * 20}, {"x": [8.0, 12.0] * 20})
CAT_TVD = ({"c": ["a", "b"] * 30}, {"c": ["a"] * 40 + ["b"] * 20})  # TVD 1/6
CAT_WIDER = ({"c": ["a", "b"] * 20}, {"c": ["a", "b", "c", "d"] * 10})
CAT_PEAKED = ({"c": ["a", "b", "c"] * 20}, {"c": ["a"] * 56 + ["b", "c"] * 2})
MISSING_5 = ({"x": [1.0] * 40}, {"x": [1.0] * 38 + [NAN] * 2})
NEAR_ZERO = ({"x": [1e-10] * 40}, {"x": [3e-10] * 40})


# Each key of drift_config reaches its own threshold: setting it flips `code`.
@pytest.mark.parametrize("frames, base, key, value, code, present_after", [
    (NUM_SHIFT, {}, "mean_shift_warn", 0.2, "E9030", False),
    (NUM_SHIFT, {"mean_shift_warn": 0.2}, "mean_shift_error", 0.14, "E9030", True),
    (NUM_SPREAD, {}, "std_shift_warn", 1.5, "E9031", False),
    (NUM_SHIFT, {"ks_d_error": 5.0}, "ks_d_warn", 2.0, "E9039", False),
    (NUM_SHIFT, {"ks_d_warn": 5.0}, "ks_d_error", 5.0, "E9039", False),
    (CAT_TVD, {}, "category_tvd_warn", 0.2, "E9034", False),
    (CAT_TVD, {"category_tvd_warn": 0.2}, "category_tvd_error", 0.15, "E9034", True),
    (MISSING_5, {}, "missingness_shift_warn", 0.06, "E9035", False),
    (MISSING_5, {}, "small_sample_threshold", 41, "E9036", True),
    (CAT_WIDER, {}, "cardinality_explosion_ratio", 2.5, "E9018", False),
    (CAT_PEAKED, {}, "entropy_shift_warn", 5.0, "E9019", False),
    (CAT_PEAKED, {}, "entropy_min_distinct", 4, "E9019", False),
    (NEAR_ZERO, {}, "mean_shift_near_zero_threshold", 0.0, "E9030", True),
])
def test_drift_config_keys(frames, base, key, value, code, present_after):
    train, test = frames
    assert (code in codes(train, test, base)) is not present_after
    assert (code in codes(train, test, {**base, key: value, "unknown": object()})) is present_after


def test_drift_config_accepts_float_and_index_protocols():
    class F:
        def __float__(self):
            return 0.2

    assert codes(*NUM_SHIFT, {"mean_shift_warn": F()}) == codes(*NUM_SHIFT, {"mean_shift_warn": 0.2})
    assert "E9036" in codes(*MISSING_5, {"small_sample_threshold": np.int64(41)})
    assert codes(*MISSING_5, {"small_sample_threshold": True, "ks_d_warn": 1}) == ["E9035"]


LIST_TYPE = "'list' object cannot be converted to 'PyDict'"
BAD_INT_LIST = {"a": [1, "x"]}


@pytest.mark.parametrize("args, kwargs, exc, message", [
    ((), {}, TypeError, "compare_drift() missing 2 required positional arguments: 'train' and 'test'"),
    (({}, {}, None, 1), {}, TypeError,
     "compare_drift() takes from 2 to 3 positional arguments but 4 were given"),
    (({}, {}), {"config": {}}, TypeError, "compare_drift() got an unexpected keyword argument 'config'"),
    (({},), {"train": {}}, TypeError, "compare_drift() got multiple values for argument 'train'"),
    (([], {}), {}, TypeError, "argument 'train': " + LIST_TYPE),
    (({}, None), {}, TypeError, "argument 'test': 'NoneType' object cannot be converted to 'PyDict'"),
    (({}, {}, []), {}, TypeError, "argument 'drift_config': " + LIST_TYPE),
    # Every argument's kind is checked before any conversion, then train, test, config.
    ((BAD_INT_LIST, {}, []), {}, TypeError, "argument 'drift_config': " + LIST_TYPE),
    ((BAD_INT_LIST, {"a": 5}, {"ks_d_warn": "x"}), {}, ValueError, "column `a`: TypeError: "),
    (({}, {"a": 5}, {"ks_d_warn": "x"}), {}, ValueError,
     "column `a`: TypeError: column value must be numpy ndarray (f64/i64/bool/f32/i32) or a Python list"),
    (({"\ud800": [1.0]}, {}), {}, UnicodeEncodeError, None),
    (({}, {}, {"ks_d_warn": "x"}), {}, TypeError, None),
    (({}, {}, {"entropy_shift_warn": None}), {}, TypeError, None),
    (({}, {}, {"small_sample_threshold": 1.5}), {}, TypeError, None),
    (({}, {}, {"small_sample_threshold": -1}), {}, OverflowError, None),
    (({}, {}, {"entropy_min_distinct": 2**64}), {}, OverflowError, None),
])
def test_compare_drift_errors(args, kwargs, exc, message):
    with pytest.raises(exc) as info:
        qev.compare_drift(*args, **kwargs)
    if message is not None:
        assert str(info.value).startswith(message)
        assert type(info.value) is exc


def test_hostile_config_values():
    class Boom(Exception):
        pass

    class Raises:
        def __float__(self):
            raise Boom("no float")

    with pytest.raises(Boom, match="^no float$"):
        qev.compare_drift({}, {}, {"ks_d_warn": Raises()})

    train, test = {"x": [10.0] * 40}, {"x": [11.5] * 40}
    config = {}

    class Clears:
        def __float__(self):
            config.clear()
            train.clear()
            test.clear()
            return 0.2

    config["mean_shift_warn"] = Clears()
    config["ks_d_warn"] = 5.0
    # The frames were converted before the config was read; the config value
    # that emptied them still applies, the key after it is gone.
    assert qev.compare_drift(train, test, config).finding_codes() == ["E9032", "E9039"]


def test_compare_drift_is_deterministic_and_order_free():
    rng = np.random.default_rng(3)
    train = {"x": rng.normal(0, 1, 500), "c": [str(v) for v in rng.integers(0, 5, 500)],
             "k": list(rng.integers(0, 9, 500))}
    test = {"k": list(rng.integers(2, 9, 400)), "c": [str(v) for v in rng.integers(0, 9, 400)],
            "x": rng.normal(0.5, 2, 400)}
    first = qev.compare_drift(train, test)
    again = qev.compare_drift(dict(reversed(train.items())), test)
    assert first.finding_codes() == again.finding_codes() != []
    assert first.to_json() == again.to_json()


# ---- KS D against scipy -------------------------------------------------------------


def random_pair(seed):
    rng = np.random.default_rng(seed)
    na, nb = rng.integers(2, 3000, size=2)
    kind = seed % 4
    if kind == 0:  # continuous
        return rng.normal(0, 1, na), rng.normal(0.1, 1.3, nb)
    if kind == 1:  # heavy ties, integer column against float column
        return rng.integers(0, 12, na), rng.integers(1, 12, nb).astype(float)
    if kind == 2:  # NaN dropped before sorting
        a, b = rng.exponential(1.0, na), rng.exponential(1.2, nb)
        a[rng.random(na) < 0.1] = NAN
        b[rng.random(nb) < 0.3] = NAN
        return a, b
    return np.round(rng.normal(0, 3, na), 1), np.round(rng.standard_t(3, nb), 1)


@pytest.mark.parametrize("seed", range(12))
def test_ks_d_matches_scipy(seed):
    a, b = random_pair(seed)
    fa, fb = np.asarray(a, float), np.asarray(b, float)
    d = stats.ks_2samp(fa[~np.isnan(fa)], fb[~np.isnan(fb)], method="asymp").statistic
    assert d > 0

    def fires(threshold):
        config = {"ks_d_warn": threshold, "ks_d_error": 2.0}
        return "E9039" in codes({"x": a}, {"x": b}, config)

    assert fires(d * (1 - 1e-12))
    assert not fires(d * (1 + 1e-12))


# ---- belief_report ------------------------------------------------------------------

DEFAULT_TEXTS = [
    "drift_score = 1.0 by default (no comparison dataframe supplied)",
    "leakage_score = 1.0 by default (Vetra v0 does not infer leakage automatically)",
    "lineage_score = 1.0 by default (no lineage graph supplied)",
]
SCORE_KEYS = ["overall", "schema", "missingness", "drift", "leakage", "lineage", "sample",
              "duplication", "constraint"]

GROUPED = {"a": [1, 1, 1, 1, 2, 3, 4, 5, 6, 7], "e": ["x@aa.bb"] + ["pq"] * 9,
           "c": ["Apple"] * 5 + ["apple"] * 5, "f": [1.5, NAN, 2.5, NAN] + [0.5] * 6}
# GROUPED gives E9080 and E9082 (schema, notice and warning), E9003 (duplication,
# error) and E9090 (constraint, error) among others; the model weights reach
# every group. Scores are the engine's, pinned, in SCORE_KEYS order.
GROUPED_SAMPLE = 0.20629884365560902


@pytest.mark.parametrize("data, model, scores", [
    ({"x": list(range(100))}, None,
     [0.9875983307873509, 1.0, 1.0, 1.0, 1.0, 1.0, 0.9007866462988073, 1.0, 1.0]),
    ({}, None, [0.875, 1.0, 1.0, 1.0, 1.0, 1.0, 0.0, 1.0, 1.0]),
    (GROUPED, None, [0.8420373554569512, 0.78, 0.95, 1.0, 1.0, 1.0, GROUPED_SAMPLE, 0.9, 0.9]),
    (GROUPED, {"info": 0.5, "notice": 0.5, "warning": 0.5, "error": 0.5, "other": "ignored"},
     [0.6445373554569511, 0.0, 0.95, 1.0, 1.0, 1.0, GROUPED_SAMPLE, 0.5, 0.5]),
    (GROUPED, {"warning": -1.0, "error": -1.0, "notice": -1.0},
     [0.8945373554569511, 1.0, 0.95, 1.0, 1.0, 1.0, GROUPED_SAMPLE, 1.0, 1.0]),
    (GROUPED, {"notice": NAN, "warning": NAN, "error": NAN},
     [0.5195373554569511, 0.0, 0.95, 1.0, 1.0, 1.0, GROUPED_SAMPLE, 0.0, 0.0]),
    ({"f": [NAN] * 30, "g": [1.0] * 30}, {},
     [0.8437498510865942, 1.0, 0.5, 1.0, 1.0, 1.0, 0.4999988086927538, 0.75, 1.0]),
])
def test_belief_scores(data, model, scores):
    report = qev.validate_dataframe(data)
    b = qev.belief_report(report, model)
    scores = dict(zip(SCORE_KEYS, scores))
    got = b.score_dict()
    assert list(got) == SCORE_KEYS
    assert got == scores
    assert [b.overall, b.schema_score, b.missingness_score, b.drift_score, b.leakage_score,
            b.lineage_score, b.sample_score, b.duplication_score, b.constraint_score] == \
        [scores[k] for k in SCORE_KEYS]
    assert b.assumptions == json.loads(report.to_json())["assumptions"] + DEFAULT_TEXTS
    assert b.assumptions is not b.assumptions
    assert b.score_dict() is not got
    assert repr(b) == "<BeliefReport overall={:.4f} schema={:.4f} drift={:.4f}>".format(
        scores["overall"], scores["schema"], scores["drift"])


def test_belief_report_reads_without_changing_the_report():
    report = qev.validate_dataframe(GROUPED)
    before = report.to_json()
    qev.belief_report(report, {"error": 1.0})
    assert report.to_json() == before
    assert repr(qev.belief_report(qev.validate_dataframe({"x": list(range(100))}))) == \
        "<BeliefReport overall=0.9876 schema=1.0000 drift=1.0000>"


@pytest.mark.parametrize("args, exc, message", [
    ((), TypeError, "belief_report() missing 1 required positional argument: 'report'"),
    (({},), TypeError, "argument 'report': 'dict' object cannot be converted to 'VetraReport'"),
    ((qev.compare_drift({}, {}),), TypeError,
     "argument 'report': 'InductionRiskReport' object cannot be converted to 'VetraReport'"),
    (("R", []), TypeError, "argument 'model': " + LIST_TYPE),
    (("R", {"error": "x"}), TypeError, None),
    (("R", {"info": None}), TypeError, None),
])
def test_belief_report_errors(args, exc, message):
    report = qev.validate_dataframe({"x": [1.0]})
    args = tuple(report if a == "R" else a for a in args)
    with pytest.raises(exc) as info:
        qev.belief_report(*args)
    if message is not None:
        assert str(info.value) == message


# ---- validate_and_compare ------------------------------------------------------------


def test_validate_and_compare_chains_the_three_reports():
    train = {"x": [0.0, 20.0] * 20, "c": ["a", "b"] * 20, "n": [1.0, NAN] * 20}
    test = {"x": [11.5] * 10, "c": ["a", "b", "c", "d", "e"] * 2, "n": [1.0] * 10}
    # Findings E9018 (notice), E9034 (notice), E9030 and E9036 (warnings), E9035
    # (warning); E9018 does not count toward the drift score.
    config = {"ks_d_warn": 2.0, "ks_d_error": 2.0, "std_shift_warn": 100.0,
              "category_tvd_warn": 2.0, "category_tvd_error": 2.0}
    options = {"null_masks": {"x": [0, 1]}}
    result = qev.validate_and_compare(train, test, "lbl", options, config)
    assert type(result) is tuple and len(result) == 3
    report, drift, belief = result
    assert report.to_json() == qev.validate_dataframe(train, "lbl", options).to_json()
    alone = qev.compare_drift(train, test, config)
    assert drift.to_json() == alone.to_json()
    assert drift.finding_codes() == alone.finding_codes() == \
        ["E9018", "E9034", "E9030", "E9035", "E9036"]

    plain = qev.belief_report(report)
    # The drift score replaces the default 1.0 (one notice and three warnings
    # count); every other score is the plain report's.
    expected = {**plain.score_dict(), "drift": 0.6799999999999999, "overall": 0.8562268928690665}
    got = belief.score_dict()
    assert list(got) == SCORE_KEYS
    assert got == expected
    assert belief.assumptions == [a for a in plain.assumptions
                                  if not a.startswith("drift_score = 1.0")] + [
        "drift_score derived from comparison (5 drift findings)"]

    again = qev.validate_and_compare(train, test, label="lbl", options=options, drift_config=config)
    assert [again[0].to_json(), again[1].to_json(), again[2].score_dict()] == \
        [report.to_json(), drift.to_json(), got]


@pytest.mark.parametrize("args, exc, message", [
    (([], {}), TypeError, "argument 'train': " + LIST_TYPE),
    ((BAD_INT_LIST, []), TypeError, "argument 'test': " + LIST_TYPE),
    ((BAD_INT_LIST, {}, None), TypeError,
     "argument 'label': 'NoneType' object cannot be converted to 'PyString'"),
    ((BAD_INT_LIST, {}, "d", 1), TypeError, "argument 'options': 'int' object cannot be converted to 'PyDict'"),
    ((BAD_INT_LIST, {}, "d", None, 1), TypeError,
     "argument 'drift_config': 'int' object cannot be converted to 'PyDict'"),
    ((BAD_INT_LIST, {"a": 5}, "d", {"config": 1}), ValueError, "column `a`: TypeError: "),
    (({}, {"a": 5}, "d", {"config": 1}), ValueError, "column `a`: TypeError: column value must be"),
    (({}, {}, "d", {"config": 1}, {"ks_d_warn": "x"}), TypeError,
     "validate options `config` must be a dict"),
    (({}, {}, "d", None, {"small_sample_threshold": -1}), OverflowError, None),
    (({}, {}, "d", None, None, None), TypeError,
     "validate_and_compare() takes from 2 to 5 positional arguments but 6 were given"),
])
def test_validate_and_compare_errors(args, exc, message):
    with pytest.raises(exc) as info:
        qev.validate_and_compare(*args)
    assert type(info.value) is exc
    if message is not None:
        assert str(info.value).startswith(message)
