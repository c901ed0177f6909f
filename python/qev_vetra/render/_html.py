"""One self-contained HTML page: no network, no external script, font or
image. Every text from the data goes through Jinja2's autoescaping; plots are
inline SVG drawn from numbers computed here."""

from __future__ import annotations

import math
from importlib import resources
from typing import Any

import jinja2

from .._report import SEVERITIES, Finding
from . import _svg
from ._model import View
from ._text import evidence_text

_env: jinja2.Environment | None = None


def _environment() -> jinja2.Environment:
    global _env
    if _env is None:
        _env = jinja2.Environment(autoescape=True, undefined=jinja2.StrictUndefined, trim_blocks=False)
    return _env


def _template() -> jinja2.Template:
    text = resources.files(__package__).joinpath("templates/report.html.j2").read_text(encoding="utf-8")
    return _environment().from_string(text)


def _num(v: Any) -> str:
    if v is None:
        return ""
    if isinstance(v, float):
        if math.isnan(v):
            return "NaN"
        if math.isinf(v):
            return "inf" if v > 0 else "-inf"
        return f"{v:.6g}"
    return str(v)


def _cards(view: View) -> list[dict[str, Any]]:
    by_col: dict[str, list[Finding]] = {}
    for f in view.findings:
        if f.column is not None:
            by_col.setdefault(f.column, []).append(f)
    cards = []
    names = list(view.column_types) or list(view.profiles)
    for name in sorted(set(names) | set(view.profiles), key=lambda s: s.encode("utf-8")):
        prof = view.profiles.get(name)
        dig = view.column_digest.get(name) if view.column_digest else None
        found = by_col.get(name, [])
        worst = max((SEVERITIES.index(f.severity) for f in found), default=None)
        card: dict[str, Any] = {
            "name": name,
            "type": view.column_types.get(name),
            "arrow_type": prof.arrow_type if prof else None,
            "missing_rate": dig.missing_rate if dig else (prof.n_missing / prof.n if prof and prof.n else None),
            "n_missing": prof.n_missing if prof else None,
            "distinct": dig.distinct_count if dig else None,
            "constant": dig.is_constant if dig else False,
            "near_constant": dig.is_near_constant if dig else False,
            "min": prof.min if prof else None,
            "max": prof.max if prof else None,
            "mean": prof.mean if prof else None,
            "n_findings": len(found),
            "worst": SEVERITIES[worst] if worst is not None else None,
            "bars": [],
            "levels": [],
            "plot_note": "",
        }
        if prof and prof.numeric and prof.hist_counts:
            card["bars"] = _svg.histogram_bars(prof.hist_edges, prof.hist_counts)
            card["plot_note"] = f"histogram of {sum(prof.hist_counts)} finite values"
        elif prof and prof.top:
            card["levels"] = _svg.level_bars(prof.top)
        cards.append(card)
    return cards


def _drift_cols(view: View) -> list[dict[str, Any]]:
    if view.drift is None:
        return []
    out = []
    for name, dc in view.drift.columns.items():
        paths = _svg.ecdf_paths(dc.train_ecdf, dc.test_ecdf) if dc.numeric else None
        out.append(
            {
                "name": name,
                "ks": dc.ks,
                "w1": dc.w1,
                "tvd": dc.tvd,
                "paths": paths if paths and paths[0] else None,
                "pairs": _svg.paired_bars(dc.levels) if not dc.numeric else [],
            }
        )
    return out


def render_html(view: View) -> str:
    findings = sorted(view.findings, key=lambda f: (-SEVERITIES.index(f.severity), f.code, f.column or ""))
    return _template().render(
        view=view,
        findings=findings,
        counts=view.severity_counts,
        failing=len(view.failing()),
        rank={s: i for i, s in enumerate(SEVERITIES)},
        cards=_cards(view),
        drift_cols=_drift_cols(view),
        ev=evidence_text,
        num=_num,
        W=int(_svg.W),
        H=int(_svg.H),
    )
