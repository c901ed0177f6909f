"""Validation through `_qev_vetra` alone, for builds without `qev_vetra.validate`.

`_qev_vetra.validate_dataframe` takes a column dict and null masks but no
impossible-value rules. The rules are evaluated here with the engine's own
rules (E9012 no such column, E9013 kind does not fit the type, E9014 values
break the rule, severity by violation rate with cut-offs 0.1 and 0.01) and the
findings are handed back to the engine's report reader, which recomputes every
finding id, the order, the severity counts and the run id: the report is the
one the engine makes for the same data and rules. Rows declared missing
(Arrow nulls) are not values and never break a rule.

Options that only `qev_vetra.validate` can carry (key column, expected schema,
thresholds, sentinels) raise `Unsupported`.
"""

from __future__ import annotations

import json
import math
import unicodedata
from decimal import Decimal
from typing import Any, Mapping, Sequence

import numpy as np

from .._report import Report, read_report
from ._rules import RuleSpec

_KIND_INDEX = {
    "range": 0,
    "allowed_floats": 1,
    "allowed_ints": 2,
    "allowed_strings": 3,
    "non_negative": 4,
    "positive": 5,
}
_APPLIES = {
    "range": ("Int", "Float"),
    "allowed_floats": ("Float",),
    "allowed_ints": ("Int",),
    "allowed_strings": ("Str",),
    "non_negative": ("Int", "Float"),
    "positive": ("Int", "Float"),
}


class Unsupported(Exception):
    """An option this build cannot apply."""


def _engine():
    import _qev_vetra

    return _qev_vetra


def shortest(x: float) -> str:
    """Shortest round-trip digits of a double, never in exponent form ("130", "0.5", "-0")."""
    if math.isnan(x):
        return "NaN"
    if math.isinf(x):
        return "inf" if x > 0 else "-inf"
    r = repr(x)
    if "e" in r or "E" in r:
        r = format(Decimal(r), "f")
    if r.endswith(".0"):
        r = r[:-2]
    return r


def debug_quote(s: str) -> str:
    out = ['"']
    for ch in s:
        if ch == "\\":
            out.append("\\\\")
        elif ch == '"':
            out.append('\\"')
        elif ch == "\0":
            out.append("\\0")
        elif ch == "\t":
            out.append("\\t")
        elif ch == "\r":
            out.append("\\r")
        elif ch == "\n":
            out.append("\\n")
        else:
            cat = unicodedata.category(ch)
            if (cat in ("Cc", "Cf", "Cs", "Co", "Cn", "Zl", "Zp", "Zs", "Mn", "Me") and ch != " ") or ch == "\u200c":
                out.append("\\u{%x}" % ord(ch))
            else:
                out.append(ch)
    out.append('"')
    return "".join(out)


def _type_name(value: Any) -> str:
    if isinstance(value, np.ndarray):
        if value.dtype == np.float64:
            return "Float"
        if value.dtype == np.int64:
            return "Int"
        if value.dtype == np.bool_:
            return "Bool"
    return "Str"


def _violations(rule: RuleSpec, kind: str, values: Any, skip: set[int]) -> tuple[int, list[str]]:
    count, samples = 0, []  # type: tuple[int, list[str]]
    if kind == "Str":
        allowed = set(rule.values)
        for r, v in enumerate(values):
            if r in skip or v in allowed:
                continue
            count += 1
            if len(samples) < 3:
                samples.append(f"row{r}={debug_quote(v)}")
        return count, samples
    arr = values
    if rule.kind == "range":
        bad = (arr.astype(np.float64) < rule.min) | (arr.astype(np.float64) > rule.max)
    elif rule.kind == "non_negative":
        bad = arr < 0
    elif rule.kind == "positive":
        bad = arr <= 0
    elif rule.kind == "allowed_ints":
        bad = ~np.isin(arr, np.array(rule.values, dtype=np.int64))
    else:  # allowed_floats: bit patterns, every NaN canonical
        canon = np.array([math.nan if math.isnan(v) else v for v in rule.values], dtype=np.float64)
        allowed_bits = set(canon.view(np.uint64).tolist())
        bits = arr.view(np.uint64)
        bad = np.array([b not in allowed_bits for b in bits.tolist()], dtype=bool)
    if kind == "Float":
        bad &= ~np.isnan(arr)
    rows = np.flatnonzero(bad)
    if skip:
        rows = np.array([r for r in rows.tolist() if r not in skip], dtype=np.int64)
    for r in rows[:3].tolist():
        v = arr[r]
        samples.append(f"row{r}={shortest(float(v)) if kind == 'Float' else int(v)}")
    return int(len(rows)), samples


