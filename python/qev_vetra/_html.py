"""Notebook renderings: a severity summary and a findings table.

Every text that comes from the data or the caller (labels, column names,
messages, sample values) passes through `html.escape`, so a hostile column
name renders as text and never as markup.
"""

from __future__ import annotations

from html import escape
from typing import Any, Iterable, Mapping, Sequence

_COLOURS = {"error": "#b00020", "warning": "#b26a00", "notice": "#1a5fb4", "info": "#5e5c64"}
_MAX_ROWS = 200


def _chips(severity_counts: Mapping[Any, int]) -> str:
    parts = []
    for name in ("error", "warning", "notice", "info"):
        n = int(severity_counts.get(name, 0))
        parts.append(
            f'<span style="color:{_COLOURS[name]};font-weight:{"bold" if n else "normal"}">'
            f"{n} {name}</span>"
        )
    return " &middot; ".join(parts)


def table(headers: Sequence[str], rows: Iterable[Sequence[Any]], total: int | None = None) -> str:
    head = "".join(f'<th style="text-align:left">{escape(h)}</th>' for h in headers)
    body = []
    shown = 0
    for row in rows:
        if shown == _MAX_ROWS:
            break
        body.append("<tr>" + "".join(f'<td style="text-align:left">{escape(str(c))}</td>' for c in row) + "</tr>")
        shown += 1
    more = ""
    if total is not None and total > shown:
        more = f"<p>&hellip; {total - shown} more not shown</p>"
    return f"<table><thead><tr>{head}</tr></thead><tbody>{''.join(body)}</tbody></table>{more}"


def report_html(
    title: str,
    facts: Sequence[tuple[str, str]],
    severity_counts: Mapping[Any, int] | None,
    findings: Sequence[Any],
) -> str:
    fact_text = ", ".join(f"{escape(k)} {escape(v)}" for k, v in facts)
    chips = "" if severity_counts is None else f"<div>{_chips(severity_counts)}</div>"
    rows = ((f.severity, f.code, "" if f.column is None else f.column, f.message) for f in findings)
    findings_table = (
        table(["severity", "code", "column", "message"], rows, total=len(findings))
        if findings
        else "<p>no findings</p>"
    )
    return f"<div><strong>{escape(title)}</strong> <small>{fact_text}</small>{chips}{findings_table}</div>"
