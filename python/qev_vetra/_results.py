"""Result records of the entries beside validation: drift, causal guardrail,
temporal checks, policy gates and belief scores. All frozen, comparable and
picklable, each with a `to_json()` form and a readable repr."""

from __future__ import annotations

import json
import math
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Iterable, Mapping

from . import _json
from ._report import (
    Finding,
    Severity,
    _float,
    count_severities,
    findings_frame,
    group_findings,
    severity_rank,
)

if TYPE_CHECKING:
    import pandas


class _FindingsMixin:
    findings: tuple[Finding, ...]

    def codes(self) -> list[str]:
        """The finding codes in order, repeats included."""
        return [f.code for f in self.findings]

    def at_least(self, severity: str) -> tuple[Finding, ...]:
        """The findings of this severity or worse."""
        rank = severity_rank(severity)
        return tuple(f for f in self.findings if f.severity_level >= rank)

    def by_column(self) -> dict[str | None, tuple[Finding, ...]]:
        """Findings grouped by column (None for findings without one), in order."""
        return group_findings(self.findings, lambda f: f.column)

    def by_code(self) -> dict[str, tuple[Finding, ...]]:
        """Findings grouped by code, in order."""
        return group_findings(self.findings, lambda f: f.code)

    def to_pandas(self) -> "pandas.DataFrame":
        """One row per finding (pandas is imported only when this is called)."""
        return findings_frame(self.findings)


@dataclass(frozen=True)
class DriftReport(_FindingsMixin):
    """Train/test drift: schema differences, numeric and categorical shifts.

    Every finding is a full `Finding` record: column, severity, message and
    evidence (KS D and Wasserstein-1 for E9039, TVD for E9034, entropies for
    E9019, ...). `to_json()` is the complete document; `report_json` the
    drift report's short JSON form as `_qev_vetra.InductionRiskReport.to_json()`
    writes it.
    """

    n_train: int
    n_test: int
    shared_columns: tuple[str, ...]
    train_only_columns: tuple[str, ...]
    test_only_columns: tuple[str, ...]
    findings: tuple[Finding, ...]
    severity_counts: Mapping[Severity, int]
    report_json: str = field(repr=False)
    _json: str = field(repr=False, compare=False)

    @classmethod
    def from_json(cls, text: str) -> "DriftReport":
        """A drift report from its complete JSON document (`DriftReport.to_json()`)."""
        doc = json.loads(text)
        findings = tuple(Finding.from_json_dict(f) for f in doc["findings"])
        return cls(
            n_train=int(doc["n_train"]),
            n_test=int(doc["n_test"]),
            shared_columns=tuple(doc["shared_columns"]),
            train_only_columns=tuple(doc["train_only_columns"]),
            test_only_columns=tuple(doc["test_only_columns"]),
            findings=findings,
            severity_counts=count_severities(findings),
            report_json=doc["report_json"],
            _json=text,
        )

    @property
    def n_findings(self) -> int:
        return len(self.findings)

    def to_json(self) -> str:
        """The complete drift document as the engine wrote it (findings included)."""
        return self._json

    def to_dict(self) -> dict[str, Any]:
        return {
            "n_train": self.n_train,
            "n_test": self.n_test,
            "shared_columns": list(self.shared_columns),
            "train_only_columns": list(self.train_only_columns),
            "test_only_columns": list(self.test_only_columns),
            "findings": [f.to_dict() for f in self.findings],
        }

    def __repr__(self) -> str:
        c = self.severity_counts
        return (
            f"<DriftReport n_train={self.n_train} n_test={self.n_test} shared={len(self.shared_columns)} "
            f"{len(self.findings)} findings: {c['error']} error, {c['warning']} warning, "
            f"{c['notice']} notice, {c['info']} info>"
        )

    def _repr_html_(self) -> str:
        from ._html import report_html

        return report_html(
            title="Drift report",
            facts=[("train rows", str(self.n_train)), ("test rows", str(self.n_test)),
                   ("shared columns", str(len(self.shared_columns)))],
            severity_counts=self.severity_counts,
            findings=self.findings,
        )


@dataclass(frozen=True)
class Correlation:
    """One Pearson correlation the guardrail computed (`a` < `b` byte-wise; `n` = rows of the frame)."""

    a: str
    b: str
    r: float
    n: int


