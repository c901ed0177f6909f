"""Impossible-value rules and expected schemas as the command line reads them.

Rule grammar (one `--rule` value; `\\:`, `\\,` and `\\\\` escape a colon, a
comma and a backslash inside names and values):

    COLUMN:range:MIN:MAX            MIN or MAX may be empty (unbounded)
    COLUMN:allowed-floats:V1,V2     nan, inf and -inf are accepted
    COLUMN:allowed-ints:V1,V2
    COLUMN:allowed-strings:V1,V2    an empty item allows the empty string
    COLUMN:non-negative
    COLUMN:positive

A rules file (JSON or YAML) holds a list whose items are either such strings
or objects {"column": ..., "kind": ..., "min"/"max" or "values": ...}, or an
object with that list under "rules".
"""

from __future__ import annotations

import json
import math
import os
from dataclasses import dataclass
from typing import Any, Sequence

KINDS = ("range", "allowed_floats", "allowed_ints", "allowed_strings", "non_negative", "positive")
_ALIASES = {
    "range": "range",
    "allowed-floats": "allowed_floats",
    "allowed_floats": "allowed_floats",
    "floats": "allowed_floats",
    "allowed-ints": "allowed_ints",
    "allowed_ints": "allowed_ints",
    "ints": "allowed_ints",
    "allowed-strings": "allowed_strings",
    "allowed_strings": "allowed_strings",
    "strings": "allowed_strings",
    "in": "allowed_strings",
    "non-negative": "non_negative",
    "non_negative": "non_negative",
    "nonnegative": "non_negative",
    "positive": "positive",
}
GRAMMAR = (
    "COLUMN:range:MIN:MAX | COLUMN:allowed-floats:V,... | COLUMN:allowed-ints:V,... | "
    "COLUMN:allowed-strings:V,... | COLUMN:non-negative | COLUMN:positive"
)
TYPE_NAMES = ("Int", "Float", "Str", "Bool", "Categorical", "CategoricalAdaptive", "DateTime")


class RuleError(ValueError):
    """A rule, rules file or schema that cannot be used; the message is one line."""


@dataclass(frozen=True)
class RuleSpec:
    """One impossible-value rule; `values` for the allowed-* kinds, `min`/`max` for range."""

    kind: str
    column: str
    min: float = -math.inf
    max: float = math.inf
    values: tuple[Any, ...] = ()

    def engine_tuple(self) -> tuple[Any, ...]:
        if self.kind == "range":
            return ("range", self.column, self.min, self.max)
        if self.kind in ("non_negative", "positive"):
            return (self.kind, self.column)
        return (self.kind, self.column, list(self.values))

    def text(self) -> str:
        col = _escape(self.column)
        if self.kind == "range":
            return f"{col}:range:{_num(self.min, True)}:{_num(self.max, False)}"
        if self.kind in ("non_negative", "positive"):
            return f"{col}:{self.kind.replace('_', '-')}"
        items = ",".join(_escape(str(v)) if self.kind == "allowed_strings" else repr(v) for v in self.values)
        return f"{col}:{self.kind.replace('_', '-')}:{items}"


def _num(v: float, low: bool) -> str:
    if math.isinf(v) and (v < 0) == low:
        return ""
    return repr(v)


def _escape(s: str) -> str:
    return s.replace("\\", "\\\\").replace(":", "\\:").replace(",", "\\,")


def _split(text: str, sep: str) -> list[str]:
    """Split at unescaped `sep`, keeping escapes for a later pass."""
    parts, cur, i = [], [], 0
    while i < len(text):
        ch = text[i]
        if ch == "\\" and i + 1 < len(text):
            cur.append(text[i : i + 2])
            i += 2
            continue
        if ch == sep:
            parts.append("".join(cur))
            cur = []
        else:
            cur.append(ch)
        i += 1
    parts.append("".join(cur))
    return parts


def _unescape(s: str) -> str:
    out, i = [], 0
    while i < len(s):
        if s[i] == "\\" and i + 1 < len(s):
            out.append(s[i + 1])
            i += 2
        else:
            out.append(s[i])
            i += 1
    return "".join(out)


def _float(text: str, what: str) -> float:
    t = text.strip().lower()
    try:
        return float({"inf": "inf", "+inf": "inf", "-inf": "-inf", "nan": "nan"}.get(t, t))
    except ValueError:
        raise RuleError(f"{what} {text!r} is not a number") from None


def _int(text: str, what: str) -> int:
    try:
        v = int(text.strip(), 10)
    except ValueError:
        raise RuleError(f"{what} {text!r} is not an integer") from None
    if not -(1 << 63) <= v < (1 << 63):
        raise RuleError(f"{what} {text!r} does not fit in 64 bits")
    return v


def make_rule(kind: str, column: str, lo: Any = None, hi: Any = None, values: Any = None) -> RuleSpec:
    canon = _ALIASES.get(str(kind).strip().lower())
    if canon is None:
        raise RuleError(f"unknown rule kind {kind!r} (expected one of {', '.join(k.replace('_', '-') for k in KINDS)})")
    if not isinstance(column, str) or column == "":
        raise RuleError("a rule needs a column name")
    if canon == "range":
        lo_v = -math.inf if lo is None or lo == "" else _float(str(lo), "range minimum")
        hi_v = math.inf if hi is None or hi == "" else _float(str(hi), "range maximum")
        if math.isnan(lo_v) or math.isnan(hi_v):
            raise RuleError("range bounds must not be nan")
        if lo_v > hi_v:
            raise RuleError(f"range minimum {lo_v!r} is greater than its maximum {hi_v!r}")
        return RuleSpec("range", column, lo_v, hi_v)
    if canon in ("non_negative", "positive"):
        return RuleSpec(canon, column)
    if values is None:
        raise RuleError(f"rule kind {canon.replace('_', '-')} needs a list of values")
    if canon == "allowed_floats":
        vals: tuple[Any, ...] = tuple(v if isinstance(v, float) else _float(str(v), "allowed value") for v in values)
    elif canon == "allowed_ints":
        vals = tuple(v if isinstance(v, int) and not isinstance(v, bool) else _int(str(v), "allowed value") for v in values)
    else:
        vals = tuple(str(v) for v in values)
    if not vals:
        raise RuleError(f"rule kind {canon.replace('_', '-')} needs at least one value")
    return RuleSpec(canon, column, values=vals)


