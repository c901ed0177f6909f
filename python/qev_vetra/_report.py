"""Report records: what a validation run found, as frozen Python values.

A `Report` is built from the engine's report JSON (the exact text the engine
wrote, kept for `to_json()`), plus what the JSON does not carry: the
per-column digest and, on request, per-value lineage. Every record here is
immutable, comparable and picklable; mappings are read-only `FrozenMap`s.
"""

from __future__ import annotations

import json
import math
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, ClassVar, Iterable, Literal, Mapping, Union

from . import _json
from ._frozen import FrozenMap

if TYPE_CHECKING:
    import pandas

Severity = Literal["info", "notice", "warning", "error"]
SEVERITIES: tuple[Severity, ...] = ("info", "notice", "warning", "error")
_RANK = {name: rank for rank, name in enumerate(SEVERITIES)}


def severity_rank(name: str, keyword: str = "severity") -> int:
    """0..3 for "info", "notice", "warning", "error"; ValueError for anything else."""
    if not isinstance(name, str):
        raise TypeError(f"{keyword} must be a str, one of {', '.join(SEVERITIES)}; got {type(name).__name__}")
    try:
        return _RANK[name]  # type: ignore[index]
    except KeyError:
        raise ValueError(f"{keyword} must be one of {', '.join(SEVERITIES)}; got {name!r}") from None


def _float(value: Any) -> float:
    # The engine writes non-finite floats as the strings "NaN", "Infinity" and "-Infinity".
    if isinstance(value, str):
        return {"NaN": math.nan, "Infinity": math.inf, "-Infinity": -math.inf}[value]
    return float(value)


def _float_key(value: float) -> str:
    # Equality of evidence follows the engine's identity of floats: NaN equals
    # NaN (a report must equal its unpickled copy) and -0.0 differs from 0.0.
    return repr(value)


class _Evidence:
    kind: ClassVar[str]
    label: str

    def _key(self) -> tuple[Any, ...]:
        raise NotImplementedError

    def __eq__(self, other: object) -> bool:
        if type(other) is not type(self):
            return NotImplemented
        return bool(self._key() == other._key())

    def __hash__(self) -> int:
        return hash((type(self).__name__, self._key()))

    def to_dict(self) -> dict[str, Any]:
        """{"kind", "label", then "value" or "min"/"max"}."""
        out: dict[str, Any] = {"kind": self.kind, "label": self.label}
        if isinstance(self, RangeEvidence):
            out["min"], out["max"] = self.min, self.max
        else:
            out["value"] = getattr(self, "value")
        return out


@dataclass(frozen=True, eq=False)
class CountEvidence(_Evidence):
    """A count (an unsigned integer), e.g. `n_missing`."""

    label: str
    value: int
    kind: ClassVar[Literal["count"]] = "count"

    def _key(self) -> tuple[Any, ...]:
        return (self.label, self.value)


@dataclass(frozen=True, eq=False)
class RatioEvidence(_Evidence):
    """A share of rows or values, e.g. `missingness_rate`."""

    label: str
    value: float
    kind: ClassVar[Literal["ratio"]] = "ratio"

    def _key(self) -> tuple[Any, ...]:
        return (self.label, _float_key(self.value))


@dataclass(frozen=True, eq=False)
class RangeEvidence(_Evidence):
    """A pair of bounds, e.g. `iqr_q1_q3`."""

    label: str
    min: float
    max: float
    kind: ClassVar[Literal["range"]] = "range"

    def _key(self) -> tuple[Any, ...]:
        return (self.label, _float_key(self.min), _float_key(self.max))


@dataclass(frozen=True, eq=False)
class MetricEvidence(_Evidence):
    """A measured quantity, e.g. `ks_d` or `skewness`."""

    label: str
    value: float
    kind: ClassVar[Literal["metric"]] = "metric"

    def _key(self) -> tuple[Any, ...]:
        return (self.label, _float_key(self.value))


@dataclass(frozen=True, eq=False)
class SampleEvidence(_Evidence):
    """A text sample, e.g. the rows or values a finding is about."""

    label: str
    value: str
    kind: ClassVar[Literal["sample"]] = "sample"

    def _key(self) -> tuple[Any, ...]:
        return (self.label, self.value)


