"""parse_report_json: write -> read -> write gives identical bytes for reports
of varied frames, derived values are recomputed, the reader's error texts
reach Python as ValueError, and no malformed text gets past it."""

import json

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import _qev_vetra as qev

FRAMES = {
    "no columns": ({}, None),
    "empty column": ({"a": []}, None),
    "all missing": ({"a": [None, None, None]}, None),
    "floats": ({"x": np.array([0.0, -0.0, 1e-300, 5e-324, 1e300, np.nan, np.inf, -np.inf, 0.1, 1e16]),
                "y": np.arange(10.0) ** 3}, None),
    "ints and keys": ({"id": np.array([1, 1, 2, 3, 2**62, -2**63, 0, 0], dtype=np.int64),
                       "k": np.zeros(8, dtype=np.int32)}, None),
    "odd strings": ({'col "q"\n': ['a"b', "back\\slash", "tab\there", "\x01ctl", "\u00e9", "\U0001F600",
                                   "", "N/A", "NULL", "  padded ", "\u200b", "\x7f"]}, None),
    "categories": ({"c": ["Alpha", "alpha", "ALPHA", "al-pha", "beta", "Beta ", "gamma", "\u0430lpha"] * 4,
                    "b": np.array([True, False] * 16)}, None),
    "pii": ({"mail": ["a@example.com", "b@example.org", "x", "y"] * 3,
             "phone": ["+1 415 555 0100", "555-0100", "", "n/a"] * 3,
             "key": ["sk_live_" + "a" * 24, "b", "c", "d"] * 3}, None),
    "options": ({"m": [1.0, 2.0, 3.0, 4.0]},
                {"dataset_label": "lbl \"\u00e9\"\x1f", "null_masks": {"m": [0, 2], "absent": [9]}}),
    "wide": ({f"c{i}": np.arange(20.0) * i for i in range(30)}, None),
    # Both neighbours of the lower quartile are -inf.
    "infinite quartile": ({"x": [float("-inf")] * 12 + [float(v) for v in range(1, 29)]}, None),
}


def roundtrip(report):
    text = report.to_json()
    back = qev.parse_report_json(text)
    assert back.to_json() == text
    assert qev.emit_report_json(back) == text
    assert (back.n_findings, back.severity_counts, back.finding_codes()) == (
        report.n_findings, report.severity_counts, report.finding_codes())
    return text


@pytest.mark.parametrize("data, options", FRAMES.values(), ids=FRAMES.keys())
def test_write_read_write_is_identical(data, options):
    roundtrip(qev.validate_dataframe(data, "frame", options))


COLUMN = st.one_of(
    st.lists(st.one_of(st.none(), st.floats()), max_size=30),
    st.lists(st.one_of(st.none(), st.integers(-2**63, 2**63 - 1)), max_size=30),
    st.lists(st.one_of(st.none(), st.text(max_size=6)), max_size=30),
    st.lists(st.sampled_from(["a", "A", "a ", "b", "N/A", "", "\u00e9", "e\u0301"]), max_size=30),
)


@settings(max_examples=150, deadline=None, database=None,
          suppress_health_check=[HealthCheck.too_slow])
@given(st.lists(COLUMN, min_size=1, max_size=5), st.text(max_size=8))
def test_write_read_write_is_identical_for_generated_frames(columns, label):
    n = min(len(c) for c in columns)
    data = {f"c{i}\u00e9": c[:n] for i, c in enumerate(columns)}
    roundtrip(qev.validate_dataframe(data, label))


def minimal(findings="", assumptions=""):
    return ('{"schema_version":1,"run_id":"x","input":{"dataset_label":"d","n_rows":0,"n_cols":0,'
            '"column_types":{}},"severity_counts":{"info":0,"notice":0,"warning":0,"error":0},'
            f'"findings":[{findings}],"assumptions":[{assumptions}]}}')


def finding(code='"E9001"', message='"m"', evidence=""):
    return (f'{{"id":"","code":{code},"severity":"error","message":{message},"column":null,'
            f'"row_range":null,"sample_size":0,"evidence":[{evidence}],"assumptions":[],'
            '"suggested_next_checks":[]}')


def test_derived_values_are_recomputed():
    report = qev.validate_dataframe({"x": [1.0, None, 3.0]})
    doc = json.loads(report.to_json())
    doc["run_id"] = "ffffffffffffffff"
    doc["severity_counts"] = {"info": 9, "notice": 9, "warning": 9, "error": 9}
    doc["findings"] = doc["findings"][::-1]
    for f in doc["findings"]:
        f["id"] = "not an id"
    back = qev.parse_report_json(json.dumps(doc, separators=(",", ":")) + " trailing text")
    assert back.to_json() == report.to_json()
    assert back.severity_counts == report.severity_counts


@pytest.mark.parametrize("code", ['"E\\"9\\\\"', '"\\u0001\\n"', '"\\u00e9\\ud83d\\ude00"', '""'])
def test_any_code_the_reader_accepts_is_written_back_as_valid_json(code):
    back = qev.parse_report_json(minimal(finding(code=code)))
    text = back.to_json()
    assert json.loads(text)["findings"][0]["code"] == json.loads(code)
    assert back.finding_codes() == [json.loads(code)]
    assert qev.parse_report_json(text).to_json() == text


# Each reader text is checked in the engine's tests; here a few show that the
# text reaches Python unchanged as ValueError, non-ASCII bytes included.
@pytest.mark.parametrize("text, message", [
    ("", "expected '{', got EOF"),
    ('{"schema_version":2,', "schema_version mismatch: got 2, expected 1"),
    ('{"schema_version":1\u00e9', "expected ',', got '\u00e9' at pos 21"),
    (minimal(finding().replace('"error"', '"fatal\u00e9"')), "unknown severity: fatal\u00e9"),
])
def test_reader_errors_reach_python_as_value_error(text, message):
    with pytest.raises(ValueError) as e:
        qev.parse_report_json(text)
    assert type(e.value) is ValueError
    assert str(e.value) == message


def test_every_cut_of_a_document_is_rejected_cleanly():
    text = qev.validate_dataframe(FRAMES["odd strings"][0]).to_json()
    for end in range(len(text)):
        with pytest.raises(ValueError):
            qev.parse_report_json(text[:end])


@pytest.mark.parametrize("arg, exc, message", [
    (b"{}", TypeError, "argument 'json': 'bytes' object cannot be converted to 'PyString'"),
    (None, TypeError, "argument 'json': 'NoneType' object cannot be converted to 'PyString'"),
    ('{"schema_version":1,"run_id":"\ud800"', UnicodeEncodeError, None),
])
def test_argument_errors(arg, exc, message):
    with pytest.raises(exc) as e:
        qev.parse_report_json(arg)
    if message is not None:
        assert str(e.value) == message


def test_text_by_keyword():
    assert qev.parse_report_json(json=minimal()).n_findings == 0
