"""The package's entry points: validate, compare_drift, causal_guardrail,
detect_temporal_issues, apply_policy and belief.

Each checks every keyword first (TypeError / ValueError naming it), then
brings the data to the Arrow C stream form (`_input`), then runs the engine
once through the native module `qev_vetra._engine` and wraps its result in
frozen records.
"""

from __future__ import annotations

import datetime as _dt
import importlib
import math
from types import ModuleType
from typing import Any, Callable, Mapping, Sequence, Union

from . import _json
from . import _options as opt
from ._input import as_table, materialize
from ._policy import evaluate, normalise
from ._report import Report
from ._results import BELIEF_KEYS, Belief, CausalReport, DriftReport, PolicyResult, TemporalReport, clamp
from ._rules import Rule

ProgressArg = Union[bool, Callable[[int, int], None], None]

DEFAULT_CAUSAL_KEYWORDS: tuple[str, ...] = ("causes", "causal", "leads_to", "due_to", "because_of", "drives")


def _engine() -> ModuleType:
    return importlib.import_module("qev_vetra._engine")


def validate(
    data: Any,
    *,
    label: str = "dataset",
    key_column: str | None = None,
    expected_schema: Mapping[str, str] | None = None,
    strict_extra: bool = False,
    rules: Sequence[Rule] = (),
    near_constant_threshold: float = 0.99,
    high_cardinality_ratio: float = 0.5,
    duplicate_sample_cap: int = 5,
    auto_detect_sentinels: bool = True,
    additional_sentinels: Sequence[str] = (),
    per_value_lineage: bool = False,
    null_masks: Mapping[str, Sequence[int]] | None = None,
    threads: int | None = None,
    progress: ProgressArg = None,
) -> Report:
    """Validate one table and return its `Report`.

    Parameters
    ----------
    data
        A pandas, polars or duckdb frame, a pyarrow Table / RecordBatch /
        RecordBatchReader, any object with ``__arrow_c_stream__``, or a dict of
        columns (NumPy arrays, lists, pandas Series or Categoricals).
    label
        Dataset label written into the report.
    key_column
        A column whose values must be unique (E9004; E9005 when absent).
    expected_schema
        Column name -> type name ("Int", "Float", "Str", "Bool", "Categorical",
        "CategoricalAdaptive", "DateTime"); differences give E9020/E9021/E9022.
    strict_extra
        Columns missing from `expected_schema` are errors instead of notices.
    rules
        Impossible-value rules: `Range`, `AllowedFloats`, `AllowedInts`,
        `AllowedStrings`, `NonNegative`, `Positive` (E9012/E9013/E9014).
    near_constant_threshold
        Share of the top value from which a column is near-constant (E9011), in [0, 1].
    high_cardinality_ratio
        Distinct values / rows from which a text column is high-cardinality (E9015), >= 0.
    duplicate_sample_cap
        How many duplicate row indices E9003 lists.
    auto_detect_sentinels
        Treat "", "NA", "N/A", "null", ... in Str columns as missing (E9008).
    additional_sentinels
        More strings to treat as missing in Str columns.
    per_value_lineage
        Record, per distinct text value, what canonicalisation would do to it.
    null_masks
        Column name -> row indices that are null, merged with the table's own nulls.
    threads
        Worker threads; None uses all cores. The report never depends on it.
    progress
        True for a progress bar on stderr (when it is a terminal), or a
        callable ``progress(done, total)``.

    Example
    -------
    >>> import qev_vetra
    >>> report = qev_vetra.validate({"age": [31, None, 45]}, label="people")   # doctest: +SKIP
    >>> report.severity_counts                                                 # doctest: +SKIP
    """
    options = validate_options(
        key_column=key_column,
        expected_schema=expected_schema,
        strict_extra=strict_extra,
        rules=rules,
        near_constant_threshold=near_constant_threshold,
        high_cardinality_ratio=high_cardinality_ratio,
        duplicate_sample_cap=duplicate_sample_cap,
        auto_detect_sentinels=auto_detect_sentinels,
        additional_sentinels=additional_sentinels,
        per_value_lineage=per_value_lineage,
    )
    options["null_masks"] = opt.null_masks(null_masks)
    label = opt.string(label, "label")
    n_threads = opt.threads(threads)
    sink = opt.ProgressSink(progress, "validate")
    engine = _engine()
    table = as_table(data)
    with sink:
        answer = engine.validate(table, label=label, options=options, threads=n_threads, progress=sink.callback)
    return report_of(answer)


