"""What every renderer reads: one report (validation or drift) plus what the
command line knows beside it (the files, rows streamed, column profiles drawn
from the data, drift overlays)."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any, Mapping, Sequence

from .._report import SEVERITIES, ColumnDigest, Finding

FAIL_LEVELS = ("info", "notice", "warning", "error", "never")
SEVERITY_RANK: dict[str, int] = {s: i for i, s in enumerate(SEVERITIES)}

# Check families by finding code: the unit of one JUnit test case per column.
_FAMILIES = [
    ("missingness", ("E9001", "E9002", "E9006")),
    ("sentinels", ("E9007", "E9008")),
    ("duplicates", ("E9003",)),
    ("key", ("E9004", "E9005")),
    ("schema", ("E9020", "E9021", "E9022")),
    ("value-frequency", ("E9010", "E9011", "E9015")),
    ("rules", ("E9012", "E9013", "E9014")),
    ("outliers", ("E9040", "E9041")),
    ("shape", ("E9023", "E9024")),
    ("categorical", ("E9016", "E9017", "E9080", "E9081", "E9082", "E9083", "E9084", "E9085", "E9086")),
    ("pii", ("E9090", "E9091", "E9092", "E9093")),
    ("drift", ("E9018", "E9019", "E9030", "E9031", "E9032", "E9034", "E9035", "E9036", "E9037", "E9038", "E9039")),
    ("temporal", ("E9050", "E9052", "E9053", "E9054")),
]
FAMILY_OF = {code: fam for fam, codes in _FAMILIES for code in codes}


def family(code: str) -> str:
    return FAMILY_OF.get(code, "other")


def at_or_above(severity: str, fail_on: str) -> bool:
    if fail_on == "never":
        return False
    return SEVERITY_RANK[severity] >= SEVERITY_RANK[fail_on]


@dataclass(frozen=True)
class ColumnProfile:
    """Figures drawn from the data of one column (for the HTML cards and plots)."""

    name: str
    arrow_type: str
    n: int
    n_missing: int
    numeric: bool
    min: float | None = None
    max: float | None = None
    mean: float | None = None
    hist_edges: tuple[float, ...] = ()
    hist_counts: tuple[int, ...] = ()
    top: tuple[tuple[str, int], ...] = ()


@dataclass(frozen=True)
class DriftColumn:
    """Train vs test figures of one shared column."""

    name: str
    numeric: bool
    train_ecdf: tuple[tuple[float, float], ...] = ()
    test_ecdf: tuple[tuple[float, float], ...] = ()
    levels: tuple[tuple[str, float, float], ...] = ()  # value, share in train, share in test
    ks: float | None = None
    w1: float | None = None
    tvd: float | None = None


@dataclass(frozen=True)
class DriftInfo:
    n_train: int
    n_test: int
    shared_columns: tuple[str, ...]
    train_only_columns: tuple[str, ...]
    test_only_columns: tuple[str, ...]
    columns: Mapping[str, DriftColumn] = field(default_factory=dict)
    train_source: str = ""
    test_source: str = ""


@dataclass(frozen=True)
class View:
    kind: str  # "validation" or "drift"
    label: str
    findings: tuple[Finding, ...]
    json_text: str
    run_id: str | None = None
    n_rows: int = 0
    n_cols: int = 0
    column_types: Mapping[str, str] = field(default_factory=dict)
    column_digest: Mapping[str, ColumnDigest] | None = None
    profiles: Mapping[str, ColumnProfile] = field(default_factory=dict)
    drift: DriftInfo | None = None
    sources: Sequence[str] = ()
    rows_seen: int | None = None  # streamed runs: rows read from the files
    rows_kept: int | None = None  # streamed runs: rows the report describes
    belief: Mapping[str, float] | None = None
    notes: Sequence[str] = ()
    fail_on: str = "error"
    version: str = ""
    assumptions: Sequence[str] = ()
    extra: Mapping[str, Any] = field(default_factory=dict)

    @property
    def severity_counts(self) -> dict[str, int]:
        counts: dict[str, int] = {s: 0 for s in SEVERITIES}
        for f in self.findings:
            counts[f.severity] += 1
        return counts

    def failing(self) -> list[Finding]:
        return [f for f in self.findings if at_or_above(f.severity, self.fail_on)]

    def columns(self) -> list[str]:
        """Every column the view knows of, in name order."""
        names = set(self.column_types) | set(self.profiles)
        if self.drift is not None:
            names |= set(self.drift.shared_columns) | set(self.drift.train_only_columns)
            names |= set(self.drift.test_only_columns)
        return sorted(names, key=lambda s: s.encode("utf-8"))


def view_from_report(report: Any, **kw: Any) -> View:
    """A View of a validation `Report`."""
    return View(
        kind="validation",
        label=report.label,
        findings=tuple(report.findings),
        json_text=report.to_json(),
        run_id=report.run_id,
        n_rows=report.n_rows,
        n_cols=report.n_cols,
        column_types=dict(report.column_types),
        column_digest=report.column_digest,
        assumptions=tuple(report.assumptions),
        **kw,
    )
