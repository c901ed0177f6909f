"""The records people work with: Report read from the engine's JSON (round
trips, pickling, the JSON writer's bytes, filters, pandas and HTML forms),
the rule classes, the code catalogue, policy gates and belief scores."""

import dataclasses
import json
import pickle
import re
from pathlib import Path

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import _qev_vetra
import qev_vetra
from qev_vetra import _json

NAN = float("nan")
ROOT = Path(__file__).resolve().parents[2]


def engine_report(data, masks=None, label="dataset"):
    return _qev_vetra.validate_dataframe(data, label=label, options={"null_masks": masks or {}})


def rich_frame():
    n = 60
    return {
        "age": np.array([np.nan if i % 7 == 0 else 30.0 + i % 11 for i in range(n - 3)] + [999.0, -1.0, 1e-5]),
        "city": [["Oslo", "oslo", "NA", "Rome ", "Rome", "café", "cafe\u0301"][i % 7] for i in range(n)],
        "mail": [f"u{i}@example.com" if i % 2 else "x" for i in range(n)],
        "code": np.array([i % 4 for i in range(n)], dtype=np.int64),
        "flag": np.array([i % 9 == 0 for i in range(n)]),
        "weird \"name\"\t<b>": [f"v{i % 3}\x01\\" for i in range(n)],
    }


@pytest.fixture(scope="module")
def report_text():
    return engine_report(rich_frame(), {"code": [1, 2, 500]}, label="ppl \"x\"").to_json()


def test_report_fields_come_from_the_engine_json(report_text):
    r = qev_vetra.Report.from_json(report_text)
    doc = json.loads(report_text)
    assert r.to_json() is report_text
    assert (r.label, r.run_id, r.n_rows, r.n_cols) == ('ppl "x"', doc["run_id"], 60, 6)
    assert r.column_types == doc["input"]["column_types"]
    assert r.severity_counts == doc["severity_counts"]
    assert r.codes() == [f["code"] for f in doc["findings"]]
    assert [f.to_dict() for f in r.findings] == [
        {**f, "evidence": [{**e, **({"value": float(e["value"])} if e["kind"] in ("ratio", "metric") else {})}
                           for e in f["evidence"]]}
        for f in doc["findings"]
    ]
    assert r.assumptions == tuple(doc["assumptions"])


def test_json_writer_reproduces_the_engine_bytes(report_text):
    r = qev_vetra.Report.from_json(report_text)
    again = _json.report(r.label, r.n_rows, r.n_cols, r.column_types, r.findings, r.assumptions, r.run_id)
    assert again == report_text
    for f, obj in zip(r.findings, json.loads(report_text)["findings"]):
        assert json.loads(f.to_json()) == obj


@pytest.mark.parametrize(
    "value, text",
    [(0.0, "0.0"), (-0.0, "-0.0"), (1.0, "1.0"), (0.25, "0.25"), (1e-5, "1e-5"), (0.0001, "0.0001"),
     (1e16, "1e16"), (9999999999999998.0, "9999999999999998.0"), (2.5e20, "2.5e20"), (1.5e-7, "1.5e-7"),
     (123.25, "123.25"), (-3e-300, "-3e-300"), (NAN, '"NaN"'), (float("inf"), '"Infinity"'),
     (float("-inf"), '"-Infinity"')],
)
def test_json_numbers(value, text):
    assert _json.number(value) == text


def test_json_strings_escape_like_the_engine():
    assert _json.string('q"b\\t\tn\nr\r\x01\x1f\x7f/é\b\f') == '"q\\"b\\\\t\\tn\\nr\\r\\u0001\\u001f\x7f/é\\u0008\\u000c"'


def test_read_report_round_trip_and_pickling(report_text):
    r = qev_vetra.Report.from_json(report_text, column_digest=[("age", 0.5, 3, False, False, ("ab",))])
    back = qev_vetra.read_report(r.to_json())
    assert back.to_json() == report_text
    assert back == dataclasses.replace(r, column_digest=None)
    assert pickle.loads(pickle.dumps(r)) == r
    assert pickle.loads(pickle.dumps(r)).to_json() == report_text
    assert hash(back) == hash(qev_vetra.read_report(report_text))