def validate_options(
    *,
    key_column: str | None,
    expected_schema: Mapping[str, str] | None,
    strict_extra: bool,
    rules: Sequence[Rule],
    near_constant_threshold: float,
    high_cardinality_ratio: float,
    duplicate_sample_cap: int,
    auto_detect_sentinels: bool,
    additional_sentinels: Sequence[str],
    per_value_lineage: bool,
) -> dict[str, Any]:
    """The engine's option dict for `validate`'s keywords (all but null_masks), each checked."""
    return {
        "key_column": opt.optional_str(key_column, "key_column"),
        "expected_schema": opt.schema(expected_schema),
        "strict_extra": opt.boolean(strict_extra, "strict_extra"),
        "rules": opt.rules(rules),
        "near_constant_threshold": opt.real(near_constant_threshold, "near_constant_threshold", 0.0, 1.0),
        "high_cardinality_ratio": opt.real(high_cardinality_ratio, "high_cardinality_ratio"),
        "duplicate_sample_cap": opt.count(duplicate_sample_cap, "duplicate_sample_cap"),
        "auto_detect_sentinels": opt.boolean(auto_detect_sentinels, "auto_detect_sentinels"),
        "additional_sentinels": opt.strings(additional_sentinels, "additional_sentinels"),
        "per_value_lineage": opt.boolean(per_value_lineage, "per_value_lineage"),
    }


def report_of(answer: tuple[str, Any, Any]) -> Report:
    """The `Report` of the engine's (report_json, digest, lineage) answer."""
    text, digest, lineage = answer
    return Report.from_json(text, digest, lineage)


def compare_drift(
    train: Any,
    test: Any,
    *,
    mean_shift_warn: float = 0.1,
    mean_shift_error: float = 0.3,
    std_shift_warn: float = 0.25,
    ks_d_warn: float = 0.1,
    ks_d_error: float = 0.2,
    category_tvd_warn: float = 0.1,
    category_tvd_error: float = 0.25,
    missingness_shift_warn: float = 0.05,
    small_sample_threshold: int = 30,
    cardinality_explosion_ratio: float = 2.0,
    entropy_shift_warn: float = 0.2,
    entropy_min_distinct: int = 3,
    mean_shift_near_zero_threshold: float = 1e-9,
    threads: int | None = None,
    progress: ProgressArg = None,
) -> DriftReport:
    """Compare a training table with a test table and return a `DriftReport`.

    Numeric columns (Int/Float on both sides) are checked for mean (E9030),
    spread (E9031), range (E9032), missingness (E9035) and whole-distribution
    shift (E9039, KS D and Wasserstein-1); text, Bool and Categorical columns
    for total-variation distance (E9034), cardinality jumps (E9018) and
    entropy change (E9019); schema differences give E9037/E9038 and a small
    test set E9036. Thresholds are compared with >= ; all must be finite and
    non-negative.

    Parameters
    ----------
    train, test
        Tables in any form `validate` accepts.
    mean_shift_warn, mean_shift_error
        Relative mean shift giving a warning / an error (E9030).
    std_shift_warn
        Relative standard-deviation shift (E9031).
    ks_d_warn, ks_d_error
        Kolmogorov-Smirnov D giving a warning / an error (E9039).
    category_tvd_warn, category_tvd_error
        Total-variation distance giving a warning / an error (E9034).
    missingness_shift_warn
        Absolute change of the missing share (E9035).
    small_sample_threshold
        Test sets with fewer rows get E9036.
    cardinality_explosion_ratio
        distinct(test) / distinct(train) from which E9018 fires.
    entropy_shift_warn
        Entropy change in nats (E9019).
    entropy_min_distinct
        E9019 needs this many distinct values on both sides.
    mean_shift_near_zero_threshold
        Skip the mean/spread/range block when both means are below this in magnitude.
    threads, progress
        As for `validate`.

    Example
    -------
    >>> drift = qev_vetra.compare_drift(train_df, test_df, ks_d_warn=0.05)   # doctest: +SKIP
    >>> [f.code for f in drift.at_least("warning")]                        # doctest: +SKIP
    """
    config = drift_config(
        mean_shift_warn=mean_shift_warn,
        mean_shift_error=mean_shift_error,
        std_shift_warn=std_shift_warn,
        ks_d_warn=ks_d_warn,
        ks_d_error=ks_d_error,
        category_tvd_warn=category_tvd_warn,
        category_tvd_error=category_tvd_error,
        missingness_shift_warn=missingness_shift_warn,
        small_sample_threshold=small_sample_threshold,
        cardinality_explosion_ratio=cardinality_explosion_ratio,
        entropy_shift_warn=entropy_shift_warn,
        entropy_min_distinct=entropy_min_distinct,
        mean_shift_near_zero_threshold=mean_shift_near_zero_threshold,
    )
    n_threads = opt.threads(threads)
    sink = opt.ProgressSink(progress, "compare_drift")
    engine = _engine()
    train_table = as_table(train, "train")
    test_table = as_table(test, "test")
    with sink:
        text = engine.compare_drift(
            train_table, test_table, config=config, threads=n_threads, progress=sink.callback
        )
    return drift_report_of(text)