@dataclass(frozen=True)
class ConfounderHint:
    """A column associated with both a partner column and the target."""

    candidate: str
    partner: str
    target: str
    r_candidate_partner: float
    r_candidate_target: float


@dataclass(frozen=True)
class CausalWarning:
    """An association-based risk indicator; never a causal claim.

    `kind` is one of "CausalLanguageInLabel", "LikelyConfounder",
    "ModelExplanationAsCausal", "ObservationalOnly",
    "StrongCorrelationNoIntervention"; `columns` the two subjects (fixed words
    such as ("metadata", keyword) where no column pair is concerned); `r` the
    correlation the warning is about, if any.
    """

    id: str
    kind: str
    severity: Severity
    message: str
    columns: tuple[str, str]
    r: float | None
    assumptions: tuple[str, ...]


DISCLAIMER = (
    "Vetra does not infer causal effects. Every warning below is an association-based risk indicator, "
    "not a causal claim."
)


def _opt_float(value: Any) -> float | None:
    return None if value is None else _float(value)


def _warning(obj: Mapping[str, Any]) -> CausalWarning:
    if "columns" in obj:
        first, second = obj["columns"]
    else:
        first, second = obj.get("first", ""), obj.get("second", "")
    return CausalWarning(
        id=str(obj.get("id", "")),
        kind=obj["kind"],
        severity=obj.get("severity", "warning"),
        message=obj["message"],
        columns=(first, second),
        r=_opt_float(obj.get("r")),
        assumptions=tuple(obj.get("assumptions", ())),
    )


@dataclass(frozen=True)
class CausalReport:
    """The causal guardrail's warnings, correlations and confounder hints."""

    warnings: tuple[CausalWarning, ...]
    correlations: tuple[Correlation, ...]
    confounder_hints: tuple[ConfounderHint, ...]
    observational_only: bool
    disclaimer: str = field(default=DISCLAIMER, repr=False)

    @classmethod
    def from_json(cls, text: str, observational_only: bool = False) -> "CausalReport":
        doc = json.loads(text)
        return cls(
            warnings=tuple(_warning(w) for w in doc["warnings"]),
            correlations=tuple(
                Correlation(c["a"], c["b"], _float(c["r"]), int(c["n"])) for c in doc["correlations"]
            ),
            confounder_hints=tuple(
                ConfounderHint(
                    h["candidate"], h["partner"], h["target"],
                    _float(h["r_candidate_partner"]), _float(h["r_candidate_target"]),
                )
                for h in doc["confounder_hints"]
            ),
            observational_only=bool(doc.get("observational_only", observational_only)),
            disclaimer=doc.get("disclaimer", DISCLAIMER),
        )

    def warning_kinds(self) -> list[str]:
        return [w.kind for w in self.warnings]

    def to_dict(self) -> dict[str, Any]:
        return {
            "disclaimer": self.disclaimer,
            "observational_only": self.observational_only,
            "warnings": [
                {"id": w.id, "kind": w.kind, "severity": w.severity, "message": w.message,
                 "columns": list(w.columns), "r": w.r, "assumptions": list(w.assumptions)}
                for w in self.warnings
            ],
            "correlations": [{"a": c.a, "b": c.b, "r": c.r, "n": c.n} for c in self.correlations],
            "confounder_hints": [
                {"candidate": h.candidate, "partner": h.partner, "target": h.target,
                 "r_candidate_partner": h.r_candidate_partner, "r_candidate_target": h.r_candidate_target}
                for h in self.confounder_hints
            ],
        }

    def to_json(self) -> str:
        """Compact JSON (engine number and string forms)."""
        return _dumps(self.to_dict())

    def __repr__(self) -> str:
        return (
            f"<CausalReport {len(self.warnings)} warnings, {len(self.correlations)} correlations, "
            f"{len(self.confounder_hints)} confounder hints>"
        )

    def _repr_html_(self) -> str:
        from html import escape

        from ._html import table

        rows = ((w.severity, w.kind, f"{w.columns[0]}, {w.columns[1]}", "" if w.r is None else f"{w.r:.3f}", w.message)
                for w in self.warnings)
        return (
            f"<div><strong>Causal guardrail</strong> <small>{escape(self.disclaimer)}</small>"
            + table(["severity", "kind", "columns", "r", "message"], rows, total=len(self.warnings))
            + "</div>"
        )