def parse_rule(text: str) -> RuleSpec:
    """One rule from its command-line text."""
    try:
        parts = _split(text, ":")
        if len(parts) < 2 or parts[0] == "":
            raise RuleError("expected COLUMN:KIND[:ARGS]")
        column, kind, args = _unescape(parts[0]), parts[1].strip().lower(), parts[2:]
        canon = _ALIASES.get(kind)
        if canon is None:
            raise RuleError(f"unknown rule kind {kind!r}")
        if canon == "range":
            if len(args) != 2:
                raise RuleError("range takes MIN:MAX")
            return make_rule(canon, column, _unescape(args[0]), _unescape(args[1]))
        if canon in ("non_negative", "positive"):
            if args:
                raise RuleError(f"{kind} takes no arguments")
            return make_rule(canon, column)
        if len(args) != 1:
            raise RuleError(f"{kind} takes one comma-separated list of values")
        return make_rule(canon, column, values=[_unescape(v) for v in _split(args[0], ",")])
    except RuleError as exc:
        raise RuleError(f"bad rule {text!r}: {exc}; expected {GRAMMAR}") from None


def rule_from_obj(obj: Any) -> RuleSpec:
    if isinstance(obj, str):
        return parse_rule(obj)
    if not isinstance(obj, dict):
        raise RuleError(f"a rule must be a string or an object, not {type(obj).__name__}")
    unknown = set(obj) - {"column", "kind", "min", "max", "values"}
    if unknown:
        raise RuleError(f"unknown rule key {sorted(unknown)[0]!r}")
    if "kind" not in obj or "column" not in obj:
        raise RuleError("a rule object needs 'column' and 'kind'")
    values = obj.get("values")
    if values is not None and not isinstance(values, list):
        raise RuleError("rule 'values' must be a list")
    return make_rule(obj["kind"], obj["column"], obj.get("min"), obj.get("max"), values)


def load_structured(path: str) -> Any:
    """A JSON or YAML document (YAML for .yaml/.yml); RuleError with the file name otherwise."""
    try:
        with open(path, "rb") as fh:
            raw = fh.read()
    except OSError as exc:
        raise RuleError(f"{path}: cannot read: {exc.strerror or exc}") from None
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError:
        raise RuleError(f"{path}: not UTF-8 text") from None
    if os.path.splitext(path)[1].lower() in (".yaml", ".yml"):
        import yaml

        try:
            return yaml.safe_load(text)
        except yaml.YAMLError as exc:
            first = str(exc).strip().splitlines()
            raise RuleError(f"{path}: malformed YAML: {' '.join(first[:2])}") from None
    try:
        return json.loads(text)
    except json.JSONDecodeError as exc:
        raise RuleError(f"{path}: malformed JSON: {exc.msg} at line {exc.lineno} column {exc.colno}") from None


def rules_from_doc(doc: Any, where: str) -> list[RuleSpec]:
    if isinstance(doc, dict) and "rules" in doc:
        doc = doc["rules"]
    if not isinstance(doc, list):
        raise RuleError(f"{where}: expected a list of rules")
    out = []
    for i, item in enumerate(doc):
        try:
            out.append(rule_from_obj(item))
        except RuleError as exc:
            raise RuleError(f"{where}: rule {i + 1}: {exc}") from None
    return out


def load_rules(path: str) -> list[RuleSpec]:
    return rules_from_doc(load_structured(path), path)


@dataclass(frozen=True)
class SchemaSpec:
    columns: dict[str, str]
    strict_extra: bool


def schema_from_doc(doc: Any, where: str, strict_extra: bool | None = None) -> SchemaSpec:
    strict = False
    if isinstance(doc, dict) and "columns" in doc and isinstance(doc["columns"], (dict, list)):
        strict = bool(doc.get("strict_extra", doc.get("strict-extra", False)))
        doc = doc["columns"]
    if isinstance(doc, list):
        pairs = {}
        for item in doc:
            if not (isinstance(item, dict) and isinstance(item.get("name"), str) and isinstance(item.get("type"), str)):
                raise RuleError(f"{where}: each schema column needs 'name' and 'type' strings")
            pairs[item["name"]] = item["type"]
        doc = pairs
    if not isinstance(doc, dict) or not all(isinstance(k, str) and isinstance(v, str) for k, v in doc.items()):
        raise RuleError(f"{where}: expected a mapping of column name to type name")
    for name, type_name in doc.items():
        if type_name not in TYPE_NAMES:
            raise RuleError(
                f"{where}: column {name!r} has unknown type {type_name!r} (expected one of {', '.join(TYPE_NAMES)})"
            )
    return SchemaSpec(dict(doc), strict if strict_extra is None else strict_extra)


def load_schema(path: str, strict_extra: bool | None = None) -> SchemaSpec:
    return schema_from_doc(load_structured(path), path, strict_extra)


def describe_rules(rules: Sequence[RuleSpec]) -> list[str]:
    return [r.text() for r in rules]