DRIFT_KEYWORDS: tuple[str, ...] = (
    "mean_shift_warn",
    "mean_shift_error",
    "std_shift_warn",
    "ks_d_warn",
    "ks_d_error",
    "category_tvd_warn",
    "category_tvd_error",
    "missingness_shift_warn",
    "small_sample_threshold",
    "cardinality_explosion_ratio",
    "entropy_shift_warn",
    "entropy_min_distinct",
    "mean_shift_near_zero_threshold",
)


def drift_config(
    *,
    mean_shift_warn: float,
    mean_shift_error: float,
    std_shift_warn: float,
    ks_d_warn: float,
    ks_d_error: float,
    category_tvd_warn: float,
    category_tvd_error: float,
    missingness_shift_warn: float,
    small_sample_threshold: int,
    cardinality_explosion_ratio: float,
    entropy_shift_warn: float,
    entropy_min_distinct: int,
    mean_shift_near_zero_threshold: float,
) -> dict[str, float | int]:
    """The engine's config dict for `compare_drift`'s thresholds, each checked."""
    return {
        "mean_shift_warn": opt.real(mean_shift_warn, "mean_shift_warn"),
        "mean_shift_error": opt.real(mean_shift_error, "mean_shift_error"),
        "std_shift_warn": opt.real(std_shift_warn, "std_shift_warn"),
        "ks_d_warn": opt.real(ks_d_warn, "ks_d_warn", 0.0, 1.0),
        "ks_d_error": opt.real(ks_d_error, "ks_d_error", 0.0, 1.0),
        "category_tvd_warn": opt.real(category_tvd_warn, "category_tvd_warn", 0.0, 1.0),
        "category_tvd_error": opt.real(category_tvd_error, "category_tvd_error", 0.0, 1.0),
        "missingness_shift_warn": opt.real(missingness_shift_warn, "missingness_shift_warn", 0.0, 1.0),
        "small_sample_threshold": opt.count(small_sample_threshold, "small_sample_threshold"),
        "cardinality_explosion_ratio": opt.real(cardinality_explosion_ratio, "cardinality_explosion_ratio"),
        "entropy_shift_warn": opt.real(entropy_shift_warn, "entropy_shift_warn"),
        "entropy_min_distinct": opt.count(entropy_min_distinct, "entropy_min_distinct"),
        "mean_shift_near_zero_threshold": opt.real(mean_shift_near_zero_threshold, "mean_shift_near_zero_threshold"),
    }


def drift_report_of(text: str) -> DriftReport:
    """The `DriftReport` of the engine's drift JSON."""
    return DriftReport.from_json(text)


