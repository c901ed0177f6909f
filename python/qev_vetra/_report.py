"""Report records: what a validation run found, as frozen Python values.

A `Report` is built from the engine's report JSON (the exact text the engine
wrote, kept for `to_json()`), plus what the JSON does not carry: the
per-column digest and, on request, per-value lineage.
"""

from __future__ import annotations

import json
import math
from dataclasses import dataclass, field
from typing import Any, Literal, Mapping, Union

Severity = Literal["info", "notice", "warning", "error"]
SEVERITIES: tuple[Severity, ...] = ("info", "notice", "warning", "error")


def _float(value: Any) -> float:
    # The engine writes non-finite floats as the strings "NaN", "Infinity" and "-Infinity".
    if isinstance(value, str):
        return {"NaN": math.nan, "Infinity": math.inf, "-Infinity": -math.inf}[value]
    return float(value)


@dataclass(frozen=True)
class Count:
    label: str
    value: int
    kind: Literal["count"] = field(default="count", init=False)


@dataclass(frozen=True)
class Ratio:
    label: str
    value: float
    kind: Literal["ratio"] = field(default="ratio", init=False)


@dataclass(frozen=True)
class Range:
    label: str
    min: float
    max: float
    kind: Literal["range"] = field(default="range", init=False)


@dataclass(frozen=True)
class Metric:
    label: str
    value: float
    kind: Literal["metric"] = field(default="metric", init=False)


@dataclass(frozen=True)
class Sample:
    label: str
    value: str
    kind: Literal["sample"] = field(default="sample", init=False)


Evidence = Union[Count, Ratio, Range, Metric, Sample]


def _evidence(obj: Mapping[str, Any]) -> Evidence:
    kind, label = obj["kind"], obj["label"]
    if kind == "count":
        return Count(label, int(obj["value"]))
    if kind == "ratio":
        return Ratio(label, _float(obj["value"]))
    if kind == "range":
        return Range(label, _float(obj["min"]), _float(obj["max"]))
    if kind == "metric":
        return Metric(label, _float(obj["value"]))
    if kind == "sample":
        return Sample(label, obj["value"])
    raise ValueError(f"unknown evidence kind {kind!r}")


@dataclass(frozen=True)
class Finding:
    """One coded finding with its evidence, as the engine reported it."""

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


@dataclass(frozen=True)
class ColumnDigest:
    """The engine's per-column digest."""

    column: str
    missing_rate: float
    distinct_count: int
    is_constant: bool
    is_near_constant: bool
    finding_ids: tuple[str, ...]


@dataclass(frozen=True)
class Report:
    """A validation report. `to_json()` returns the engine's own JSON bytes."""

    label: str
    run_id: str
    n_rows: int
    n_cols: int
    column_types: Mapping[str, str]
    severity_counts: Mapping[Severity, int]
    findings: tuple[Finding, ...]
    assumptions: tuple[str, ...]
    column_digest: Mapping[str, ColumnDigest] | None
    per_value_lineage: Any
    _json: str = field(repr=False, compare=False)

    @classmethod
    def from_json(
        cls,
        text: str,
        column_digest: Mapping[str, ColumnDigest] | None = None,
        per_value_lineage: Any = None,
    ) -> "Report":
        doc = json.loads(text)
        inp = doc["input"]
        return cls(
            label=inp["dataset_label"],
            run_id=doc["run_id"],
            n_rows=int(inp["n_rows"]),
            n_cols=int(inp["n_cols"]),
            column_types=dict(inp["column_types"]),
            severity_counts={s: int(doc["severity_counts"][s]) for s in SEVERITIES},
            findings=tuple(Finding.from_json_dict(f) for f in doc["findings"]),
            assumptions=tuple(doc["assumptions"]),
            column_digest=column_digest,
            per_value_lineage=per_value_lineage,
            _json=text,
        )

    def to_json(self) -> str:
        return self._json


def read_report(json_text: str) -> Report:
    """A `Report` from the engine's report JSON (as written by `Report.to_json()`)."""
    return Report.from_json(json_text)
