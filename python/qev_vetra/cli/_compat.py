"""Validation and drift through the native module `qev_vetra._engine`, for a
package without `qev_vetra.validate` / `qev_vetra.compare_drift`.

The native module takes the Arrow table and the option dict as they are and
returns the engine's report JSON with the column digest (validation) or the
drift JSON with every finding in the report's finding form; this module only
wraps them in the package's records.
"""

from __future__ import annotations

import json
from dataclasses import dataclass
from typing import Any, Callable, Mapping, Sequence

import pyarrow as pa

from .._report import ColumnDigest, Finding, Report
from ._rules import RuleSpec


class Unsupported(Exception):
    """An option this installation cannot apply."""


def _native():
    try:
        from qev_vetra import _engine
    except ImportError as exc:
        raise Unsupported(f"this installation has neither qev_vetra.validate nor its native module ({exc})") from None
    return _engine


def validate(
    table: pa.Table,
    *,
    label: str,
    rules: Sequence[RuleSpec] = (),
    options: Mapping[str, Any],
    threads: int | None,
    progress: Callable[[int, int], None] | None,
) -> Report:
    opts = dict(options)
    if rules:
        opts["rules"] = [r.engine_tuple() for r in rules]
    text, digest, _lineage = _native().validate(
        table, label=label, options=opts, threads=1 if threads is None else threads, progress=progress
    )
    column_digest = {
        row[0]: ColumnDigest(row[0], float(row[1]), int(row[2]), bool(row[3]), bool(row[4]), tuple(row[5]))
        for row in digest
    }
    return Report.from_json(text, column_digest=column_digest)


@dataclass(frozen=True)
class DriftResult:
    n_train: int
    n_test: int
    shared_columns: tuple[str, ...]
    train_only_columns: tuple[str, ...]
    test_only_columns: tuple[str, ...]
    findings: tuple[Finding, ...]
    _json: str

    def to_json(self) -> str:
        return self._json


def compare_drift(train: pa.Table, test: pa.Table, config: Mapping[str, Any]) -> DriftResult:
    text = _native().compare_drift(train, test, config=dict(config), threads=1, progress=None)
    doc = json.loads(text, parse_constant=lambda c: c)
    return DriftResult(
        n_train=int(doc["n_train"]),
        n_test=int(doc["n_test"]),
        shared_columns=tuple(doc["shared_columns"]),
        train_only_columns=tuple(doc["train_only_columns"]),
        test_only_columns=tuple(doc["test_only_columns"]),
        findings=tuple(Finding.from_json_dict(f) for f in doc["findings"]),
        _json=text,
    )
