"""The catalogue of finding codes: what each means and how to act on it."""

from __future__ import annotations

from dataclasses import dataclass

from ._frozen import FrozenMap


@dataclass(frozen=True)
class CodeInfo:
    """One finding code.

    `family` groups related checks, `source` names the entry point that
    emits it, `severity` is the fixed level or the rule that picks it.
    """

    code: str
    family: str
    source: str
    meaning: str
    severity: str
    action: str


_V, _D, _T = "validate", "compare_drift", "detect_temporal_issues"

_ROWS: tuple[tuple[str, str, str, str, str, str], ...] = (
    ("E9001", "missingness", _V, "a column has missing values (NaN, Arrow nulls, null masks, detected sentinels)",
     "error if >= 50% of rows, warning if >= 10%, else notice", "decide imputation or drop policy; inspect missing rows"),
    ("E9002", "missingness", _V, "a non-Float column has no null mask, so its missingness cannot be known",
     "info", "pass null_masks (or a table with nulls) if missingness matters for the column"),
    ("E9003", "duplicates and keys", _V, "whole rows are repeated (byte-exact, NaN equals NaN)",
     "error if >= 20% of rows, warning if >= 5%, else notice", "decide whether the repeats are re-ingests or real repeated observations"),
    ("E9004", "duplicates and keys", _V, "the key column holds duplicate values",
     "error", "fix the ingest; primary keys must be unique"),
    ("E9005", "duplicates and keys", _V, "the key column does not exist",
     "error", "check key_column against the table's column names"),
    ("E9006", "missingness", _V, "a null mask holds row indices past the end of its column",
     "warning", "build the mask against the same table that is validated"),
    ("E9007", "sentinels", _V, "a value such as -999, 9999, \"unknown\" or \"NA\" repeats like a missing-value code",
     "info", "if it means missing, declare it with null_masks or additional_sentinels; else ignore"),
    ("E9008", "sentinels", _V, "string sentinels (\"\", \"NA\", \"null\", ...) were found and counted as missing",
     "info", "confirm they mean missing; else auto_detect_sentinels=False"),
    ("E9010", "value frequency", _V, "a column holds a single distinct value",
     "warning", "drop the column or check the ingest"),
    ("E9011", "value frequency", _V, "one value fills at least near_constant_threshold of the rows",
     "notice", "check whether the column carries signal; look at the rare rows"),
    ("E9012", "impossible values", _V, "a rule names a column that does not exist",
     "error", "correct the rule or the table"),
    ("E9013", "impossible values", _V, "a rule does not fit the column's type and was skipped",
     "warning", "choose a rule that fits the column type"),
    ("E9014", "impossible values", _V, "values break a caller's rule (range, allowed values, sign)",
     "error if >= 10% of rows, warning if >= 1%, else notice", "fix at source, or filter / impute the sample rows"),
    ("E9015", "value frequency", _V, "a text or categorical column has many distinct values per row",
     "notice", "check for identifiers leaking as features; group or hash"),
    ("E9016", "categorical quality", _V, "several categories are rare (fewer than 5 rows each)",
     "notice", "group rare categories into an __other__ bucket"),
    ("E9017", "categorical quality", _V, "more than 50 distinct categories: one-hot encoding gets wide and sparse",
     "notice", "use target / hash encoding or an embedding"),
    ("E9018", "drift", _D, "the number of categories jumped from train to test",
     "warning if ratio >= 2 x cardinality_explosion_ratio, else notice", "review the new categories; freeze the category mapping at train time"),
    ("E9019", "drift", _D, "the entropy of a categorical column changed",
     "notice", "compare the top categories of both sides"),
    ("E9020", "schema", _V, "a column of the expected schema is missing",
     "error", "check the ingest path; enforce the schema upstream"),
    ("E9021", "schema", _V, "a column has another type than the expected schema says",
     "error", "align the upstream schema or the expected schema"),
    ("E9022", "schema", _V, "a column is not in the expected schema",
     "error with strict_extra, else notice", "widen the schema or drop the column"),
    ("E9023", "distribution shape", _V, "a few densely packed integers look like label-encoded categories",
     "notice", "one-hot encode if nominal; document the order if ordinal"),
    ("E9024", "distribution shape", _V, "a numeric column is strongly skewed or heavy-tailed",
     "notice", "consider a log / Box-Cox transform; review the top modes"),
    ("E9030", "drift", _D, "the mean of a numeric column shifted",
     "error if relative shift >= mean_shift_error, warning if >= mean_shift_warn", "inspect both distributions; retrain or document an intended shift"),
    ("E9031", "drift", _D, "the standard deviation of a numeric column shifted",
     "warning", "check for new sources or units"),
    ("E9032", "drift", _D, "test values fall outside the training range",
     "notice", "expect extrapolation; clip or retrain on wider data"),
    ("E9034", "drift", _D, "the category distribution shifted (total-variation distance) or new levels appeared",
     "error if TVD >= category_tvd_error, warning if >= category_tvd_warn, notice for new levels only", "check whether unseen levels are valid; retrain"),
    ("E9035", "drift", _D, "the share of missing values changed",
     "warning", "check upstream ingestion changes"),
    ("E9036", "drift", _D, "the test set is too small for reliable drift figures",
     "warning", "collect more test rows"),
    ("E9037", "drift", _D, "a column is in train but missing from test",
     "error", "align the train and test schemas"),
    ("E9038", "drift", _D, "a column is in test but missing from train",
     "error", "align the train and test schemas"),
    ("E9039", "drift", _D, "the whole numeric distribution shifted (Kolmogorov-Smirnov D, Wasserstein-1)",
     "error if D >= ks_d_error, warning if D >= ks_d_warn", "compare the ECDFs; retrain or recalibrate"),
    ("E9040", "outliers", _V, "mild outliers (1.5 x IQR or modified z >= 3.5)",
     "notice", "inspect the rows; decide clipping or keep a real tail"),
    ("E9041", "outliers", _V, "extreme outliers (3 x IQR or modified z >= 5)",
     "warning", "check physical plausibility; declare sentinel values as nulls"),
    ("E9050", "temporal", _T, "the time column is not in non-decreasing order",
     "warning", "sort by the time column before time-series work"),
    ("E9052", "temporal", _T, "rows are stamped after the cutoff (future leakage)",
     "error", "compute features as of the event time; drop rows past the cutoff"),
    ("E9053", "temporal", _T, "gaps between neighbouring timestamps exceed gap_threshold",
     "notice", "match the gaps with known outages or batch boundaries"),
    ("E9054", "temporal", _T, "the time column is not Int, Float or a temporal type",
     "error", "cast the column to a timestamp or integer type"),
    ("E9080", "categorical quality", _V, "categories differ only by letter case",
     "warning", "normalise case at ingest or document the distinction"),
    ("E9081", "categorical quality", _V, "categories differ only by whitespace or trailing punctuation",
     "notice", "trim whitespace and trailing punctuation at ingest"),
    ("E9082", "categorical quality", _V, "category pairs a typo apart (edit distance <= 2), or too many to scan",
     "warning (info when the column is above the scan cap)", "consolidate through a controlled vocabulary"),
    ("E9083", "categorical quality", _V, "category strings mix writing systems (homoglyph risk)",
     "warning", "normalise to one script unless multilingual text is expected"),
    ("E9084", "categorical quality", _V, "category strings show mojibake (UTF-8 read as Latin-1)",
     "notice", "re-ingest with the right encoding"),
    ("E9085", "categorical quality", _V, "several duplicate-spelling channels (E9080/E9081/E9082) fire on one column",
     "notice", "establish a controlled vocabulary for the column"),
    ("E9086", "categorical quality", _V, "the same word is stored in NFC and NFD Unicode forms",
     "warning", "normalise text to NFC at ingest"),
    ("E9090", "personal data", _V, "values look like e-mail addresses",
     "warning", "redact at ingest, or document the column as personal data"),
    ("E9091", "personal data", _V, "values look like phone numbers",
     "notice", "redact or document the column as personal data"),
    ("E9092", "personal data", _V, "values look like US social security numbers",
     "error", "redact immediately; such numbers must not reach a training set"),
    ("E9093", "personal data", _V, "values look like API keys or secrets",
     "warning", "revoke and rotate the keys; strip the column"),
)

CODES: FrozenMap[str, CodeInfo] = FrozenMap({row[0]: CodeInfo(*row) for row in _ROWS})
"""Every finding code the engine emits, as `CodeInfo` records keyed by code."""


def markdown_table() -> str:
    """The catalogue as a Markdown table (the README's copy is generated from it)."""
    lines = ["| code | family | emitted by | meaning | severity | how to act |", "|---|---|---|---|---|---|"]
    for info in CODES.values():
        cells = [info.code, info.family, f"`{info.source}`", info.meaning, info.severity, info.action]
        lines.append("| " + " | ".join(c.replace("|", "\\|") for c in cells) + " |")
    return "\n".join(lines)
