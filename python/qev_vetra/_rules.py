"""Impossible-value rules: constraints no valid value of a column may break.

Each rule names one column. The engine evaluates the rules in the order given
and reports E9012 when the column does not exist, E9013 when the rule does not
fit the column's type (shown as `Discriminant(n)` with the rule's `kind_index`)
and E9014 with counts and sample rows when values break it. NaN values of a
Float column never break a rule.

>>> rules = [qev_vetra.Range("age", 0, 120), qev_vetra.AllowedStrings("status", ["open", "closed"])]
>>> report = qev_vetra.validate(frame, rules=rules)    # doctest: +SKIP
"""

from __future__ import annotations

import math
import operator
from dataclasses import dataclass
from typing import Any, ClassVar, Iterable, Sequence, Union

_I64_MIN, _I64_MAX = -(2**63), 2**63 - 1


def _column(value: Any, rule: str) -> str:
    if not isinstance(value, str):
        raise TypeError(f"{rule}: column must be a str, got {type(value).__name__}")
    return value


def _real(value: Any, rule: str, name: str) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)) and not hasattr(value, "__float__"):
        raise TypeError(f"{rule}: {name} must be a number, got {type(value).__name__}")
    try:
        return float(value)
    except OverflowError:
        raise ValueError(f"{rule}: {name} {value!r} is beyond the range of a 64-bit float") from None


def _values(values: Any, rule: str) -> list[Any]:
    if isinstance(values, (str, bytes)) or not isinstance(values, Iterable):
        raise TypeError(f"{rule}: values must be a sequence (list, tuple, set or array), got {type(values).__name__}")
    return list(values)


@dataclass(frozen=True)
class Range:
    """Every value of `column` lies in [min, max] (Int or Float columns).

    Use `-math.inf` or `math.inf` for an open side.

    >>> qev_vetra.Range("age", 0, 120)
    Range(column='age', min=0.0, max=120.0)
    """

    column: str
    min: float
    max: float
    kind_index: ClassVar[int] = 0

    def __post_init__(self) -> None:
        _column(self.column, "Range")
        lo = _real(self.min, "Range", "min")
        hi = _real(self.max, "Range", "max")
        if math.isnan(lo) or math.isnan(hi):
            raise ValueError("Range: a bound is NaN; use -math.inf or math.inf for an open side")
        if lo > hi:
            raise ValueError(f"Range: min {lo!r} is greater than max {hi!r}; every value would break the rule")
        object.__setattr__(self, "min", lo)
        object.__setattr__(self, "max", hi)

    def _engine(self) -> tuple[Any, ...]:
        return ("range", self.column, self.min, self.max)


@dataclass(frozen=True)
class AllowedFloats:
    """Every value of a Float column is one of `values` (compared bit for bit, so -0.0 differs from 0.0).

    >>> qev_vetra.AllowedFloats("dose", [0.5, 1.0, 2.0])
    AllowedFloats(column='dose', values=(0.5, 1.0, 2.0))
    """

    column: str
    values: Sequence[float]
    kind_index: ClassVar[int] = 1

    def __post_init__(self) -> None:
        _column(self.column, "AllowedFloats")
        vals = tuple(_real(v, "AllowedFloats", "each value") for v in _values(self.values, "AllowedFloats"))
        object.__setattr__(self, "values", vals)

    def _engine(self) -> tuple[Any, ...]:
        return ("allowed_floats", self.column, list(self.values))


@dataclass(frozen=True)
class AllowedInts:
    """Every value of an Int column is one of `values`.

    >>> qev_vetra.AllowedInts("rating", range(1, 6))
    AllowedInts(column='rating', values=(1, 2, 3, 4, 5))
    """

    column: str
    values: Sequence[int]
    kind_index: ClassVar[int] = 2

    def __post_init__(self) -> None:
        _column(self.column, "AllowedInts")
        vals = []
        for v in _values(self.values, "AllowedInts"):
            if isinstance(v, bool) or not hasattr(v, "__index__"):
                raise TypeError(f"AllowedInts: each value must be an int, got {type(v).__name__}")
            i = operator.index(v)
            if not _I64_MIN <= i <= _I64_MAX:
                raise ValueError(f"AllowedInts: value {i} does not fit in a signed 64-bit integer")
            vals.append(i)
        object.__setattr__(self, "values", tuple(vals))

    def _engine(self) -> tuple[Any, ...]:
        return ("allowed_ints", self.column, list(self.values))


@dataclass(frozen=True)
class AllowedStrings:
    """Every value of a Str column is one of `values` (byte-exact).

    >>> qev_vetra.AllowedStrings("status", ["open", "closed"])
    AllowedStrings(column='status', values=('open', 'closed'))
    """

    column: str
    values: Sequence[str]
    kind_index: ClassVar[int] = 3

    def __post_init__(self) -> None:
        _column(self.column, "AllowedStrings")
        vals = _values(self.values, "AllowedStrings")
        for v in vals:
            if not isinstance(v, str):
                raise TypeError(f"AllowedStrings: each value must be a str, got {type(v).__name__}")
        object.__setattr__(self, "values", tuple(vals))

    def _engine(self) -> tuple[Any, ...]:
        return ("allowed_strings", self.column, list(self.values))


@dataclass(frozen=True)
class NonNegative:
    """No value of an Int or Float column is below 0 (-0.0 is allowed).

    >>> qev_vetra.NonNegative("price")
    NonNegative(column='price')
    """

    column: str
    kind_index: ClassVar[int] = 4

    def __post_init__(self) -> None:
        _column(self.column, "NonNegative")

    def _engine(self) -> tuple[Any, ...]:
        return ("non_negative", self.column)


@dataclass(frozen=True)
class Positive:
    """Every value of an Int or Float column is above 0.

    >>> qev_vetra.Positive("quantity")
    Positive(column='quantity')
    """

    column: str
    kind_index: ClassVar[int] = 5

    def __post_init__(self) -> None:
        _column(self.column, "Positive")

    def _engine(self) -> tuple[Any, ...]:
        return ("positive", self.column)


Rule = Union[Range, AllowedFloats, AllowedInts, AllowedStrings, NonNegative, Positive]
RULE_TYPES: tuple[type, ...] = (Range, AllowedFloats, AllowedInts, AllowedStrings, NonNegative, Positive)
