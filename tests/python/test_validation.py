"""The validation families as Python reaches them through validate_dataframe:
Str, Int, Float and Bool columns from lists and NumPy arrays, and null masks.

Each case is a small frame and the findings of one code it must produce
(compared on severity, message, column, sample size and evidence in order);
codes a case does not name are not looked at."""

import json

import numpy as np
import pytest

qev = pytest.importorskip("_qev_vetra")
if not hasattr(qev, "validate_dataframe"):
    pytest.skip("validate_dataframe is not registered in this build", allow_module_level=True)

NAN = float("nan")


def report(data, options=None):
    return json.loads(qev.validate_dataframe(data, options=options).to_json())


def of_code(doc, code):
    return [f for f in doc["findings"] if f["code"] == code]


def ev(finding):
    out = []
    for e in finding["evidence"]:
        if e["kind"] == "range":
            out.append(("range", e["label"], (e["min"], e["max"])))
        else:
            out.append((e["kind"], e["label"], e["value"]))
    return out


def F(severity, message, column, sample_size, evidence, **extra):
    return dict(severity=severity, message=message, column=column, sample_size=sample_size,
                evidence=evidence, **extra)


def check(doc, code, expected):
    got = of_code(doc, code)
    assert len(got) == len(expected), [f["message"] for f in got]
    # Same code and column are ordered by id; compare in message order.
    got.sort(key=lambda f: f["message"])
    expected = sorted(expected, key=lambda f: f["message"])
    for g, e in zip(got, expected):
        assert g["row_range"] is None
        for key, value in e.items():
            actual = ev(g) if key == "evidence" else g[key]
            assert actual == value, (key, g)


def floats_with_nan(n, n_nan):
    a = np.arange(n, dtype=np.float64)
    a[:n_nan] = NAN
    return a


# ---- missingness --------------------------------------------------------