Evidence = Union[CountEvidence, RatioEvidence, RangeEvidence, MetricEvidence, SampleEvidence]

# Short names kept for code that imported them from this module.
Count = CountEvidence
Ratio = RatioEvidence
Range = RangeEvidence
Metric = MetricEvidence
Sample = SampleEvidence


def _evidence(obj: Mapping[str, Any]) -> Evidence:
    kind, label = obj["kind"], obj["label"]
    if kind == "count":
        return CountEvidence(label, int(obj["value"]))
    if kind == "ratio":
        return RatioEvidence(label, _float(obj["value"]))
    if kind == "range":
        return RangeEvidence(label, _float(obj["min"]), _float(obj["max"]))
    if kind == "metric":
        return MetricEvidence(label, _float(obj["value"]))
    if kind == "sample":
        return SampleEvidence(label, obj["value"])
    raise ValueError(f"unknown evidence kind {kind!r}")


@dataclass(frozen=True)
class Finding:
    """One coded finding with its evidence, as the engine reported it.

    `id` is the finding's content fingerprint (16 hex digits), `code` its
    catalogue code (see `qev_vetra.CODES`), `row_range` a (start, end) row
    interval when the check names one, `sample_size` the number of rows or
    values the statement rests on.
    """

    id: str
    code: str
    severity: Severity
    message: str
    column: str | None
    row_range: tuple[int, int] | None
    sample_size: int
    evidence: tuple[Evidence, ...]
    assumptions: tuple[str, ...]
    next_checks: tuple[str, ...]

    @classmethod
    def from_json_dict(cls, obj: Mapping[str, Any]) -> "Finding":
        """A finding from one object of the report JSON's "findings" array."""
        rr = obj["row_range"]
        return cls(
            id=obj["id"],
            code=obj["code"],
            severity=obj["severity"],
            message=obj["message"],
            column=obj["column"],
            row_range=None if rr is None else (int(rr[0]), int(rr[1])),
            sample_size=int(obj["sample_size"]),
            evidence=tuple(_evidence(e) for e in obj["evidence"]),
            assumptions=tuple(obj["assumptions"]),
            next_checks=tuple(obj["suggested_next_checks"]),
        )

    @property
    def severity_level(self) -> int:
        """0 (info) .. 3 (error)."""
        return _RANK[self.severity]

    def get(self, label: str) -> Evidence | None:
        """The first evidence item with this label, or None."""
        for item in self.evidence:
            if item.label == label:
                return item
        return None

    def to_dict(self) -> dict[str, Any]:
        """The finding as plain Python values, keys as in the report JSON."""
        return {
            "id": self.id,
            "code": self.code,
            "severity": self.severity,
            "message": self.message,
            "column": self.column,
            "row_range": None if self.row_range is None else list(self.row_range),
            "sample_size": self.sample_size,
            "evidence": [e.to_dict() for e in self.evidence],
            "assumptions": list(self.assumptions),
            "suggested_next_checks": list(self.next_checks),
        }

    def to_json(self) -> str:
        """The finding object exactly as the engine writes it."""
        return _json.finding(self)

    def __str__(self) -> str:
        return f"{self.severity} {self.code}: {self.message}"


@dataclass(frozen=True)
class ColumnDigest:
    """The engine's per-column digest: missing share, distinct values, constancy."""

    column: str
    missing_rate: float
    distinct_count: int
    is_constant: bool
    is_near_constant: bool
    finding_ids: tuple[str, ...]


@dataclass(frozen=True)
class LineageStage:
    """One canonicalising step that would change a value or make it collide.

    `kind` is one of "SentinelToNull", "Lowercase", "NormalizeWhitespacePunct",
    "StripCombiningMarks", "RareCategory", "TooManyDistinct"; `payload` holds
    the step's parameters (the sentinel text, the punctuation set, the count
    and threshold); `output` the value after the step (None for the three
    kinds that do not rewrite); `collisions` the column's other raw values the
    step maps to the same output.
    """

    kind: str
    payload: tuple[Any, ...]
    output: str | None
    collisions: tuple[str, ...]


@dataclass(frozen=True)
class ValueLineage:
    """What the canonicalising steps would do to one distinct value of a text column."""

    column: str
    value: str
    stages: tuple[LineageStage, ...]


