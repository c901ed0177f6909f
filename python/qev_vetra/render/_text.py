"""Terminal report: a summary line, then findings grouped by column with their
evidence and next checks indented. Colour only when asked (the caller decides:
a terminal, NO_COLOR unset)."""

from __future__ import annotations

import math
from typing import Any, Callable

from .._report import SEVERITIES, Finding
from ._model import View

_COLOURS = {"error": "red", "warning": "yellow", "notice": "cyan", "info": "bright_black"}
_ANSI = {"red": "31", "yellow": "33", "cyan": "36", "bright_black": "90", "bold": "1", "green": "32"}


def _styler(colour: bool) -> Callable[[str, str], str]:
    if not colour:
        return lambda text, _c: text
    return lambda text, c: f"\x1b[{_ANSI[c]}m{text}\x1b[0m"


def _num(v: float) -> str:
    if isinstance(v, float) and (math.isnan(v) or math.isinf(v)):
        return "NaN" if math.isnan(v) else ("inf" if v > 0 else "-inf")
    return f"{v:.6g}" if isinstance(v, float) else str(v)


def evidence_text(e: Any) -> str:
    """One evidence item as "label: value" (by its kind, whatever record class carries it)."""
    kind = getattr(e, "kind", None)
    if kind == "ratio":
        return f"{e.label}: {_num(e.value)}" + ("" if math.isnan(e.value) else f" ({e.value * 100:.2f}%)")
    if kind == "range":
        return f"{e.label}: {_num(e.min)} .. {_num(e.max)}"
    if kind in ("count", "metric", "sample"):
        return f"{e.label}: {_num(e.value)}"
    return str(e)


def _oneline(s: str) -> str:
    # Keep one finding per line: control characters from the data are shown escaped.
    return "".join(ch if ch >= " " or ch == "\t" else f"\\x{ord(ch):02x}" for ch in s).replace("\x1b", "\\x1b")


def summary_line(view: View, colour: bool = False) -> str:
    st = _styler(colour)
    counts = view.severity_counts
    parts = []
    for sev in reversed(SEVERITIES):
        text = f"{counts[sev]} {sev}"
        parts.append(st(text, _COLOURS[sev]) if counts[sev] else text)
    if view.kind == "drift" and view.drift is not None:
        shape = f"train {view.drift.n_train} rows vs test {view.drift.n_test} rows"
    else:
        shape = f"{view.n_rows} rows x {view.n_cols} columns"
        if view.rows_seen is not None:
            shape = f"{view.rows_seen} rows read, {view.rows_kept} kept x {view.n_cols} columns"
    failing = len(view.failing())
    verdict = (
        st(f"FAIL ({failing} at or above {view.fail_on})", "red")
        if failing
        else st("PASS", "green") + (f" (fail level {view.fail_on})")
    )
    return f"{_oneline(view.label)}: {shape}: {', '.join(parts)} -> {verdict}"


def render_text(view: View, colour: bool = False, quiet: bool = False) -> str:
    st = _styler(colour)
    lines = [summary_line(view, colour)]
    if quiet:
        return lines[0] + "\n"
    for note in view.notes:
        lines.append(f"note: {_oneline(note)}")
    groups: dict[str | None, list[Finding]] = {}
    for f in view.findings:
        groups.setdefault(f.column, []).append(f)
    order = sorted(groups, key=lambda c: (c is not None, (c or "").encode("utf-8")))
    for col in order:
        lines.append("")
        head = "(whole dataset)" if col is None else f"column {_oneline(col)}"
        ctype = view.column_types.get(col) if col is not None else None
        if ctype:
            head += f" [{ctype}]"
        lines.append(st(head, "bold"))
        for f in sorted(groups[col], key=lambda f: (-SEVERITIES.index(f.severity), f.code)):
            sev = f"{f.severity.upper():<7}"
            lines.append(f"  {st(sev, _COLOURS[f.severity])} {f.code}  {_oneline(f.message)}")
            if f.severity == "info":
                continue  # info findings stay on one line
            for e in f.evidence:
                lines.append(f"      {_oneline(evidence_text(e))}")
            for c in f.next_checks:
                lines.append(f"      next: {_oneline(c)}")
    if view.drift is not None and view.drift.columns:
        lines.append("")
        lines.append(st("distribution distance per shared column", "bold"))
        for name, dc in view.drift.columns.items():
            figs = []
            if dc.ks is not None:
                figs.append(f"KS D={dc.ks:.4f}")
            if dc.w1 is not None:
                figs.append(f"W1={dc.w1:.6g}")
            if dc.tvd is not None:
                figs.append(f"TVD={dc.tvd:.4f}")
            lines.append(f"  {_oneline(name)}: {', '.join(figs) or 'not comparable'}")
    if view.belief:
        lines.append("")
        lines.append(st("belief scores", "bold"))
        lines.append("  " + ", ".join(f"{k} {v:.4f}" for k, v in view.belief.items()))
    return "\n".join(lines) + "\n"