MISSING = [
    ("float_nan_no_mask", {"x": floats_with_nan(100, 10)}, None, "E9001", [
        F("warning", "10 of 100 values in `x` are missing", "x", 100,
          [("count", "n_missing", 10), ("ratio", "missingness_rate", 0.1)],
          assumptions=["NaN values treated as missing"],
          suggested_next_checks=["inspect a sample of missing rows",
                                 "decide imputation strategy or drop policy"])]),
    ("float_mask_with_oob_e9006", {"x": floats_with_nan(100, 10)},
     {"null_masks": {"x": [500, 12, 11, 10]}}, "E9006", [
         F("warning", "null mask for `x` contains 1 out-of-bounds index(es); these will be ignored",
           "x", 100, [("count", "out_of_bounds_indices", 1), ("count", "column_length", 100),
                      ("sample", "sample_oob", "500")])]),
    # Rows 0-9 are NaN; the mask adds 10-12 and repeats NaN row 3 (counted once).
    ("float_mask_union", {"x": floats_with_nan(100, 10)},
     {"null_masks": {"x": [3, 10, 11, 12, 500]}}, "E9001", [
         F("warning", "13 of 100 values in `x` are missing", "x", 100,
           [("count", "n_missing", 13), ("ratio", "missingness_rate", 0.13)],
           assumptions=["NaN values treated as missing",
                        "user-supplied null mask combined with NaN positions (union)"])]),
    ("int_mask_is_a_set", {"i": list(range(10))}, {"null_masks": {"i": [7, 3, 3]}}, "E9001", [
        F("warning", "2 of 10 values in `i` are missing (via null mask)", "i", 10,
          [("count", "n_missing", 2), ("ratio", "missingness_rate", 0.2), ("sample", "type", "Int")],
          assumptions=["missingness derived from caller-supplied NullMask"],
          suggested_next_checks=["decide imputation strategy or drop policy"])]),
    ("oob_only_mask", {"i": list(range(10))}, {"null_masks": {"i": [10, 11, 99, 12]}},
     "E9006", [
         F("warning", "null mask for `i` contains 4 out-of-bounds index(es); these will be ignored",
           "i", 10, [("count", "out_of_bounds_indices", 4), ("count", "column_length", 10),
                     ("sample", "sample_oob", "10,11,12")])]),
    ("oob_only_mask_no_e9001", {"i": list(range(10))}, {"null_masks": {"i": [10]}}, "E9001", []),
    ("oob_only_mask_no_e9002", {"i": list(range(10))}, {"null_masks": {"i": [10]}}, "E9002", []),
    ("unknown_mask_name_is_inert", {"x": [1.0, 2.0]}, {"null_masks": {"y": [0, 5]}}, "E9006", []),
    ("bool_and_str_without_mask", {"b": np.array([True, False]), "s": ["p", "q"]}, None, "E9002", [
        F("info", "column `b` is of type `Bool`; no null mask supplied so missingness cannot be "
          "inferred", "b", 2, [("sample", "type", "Bool")],
          assumptions=["Vetra treats only Float NaN as missing without a null mask",
                       "supply ValidateOptions.null_masks to mark null rows explicitly"],
          suggested_next_checks=["if missingness matters here, build a NullMask::from_indices(...) "
                                 "for this column"]),
        F("info", "column `s` is of type `Str`; no null mask supplied so missingness cannot be "
          "inferred", "s", 2, [("sample", "type", "Str")])]),
    ("complete_int_still_e9002", {"i": np.arange(5)}, None, "E9002", [
        F("info", "column `i` is of type `Int`; no null mask supplied so missingness cannot be "
          "inferred", "i", 5, [("sample", "type", "Int")])]),
    ("rate_half_is_error", {"x": floats_with_nan(1000, 500)}, None, "E9001", [
        F("error", "500 of 1000 values in `x` are missing", "x", 1000,
          [("count", "n_missing", 500), ("ratio", "missingness_rate", 0.5)])]),
    ("rate_0499_is_warning", {"x": floats_with_nan(1000, 499)}, None, "E9001", [
        F("warning", "499 of 1000 values in `x` are missing", "x", 1000,
          [("count", "n_missing", 499), ("ratio", "missingness_rate", 0.499)])]),
    ("rate_00999_is_notice", {"x": floats_with_nan(10000, 999)}, None, "E9001", [
        F("notice", "999 of 10000 values in `x` are missing", "x", 10000,
          [("count", "n_missing", 999), ("ratio", "missingness_rate", 0.0999)])]),
    ("none_in_list_is_nan", {"x": [1.5, None, 2]}, None, "E9001", [
        F("warning", "1 of 3 values in `x` are missing", "x", 3,
          [("count", "n_missing", 1), ("ratio", "missingness_rate", 1 / 3)])]),
]

# ---- sentinels ----------------------------------------------------------


def strs(n, **at):
    """n distinct non-sentinel strings with the given rows replaced."""
    values = [f"v{i}" for i in range(n)]
    for row, value in at.items():
        values[int(row[1:])] = value
    return values