@dataclass(frozen=True)
class TemporalReport(_FindingsMixin):
    """Checks of one time column: order (E9050), cutoff (E9052), gaps (E9053), type (E9054)."""

    time_column: str
    time_type: str
    findings: tuple[Finding, ...]
    severity_counts: Mapping[Severity, int]

    @classmethod
    def from_parts(cls, time_column: str, time_type: str, findings_json: str) -> "TemporalReport":
        findings = tuple(Finding.from_json_dict(f) for f in json.loads(findings_json))
        return cls(time_column, time_type, findings, count_severities(findings))

    @classmethod
    def from_json(cls, text: str) -> "TemporalReport":
        doc = json.loads(text)
        findings = tuple(Finding.from_json_dict(f) for f in doc["findings"])
        return cls(doc["time_column"], doc["time_type"], findings, count_severities(findings))

    def to_dict(self) -> dict[str, Any]:
        return {
            "time_column": self.time_column,
            "time_type": self.time_type,
            "findings": [f.to_dict() for f in self.findings],
        }

    def to_json(self) -> str:
        return (
            '{"time_column":' + _json.string(self.time_column)
            + ',"time_type":' + _json.string(self.time_type)
            + ',"findings":' + _json.findings(self.findings) + "}"
        )

    def __repr__(self) -> str:
        codes = ", ".join(self.codes()) or "no findings"
        return f"<TemporalReport {self.time_column!r} ({self.time_type or 'not temporal'}): {codes}>"

    def _repr_html_(self) -> str:
        from ._html import report_html

        return report_html(
            title=f"Temporal checks of {self.time_column}",
            facts=[("type", self.time_type)],
            severity_counts=self.severity_counts,
            findings=self.findings,
        )


@dataclass(frozen=True)
class Suppression:
    """A finding a suppression rule dropped: the rule's index, code, column pattern and reason."""

    finding: Finding
    rule_index: int
    column_pattern: str | None
    reason: str


@dataclass(frozen=True)
class OwnerAttribution:
    """A remaining finding and the team of the first owner rule that matches it."""

    finding_id: str
    code: str
    column: str | None
    team: str
    rule_index: int


@dataclass(frozen=True)
class RequirementResult:
    """One requirement: how many findings of `code` remain, and whether that passes."""

    code: str
    operator: str
    threshold: int
    observed: int
    satisfied: bool
    owner: str | None


