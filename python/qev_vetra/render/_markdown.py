"""GitHub-flavoured Markdown summary (for $GITHUB_STEP_SUMMARY or a PR comment).
Text from the data is escaped so that it can neither break a table nor inject
markup."""

from __future__ import annotations

import re

from .._report import SEVERITIES
from ._model import View
from ._text import evidence_text

_ICON = {"error": "🔴", "warning": "🟠", "notice": "🔵", "info": "⚪"}
_SPECIAL = re.compile(r"([\\`*_\[\]|~])")


def md(text: str) -> str:
    """Inline-safe Markdown for arbitrary text (one line, no HTML, no markup)."""
    text = text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
    text = _SPECIAL.sub(r"\\\1", text)
    return " ".join(text.replace("\r", " ").split("\n"))


def render_markdown(view: View) -> str:
    counts = view.severity_counts
    failing = view.failing()
    verdict = (
        f"**FAIL**: {len(failing)} finding(s) at or above `{view.fail_on}`"
        if failing
        else f"**PASS** (fail level `{view.fail_on}`)"
    )
    out = [f"## qev-vetra {'drift' if view.kind == 'drift' else 'validation'}: {md(view.label)}", ""]
    if view.kind == "drift" and view.drift is not None:
        out.append(f"train {view.drift.n_train} rows vs test {view.drift.n_test} rows. {verdict}")
    else:
        shape = f"{view.n_rows} rows x {view.n_cols} columns"
        if view.rows_seen is not None:
            shape = f"{view.rows_seen} rows read, {view.rows_kept} kept (sample cap) x {view.n_cols} columns"
        out.append(f"{shape}. {verdict}")
    out += ["", "| severity | findings |", "|---|---:|"]
    for sev in reversed(SEVERITIES):
        out.append(f"| {_ICON[sev]} {sev} | {counts[sev]} |")
    if view.findings:
        out += ["", "| severity | code | column | message |", "|---|---|---|---|"]
        for f in sorted(view.findings, key=lambda f: (-SEVERITIES.index(f.severity), f.code)):
            col = md(f.column) if f.column is not None else "_(dataset)_"
            out.append(f"| {_ICON[f.severity]} {f.severity} | `{f.code}` | {col} | {md(f.message)} |")
        out += ["", "<details><summary>evidence and next checks</summary>", ""]
        for f in sorted(view.findings, key=lambda f: (-SEVERITIES.index(f.severity), f.code)):
            where = md(f.column) if f.column is not None else "dataset"
            out.append(f"- **{f.code}** ({f.severity}, {where}): {md(f.message)}")
            for e in f.evidence:
                out.append(f"  - {md(evidence_text(e))}")
            for c in f.next_checks:
                out.append(f"  - next: {md(c)}")
        out += ["", "</details>"]
    if view.drift is not None and view.drift.columns:
        out += ["", "| column | KS D | W1 | TVD |", "|---|---:|---:|---:|"]
        for name, dc in view.drift.columns.items():
            cells = [f"{v:.4f}" if v is not None else "" for v in (dc.ks, dc.w1, dc.tvd)]
            out.append(f"| {md(name)} | {' | '.join(cells)} |")
    if view.run_id:
        out += ["", f"run id `{view.run_id}`"]
    return "\n".join(out) + "\n"