SENTINELS = [
    ("e9008_counts_rows_and_lists_keys_in_byte_order",
     {"s": strs(100, r2="NA", r9="NA", r5="")}, None, "E9008", [
         F("info", "auto-detected 3 string-sentinel value(s) in `s` (3.0% of rows); folded into the "
           "effective null mask", "s", 100,
           [("count", "n_sentinel_rows", 3), ("ratio", "sentinel_rate", 0.03),
            ("sample", "sentinels_seen", '"": 1, "NA": 2')],
           assumptions=["Built-in sentinels: ?, NA, N/A, NULL, null, nan, NaN, None, -, ``",
                        "Set ValidationConfig.auto_detect_sentinels = false to disable",
                        "Use ValidationConfig.additional_sentinels for dataset-specific conventions"],
           suggested_next_checks=[
               "Confirm the sentinel encodes 'missing' here — some columns legitimately use `-` or "
               "`NA`", "If false positive, opt out and supply a manual NullMaskMap"])]),
    # The detected rows become a null mask: E9001 "(via null mask)" instead of E9002.
    ("e9008_rows_reach_missingness", {"s": strs(100, r2="NA", r9="NA", r5="")}, None, "E9001", [
        F("notice", "3 of 100 values in `s` are missing (via null mask)", "s", 100,
          [("count", "n_missing", 3), ("ratio", "missingness_rate", 0.03), ("sample", "type", "Str")])]),
    ("e9008_rows_merge_with_caller_mask", {"s": strs(100, r2="NA", r9="NA", r5="")},
     {"null_masks": {"s": [2, 50]}}, "E9001", [
         F("notice", "4 of 100 values in `s` are missing (via null mask)", "s", 100,
           [("count", "n_missing", 4), ("ratio", "missingness_rate", 0.04), ("sample", "type", "Str")])]),
    ("e9008_no_e9002", {"s": strs(100, r2="NA")}, None, "E9002", []),
    ("e9008_at_most_three_keys_quoted",
     {"s": strs(400, r0="?", r1="nan", r2="NaN", r3="None", r4="-", r5="-")}, None, "E9008", [
         F("info", "auto-detected 6 string-sentinel value(s) in `s` (1.5% of rows); folded into the "
           "effective null mask", "s", 400,
           [("count", "n_sentinel_rows", 6), ("ratio", "sentinel_rate", 0.015),
            ("sample", "sentinels_seen", '"-": 2, "?": 1, "NaN": 1')])]),
    # 1/400 * 100 is exactly 0.25: one decimal, ties to even.
    ("e9008_percent_ties_to_even", {"s": strs(400, r7="N/A")}, None, "E9008", [
        F("info", "auto-detected 1 string-sentinel value(s) in `s` (0.2% of rows); folded into the "
          "effective null mask", "s", 400,
          [("count", "n_sentinel_rows", 1), ("ratio", "sentinel_rate", 0.0025),
           ("sample", "sentinels_seen", '"N/A": 1')])]),
    ("near_sentinels_are_values",
     {"s": strs(20, r0=" NA", r1="na", r2="Nan", r3="NA ", r4="none", r5="Null", r6="??")},
     None, "E9008", []),
    # Python cannot change the config: auto-detection stays on.
    ("config_dict_is_ignored", {"s": strs(10, r0="null")},
     {"config": {"auto_detect_sentinels": False}}, "E9008", [
         F("info", "auto-detected 1 string-sentinel value(s) in `s` (10.0% of rows); folded into "
           "the effective null mask", "s", 10,
           [("count", "n_sentinel_rows", 1), ("ratio", "sentinel_rate", 0.1),
            ("sample", "sentinels_seen", '"null": 1')])]),
    ("e9007_string", {"s": strs(100, r1="NA", r4="NA", r7="NA")}, None, "E9007", [
        F("info", 'column `s` has 3 occurrences of "NA" (3.0%); may be a sentinel missing value',
          "s", 100, [("count", "occurrences", 3), ("ratio", "rate", 0.03),
                     ("sample", "sentinel", '"NA"'), ("sample", "kind", "string")],
          assumptions=["sentinel detection is heuristic — `-1` may be real data in a delta column",
                       "Vetra only surfaces candidates; the user decides whether to treat as null"],
          suggested_next_checks=[
              "if this is missing, declare it via NullMask::from_indices(...) in v0.2+",
              "or filter / impute at source"])]),
    ("e9007_empty_string_and_unknown",
     {"s": strs(240, r0="", r1="", r2="", r3="unknown", r4="unknown", r5="unknown")}, None, "E9007", [
         F("info", 'column `s` has 3 occurrences of "" (1.2%); may be a sentinel missing value',
           "s", 240, [("count", "occurrences", 3), ("ratio", "rate", 3 / 240),
                      ("sample", "sentinel", '""'), ("sample", "kind", "string")]),
         F("info", 'column `s` has 3 occurrences of "unknown" (1.2%); may be a sentinel missing value',
           "s", 240, [("count", "occurrences", 3), ("ratio", "rate", 3 / 240),
                      ("sample", "sentinel", '"unknown"'), ("sample", "kind", "string")])]),
    ("e9007_int_at_min_rate", {"i": [-999] * 3 + list(range(297))}, None, "E9007", [
        F("info", "column `i` has 3 occurrences of -999 (1.0%); may be a sentinel missing value",
          "i", 300, [("count", "occurrences", 3), ("ratio", "rate", 0.01),
                     ("sample", "sentinel", "-999"), ("sample", "kind", "integer")])]),
    ("e9007_int_below_count", {"i": [-999] * 2 + list(range(298))}, None, "E9007", []),
    ("e9007_int_below_rate", {"i": [-999] * 3 + list(range(298))}, None, "E9007", []),
    ("e9007_float_prints_integral_without_point",
     {"x": [-1.0] * 3 + [9999.0] * 4 + [-999.000001] * 5 + [NAN] * 3 + [float(i) + 0.5 for i in range(85)]},
     None, "E9007", [
         F("info", "column `x` has 3 occurrences of -1 (3.0%); may be a sentinel missing value",
           "x", 100, [("count", "occurrences", 3), ("ratio", "rate", 0.03),
                      ("sample", "sentinel", "-1"), ("sample", "kind", "numeric")]),
         F("info", "column `x` has 4 occurrences of 9999 (4.0%); may be a sentinel missing value",
           "x", 100, [("count", "occurrences", 4), ("ratio", "rate", 0.04),
                      ("sample", "sentinel", "9999"), ("sample", "kind", "numeric")])]),
    ("no_e9007_for_bool", {"b": np.zeros(100, dtype=bool)}, None, "E9007", []),
]