def causal_guardrail(
    data: Any,
    *,
    target_column: str | None = None,
    strong_correlation_threshold: float = 0.7,
    confounder_threshold: float = 0.4,
    mode: str = "default",
    causal_keywords: Sequence[str] = DEFAULT_CAUSAL_KEYWORDS,
    label_text: str | None = None,
    interpret_model_explanation_as_causal: bool = False,
) -> CausalReport:
    """Association-based warnings that keep correlations from being read as effects.

    Strong pairwise correlations of numeric columns, columns associated with
    both another column and `target_column` (possible confounders), causal
    wording in `label_text`, and a warning when model explanations are read
    causally. Nothing here certifies a causal claim.

    Parameters
    ----------
    data
        A table in any form `validate` accepts.
    target_column
        The outcome column, for confounder hints.
    strong_correlation_threshold
        |r| from which a pair is a strong correlation, in [0, 1].
    confounder_threshold
        |r| every association of the confounder rule must reach, in [0, 1].
    mode
        "default", or "observational_only" to declare that no intervention occurred.
    causal_keywords
        Words searched (case-insensitively) in `label_text`; empty switches the scan off.
    label_text
        The dataset's label or description.
    interpret_model_explanation_as_causal
        Set when feature importances are being read as effects.

    Example
    -------
    >>> qev_vetra.causal_guardrail(df, target_column="churn", label_text="price drives churn")   # doctest: +SKIP
    """
    target_column = opt.optional_str(target_column, "target_column")
    label_text = opt.optional_str(label_text, "label_text")
    mode = opt.string(mode, "mode")
    if mode not in ("default", "observational_only"):
        raise ValueError(f"mode must be 'default' or 'observational_only', got {mode!r}")
    config = {
        "strong_correlation_threshold": opt.real(strong_correlation_threshold, "strong_correlation_threshold", 0.0, 1.0),
        "confounder_threshold": opt.real(confounder_threshold, "confounder_threshold", 0.0, 1.0),
        "mode": mode,
        "causal_keywords": opt.strings(causal_keywords, "causal_keywords"),
    }
    flag = opt.boolean(interpret_model_explanation_as_causal, "interpret_model_explanation_as_causal")
    engine = _engine()
    table = as_table(data)
    text = engine.causal_guardrail(
        table,
        target_column=target_column,
        config=config,
        label_text=label_text,
        interpret_model_explanation_as_causal=flag,
    )
    return CausalReport.from_json(text, observational_only=mode == "observational_only")


TimeValue = Union[int, _dt.datetime, _dt.date, Any]
GapValue = Union[int, _dt.timedelta, Any]


def detect_temporal_issues(
    data: Any,
    time_col: str,
    *,
    max_timestamp: TimeValue | None = None,
    gap_threshold: GapValue | None = None,
) -> TemporalReport:
    """Check one time column: order (E9050), rows after a cutoff (E9052), large gaps (E9053).

    A time column that is not Int, Float or a temporal Arrow type gives E9054;
    a column that does not exist raises ValueError. A null time takes the time
    of the row before it (the first present time for leading nulls), so a
    missing time is neither out of order nor a gap; row numbers in the findings
    count the rows of the table as given.

    Parameters
    ----------
    data
        A table in any form `validate` accepts.
    time_col
        Name of the time column.
    max_timestamp
        Cutoff: rows after it are future-leakage candidates. An int in the
        column's own unit, or, for a timestamp/date column, a `datetime`,
        `date`, `numpy.datetime64` or `pandas.Timestamp` (for a duration column
        a `timedelta`), converted to the column's unit (rounded down).
    gap_threshold
        Largest acceptable step between neighbouring rows: an int in the
        column's unit or, for temporal columns, a `timedelta`,
        `numpy.timedelta64` or `pandas.Timedelta`.

    Example
    -------
    >>> qev_vetra.detect_temporal_issues(events, "ts", gap_threshold=datetime.timedelta(hours=1))   # doctest: +SKIP
    """
    time_col = opt.string(time_col, "time_col")
    for keyword, value in (("max_timestamp", max_timestamp), ("gap_threshold", gap_threshold)):
        if isinstance(value, bool):
            raise TypeError(f"{keyword} must be an int, got bool")
    cutoff_is_int = max_timestamp is None or _is_int(max_timestamp)
    gap_is_int = gap_threshold is None or _is_int(gap_threshold)
    cutoff = None if max_timestamp is None or not cutoff_is_int else opt.int64(max_timestamp, "max_timestamp")
    gap = None if gap_threshold is None or not gap_is_int else opt.int64(gap_threshold, "gap_threshold")
    engine = _engine()
    table: Any
    if cutoff_is_int and gap_is_int:
        table = as_table(data)
    else:
        table = materialize(data)
        unit = engine.column_unit(table, time_col)
        cutoff = None if max_timestamp is None else _time_in_unit(max_timestamp, unit, time_col, "max_timestamp")
        gap = None if gap_threshold is None else _span_in_unit(gap_threshold, unit, time_col, "gap_threshold")
    time_type, findings = engine.detect_temporal_issues(
        table, time_col=time_col, max_timestamp=cutoff, gap_threshold=gap
    )
    return TemporalReport.from_parts(time_col, time_type, findings)


def _is_int(value: Any) -> bool:
    return not isinstance(value, bool) and hasattr(value, "__index__")


