"""Policy evaluation detail: which rule suppressed or owns which finding.

The engine decides the gate; this module reproduces its first-match rules to
name, per finding, the rule that applied (the engine's Python surface reports
only counts). `apply` cross-checks both and refuses to return a result that
disagrees with the engine.
"""

from __future__ import annotations

from typing import Any, Callable, Mapping, Sequence

from ._report import Finding
from ._results import OwnerAttribution, PolicyResult, RequirementResult, Suppression

_OPERATORS: dict[str, tuple[str, Callable[[int, int], bool]]] = {}
for _names, _canon, _test in (
    (("eq_zero", "==0"), "eq_zero", lambda n, t: n == 0),
    (("le", "<=", "lte"), "le", lambda n, t: n <= t),
    (("ge", ">=", "gte"), "ge", lambda n, t: n >= t),
    (("lt", "<"), "lt", lambda n, t: n < t),
    (("gt", ">"), "gt", lambda n, t: n > t),
    (("eq", "=="), "eq", lambda n, t: n == t),
):
    for _name in _names:
        _OPERATORS[_name] = (_canon, _test)


def glob_match(pattern: str, text: str) -> bool:
    """`*` matches any run of characters; everything else matches itself."""
    if pattern == "*":
        return True
    if "*" not in pattern:
        return pattern == text
    segments = pattern.split("*")
    head, tail = segments[0], segments[-1]
    if not (text.startswith(head) and text.endswith(tail) and len(head) + len(tail) <= len(text)):
        return False
    middle = text[len(head) : len(text) - len(tail)]
    pos = 0
    for seg in segments[1:-1]:
        if not seg:
            continue
        at = middle.find(seg, pos)
        if at < 0:
            return False
        pos = at + len(seg)
    return True


def _accepts(pattern: str | None, finding: Finding) -> bool:
    if pattern is None:
        return True
    if finding.column is None:
        return False
    if "*" in pattern:
        return glob_match(pattern, finding.column)
    return pattern == finding.column


def normalise(policy: Any) -> dict[str, list[dict[str, Any]]]:
    """The policy as the engine's dict form; structural errors raise TypeError naming the part."""
    if not isinstance(policy, Mapping):
        raise TypeError(
            f"policy must be a mapping with optional keys 'suppressions', 'owners', 'requirements', "
            f"got {type(policy).__name__}"
        )
    out: dict[str, list[dict[str, Any]]] = {}
    for key in ("suppressions", "owners", "requirements"):
        if key not in policy or policy[key] is None:
            continue
        items = policy[key]
        if isinstance(items, (str, bytes, Mapping)) or not isinstance(items, Sequence):
            raise TypeError(f"policy[{key!r}] must be a list of dicts, got {type(items).__name__}")
        rules = []
        for i, item in enumerate(items):
            if not isinstance(item, Mapping):
                raise TypeError(f"policy[{key!r}][{i}] must be a dict, got {type(item).__name__}")
            rules.append(dict(item))
        out[key] = rules
    return out


def evaluate(findings: Sequence[Finding], policy: Mapping[str, Sequence[Mapping[str, Any]]]) -> PolicyResult:
    suppressions = policy.get("suppressions", [])
    owners = policy.get("owners", [])
    requirements = policy.get("requirements", [])
    suppressed = []
    remaining = []
    for f in findings:
        for index, rule in enumerate(suppressions):
            if rule["code"] == f.code and _accepts(rule.get("column"), f):
                suppressed.append(Suppression(f, index, rule.get("column"), rule.get("reason") or ""))
                break
        else:
            remaining.append(f)
    attributions = []
    for f in remaining:
        for index, rule in enumerate(owners):
            code = rule.get("code")
            if (code is None or code == f.code) and _accepts(rule.get("column"), f):
                attributions.append(OwnerAttribution(f.id, f.code, f.column, rule["team"], index))
                break
    counts: dict[str, int] = {}
    for f in remaining:
        counts[f.code] = counts.get(f.code, 0) + 1
    results = []
    for rule in requirements:
        canon, test = _OPERATORS[rule.get("operator") or "eq_zero"]
        threshold = int(rule.get("threshold") or 0)
        observed = counts.get(rule["code"], 0)
        results.append(RequirementResult(rule["code"], canon, threshold, observed, test(observed, threshold), rule.get("owner")))
    return PolicyResult(
        remaining=tuple(remaining),
        suppressed=tuple(suppressed),
        owners=tuple(attributions),
        requirements=tuple(results),
        gate_fails=not all(r.satisfied for r in results),
    )