def _finding(code, severity, message, column, sample_size, evidence, assumptions, next_checks):
    return {
        "id": "0000000000000000",
        "code": code,
        "severity": severity,
        "message": message,
        "column": column,
        "row_range": None,
        "sample_size": sample_size,
        "evidence": evidence,
        "assumptions": assumptions,
        "suggested_next_checks": next_checks,
    }


def rule_findings(
    rules: Sequence[RuleSpec], data: Mapping[str, Any], masks: Mapping[str, Sequence[int]]
) -> list[dict[str, Any]]:
    out = []
    for rule in rules:
        if rule.column not in data:
            out.append(
                _finding(
                    "E9012",
                    "error",
                    f"impossible-value rule references missing column `{rule.column}`",
                    rule.column,
                    0,
                    [],
                    [],
                    ["correct the rule or the schema"],
                )
            )
            continue
        values = data[rule.column]
        kind = _type_name(values)
        n = len(values)
        if kind not in _APPLIES[rule.kind]:
            out.append(
                _finding(
                    "E9013",
                    "warning",
                    f"rule `Discriminant({_KIND_INDEX[rule.kind]})` is not applicable to column "
                    f"`{rule.column}` of type `{kind}` (skipped)",
                    rule.column,
                    n,
                    [],
                    ["rule-column type mismatch"],
                    ["choose a rule appropriate for the column type"],
                )
            )
            continue
        count, samples = _violations(rule, kind, values, set(masks.get(rule.column, ())))
        if count == 0:
            continue
        rate = count / max(n, 1)
        severity = "error" if rate >= 0.1 else "warning" if rate >= 0.01 else "notice"
        out.append(
            _finding(
                "E9014",
                severity,
                f"{count} impossible values in `{rule.column}` ({rate * 100:.2f}% of rows)",
                rule.column,
                n,
                [
                    {"kind": "count", "label": "violations", "value": count},
                    {"kind": "ratio", "label": "violation_rate", "value": rate},
                    {"kind": "sample", "label": "sample", "value": ",".join(samples)},
                ],
                ["constraint defined by caller; Vetra does not infer constraints"],
                ["fix at source if possible", "decide whether to filter or impute these rows"],
            )
        )
    return out


def _jstr(s: str) -> str:
    # The report reader takes \" \\ \n \r \t and \u escapes only.
    out = ['"']
    for ch in s:
        if ch == '"':
            out.append('\\"')
        elif ch == "\\":
            out.append("\\\\")
        elif ch == "\n":
            out.append("\\n")
        elif ch == "\r":
            out.append("\\r")
        elif ch == "\t":
            out.append("\\t")
        elif ord(ch) < 0x20:
            out.append("\\u%04x" % ord(ch))
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def _jval(v: Any) -> str:
    if v is None:
        return "null"
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, str):
        return _jstr(v)
    if isinstance(v, int):
        return str(v)
    if isinstance(v, float):
        if math.isnan(v):
            return '"NaN"'
        if math.isinf(v):
            return '"Infinity"' if v > 0 else '"-Infinity"'
        return repr(v)
    if isinstance(v, (list, tuple)):
        return "[" + ",".join(_jval(x) for x in v) + "]"
    if isinstance(v, dict):
        return "{" + ",".join(_jstr(k) + ":" + _jval(x) for k, x in v.items()) + "}"
    raise TypeError(type(v).__name__)


def with_findings(report_json: str, extra: list[dict[str, Any]]) -> str:
    """The engine's report JSON for the same report plus `extra` findings."""
    if not extra:
        return report_json
    doc = json.loads(report_json, parse_constant=lambda c: c)
    doc["findings"] = doc["findings"] + extra
    text = _jval(doc)
    return _engine().parse_report_json(text).to_json()


def validate(
    data: Mapping[str, Any],
    masks: Mapping[str, Sequence[int]],
    *,
    label: str,
    rules: Sequence[RuleSpec] = (),
    **unsupported: Any,
) -> Report:
    given = [k for k, v in unsupported.items() if v is not None]
    if given:
        raise Unsupported(
            f"{', '.join(given)} need qev_vetra.validate, which this installation lacks"
        )
    options = {"null_masks": {k: list(v) for k, v in masks.items()}} if masks else None
    rep = _engine().validate_dataframe(dict(data), label, options)
    text = with_findings(rep.to_json(), rule_findings(rules, data, masks))
    return read_report(text)