_NS = {"s": 10**9, "m": 10**6, "u": 10**3, "n": 1}
_NP_AS = {  # numpy unit -> attoseconds
    "W": 7 * 86400 * 10**18, "D": 86400 * 10**18, "h": 3600 * 10**18, "m": 60 * 10**18, "s": 10**18,
    "ms": 10**15, "us": 10**12, "ns": 10**9, "ps": 10**6, "fs": 10**3, "as": 1,
}
_EPOCH = _dt.datetime(1970, 1, 1)
_EPOCH_UTC = _dt.datetime(1970, 1, 1, tzinfo=_dt.timezone.utc)
_US = _dt.timedelta(microseconds=1)


def _unit_of(fmt: str) -> tuple[str, int, bool]:
    """(family, nanoseconds per unit, zoned) of an Arrow format string."""
    if fmt.startswith("ts") and len(fmt) >= 3:
        return "timestamp", _NS[fmt[2]], fmt.partition(":")[2] != ""
    if fmt == "tdD":
        return "date", 86400 * 10**9, False
    if fmt == "tdm":
        return "date", 10**6, False
    if fmt.startswith("tD") and len(fmt) == 3:
        return "duration", _NS[fmt[2]], False
    return "number", 1, False


def _np_value(value: Any, keyword: str) -> int | None:
    """Nanoseconds (floored) of a numpy datetime64/timedelta64 scalar, None for other values."""
    try:
        import numpy as np
    except ImportError:  # pragma: no cover
        return None
    if not isinstance(value, (np.datetime64, np.timedelta64)):
        return None
    if np.isnat(value):
        raise ValueError(f"{keyword} is NaT; give a time or leave it None")
    unit, step = np.datetime_data(value.dtype)
    if unit in ("Y", "M"):
        if isinstance(value, np.timedelta64):
            raise ValueError(f"{keyword}: a timedelta64 in years or months has no fixed length; use days")
        value = value.astype("datetime64[D]")
        unit, step = "D", 1
    raw = int(value.astype("int64"))
    return (raw * step * _NP_AS[unit]) // 10**9


def _in_range(n: int, keyword: str) -> int:
    if not -(2**63) <= n <= 2**63 - 1:
        raise ValueError(f"{keyword} is beyond the range of the time column's 64-bit values")
    return n


