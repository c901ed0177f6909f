"""validate_dataframe as the wiring between Python and the validation
families: list and array columns, None, null masks and the config dict reach
the engine as they should, and the report keeps the engine's order.

The families' texts (messages, evidence, assumptions) are checked field by
field in the engine's tests (validation_findings_test.cc and the family
tests); here a finding is identified by its code, column and counts."""

import json

import numpy as np
import pytest

import _qev_vetra as qev

NAN = float("nan")


def report(data, options=None):
    return json.loads(qev.validate_dataframe(data, options=options).to_json())


def evidence(finding):
    return {e["label"]: e.get("value", (e.get("min"), e.get("max"))) for e in finding["evidence"]}


def strs(n, **at):
    """n distinct non-sentinel strings with the given rows replaced."""
    values = [f"v{i}" for i in range(n)]
    for row, value in at.items():
        values[int(row[1:])] = value
    return values


# (name, frame, options, code, [(column, {evidence label: value})] for every
# finding of that code)
WIRING = [
    # None in a list is a NaN of a Float column, counted as missing.
    ("none_in_list_is_nan", {"x": [1.5, None, 2]}, None, "E9001",
     [("x", {"n_missing": 1, "missingness_rate": 1 / 3})]),
    ("nan_in_array", {"x": np.array([NAN, 1.0, NAN, 2.0])}, None, "E9001",
     [("x", {"n_missing": 2, "missingness_rate": 0.5})]),
    # A mask from the options is a set of rows, united with the NaN rows;
    # rows past the end are reported and ignored; unknown names are inert.
    ("mask_is_a_set", {"i": list(range(10))}, {"null_masks": {"i": [7, 3, 3]}}, "E9001",
     [("i", {"n_missing": 2, "missingness_rate": 0.2, "type": "Int"})]),
    ("mask_unites_with_nan", {"x": [NAN, 1.0, 2.0, 3.0]}, {"null_masks": {"x": [0, 2, 9]}},
     "E9001", [("x", {"n_missing": 2, "missingness_rate": 0.5})]),
    ("mask_past_the_end", {"x": [NAN, 1.0, 2.0, 3.0]}, {"null_masks": {"x": [0, 2, 9]}},
     "E9006", [("x", {"out_of_bounds_indices": 1, "column_length": 4, "sample_oob": "9"})]),
    ("mask_of_unknown_column", {"x": [1.0, 2.0]}, {"null_masks": {"y": [0, 5]}}, "E9006", []),
    # Without a mask the non-Float columns say missingness cannot be seen.
    ("types_without_mask", {"b": np.array([True, False]), "s": ["p", "q"], "i": [1, 2]}, None,
     "E9002", [("b", {"type": "Bool"}), ("i", {"type": "Int"}), ("s", {"type": "Str"})]),
    # Detected sentinels become a mask, merged with the caller's.
    ("sentinels_merge_with_mask", {"s": strs(100, r2="NA", r9="NA", r5="")},
     {"null_masks": {"s": [2, 50]}}, "E9001",
     [("s", {"n_missing": 4, "missingness_rate": 0.04, "type": "Str"})]),
    # The config dict is not read: auto-detection stays on, thresholds stay.
    ("config_dict_is_ignored", {"s": strs(10, r0="null")},
     {"config": {"auto_detect_sentinels": False}}, "E9008",
     [("s", {"n_sentinel_rows": 1, "sentinel_rate": 0.1, "sentinels_seen": '"null": 1'})]),
    ("config_threshold_is_ignored", {"i": [0] * 397 + [1, 2, 3]},
     {"config": {"near_constant_threshold": 0.999}}, "E9011",
     [("i", {"top_freq_ratio": 0.9925, "distinct": 4})]),
    # Extreme Python ints and NumPy int32 arrays arrive as Int values.
    ("huge_python_ints", {"x": [10 + i % 10 for i in range(38)] + [2**63 - 1, -2**63]}, None,
     "E9041", [("x", {"n_extreme": 2, "sample": "row38=9223372036854776000,row39=-9223372036854776000",
                      "iqr_q1_q3": (12.0, 17.0)})]),
    ("int32_array", {"i": np.arange(36, dtype=np.int32) % 12 - 3}, None, "E9023",
     [("i", {"n_distinct": 12, "value_range": (-3.0, 8.0), "range_density": 1.0,
             "distinct_values": "-3,-2,-1,0,1,2,3,4"})]),
    ("bool_scalars_in_list", {"b": [np.bool_(True)] + [np.bool_(False)] * 199}, None, "E9011",
     [("b", {"top_freq_ratio": 0.995, "distinct": 2})]),
]


@pytest.mark.parametrize("data, options, code, expected", [c[1:] for c in WIRING],
                         ids=[c[0] for c in WIRING])
def test_frame_and_options_reach_the_families(data, options, code, expected):
    found = [f for f in report(data, options)["findings"] if f["code"] == code]
    assert sorted((f["column"], evidence(f)) for f in found) == sorted(expected)


OUTLIER_BASE = [10 + i % 10 for i in range(40)]
for _row, _value in ((10, 28), (4, 250), (17, -80), (30, 999), (35, 500)):
    OUTLIER_BASE[_row] = _value
OUTLIER_FLOAT = [NAN] + [float(v) for v in OUTLIER_BASE] + [NAN] * 4
OUTLIER_FLOAT[5] = 250.5


def test_report_counts_match_findings_and_order():
    data = {
        "x": OUTLIER_FLOAT,
        "s": strs(45, r1="NA", r2="NA", r3="NA"),
        "i": np.array([1, 2, 3, 4, 5] * 9, dtype=np.int64),
        "b": [np.bool_(True)] * 45,
    }
    rep = qev.validate_dataframe(data, "lbl")
    doc = json.loads(rep.to_json())
    assert doc["input"] == {"dataset_label": "lbl", "n_rows": 45, "n_cols": 4,
                            "column_types": {"b": "Bool", "i": "Int", "s": "Str", "x": "Float"}}
    levels = ["info", "notice", "warning", "error"]
    keys = [(levels.index(f["severity"]), f["code"], f["column"] is not None, f["column"] or "")
            for f in doc["findings"]]
    assert keys == sorted(keys)
    assert rep.finding_codes() == [f["code"] for f in doc["findings"]]
    assert doc["severity_counts"] == {s: sum(f["severity"] == s for f in doc["findings"])
                                      for s in levels}
    assert set(rep.finding_codes()) >= {"E9001", "E9002", "E9007", "E9008", "E9010", "E9023",
                                        "E9040", "E9041"}
    # The per-column digest is kept in the report but not written to JSON.
    assert list(doc) == ["schema_version", "run_id", "input", "severity_counts", "findings",
                         "assumptions"]


def test_same_data_from_lists_and_arrays_gives_same_report():
    base = [float(v) for v in OUTLIER_BASE]
    as_lists = {"x": base, "i": [1, 2, 3] * 13 + [-999]}
    as_arrays = {"x": np.array(base), "i": np.array(as_lists["i"], dtype=np.int64)}
    as_narrow = {"x": np.array(base, dtype=np.float32), "i": np.array(as_lists["i"], dtype=np.int32)}
    texts = {qev.validate_dataframe(d).to_json() for d in (as_lists, as_arrays, as_narrow)}
    assert len(texts) == 1
