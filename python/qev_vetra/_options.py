"""Keyword checks shared by the entry points.

Every public option is checked here before any engine work starts: a value
of the wrong kind raises TypeError, a value of the right kind outside its
range (NaN and the infinities included) raises ValueError, and both name the
keyword. The engine then receives only plain, valid values.
"""

from __future__ import annotations

import math
import operator
import sys
import time
from typing import Any, Callable, Iterable, Mapping, Sequence

from ._rules import RULE_TYPES

_U64_MAX = 2**64 - 1
_I64_MIN, _I64_MAX = -(2**63), 2**63 - 1

Progress = Callable[[int, int], None]


def _kind(value: Any) -> str:
    return type(value).__name__


def optional_str(value: Any, keyword: str) -> str | None:
    if value is None or isinstance(value, str):
        return value
    raise TypeError(f"{keyword} must be a str or None, got {_kind(value)}")


def string(value: Any, keyword: str) -> str:
    if isinstance(value, str):
        return value
    raise TypeError(f"{keyword} must be a str, got {_kind(value)}")


def boolean(value: Any, keyword: str) -> bool:
    if isinstance(value, bool):
        return value
    try:
        import numpy as np

        if isinstance(value, np.bool_):
            return bool(value)
    except ImportError:  # pragma: no cover - numpy is a dependency
        pass
    raise TypeError(f"{keyword} must be True or False, got {_kind(value)}")


def real(value: Any, keyword: str, lo: float = 0.0, hi: float = math.inf, *, lo_open: bool = False) -> float:
    """A finite float in [lo, hi] (or (lo, hi] with lo_open)."""
    if isinstance(value, bool) or not hasattr(value, "__float__") or isinstance(value, (str, bytes)):
        raise TypeError(f"{keyword} must be a number (int or float), got {_kind(value)}")
    try:
        x = float(value)
    except (TypeError, ValueError, OverflowError):
        raise TypeError(f"{keyword} must be a number (int or float), got {_kind(value)}") from None
    below = x <= lo if lo_open else x < lo
    if not math.isfinite(x) or below or x > hi:
        left = "(" if lo_open else "["
        right = "inf)" if hi == math.inf else f"{hi:g}]"
        raise ValueError(f"{keyword} must be a finite number in {left}{lo:g}, {right}, got {x!r}")
    return x


def count(value: Any, keyword: str) -> int:
    """A non-negative integer that fits in 64 bits."""
    if isinstance(value, bool) or not hasattr(value, "__index__"):
        raise TypeError(f"{keyword} must be an int, got {_kind(value)}")
    n = operator.index(value)
    if not 0 <= n <= _U64_MAX:
        raise ValueError(f"{keyword} must be a non-negative integer below 2**64, got {n}")
    return n


def int64(value: Any, keyword: str) -> int:
    if isinstance(value, bool) or not hasattr(value, "__index__"):
        raise TypeError(f"{keyword} must be an int, got {_kind(value)}")
    n = operator.index(value)
    if not _I64_MIN <= n <= _I64_MAX:
        raise ValueError(f"{keyword} must fit in a signed 64-bit integer, got {n}")
    return n


def strings(value: Any, keyword: str) -> list[str]:
    if isinstance(value, (str, bytes)) or not isinstance(value, Iterable):
        raise TypeError(f"{keyword} must be a sequence of str (a list or tuple, not a single str), got {_kind(value)}")
    out = list(value)
    for item in out:
        if not isinstance(item, str):
            raise TypeError(f"{keyword} must hold only str values, got {_kind(item)}")
    return out


def schema(value: Any, keyword: str = "expected_schema") -> dict[str, str] | None:
    if value is None:
        return None
    if not isinstance(value, Mapping):
        raise TypeError(f"{keyword} must be a mapping of column name to type name, got {_kind(value)}")
    out = {}
    for name, type_name in value.items():
        if not isinstance(name, str):
            raise TypeError(f"{keyword} keys must be column names (str), got {_kind(name)}")
        if not isinstance(type_name, str):
            raise TypeError(
                f"{keyword}[{name!r}] must be a type name such as 'Int', 'Float' or 'Str', got {_kind(type_name)}"
            )
        out[name] = type_name
    return out