def test_findings_with_nan_evidence_stay_equal_after_pickling():
    r = qev_vetra.Report.from_json(engine_report({"a": [float("nan")] * 3}).to_json())
    assert pickle.loads(pickle.dumps(r)) == r


@pytest.mark.parametrize(
    "text, message",
    [('{"schema_version":2,', "schema_version mismatch: got 2, expected 1"),
     ("{ ", "expected '\"', got ' ' at pos 2")],
)
def test_read_report_errors_are_the_engine_reader_messages(text, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        qev_vetra.read_report(text)
    with pytest.raises(TypeError, match="json_text must be a str, got bytes"):
        qev_vetra.read_report(b"{}")


def test_reports_are_frozen(report_text):
    r = qev_vetra.Report.from_json(report_text)
    with pytest.raises(dataclasses.FrozenInstanceError):
        r.label = "x"
    with pytest.raises(TypeError):
        r.severity_counts["error"] = 0
    with pytest.raises(AttributeError):
        r.findings[0].evidence[0].label = "x"


def test_filters(report_text):
    r = qev_vetra.Report.from_json(report_text)
    assert [f.severity for f in r.at_least("warning")] == [f.severity for f in r.findings if f.severity in ("warning", "error")]
    assert r.at_least("info") == r.findings
    assert sum(len(v) for v in r.by_column().values()) == len(r.findings)
    assert all(f.column == c for c, fs in r.by_column().items() for f in fs)
    assert all(f.code == c for c, fs in r.by_code().items() for f in fs)
    assert r.findings[0].get("nope") is None
    with pytest.raises(ValueError, match=re.escape("severity must be one of info, notice, warning, error; got 'fatal'")):
        r.at_least("fatal")


def test_to_pandas_has_one_row_per_finding(report_text):
    r = qev_vetra.Report.from_json(report_text)
    df = r.to_pandas()
    assert len(df) == len(r.findings)
    assert list(df["code"]) == r.codes()
    first = r.findings[0]
    assert df.loc[0, "evidence"] == {e.label: e.value for e in first.evidence}


def test_html_escapes_every_user_text(report_text):
    hostile = '<script>alert("x")</script>&'
    r = qev_vetra.Report.from_json(engine_report({hostile: ["NA"] * 12}, label=hostile).to_json())
    html = r._repr_html_()
    assert "<script>" not in html and "&lt;script&gt;" in html
    assert "alert(&quot;x&quot;)" in html
    assert html.count("<tr>") == len(r.findings) + 1
    assert "<script>" not in qev_vetra.Report.from_json(report_text)._repr_html_()
    gate = qev_vetra.apply_policy(r, {"requirements": [{"code": "E9001", "owner": hostile}]})._repr_html_()
    assert "<script>" not in gate and "&lt;script&gt;" in gate


def test_repr_shows_what_matters(report_text):
    r = qev_vetra.Report.from_json(report_text)
    c = r.severity_counts
    assert repr(r) == (
        f"<Report 'ppl \"x\"' 60 rows x 6 cols, {len(r.findings)} findings: {c['error']} error, "
        f"{c['warning']} warning, {c['notice']} notice, {c['info']} info; run {r.run_id}>"
    )


RULES = [
    (qev_vetra.Range("a", 0, 120), "Range(column='a', min=0.0, max=120.0)", ("range", "a", 0.0, 120.0), 0),
    (qev_vetra.AllowedFloats("a", [0.5, -0.0]), "AllowedFloats(column='a', values=(0.5, -0.0))",
     ("allowed_floats", "a", [0.5, -0.0]), 1),
    (qev_vetra.AllowedInts("a", range(3)), "AllowedInts(column='a', values=(0, 1, 2))", ("allowed_ints", "a", [0, 1, 2]), 2),
    (qev_vetra.AllowedStrings("a", ["x", "y"]), "AllowedStrings(column='a', values=('x', 'y'))",
     ("allowed_strings", "a", ["x", "y"]), 3),
    (qev_vetra.NonNegative("a"), "NonNegative(column='a')", ("non_negative", "a"), 4),
    (qev_vetra.Positive("a"), "Positive(column='a')", ("positive", "a"), 5),
]


@pytest.mark.parametrize("rule, text, engine, index", RULES)
def test_rules_are_frozen_comparable_and_readable(rule, text, engine, index):
    assert repr(rule) == text
    assert rule._engine() == engine
    assert rule.kind_index == index
    assert rule == pickle.loads(pickle.dumps(rule)) and hash(rule) == hash(eval("qev_vetra." + text))
    with pytest.raises(dataclasses.FrozenInstanceError):
        rule.column = "b"


@pytest.mark.parametrize(
    "make, error, message",
    [
        (lambda: qev_vetra.Range(1, 0, 1), TypeError, "Range: column must be a str, got int"),
        (lambda: qev_vetra.Range("a", "0", 1), TypeError, "Range: min must be a number, got str"),
        (lambda: qev_vetra.Range("a", 0, float("nan")), ValueError, "Range: a bound is NaN; use -math.inf or math.inf"),
        (lambda: qev_vetra.Range("a", 5, 1), ValueError, "Range: min 5.0 is greater than max 1.0"),
        (lambda: qev_vetra.AllowedInts("a", [1.5]), TypeError, "AllowedInts: each value must be an int, got float"),
        (lambda: qev_vetra.AllowedInts("a", [True]), TypeError, "AllowedInts: each value must be an int, got bool"),
        (lambda: qev_vetra.AllowedInts("a", [2**63]), ValueError, "AllowedInts: value 9223372036854775808 does not fit"),
        (lambda: qev_vetra.AllowedStrings("a", "xy"), TypeError, "AllowedStrings: values must be a sequence"),
        (lambda: qev_vetra.AllowedStrings("a", ["x", 1]), TypeError, "AllowedStrings: each value must be a str, got int"),
        (lambda: qev_vetra.AllowedFloats("a", 1.0), TypeError, "AllowedFloats: values must be a sequence"),
        (lambda: qev_vetra.NonNegative(None), TypeError, "NonNegative: column must be a str, got NoneType"),
    ],
)
def test_rule_arguments_are_checked(make, error, message):
    with pytest.raises(error, match=re.escape(message)):
        make()


# The finding codes the engine can emit, per family, as its documentation lists them.
EMITTED = """E9001 E9002 E9006 E9007 E9008 E9003 E9004 E9005 E9020 E9021 E9022 E9010 E9011 E9015 E9012 E9013
E9014 E9040 E9041 E9023 E9024 E9016 E9017 E9080 E9081 E9086 E9082 E9083 E9084 E9085 E9090 E9091 E9092 E9093
E9018 E9019 E9030 E9031 E9032 E9034 E9035 E9036 E9037 E9038 E9039 E9050 E9052 E9053 E9054""".split()


def test_codes_cover_every_emitted_code():
    assert sorted(qev_vetra.CODES) == sorted(EMITTED)
    assert list(qev_vetra.CODES) == sorted(qev_vetra.CODES)
    for code, info in qev_vetra.CODES.items():
        assert info.code == code
        assert info.source in ("validate", "compare_drift", "detect_temporal_issues")
        assert info.meaning and info.severity and info.action and info.family


def test_codes_cover_every_code_literal_in_the_engine_sources():
    # A code starts a string literal where a check builds its finding (E9072 only ever
    # appears inside a longer text).
    literals = set()
    for path in (ROOT / "engine" / "src").rglob("*.[ch]*"):
        literals |= set(re.findall(r'"(E90\d\d)"', path.read_text(encoding="utf-8", errors="replace")))
    assert literals, "engine sources not found"
    assert literals == set(qev_vetra.CODES)


def test_codes_cover_what_the_engine_emits_in_practice(report_text):
    drift = _qev_vetra.compare_drift({"a": [1.0, 2.0] * 20, "s": ["x", "y"] * 20, "t": [1.0]*40},
                                     {"a": [5.0, 9.0] * 3, "s": ["z", "w", "v"] * 2, "u": [1.0]*6})
    temporal = _qev_vetra.detect_temporal_issues({"t": [5, 4, 100]}, "t", {"max_timestamp": 50, "gap_threshold": 1})
    seen = set(qev_vetra.read_report(report_text).codes()) | set(drift.finding_codes()) | set(temporal)
    assert seen <= set(qev_vetra.CODES)
    assert len(seen) > 15


def test_readme_holds_the_generated_code_table():
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    assert qev_vetra._codes.markdown_table() in readme


POLICIES = [
    {},
    {"suppressions": [{"code": "E9001", "column": "age", "reason": "known"}]},
    {"suppressions": [{"code": "E9002"}, {"code": "E9002", "column": "c*", "reason": "later"}],
     "owners": [{"team": "ml", "code": "E9014"}, {"team": "data", "column": "*i*"}, {"team": "all"}],
     "requirements": [{"code": "E9001"}, {"code": "E9090", "operator": "lte", "threshold": 2},
                      {"code": "E9002", "operator": "==", "threshold": 0, "owner": "ops"}]},
    {"requirements": [{"code": "E9999", "operator": ">", "threshold": 0}]},
]


@pytest.mark.parametrize("policy", POLICIES)
def test_apply_policy_agrees_with_the_engine(report_text, policy):
    r = qev_vetra.read_report(report_text)
    engine = _qev_vetra.apply_policy(_qev_vetra.parse_report_json(report_text), policy)
    result = qev_vetra.apply_policy(r, policy)
    assert result.remaining_codes() == engine.remaining_codes()
    assert (result.n_suppressed, result.n_remaining, result.n_attributions) == (
        engine.n_suppressed, engine.n_remaining, engine.n_attributions)
    assert result.gate_fails == engine.gate_fails()
    assert result.all_requirements_satisfied == engine.all_requirements_satisfied()
    doc = json.loads(result.to_json())
    assert doc["gate_fails"] == result.gate_fails and len(doc["remaining"]) == result.n_remaining
    assert pickle.loads(pickle.dumps(result)) == result
    assert repr(result).startswith("<PolicyResult gate ")


def test_policy_detail_names_the_rule(report_text):
    r = qev_vetra.read_report(report_text)
    result = qev_vetra.apply_policy(r, POLICIES[2])
    assert {s.rule_index for s in result.suppressed} == {0}
    assert all(s.finding.code == "E9002" for s in result.suppressed)
    assert [q.observed for q in result.requirements][0] == sum(1 for f in result.remaining if f.code == "E9001")
    assert result.requirements[1].operator == "le"
    teams = {o.finding_id: o.team for o in result.owners}
    for f in result.remaining:
        expected = "ml" if f.code == "E9014" else "data" if f.column is not None and "i" in f.column else "all"
        assert teams[f.id] == expected


@pytest.mark.parametrize(
    "policy, error, message",
    [
        ([], TypeError, "policy must be a mapping"),
        ({"suppressions": {"code": "E9001"}}, TypeError, "policy['suppressions'] must be a list of dicts, got dict"),
        ({"owners": ["data"]}, TypeError, "policy['owners'][0] must be a dict, got str"),
        ({"suppressions": [{"reason": "x"}]}, ValueError, "SuppressionRule needs `code`"),
        ({"requirements": [{"code": "E9001", "operator": "=<"}]}, ValueError,
         "unknown requirement operator `=<` (expected one of eq_zero/lt/le/gt/ge/eq)"),
    ],
)
def test_policy_errors(report_text, policy, error, message):
    with pytest.raises(error, match=re.escape(message)):
        qev_vetra.apply_policy(qev_vetra.read_report(report_text), policy)
    with pytest.raises(TypeError, match="report must be a qev_vetra Report or DriftReport"):
        qev_vetra.apply_policy(report_text, {})


def drift_report():
    train = {"a": np.arange(50, dtype=np.float64), "s": ["x", "y"] * 25}
    test = {"a": np.arange(10, dtype=np.float64) + 40, "s": ["z"] * 10}
    engine = _qev_vetra.compare_drift(train, test)
    findings = [
        {"id": "0000000000000001", "code": "E9039", "severity": "error", "message": "numeric distribution shift in `a`",
         "column": "a", "row_range": None, "sample_size": 60,
         "evidence": [{"kind": "metric", "label": "ks_d", "value": 0.8}], "assumptions": [], "suggested_next_checks": []},
        {"id": "0000000000000002", "code": "E9036", "severity": "warning", "message": "test set has only 10 rows",
         "column": None, "row_range": None, "sample_size": 60,
         "evidence": [{"kind": "count", "label": "n_test", "value": 10}], "assumptions": [], "suggested_next_checks": []},
        {"id": "0000000000000003", "code": "E9018", "severity": "notice", "message": "category cardinality",
         "column": "s", "row_range": None, "sample_size": 60, "evidence": [], "assumptions": [], "suggested_next_checks": []},
    ]
    doc = {"n_train": 50, "n_test": 10, "shared_columns": ["a", "s"], "train_only_columns": [],
           "test_only_columns": [], "findings": findings, "report_json": engine.to_json()}
    return qev_vetra.DriftReport.from_json(json.dumps(doc))


def test_drift_report_records_and_gating():
    d = drift_report()
    assert d.codes() == ["E9039", "E9036", "E9018"]
    assert d.findings[0].get("ks_d").value == 0.8
    assert d.severity_counts == {"info": 0, "notice": 1, "warning": 1, "error": 1}
    assert pickle.loads(pickle.dumps(d)) == d
    assert qev_vetra.DriftReport.from_json(d.to_json()) == d
    gate = qev_vetra.apply_policy(d, {"suppressions": [{"code": "E9036"}],
                                      "requirements": [{"code": "E9039"}, {"code": "E9018", "operator": "le", "threshold": 1}]})
    assert gate.gate_fails and [r.satisfied for r in gate.requirements] == [False, True]
    assert sorted(gate.remaining_codes()) == ["E9018", "E9039"]
    assert "E9039" in d._repr_html_()


def test_belief_matches_the_engine_including_missingness_from_the_digest():
    data = {"a": np.array([1.0, NAN, 3.0, NAN] * 10), "b": np.arange(40, dtype=np.int64)}
    engine_report_ = _qev_vetra.validate_dataframe(data)
    expected = _qev_vetra.belief_report(engine_report_).score_dict()
    digest = [("a", 0.5, 3, False, False, ()), ("b", 0.0, 40, False, False, ())]
    r = qev_vetra.Report.from_json(engine_report_.to_json(), column_digest=digest)
    got = qev_vetra.belief(r)
    assert got.score_dict() == expected
    assert got.assumptions == tuple(_qev_vetra.belief_report(engine_report_).assumptions)
    # Without a digest (a report read back from JSON) missingness stays 1.0, as in the engine.
    assert qev_vetra.belief(qev_vetra.read_report(r.to_json())).missingness == 1.0


@pytest.mark.parametrize(
    "model, error, message",
    [({"fatal": 1.0}, ValueError, "model keys must be info, notice, warning or error, got 'fatal'"),
     ({"error": float("nan")}, ValueError, "model['error'] must be a finite number"),
     ([0.1], TypeError, "model must be a mapping of severity to weight, got list")],
)
def test_belief_model_is_checked(report_text, model, error, message):
    with pytest.raises(error, match=re.escape(message)):
        qev_vetra.belief(qev_vetra.read_report(report_text), model=model)


texts = st.text(st.characters(blacklist_categories=("Cs",)), max_size=12)


@settings(max_examples=60, deadline=None)
@given(label=texts, name=texts, values=st.lists(texts, min_size=1, max_size=12),
       floats=st.lists(st.floats(width=64), min_size=1, max_size=12))
def test_json_writer_matches_the_engine_on_any_text_and_number(label, name, values, floats):
    n = min(len(values), len(floats))
    data = {name: values[:n], name + "#f": np.array(floats[:n])}
    text = _qev_vetra.validate_dataframe(data, label=label).to_json()
    r = qev_vetra.Report.from_json(text)
    assert _json.report(r.label, r.n_rows, r.n_cols, r.column_types, r.findings, r.assumptions, r.run_id) == text
    assert qev_vetra.read_report(text) == r