# ---- duplicates ---------------------------------------------------------

DUPLICATES = [
    ("ten_identical_rows", {"a": [7] * 10, "s": ["x"] * 10}, None, "E9003", [
        F("error", "9 duplicate rows across 1 groups", None, 10,
          [("count", "duplicate_rows", 9), ("ratio", "duplicate_rate", 0.9),
           ("sample", "sample_row_indices", "0,1,2,3,4")],
          assumptions=["row equality is byte-canonical; NaN equals NaN under this comparison"],
          suggested_next_checks=[
              "decide whether duplicates are erroneous re-ingest or legitimate repeated observations",
              "consider df.distinct() or grouping with a primary key"])]),
    # Groups are ordered by their encoded key: little-endian integers, so 256
    # (first byte 0x00) sorts before 1 (first byte 0x01).
    ("groups_in_key_order_int_little_endian", {"a": [1, 1, 256, 256, 256]}, None, "E9003", [
        F("error", "3 duplicate rows across 2 groups", None, 5,
          [("count", "duplicate_rows", 3), ("ratio", "duplicate_rate", 0.6),
           ("sample", "sample_row_indices", "2,3,4,0,1")])]),
    ("groups_in_key_order_negative_int", {"a": [-1, -1, 5, 5, 5, 9]}, None, "E9003", [
        F("error", "3 duplicate rows across 2 groups", None, 6,
          [("count", "duplicate_rows", 3), ("ratio", "duplicate_rate", 0.5),
           ("sample", "sample_row_indices", "2,3,4,0,1")])]),
    # A Str key starts with its length: "b" (length 1) before "aa" (length 2).
    ("groups_in_key_order_str_length_first", {"s": ["aa", "aa", "b", "b", "b", "c"]}, None, "E9003", [
        F("error", "3 duplicate rows across 2 groups", None, 6,
          [("count", "duplicate_rows", 3), ("ratio", "duplicate_rate", 0.5),
           ("sample", "sample_row_indices", "2,3,4,0,1")])]),
    ("sample_cap_cuts_inside_a_group",
     {"a": np.array([3, 3, 3, 3, 1, 1, 1] + list(range(10, 103)), dtype=np.int64)}, None, "E9003", [
         F("warning", "5 duplicate rows across 2 groups", None, 100,
           [("count", "duplicate_rows", 5), ("ratio", "duplicate_rate", 0.05),
            ("sample", "sample_row_indices", "4,5,6,0,1")])]),
    ("nan_equals_nan", {"x": [NAN, NAN, 1.0], "b": np.array([True, True, True])}, None, "E9003", [
        F("error", "1 duplicate rows across 1 groups", None, 3,
          [("count", "duplicate_rows", 1), ("ratio", "duplicate_rate", 1 / 3),
           ("sample", "sample_row_indices", "0,1")])]),
    ("negative_zero_differs", {"x": [0.0, -0.0], "i": [1, 1]}, None, "E9003", []),
    ("cells_do_not_run_together", {"s": ["ab", "a"], "t": ["c", "bc"]}, None, "E9003", []),
    ("bool_column_is_part_of_the_key", {"i": [1, 1], "b": np.array([True, False])}, None, "E9003", []),
]

