"""SARIF 2.1.0: one run of the tool `qev-vetra`; one result per finding with
ruleId = the finding code, level from the severity, the message, the column as
a logical location and the finding id as a stable fingerprint (it is derived
from the finding's content, so the same problem keeps its fingerprint across
runs)."""

from __future__ import annotations

import json
import os
from typing import Any

from .._report import Evidence
from ._model import View, family

LEVELS = {"error": "error", "warning": "warning", "notice": "note", "info": "none"}
SCHEMA_URI = "https://json.schemastore.org/sarif-2.1.0.json"


def _uri(path: str) -> str:
    return path.replace(os.sep, "/") if not os.path.isabs(path) else "file://" + path.replace(os.sep, "/")


def _evidence(e: Evidence) -> dict[str, Any]:
    if e.kind == "range":
        return {"kind": e.kind, "label": e.label, "min": _num(e.min), "max": _num(e.max)}
    return {"kind": e.kind, "label": e.label, "value": _num(e.value)}


def _num(v: float | str) -> float | str:
    # JSON has no NaN or infinities; they travel as their text names.
    if isinstance(v, float) and (v != v or v in (float("inf"), float("-inf"))):
        return "NaN" if v != v else ("Infinity" if v > 0 else "-Infinity")
    return v


def render_sarif(view: View) -> str:
    codes = sorted({f.code for f in view.findings})
    rule_index = {c: i for i, c in enumerate(codes)}
    rules = [
        {
            "id": c,
            "name": family(c),
            "shortDescription": {"text": f"{family(c)} check {c}"},
            "properties": {"family": family(c)},
        }
        for c in codes
    ]
    artifacts = [{"location": {"uri": _uri(s)}} for s in view.sources]
    results = []
    for f in view.findings:
        res: dict[str, Any] = {
            "ruleId": f.code,
            "ruleIndex": rule_index[f.code],
            "level": LEVELS[f.severity],
            "message": {"text": f.message},
            "partialFingerprints": {"qevFindingId/v1": f.id},
            "properties": {
                "severity": f.severity,
                "sampleSize": f.sample_size,
                "evidence": [_evidence(e) for e in f.evidence],
                "assumptions": list(f.assumptions),
                "nextChecks": list(f.next_checks),
            },
        }
        loc: dict[str, Any] = {}
        if view.sources:
            loc["physicalLocation"] = {"artifactLocation": {"uri": _uri(view.sources[0]), "index": 0}}
        if f.column is not None:
            loc["logicalLocations"] = [{"name": f.column, "fullyQualifiedName": f"{view.label}.{f.column}", "kind": "member"}]
        if loc:
            res["locations"] = [loc]
        results.append(res)
    run: dict[str, Any] = {
        "tool": {
            "driver": {
                "name": "qev-vetra",
                "version": view.version or "0",
                "rules": rules,
            }
        },
        "results": results,
        "columnKind": "unicodeCodePoints",
        "properties": {
            "kind": view.kind,
            "label": view.label,
            "runId": view.run_id,
            "rows": view.n_rows,
            "columns": view.n_cols,
            "failOn": view.fail_on,
        },
    }
    if view.rows_seen is not None:
        run["properties"]["rowsRead"] = view.rows_seen
        run["properties"]["rowsKept"] = view.rows_kept
    if artifacts:
        run["artifacts"] = artifacts
    doc = {"$schema": SCHEMA_URI, "version": "2.1.0", "runs": [run]}
    return json.dumps(doc, indent=2, ensure_ascii=False) + "\n"