def _time_in_unit(value: Any, fmt: str, column: str, keyword: str) -> int:
    family, unit_ns, zoned = _unit_of(fmt)
    if _is_int(value):
        return opt.int64(value, keyword)
    if family == "number":
        raise TypeError(f"{keyword}: time column `{column}` holds plain numbers (Arrow format {fmt!r}); give an int")
    if family == "duration":
        return _span_in_unit(value, fmt, column, keyword)
    ns = _np_value(value, keyword)
    if ns is None:
        if isinstance(value, _dt.datetime):
            aware = value.tzinfo is not None and value.utcoffset() is not None
            if aware != zoned:
                have = "time-zone-aware" if aware else "naive"
                want = "a zone" if zoned else "no zone"
                raise ValueError(
                    f"{keyword} is a {have} datetime but time column `{column}` has {want}; "
                    f"give a {'time-zone-aware' if zoned else 'naive'} datetime"
                )
            delta = value - (_EPOCH_UTC if aware else _EPOCH)
            ns = (delta // _US) * 1000 + int(getattr(value, "nanosecond", 0))
        elif isinstance(value, _dt.date):
            ns = (value - _EPOCH.date()).days * 86400 * 10**9
        else:
            raise TypeError(
                f"{keyword} must be an int, datetime, date or numpy.datetime64 for time column `{column}`, "
                f"got {type(value).__name__}"
            )
    return _in_range(ns // unit_ns, keyword)


def _span_in_unit(value: Any, fmt: str, column: str, keyword: str) -> int:
    family, unit_ns, _ = _unit_of(fmt)
    if _is_int(value):
        return opt.int64(value, keyword)
    if family == "number":
        raise TypeError(f"{keyword}: time column `{column}` holds plain numbers (Arrow format {fmt!r}); give an int")
    ns = _np_value(value, keyword)
    if ns is None:
        if isinstance(value, _dt.timedelta):
            ns = (value // _US) * 1000 + int(getattr(value, "nanoseconds", 0))
        else:
            raise TypeError(
                f"{keyword} must be an int, timedelta or numpy.timedelta64 for time column `{column}`, "
                f"got {type(value).__name__}"
            )
    return _in_range(ns // unit_ns, keyword)


def apply_policy(report: Report | DriftReport, policy: Mapping[str, Any]) -> PolicyResult:
    """Apply suppressions, owners and requirement gates to a report's findings.

    Works on a validation `Report` and on a `DriftReport` alike. The policy is
    a mapping like::

        {"suppressions": [{"code": "E9001", "column": "phone", "reason": "ack"}],
         "owners": [{"team": "data", "code": "E9030"}],
         "requirements": [{"code": "E9001", "operator": "eq_zero", "threshold": 0}]}

    Columns may use `*` wildcards; operators are eq_zero, lt, le, gt, ge, eq
    (or ==0, <, <=, >, >=, ==). Malformed rules raise ValueError with the
    engine's message.

    Example
    -------
    >>> result = qev_vetra.apply_policy(report, {"requirements": [{"code": "E9004"}]})   # doctest: +SKIP
    >>> result.gate_fails                                                               # doctest: +SKIP
    """
    import _qev_vetra

    if isinstance(report, Report):
        text = report.to_json()
    elif isinstance(report, DriftReport):
        text = _json.report(
            "drift",
            report.n_test,
            len(report.shared_columns) + len(report.test_only_columns),
            {},
            report.findings,
            (),
        )
    else:
        raise TypeError(f"report must be a qev_vetra Report or DriftReport, got {type(report).__name__}")
    rules = normalise(policy)
    engine_report = _qev_vetra.parse_report_json(text)
    verdict = _qev_vetra.apply_policy(engine_report, rules)
    findings = Report.from_json(engine_report.to_json()).findings
    result = evaluate(findings, rules)
    if (
        result.remaining_codes() != verdict.remaining_codes()
        or result.n_suppressed != verdict.n_suppressed
        or result.n_attributions != verdict.n_attributions
        or result.gate_fails != verdict.gate_fails()
    ):
        raise RuntimeError("policy evaluation disagrees with the engine; please report this policy and report")
    return result


_SEVERITY_WEIGHTS = {"info": 0.02, "notice": 0.02, "warning": 0.1, "error": 0.25}


def belief(report: Report, drift: DriftReport | None = None, model: Mapping[str, float] | None = None) -> Belief:
    """Belief scores in [0, 1] for a validation report, optionally with drift.

    Components: schema, missingness (from the column digest), drift (from the
    drift findings E9030..E9039 when `drift` is given), leakage, lineage,
    sample (row count), duplication and constraint; `overall` is their mean.
    `model` overrides the per-severity weights {"info", "notice", "warning", "error"}.

    Example
    -------
    >>> qev_vetra.belief(qev_vetra.validate(train), qev_vetra.compare_drift(train, test))   # doctest: +SKIP
    """
    import _qev_vetra

    if not isinstance(report, Report):
        raise TypeError(f"report must be a qev_vetra Report, got {type(report).__name__}")
    if drift is not None and not isinstance(drift, DriftReport):
        raise TypeError(f"drift must be a qev_vetra DriftReport or None, got {type(drift).__name__}")
    weights = None
    if model is not None:
        if not isinstance(model, Mapping):
            raise TypeError(f"model must be a mapping of severity to weight, got {type(model).__name__}")
        weights = {}
        for key, value in model.items():
            if key not in _SEVERITY_WEIGHTS:
                raise ValueError(f"model keys must be info, notice, warning or error, got {key!r}")
            weights[key] = opt.real(value, f"model[{key!r}]")
    engine_belief = _qev_vetra.belief_report(_qev_vetra.parse_report_json(report.to_json()), weights)
    scores = engine_belief.score_dict()
    assumptions = list(engine_belief.assumptions)
    components = {k: scores[k] for k in BELIEF_KEYS[1:]}
    changed = False
    if report.column_digest is not None:
        # The JSON the engine reads back carries no digest; the missing rates come from ours.
        rates = [report.column_digest[name].missing_rate for name in sorted(report.column_digest, key=str.encode)]
        total = 0.0
        for rate in rates:
            total += rate
        components["missingness"] = clamp(1.0 - total / len(rates)) if rates else 1.0
        changed = True
    if drift is not None:
        total = 0.0
        for f in drift.findings:
            if f.code.startswith("E903"):
                total += _SEVERITY_WEIGHTS[f.severity]
        components["drift"] = clamp(1.0 - min(1.0, max(0.0, total)) if math.isfinite(total) else 0.0)
        assumptions = [a for a in assumptions if not a.startswith("drift_score = 1.0")]
        assumptions.append(f"drift_score derived from comparison ({len(drift.findings)} drift findings)")
        changed = True
    overall = scores["overall"]
    if changed:
        total = 0.0
        for key in BELIEF_KEYS[1:]:
            total += components[key]
        overall = total * 0.125
    return Belief(overall=overall, assumptions=tuple(assumptions), **components)