# ---- value frequencies --------------------------------------------------

FREQUENCY = [
    ("all_nan_is_constant", {"x": [None] * 5}, None, "E9010", [
        F("warning", "column `x` is constant", "x", 5, [("count", "distinct", 1)],
          assumptions=["constant features carry no predictive signal"],
          suggested_next_checks=["drop the column or check whether the ingest is correct"])]),
    ("constant_str", {"s": ["k"] * 4, "i": [1, 2, 3, 4]}, None, "E9010", [
        F("warning", "column `s` is constant", "s", 4, [("count", "distinct", 1)])]),
    ("empty_column_is_skipped", {"x": []}, None, "E9010", []),
    ("negative_zero_is_a_second_value", {"x": [0.0] * 99 + [-0.0]}, None, "E9011", [
        F("notice", "column `x` is near-constant: top value occupies 99.0% of rows", "x", 100,
          [("ratio", "top_freq_ratio", 0.99), ("count", "distinct", 2)],
          assumptions=["near-constant threshold 0.99"],
          suggested_next_checks=["consider whether this column carries useful signal",
                                 "examine the rare-value rows manually"])]),
    ("negative_zero_not_constant", {"x": [0.0] * 99 + [-0.0]}, None, "E9010", []),
    ("bool_near_constant", {"b": np.array([True] + [False] * 199)}, None, "E9011", [
        F("notice", "column `b` is near-constant: top value occupies 99.5% of rows", "b", 200,
          [("ratio", "top_freq_ratio", 0.995), ("count", "distinct", 2)])]),
    # 397/400 * 100 is exactly 99.25: one decimal, ties to even. The config
    # dict is not read, so the threshold stays 0.99.
    ("percent_ties_to_even_and_config_ignored", {"i": [0] * 397 + [1, 2, 3]},
     {"config": {"near_constant_threshold": 0.999}}, "E9011", [
         F("notice", "column `i` is near-constant: top value occupies 99.2% of rows", "i", 400,
           [("ratio", "top_freq_ratio", 0.9925), ("count", "distinct", 4)],
           assumptions=["near-constant threshold 0.99"])]),
    ("below_threshold", {"i": [0] * 98 + [1, 2]}, None, "E9011", []),
    ("all_distinct_str", {"s": [f"id{i}" for i in range(10)]}, None, "E9015", [
        F("notice", "column `s` has 10 distinct Str values out of 10 rows (100%)", "s", 10,
          [("count", "n_distinct", 10), ("ratio", "cardinality_ratio", 1.0)],
          assumptions=["high cardinality may indicate IDs leaking as features"],
          suggested_next_checks=["verify this column is intended to be high-cardinality",
                                 "if not, consider grouping or hashing"])]),
    # 11/20 * 100 prints with the shortest round-trip digits.
    ("percent_is_shortest_float", {"s": [f"id{i}" for i in range(11)] + ["id0"] * 9}, None, "E9015", [
        F("notice", "column `s` has 11 distinct Str values out of 20 rows (55.00000000000001%)", "s",
          20, [("count", "n_distinct", 11), ("ratio", "cardinality_ratio", 0.55)])]),
    ("below_ratio", {"s": [f"id{i}" for i in range(9)] + ["id0"] * 11}, None, "E9015", []),
    ("nine_rows_never", {"s": [f"id{i}" for i in range(9)]}, None, "E9015", []),
    ("int_never", {"i": list(range(50))}, None, "E9015", []),
]