def _digest_map(digest: Iterable[Any] | Mapping[str, ColumnDigest] | None) -> FrozenMap[str, ColumnDigest] | None:
    if digest is None:
        return None
    if isinstance(digest, Mapping):
        return FrozenMap(digest)
    out: dict[str, ColumnDigest] = {}
    rows: Iterable[Any] = digest
    for d in rows:
        if not isinstance(d, ColumnDigest):
            col, rate, distinct, const, near, ids = d
            d = ColumnDigest(col, float(rate), int(distinct), bool(const), bool(near), tuple(ids))
        out[d.column] = d
    return FrozenMap(out)


def _lineage(items: Iterable[Any] | None) -> tuple[ValueLineage, ...] | None:
    if items is None:
        return None
    out = []
    for item in items:
        if not isinstance(item, ValueLineage):
            col, value, stages = tuple(item)
            item = ValueLineage(
                col,
                value,
                tuple(LineageStage(k, tuple(p), o, tuple(c)) for k, p, o, c in stages),
            )
        out.append(item)
    return tuple(out)


@dataclass(frozen=True)
class Report:
    """A validation report. `to_json()` returns the engine's own JSON bytes.

    Fields: `label`, `run_id` (content fingerprint of the run), `n_rows`,
    `n_cols`, `column_types` (name -> "Int", "Float", "Str", "Bool",
    "Categorical", "CategoricalAdaptive" or "DateTime"), `severity_counts`,
    `findings` (sorted by severity, code, column, id), `assumptions` (of the
    whole run), `column_digest` (name -> `ColumnDigest`; None for a report read
    back from JSON) and `per_value_lineage` (a tuple of `ValueLineage` when
    asked for, else None).

    >>> report = qev_vetra.validate({"age": [31, None, 45]})   # doctest: +SKIP
    >>> report.at_least("warning")                              # doctest: +SKIP
    """

    label: str
    run_id: str
    n_rows: int
    n_cols: int
    column_types: Mapping[str, str]
    severity_counts: Mapping[Severity, int]
    findings: tuple[Finding, ...]
    assumptions: tuple[str, ...]
    column_digest: Mapping[str, ColumnDigest] | None
    per_value_lineage: tuple[ValueLineage, ...] | None
    _json: str = field(repr=False, compare=False)

    @classmethod
    def from_json(
        cls,
        text: str,
        column_digest: Iterable[Any] | Mapping[str, ColumnDigest] | None = None,
        per_value_lineage: Iterable[Any] | None = None,
    ) -> "Report":
        """A report from the engine's report JSON text, kept verbatim for `to_json()`."""
        doc = json.loads(text)
        inp = doc["input"]
        return cls(
            label=inp["dataset_label"],
            run_id=doc["run_id"],
            n_rows=int(inp["n_rows"]),
            n_cols=int(inp["n_cols"]),
            column_types=FrozenMap(inp["column_types"]),
            severity_counts=FrozenMap({s: int(doc["severity_counts"][s]) for s in SEVERITIES}),
            findings=tuple(Finding.from_json_dict(f) for f in doc["findings"]),
            assumptions=tuple(doc["assumptions"]),
            column_digest=_digest_map(column_digest),
            per_value_lineage=_lineage(per_value_lineage),
            _json=text,
        )

    def to_json(self) -> str:
        """The report JSON, byte for byte as the engine wrote it."""
        return self._json

    def to_dict(self) -> dict[str, Any]:
        """The report as plain Python values (JSON keys, plus digest and lineage)."""
        return {
            "schema_version": 1,
            "run_id": self.run_id,
            "input": {
                "dataset_label": self.label,
                "n_rows": self.n_rows,
                "n_cols": self.n_cols,
                "column_types": dict(self.column_types),
            },
            "severity_counts": dict(self.severity_counts),
            "findings": [f.to_dict() for f in self.findings],
            "assumptions": list(self.assumptions),
            "column_digest": None
            if self.column_digest is None
            else {
                name: {
                    "missing_rate": d.missing_rate,
                    "distinct_count": d.distinct_count,
                    "is_constant": d.is_constant,
                    "is_near_constant": d.is_near_constant,
                    "finding_ids": list(d.finding_ids),
                }
                for name, d in self.column_digest.items()
            },
            "per_value_lineage": None
            if self.per_value_lineage is None
            else [
                {
                    "column": v.column,
                    "value": v.value,
                    "stages": [
                        {"kind": s.kind, "payload": list(s.payload), "output": s.output, "collisions": list(s.collisions)}
                        for s in v.stages
                    ],
                }
                for v in self.per_value_lineage
            ],
        }

    def to_pandas(self) -> "pandas.DataFrame":
        """One row per finding (pandas is imported only when this is called)."""
        return findings_frame(self.findings)

    def codes(self) -> list[str]:
        """The finding codes in report order, repeats included."""
        return [f.code for f in self.findings]

    def at_least(self, severity: str) -> tuple[Finding, ...]:
        """The findings of this severity or worse, e.g. `report.at_least("warning")`."""
        rank = severity_rank(severity)
        return tuple(f for f in self.findings if _RANK[f.severity] >= rank)

    def by_column(self) -> dict[str | None, tuple[Finding, ...]]:
        """Findings grouped by column (None for dataset-level findings), in report order."""
        return group_findings(self.findings, lambda f: f.column)

    def by_code(self) -> dict[str, tuple[Finding, ...]]:
        """Findings grouped by code, in report order."""
        return group_findings(self.findings, lambda f: f.code)

    def lineage(self, column: str, value: str) -> ValueLineage | None:
        """The per-value lineage of one raw value (None when absent or not recorded)."""
        for item in self.per_value_lineage or ():
            if item.column == column and item.value == value:
                return item
        return None

    def __repr__(self) -> str:
        c = self.severity_counts
        return (
            f"<Report {self.label!r} {self.n_rows} rows x {self.n_cols} cols, "
            f"{len(self.findings)} findings: {c['error']} error, {c['warning']} warning, "
            f"{c['notice']} notice, {c['info']} info; run {self.run_id}>"
        )

    def _repr_html_(self) -> str:
        from ._html import report_html

        return report_html(
            title=f"Report {self.label}",
            facts=[("rows", str(self.n_rows)), ("columns", str(self.n_cols)), ("run", self.run_id)],
            severity_counts=self.severity_counts,
            findings=self.findings,
        )


