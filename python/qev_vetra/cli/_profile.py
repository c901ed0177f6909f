"""Figures drawn from the data for the HTML page: per-column histograms and
top values, and per shared column the train vs test ECDFs with the two-sample
KS statistic, the Wasserstein-1 distance and the total-variation distance."""

from __future__ import annotations

import math
from collections import Counter
from typing import TYPE_CHECKING

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

from ..render import ColumnProfile, DriftColumn

if TYPE_CHECKING:
    import numpy.typing as npt

BINS = 24
TOP = 6
ECDF_POINTS = 120


def _numeric(t: pa.DataType) -> bool:
    numeric: bool = pa.types.is_integer(t) or pa.types.is_floating(t) or pa.types.is_decimal(t)
    return numeric


def _floats(col: pa.ChunkedArray) -> np.ndarray:
    floats = pc.cast(col, pa.float64(), safe=False).to_numpy(zero_copy_only=False)
    vals: npt.NDArray[np.float64] = floats.astype(np.float64, copy=False)
    return vals[np.isfinite(vals)]


def _texts(col: pa.ChunkedArray) -> list[str]:
    t = col.type
    if pa.types.is_dictionary(t):
        col = pc.cast(col, t.value_type)
    try:
        col = pc.cast(col, pa.string())
    except (pa.ArrowInvalid, pa.ArrowNotImplementedError):
        return [str(v) for v in col.to_pylist() if v is not None]
    return [v for v in col.to_pylist() if v is not None]


def profile_table(table: pa.Table) -> dict[str, ColumnProfile]:
    out = {}
    for name, col in zip(table.schema.names, table.columns):
        n = len(col)
        missing = col.null_count
        if _numeric(col.type):
            vals = _floats(col)
            if pa.types.is_floating(col.type):
                missing += int(pc.sum(pc.is_nan(col)).as_py() or 0)
            if len(vals):
                lo, hi = float(vals.min()), float(vals.max())
                counts, edges = np.histogram(vals, bins=BINS, range=(lo, hi) if hi > lo else (lo - 0.5, hi + 0.5))
                out[name] = ColumnProfile(
                    name, str(col.type), n, missing, True, lo, hi, float(vals.mean()),
                    tuple(float(e) for e in edges), tuple(int(c) for c in counts),
                )
            else:
                out[name] = ColumnProfile(name, str(col.type), n, missing, True)
        else:
            top = Counter(_texts(col)).most_common(TOP)
            out[name] = ColumnProfile(name, str(col.type), n, missing, False, top=tuple(top))
    return out


def _ecdf(sorted_vals: np.ndarray) -> tuple[tuple[float, float], ...]:
    n = len(sorted_vals)
    if n == 0:
        return ()
    idx = np.unique(np.linspace(0, n - 1, min(n, ECDF_POINTS)).astype(np.int64))
    return tuple((float(sorted_vals[i]), float(np.searchsorted(sorted_vals, sorted_vals[i], "right") / n)) for i in idx)


def ks_w1(a: np.ndarray, b: np.ndarray) -> tuple[float, float]:
    """KS D and W1 of two sorted, finite samples."""
    grid = np.union1d(a, b)
    fa = np.searchsorted(a, grid, "right") / len(a)
    fb = np.searchsorted(b, grid, "right") / len(b)
    d = float(np.max(np.abs(fa - fb)))
    w1 = float(np.sum(np.abs(fa - fb)[:-1] * np.diff(grid))) if len(grid) > 1 else 0.0
    return d, w1


def drift_columns(train: pa.Table, test: pa.Table) -> dict[str, DriftColumn]:
    shared = sorted(set(train.schema.names) & set(test.schema.names), key=lambda s: s.encode("utf-8"))
    out = {}
    for name in shared:
        a_col, b_col = train.column(name), test.column(name)
        if _numeric(a_col.type) and _numeric(b_col.type):
            a, b = np.sort(_floats(a_col)), np.sort(_floats(b_col))
            if len(a) and len(b):
                d, w1 = ks_w1(a, b)
                out[name] = DriftColumn(name, True, _ecdf(a), _ecdf(b), ks=d, w1=w1)
            else:
                out[name] = DriftColumn(name, True)
        elif not _numeric(a_col.type) and not _numeric(b_col.type):
            ca, cb = Counter(_texts(a_col)), Counter(_texts(b_col))
            na, nb = sum(ca.values()) or 1, sum(cb.values()) or 1
            keys = set(ca) | set(cb)
            tvd = 0.5 * math.fsum(abs(ca[k] / na - cb[k] / nb) for k in keys)
            top = sorted(keys, key=lambda k: -(ca[k] / na + cb[k] / nb))[:TOP]
            out[name] = DriftColumn(name, False, levels=tuple((k, ca[k] / na, cb[k] / nb) for k in top), tvd=tvd)
        else:
            out[name] = DriftColumn(name, False)
    return out