# ---- outliers -----------------------------------------------------------

# Values 10..19 four times each, then row 10 = 28 (beyond the 1.5 IQR fence
# only) and four values beyond the 3 IQR fence at rows 4, 17, 30, 35.
# Sorted: q1 = 12, median = 15, q3 = 18, iqr = 6, MAD = 3.
OUTLIER_BASE = [10 + i % 10 for i in range(40)]
for _row, _value in ((10, 28), (4, 250), (17, -80), (30, 999), (35, 500)):
    OUTLIER_BASE[_row] = _value
OUTLIER_FLOAT = [NAN] + [float(v) for v in OUTLIER_BASE] + [NAN] * 4
OUTLIER_FLOAT[5] = 250.5

HUGE_INT = [10 + i % 10 for i in range(40)]
HUGE_INT[4], HUGE_INT[17] = 2**63 - 1, -2**63
HUGE_FLOAT = [float(v) for v in HUGE_INT]
HUGE_FLOAT[4], HUGE_FLOAT[17] = 1e300, -2.0**64

MILD_ASSUMPTIONS = ["outliers are flagged by IQR (1.5×) or modified-Z (≥3.5)",
                    "not all outliers are errors — check whether they're plausible at source"]

OUTLIERS = [
    ("int_mild", {"x": OUTLIER_BASE}, None, "E9040", [
        F("notice", "column `x` has 1 mild outliers (1.5×IQR or |mod-Z| ≥ 3.5)", "x", 40,
          [("count", "n_mild", 1), ("range", "iqr_q1_q3", (12.0, 18.0)), ("metric", "iqr", 6.0),
           ("metric", "mad", 3.0)], assumptions=MILD_ASSUMPTIONS,
          suggested_next_checks=["inspect the sample rows",
                                 "decide imputation, clipping, or 'this is a real tail' policy"])]),
    ("int_extreme_first_three_rows", {"x": OUTLIER_BASE}, None, "E9041", [
        F("warning", "column `x` has 4 extreme outliers (3×IQR or |mod-Z| ≥ 5.0)", "x", 40,
          [("count", "n_extreme", 4), ("sample", "sample", "row4=250,row17=-80,row30=999"),
           ("range", "iqr_q1_q3", (12.0, 18.0))],
          assumptions=["extreme outliers usually indicate sensor errors, sentinel values, or "
                       "unit-mix-ups"],
          suggested_next_checks=["verify physical plausibility (e.g. age = 999, temperature = -9999)",
                                 "consider declaring sentinel values as nulls via NullMask"])]),
    # NaN rows keep their positions but neither count nor sample; the sample
    # size is the non-NaN count.
    ("float_with_nan_rows", {"x": OUTLIER_FLOAT}, None, "E9041", [
        F("warning", "column `x` has 4 extreme outliers (3×IQR or |mod-Z| ≥ 5.0)", "x", 40,
          [("count", "n_extreme", 4), ("sample", "sample", "row5=250.5,row18=-80,row31=999"),
           ("range", "iqr_q1_q3", (12.0, 18.0))])]),
    ("float_mild_with_nan_rows", {"x": OUTLIER_FLOAT}, None, "E9040", [
        F("notice", "column `x` has 1 mild outliers (1.5×IQR or |mod-Z| ≥ 3.5)", "x", 40,
          [("count", "n_mild", 1), ("range", "iqr_q1_q3", (12.0, 18.0)), ("metric", "iqr", 6.0),
           ("metric", "mad", 3.0)])]),
    # Both neighbours of the lower quartile are -inf: the quartile is -inf.
    ("infinite_lower_quartile", {"x": [float("-inf")] * 12 + [float(v) for v in range(1, 29)]},
     None, "E9041", [
        F("warning", "column `x` has 12 extreme outliers (3×IQR or |mod-Z| ≥ 5.0)", "x", 40,
          [("count", "n_extreme", 12), ("sample", "sample", "row0=-inf,row1=-inf,row2=-inf"),
           ("range", "iqr_q1_q3", ("-Infinity", 18.25))])]),
    ("nineteen_values_skipped", {"x": [float(v) for v in OUTLIER_BASE[:18]] + [1e6] + [None] * 5},
     None, "E9041", []),
    ("zero_spread_skipped", {"x": np.array([5.0] * 36 + [1000.0, -1000.0, 7.0, 9.0])}, None, "E9041", []),
    # Huge values print their shortest digits padded with zeros, never the
    # exact binary expansion.
    ("huge_int_values_in_sample", {"x": np.array(HUGE_INT, dtype=np.int64)}, None, "E9041", [
        F("warning", "column `x` has 2 extreme outliers (3×IQR or |mod-Z| ≥ 5.0)", "x", 40,
          [("count", "n_extreme", 2),
           ("sample", "sample", "row4=9223372036854776000,row17=-9223372036854776000"),
           ("range", "iqr_q1_q3", (12.0, 17.0))])]),
    ("huge_float_values_in_sample", {"x": np.array(HUGE_FLOAT)}, None, "E9041", [
        F("warning", "column `x` has 2 extreme outliers (3×IQR or |mod-Z| ≥ 5.0)", "x", 40,
          [("count", "n_extreme", 2),
           ("sample", "sample", "row4=1" + "0" * 300 + ",row17=-18446744073709552000"),
           ("range", "iqr_q1_q3", (12.0, 17.0))])]),
]

