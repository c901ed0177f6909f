"""The engine's compact JSON form, written from Python values.

Used where the package has to hand the engine a document it did not write
itself (a drift report's findings gated by a policy) and for the JSON forms of
the package's own result records. The output follows the engine's writer byte
for byte: fixed key order, no whitespace, `"NaN"` / `"Infinity"` /
`"-Infinity"` for non-finite floats, plain decimals in [1e-4, 1e16) and the
shortest exponent form outside, and only `"`, `\\`, tab, line feed, carriage
return and the other control characters below U+0020 escaped.
"""

from __future__ import annotations

import math
from typing import Any, Iterable, Mapping

_ESCAPES = {'"': '\\"', "\\": "\\\\", "\t": "\\t", "\n": "\\n", "\r": "\\r"}
for _c in range(0x20):
    _ESCAPES.setdefault(chr(_c), f"\\u{_c:04x}")
_TABLE = str.maketrans(_ESCAPES)


def string(text: str) -> str:
    """`text` as a JSON string, escaped as the engine escapes it."""
    return '"' + text.translate(_TABLE) + '"'


def string_array(texts: Iterable[str]) -> str:
    return "[" + ",".join(string(t) for t in texts) + "]"


def number(value: float) -> str:
    """A 64-bit float as the engine writes it (shortest round-trip digits)."""
    if math.isnan(value):
        return '"NaN"'
    if math.isinf(value):
        return '"Infinity"' if value > 0 else '"-Infinity"'
    sign = "-" if math.copysign(1.0, value) < 0 else ""
    if value == 0:
        return sign + "0.0"
    text = repr(abs(value))
    mantissa, _, exp_text = text.partition("e")
    whole, _, frac = mantissa.partition(".")
    digits = (whole + frac).lstrip("0")
    exp10 = (int(exp_text) if exp_text else 0) - len(frac)
    stripped = digits.rstrip("0")
    exp10 += len(digits) - len(stripped)
    digits = stripped
    k = len(digits)
    magnitude = abs(value)
    if 1e-4 <= magnitude < 1e16:
        if exp10 >= 0:
            return sign + digits + "0" * exp10 + ".0"
        if k > -exp10:
            return sign + digits[: k + exp10] + "." + digits[k + exp10 :]
        return sign + "0." + "0" * (-exp10 - k) + digits
    point = "." + digits[1:] if k > 1 else ""
    return f"{sign}{digits[0]}{point}e{exp10 + k - 1}"


def evidence(item: Any) -> str:
    kind: str = item.kind
    head = '{"kind":"' + kind + '","label":' + string(item.label)
    if kind == "count":
        return head + ',"value":' + str(int(item.value)) + "}"
    if kind == "range":
        return head + ',"min":' + number(item.min) + ',"max":' + number(item.max) + "}"
    if kind == "sample":
        return head + ',"value":' + string(str(item.value)) + "}"
    return head + ',"value":' + number(item.value) + "}"


def finding(f: Any) -> str:
    """One finding object in the report JSON's finding form."""
    column = "null" if f.column is None else string(f.column)
    rows = "null" if f.row_range is None else f"[{f.row_range[0]},{f.row_range[1]}]"
    text: str = (
        '{"id":"' + f.id + '","code":"' + f.code + '","severity":"' + f.severity + '"'
        + ',"message":' + string(f.message)
        + ',"column":' + column
        + ',"row_range":' + rows
        + ',"sample_size":' + str(f.sample_size)
        + ',"evidence":[' + ",".join(evidence(e) for e in f.evidence) + "]"
        + ',"assumptions":' + string_array(f.assumptions)
        + ',"suggested_next_checks":' + string_array(f.next_checks)
        + "}"
    )
    return text


def findings(items: Iterable[Any]) -> str:
    return "[" + ",".join(finding(f) for f in items) + "]"


def report(
    label: str,
    n_rows: int,
    n_cols: int,
    column_types: Mapping[str, str],
    items: Iterable[Any],
    assumptions: Iterable[str],
    run_id: str = "0000000000000000",
) -> str:
    """A report document the engine's reader accepts (it recomputes ids and counts)."""
    items = list(items)
    counts = {s: 0 for s in ("info", "notice", "warning", "error")}
    for f in items:
        counts[f.severity] += 1
    types = ",".join(string(k) + ":" + string(v) for k, v in sorted(column_types.items(), key=lambda kv: kv[0].encode()))
    return (
        '{"schema_version":1,"run_id":"' + run_id + '"'
        + ',"input":{"dataset_label":' + string(label)
        + ',"n_rows":' + str(n_rows) + ',"n_cols":' + str(n_cols)
        + ',"column_types":{' + types + "}}"
        + ',"severity_counts":{' + ",".join(f'"{k}":{v}' for k, v in counts.items()) + "}"
        + ',"findings":' + findings(items)
        + ',"assumptions":' + string_array(assumptions)
        + "}"
    )