def group_findings(findings: Iterable[Finding], key: Any) -> dict[Any, tuple[Finding, ...]]:
    groups: dict[Any, list[Finding]] = {}
    for f in findings:
        groups.setdefault(key(f), []).append(f)
    return {k: tuple(v) for k, v in groups.items()}


def count_severities(findings: Iterable[Finding]) -> FrozenMap[Severity, int]:
    counts = {s: 0 for s in SEVERITIES}
    for f in findings:
        counts[f.severity] += 1
    return FrozenMap(counts)


def findings_frame(findings: Iterable[Finding]) -> "pandas.DataFrame":
    import pandas as pd

    rows = []
    for f in findings:
        rows.append(
            {
                "id": f.id,
                "code": f.code,
                "severity": f.severity,
                "column": f.column,
                "message": f.message,
                "row_start": None if f.row_range is None else f.row_range[0],
                "row_end": None if f.row_range is None else f.row_range[1],
                "sample_size": f.sample_size,
                "evidence": {
                    e.label: (e.min, e.max) if isinstance(e, RangeEvidence) else e.value for e in f.evidence
                },
                "assumptions": list(f.assumptions),
                "next_checks": list(f.next_checks),
            }
        )
    columns = ["id", "code", "severity", "column", "message", "row_start", "row_end", "sample_size",
               "evidence", "assumptions", "next_checks"]
    return pd.DataFrame(rows, columns=columns)


def read_report(json_text: str) -> Report:
    """A `Report` from the engine's report JSON (as written by `Report.to_json()`).

    The text is read by the engine's own strict reader, which recomputes every
    finding id, the order, the counts and the run id; `to_json()` of the result
    is the engine's rewrite of it (identical to the input for any text the
    engine wrote). The digest and per-value lineage are not part of the JSON,
    so they are None. A malformed text raises ValueError with the reader's
    message.

    >>> again = qev_vetra.read_report(report.to_json())   # doctest: +SKIP
    """
    if not isinstance(json_text, str):
        raise TypeError(f"json_text must be a str, got {type(json_text).__name__}")
    import _qev_vetra

    canonical = _qev_vetra.parse_report_json(json_text).to_json()
    return Report.from_json(canonical)