# ---- label-encoding risk and shape --------------------------------------

LABEL_ASSUMPTIONS = [
    "label-encoding risk is heuristic; the column may be a true ordinal (age, rating) — Vetra "
    "surfaces a hint, not a verdict",
    "tunable via LabelEncodingRiskConfig::max_distinct_for_risk and span_tightness"]
SHAPE_ASSUMPTIONS = [
    "skewness > 0 indicates right tail; < 0 indicates left tail",
    "positive excess kurtosis means heavier tails than Gaussian",
    "thresholds are heuristic (default |skew|>2, |excess_kurt|>7); tune via ShapeConfig"]
SKEW_A = 4.800000000000001      # 25 zeros and one 100
KURT_A = 21.040000000000003

SHAPE = [
    ("label_encoded_codes", {"i": [1, 2, 3, 4, 5] * 8}, None, "E9023", [
        F("notice", "column `i` has 5 distinct Int values densely packed in [1, 5] — looks like a "
          "label-encoded nominal, not an ordinal numeric", "i", 40,
          [("count", "n_distinct", 5), ("range", "value_range", (1.0, 5.0)),
           ("metric", "range_density", 1.0), ("sample", "distinct_values", "1,2,3,4,5")],
          assumptions=LABEL_ASSUMPTIONS,
          suggested_next_checks=[
              "if the values are categorical (e.g. discharge_disposition_id codes), one-hot encode "
              "or use embeddings",
              "if the values are ordinal, document the ordering and keep the Int representation"])]),
    ("twelve_codes_list_eight_smallest", {"i": np.arange(36, dtype=np.int32) % 12 - 3}, None, "E9023", [
        F("notice", "column `i` has 12 distinct Int values densely packed in [-3, 8] — looks like a "
          "label-encoded nominal, not an ordinal numeric", "i", 36,
          [("count", "n_distinct", 12), ("range", "value_range", (-3.0, 8.0)),
           ("metric", "range_density", 1.0), ("sample", "distinct_values", "-3,-2,-1,0,1,2,3,4")])]),
    ("sparse_span", {"i": [1, 2, 3, 10] * 10}, None, "E9023", []),
    ("twenty_nine_rows", {"i": ([1, 2, 3] * 10)[:29]}, None, "E9023", []),
    ("thirty_one_codes", {"i": list(range(31)) * 2}, None, "E9023", []),
    ("span_overflow", {"i": [-(2**63), 2**63 - 1] * 20}, None, "E9023", []),
    ("float_never", {"x": [1.0, 2.0, 3.0] * 20}, None, "E9023", []),
    ("skew_and_kurtosis", {"i": [0] * 25 + [100]}, None, "E9024", [
        F("notice", "column `i` distribution shape: skewness and kurtosis both outside normal range "
          "(skew = 4.800, excess_kurt = 21.040)", "i", 26,
          [("metric", "skewness", SKEW_A), ("metric", "excess_kurtosis", KURT_A),
           ("count", "n_valid", 26), ("sample", "top_modes", '"0":25, "100":1')],
          assumptions=SHAPE_ASSUMPTIONS,
          suggested_next_checks=[
              "consider log / Box-Cox transformation if downstream assumes normality",
              "review the top modes — concentration around a few values is often a real signal "
              "(sentinels, defaults)"])]),
    ("skew_only", {"i": [0] * 30 + [1] * 5}, None, "E9024", [
        F("notice", "column `i` distribution shape: skewness outside normal range "
          "(skew = 2.041, excess_kurt = 2.167)", "i", 35,
          [("metric", "skewness", 2.041241452319315), ("metric", "excess_kurtosis", 2.166666666666666),
           ("count", "n_valid", 35), ("sample", "top_modes", '"0":30, "1":5')])]),
    # -0.0 is its own mode; NaN rows are not values; sample size is the row count.
    ("float_modes_by_text", {"x": [0.0] * 20 + [-0.0] * 5 + [100.0, NAN, NAN]}, None, "E9024", [
        F("notice", "column `x` distribution shape: skewness and kurtosis both outside normal range "
          "(skew = 4.800, excess_kurt = 21.040)", "x", 28,
          [("metric", "skewness", SKEW_A), ("metric", "excess_kurtosis", KURT_A),
           ("count", "n_valid", 26), ("sample", "top_modes", '"0":20, "-0":5, "100":1')])]),
    # Ties at one count are ordered by text: "10" < "1000" < "9".
    ("tied_modes_in_text_order", {"x": np.array([0.0] * 22 + [9.0, 1000.0, 10.0])}, None, "E9024", [
        F("notice", "column `x` distribution shape: skewness and kurtosis both outside normal range "
          "(skew = 4.694, excess_kurt = 20.034)", "x", 25,
          [("metric", "skewness", 4.693537296058651), ("metric", "excess_kurtosis", 20.033727371131775),
           ("count", "n_valid", 25), ("sample", "top_modes", '"0":22, "10":1, "1000":1')])]),
    ("nineteen_values", {"x": [0.0] * 18 + [100.0, NAN]}, None, "E9024", []),
    ("constant_has_no_shape", {"x": [3.0] * 40}, None, "E9024", []),
    ("bool_has_no_shape", {"b": np.array([False] * 25 + [True])}, None, "E9024", []),
]

CASES = MISSING + SENTINELS + DUPLICATES + FREQUENCY + OUTLIERS + SHAPE


@pytest.mark.parametrize("data, options, code, expected", [c[1:] for c in CASES],
                         ids=[c[0] for c in CASES])
def test_family_findings(data, options, code, expected):
    check(report(data, options), code, expected)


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