def rules(value: Any, keyword: str = "rules") -> list[tuple[Any, ...]]:
    if isinstance(value, RULE_TYPES):
        raise TypeError(f"{keyword} must be a sequence of rules; wrap a single rule in a list: [{value!r}]")
    if isinstance(value, (str, bytes, Mapping)) or not isinstance(value, Iterable):
        raise TypeError(f"{keyword} must be a sequence of qev_vetra rules (Range, AllowedInts, ...), got {_kind(value)}")
    out = []
    for rule in value:
        if not isinstance(rule, RULE_TYPES):
            raise TypeError(
                f"{keyword} must hold only Range, AllowedFloats, AllowedInts, AllowedStrings, NonNegative "
                f"or Positive rules, got {_kind(rule)}"
            )
        out.append(rule._engine())  # type: ignore[attr-defined]
    return out


def null_masks(value: Any, keyword: str = "null_masks") -> dict[str, list[int]]:
    if value is None:
        return {}
    if not isinstance(value, Mapping):
        raise TypeError(f"{keyword} must be a mapping of column name to row indices, got {_kind(value)}")
    out: dict[str, list[int]] = {}
    for name, rows in value.items():
        if not isinstance(name, str):
            raise TypeError(f"{keyword} keys must be column names (str), got {_kind(name)}")
        if isinstance(rows, (str, bytes)) or not isinstance(rows, Iterable):
            raise TypeError(f"{keyword}[{name!r}] must be a sequence of row indices, got {_kind(rows)}")
        try:
            import numpy as np

            if isinstance(rows, np.ndarray):
                if rows.dtype.kind not in "iu":
                    raise TypeError(f"{keyword}[{name!r}] must hold integer row indices, got dtype {rows.dtype}")
                if rows.size and rows.min() < 0:
                    raise ValueError(f"{keyword}[{name!r}] holds a negative row index {int(rows.min())}")
                out[name] = [int(i) for i in rows.ravel().tolist()]
                continue
        except ImportError:  # pragma: no cover
            pass
        indices = []
        for i in rows:
            if isinstance(i, bool) or not hasattr(i, "__index__"):
                raise TypeError(f"{keyword}[{name!r}] must hold integer row indices, got {_kind(i)}")
            n = operator.index(i)
            if not 0 <= n <= _U64_MAX:
                raise ValueError(f"{keyword}[{name!r}] holds an invalid row index {n}")
            indices.append(n)
        out[name] = indices
    return out


def threads(value: Any, keyword: str = "threads") -> int:
    """None (all cores) -> 0, else a positive worker count."""
    if value is None:
        return 0
    if isinstance(value, bool) or not hasattr(value, "__index__"):
        raise TypeError(f"{keyword} must be a positive int or None (all cores), got {_kind(value)}")
    n = operator.index(value)
    if n < 1 or n > 4096:
        raise ValueError(f"{keyword} must be a positive int (at most 4096) or None for all cores, got {n}")
    return n


class _Bar:
    """A one-line progress bar on stderr, redrawn in place."""

    def __init__(self, what: str) -> None:
        self.what = what
        self.drawn = False
        self.last = 0.0

    def __call__(self, done: int, total: int) -> None:
        now = time.monotonic()
        if self.drawn and now - self.last < 0.1 and done < total:
            return
        self.last = now
        share = done / total if total > 0 else 1.0
        share = min(max(share, 0.0), 1.0)
        filled = int(share * 30)
        sys.stderr.write(f"\r{self.what} [{'#' * filled}{'.' * (30 - filled)}] {share * 100:5.1f}%")
        sys.stderr.flush()
        self.drawn = True

    def close(self) -> None:
        if self.drawn:
            sys.stderr.write("\n")
            sys.stderr.flush()


class ProgressSink:
    """What the engine calls with (done, total); a context that ends the bar."""

    def __init__(self, value: Any, what: str, keyword: str = "progress") -> None:
        self.callback: Progress | None
        self._bar: _Bar | None = None
        if value is None or value is False:
            self.callback = None
        elif value is True:
            stream = sys.stderr
            if stream is not None and hasattr(stream, "isatty") and stream.isatty():
                self._bar = _Bar(what)
            self.callback = self._bar
        elif callable(value):
            self.callback = value
        else:
            raise TypeError(f"{keyword} must be None, True/False or a callable(done, total), got {_kind(value)}")

    def __enter__(self) -> "ProgressSink":
        return self

    def __exit__(self, *exc: object) -> None:
        if self._bar is not None:
            self._bar.close()


def sequence_of(value: Any, keyword: str) -> Sequence[Any]:
    if isinstance(value, (str, bytes)) or not isinstance(value, Iterable):
        raise TypeError(f"{keyword} must be a sequence, got {_kind(value)}")
    return list(value)
