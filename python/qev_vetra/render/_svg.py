"""Geometry of the small inline plots: numbers in, SVG coordinates out. The
template draws them; nothing here produces markup, so every text from the data
passes through the template's escaping."""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Sequence

W, H, PAD = 240.0, 90.0, 4.0


@dataclass(frozen=True)
class Bar:
    x: float
    y: float
    w: float
    h: float
    title: str


def _fmt(v: float) -> str:
    return f"{v:.4g}"


def histogram_bars(edges: Sequence[float], counts: Sequence[int]) -> list[Bar]:
    if not counts or max(counts) == 0:
        return []
    top = max(counts)
    width = (W - 2 * PAD) / len(counts)
    bars = []
    for i, c in enumerate(counts):
        h = (H - 2 * PAD) * c / top
        bars.append(Bar(PAD + i * width, H - PAD - h, max(width - 1, 0.5), h, f"[{_fmt(edges[i])}, {_fmt(edges[i + 1])}): {c}"))
    return bars


def level_bars(levels: Sequence[tuple[str, int]]) -> list[Bar]:
    if not levels:
        return []
    top = max(c for _, c in levels) or 1
    height = (H - 2 * PAD) / len(levels)
    return [
        Bar(PAD, PAD + i * height, (W * 0.55) * c / top, max(height - 2, 1), f"{v}: {c}")
        for i, (v, c) in enumerate(levels)
    ]


def ecdf_paths(a: Sequence[tuple[float, float]], b: Sequence[tuple[float, float]]) -> tuple[str, str]:
    """Two step polylines on shared axes (train, test)."""
    xs = [x for x, _ in a] + [x for x, _ in b]
    xs = [x for x in xs if math.isfinite(x)]
    if not xs:
        return "", ""
    lo, hi = min(xs), max(xs)
    span = hi - lo or 1.0

    def path(points: Sequence[tuple[float, float]]) -> str:
        out, prev_y = [], H - PAD
        for x, y in points:
            if not math.isfinite(x):
                continue
            px = PAD + (W - 2 * PAD) * (x - lo) / span
            py = H - PAD - (H - 2 * PAD) * y
            out.append(f"{px:.1f},{prev_y:.1f} {px:.1f},{py:.1f}")
            prev_y = py
        out.append(f"{W - PAD:.1f},{prev_y:.1f}")
        return " ".join(out)

    return path(a), path(b)


def paired_bars(levels: Sequence[tuple[str, float, float]]) -> list[tuple[Bar, Bar, str]]:
    if not levels:
        return []
    top = max(max(p, q) for _, p, q in levels) or 1.0
    height = (H - 2 * PAD) / len(levels)
    out = []
    for i, (v, p, q) in enumerate(levels):
        y = PAD + i * height
        hh = max(height / 2 - 1, 0.5)
        out.append(
            (
                Bar(PAD, y, (W * 0.55) * p / top, hh, f"{v}: train {p:.3f}"),
                Bar(PAD, y + hh, (W * 0.55) * q / top, hh, f"{v}: test {q:.3f}"),
                v,
            )
        )
    return out