@dataclass(frozen=True)
class PolicyResult:
    """What a policy did to a report's findings and whether its gate holds.

    `gate_fails` is True when any requirement is not satisfied; gate a
    pipeline with `if result.gate_fails: sys.exit(1)`.
    """

    remaining: tuple[Finding, ...]
    suppressed: tuple[Suppression, ...]
    owners: tuple[OwnerAttribution, ...]
    requirements: tuple[RequirementResult, ...]
    gate_fails: bool

    @property
    def all_requirements_satisfied(self) -> bool:
        return not self.gate_fails

    @property
    def n_suppressed(self) -> int:
        return len(self.suppressed)

    @property
    def n_remaining(self) -> int:
        return len(self.remaining)

    @property
    def n_attributions(self) -> int:
        return len(self.owners)

    def remaining_codes(self) -> list[str]:
        return [f.code for f in self.remaining]

    def to_dict(self) -> dict[str, Any]:
        """The `to_json()` document as plain Python values."""
        return dict(json.loads(self.to_json()))

    def to_json(self) -> str:
        """Compact JSON: gate, requirement results, suppressions, owners and remaining findings."""
        def opt(text: str | None) -> str:
            return "null" if text is None else _json.string(text)

        reqs = ",".join(
            '{"code":' + _json.string(r.code) + ',"operator":' + _json.string(r.operator)
            + ',"threshold":' + str(r.threshold) + ',"observed":' + str(r.observed)
            + ',"satisfied":' + ("true" if r.satisfied else "false") + ',"owner":' + opt(r.owner) + "}"
            for r in self.requirements
        )
        sups = ",".join(
            '{"finding_id":"' + s.finding.id + '","code":' + _json.string(s.finding.code)
            + ',"column":' + opt(s.finding.column) + ',"rule_index":' + str(s.rule_index)
            + ',"column_pattern":' + opt(s.column_pattern) + ',"reason":' + _json.string(s.reason) + "}"
            for s in self.suppressed
        )
        owners = ",".join(
            '{"finding_id":"' + o.finding_id + '","code":' + _json.string(o.code) + ',"column":' + opt(o.column)
            + ',"team":' + _json.string(o.team) + ',"rule_index":' + str(o.rule_index) + "}"
            for o in self.owners
        )
        return (
            '{"gate_fails":' + ("true" if self.gate_fails else "false")
            + ',"requirements":[' + reqs + "]"
            + ',"suppressed":[' + sups + "]"
            + ',"owners":[' + owners + "]"
            + ',"remaining":' + _json.findings(self.remaining) + "}"
        )

    def _repr_html_(self) -> str:
        from html import escape

        from ._html import report_html, table

        reqs = table(
            ["code", "operator", "threshold", "observed", "satisfied", "owner"],
            ((r.code, r.operator, r.threshold, r.observed, "yes" if r.satisfied else "NO", r.owner or "")
             for r in self.requirements),
            total=len(self.requirements),
        )
        remaining = report_html(
            title=f"Policy gate {'FAILS' if self.gate_fails else 'passes'}",
            facts=[("suppressed", str(self.n_suppressed)), ("attributed", str(self.n_attributions))],
            severity_counts=None,
            findings=self.remaining,
        )
        return f"<div>{remaining}<p>{escape('requirements')}</p>{reqs}</div>"

    def __repr__(self) -> str:
        ok = sum(r.satisfied for r in self.requirements)
        return (
            f"<PolicyResult gate {'FAILS' if self.gate_fails else 'passes'}: {ok}/{len(self.requirements)} "
            f"requirements satisfied, {self.n_remaining} remaining, {self.n_suppressed} suppressed, "
            f"{self.n_attributions} attributed>"
        )


@dataclass(frozen=True)
class Belief:
    """Eight component scores in [0, 1] (1 = no reason for doubt) and their mean."""

    overall: float
    schema: float
    missingness: float
    drift: float
    leakage: float
    lineage: float
    sample: float
    duplication: float
    constraint: float
    assumptions: tuple[str, ...]

    def score_dict(self) -> dict[str, float]:
        """{"overall", "schema", "missingness", "drift", "leakage", "lineage", "sample", "duplication", "constraint"}."""
        return {k: getattr(self, k) for k in BELIEF_KEYS}

    def to_dict(self) -> dict[str, Any]:
        return {**self.score_dict(), "assumptions": list(self.assumptions)}

    def to_json(self) -> str:
        return _dumps(self.to_dict())

    def __repr__(self) -> str:
        return f"<Belief overall={self.overall:.4f} schema={self.schema:.4f} missingness={self.missingness:.4f} drift={self.drift:.4f}>"


BELIEF_KEYS = ("overall", "schema", "missingness", "drift", "leakage", "lineage", "sample", "duplication", "constraint")


def _dumps(value: Any) -> str:
    """Compact JSON with the engine's number and string forms."""
    if value is None:
        return "null"
    if value is True:
        return "true"
    if value is False:
        return "false"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, float):
        return _json.number(value)
    if isinstance(value, str):
        return _json.string(value)
    if isinstance(value, Mapping):
        return "{" + ",".join(_json.string(k) + ":" + _dumps(v) for k, v in value.items()) + "}"
    if isinstance(value, Iterable):
        return "[" + ",".join(_dumps(v) for v in value) + "]"
    raise TypeError(f"cannot write {type(value).__name__} as JSON")


def clamp(value: float) -> float:
    if not math.isfinite(value):
        return 0.0
    return min(1.0, max(0.0, value))


__all__ = [
    "Belief", "CausalReport", "CausalWarning", "ConfounderHint", "Correlation", "DriftReport",
    "OwnerAttribution", "PolicyResult", "RequirementResult", "Suppression", "TemporalReport",
]
