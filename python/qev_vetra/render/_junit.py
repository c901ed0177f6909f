"""JUnit XML: one test case per (check family, column) that has findings and one
passing case per column without any; findings at or above the fail level are
failures, the others are listed in the case's system-out."""

from __future__ import annotations

from xml.etree import ElementTree as ET

from .._report import Finding
from ._model import View, at_or_above, family
from ._text import evidence_text


def _clean(s: str) -> str:
    # XML 1.0 cannot carry most control characters, even escaped.
    return "".join(ch if ch in "\t\n\r" or ord(ch) >= 0x20 else f"\\x{ord(ch):02x}" for ch in s)


def _describe(f: Finding) -> str:
    lines = [f"[{f.severity}] {f.code}: {f.message}"]
    lines += [f"    {evidence_text(e)}" for e in f.evidence]
    lines += [f"    next: {c}" for c in f.next_checks]
    return _clean("\n".join(lines))


def render_junit(view: View) -> str:
    cases: dict[tuple[str, str], list[Finding]] = {}
    for f in view.findings:
        cases.setdefault((family(f.code), f.column if f.column is not None else "(dataset)"), []).append(f)
    for col in view.columns():
        if not any(c == col for (_, c) in cases):
            cases.setdefault(("all-checks", col), [])
    suites = ET.Element("testsuites", name="qev-vetra")
    suite = ET.SubElement(suites, "testsuite", name=_clean(view.label))
    props = ET.SubElement(suite, "properties")
    for name, value in (("rowsRead", view.rows_seen), ("rowsKept", view.rows_kept), ("runId", view.run_id)):
        if value is not None:
            ET.SubElement(props, "property", name=name, value=str(value))
    for note in view.notes:
        ET.SubElement(props, "property", name="note", value=_clean(note))
    if len(props) == 0:
        suite.remove(props)
    n_fail = 0
    for (fam, col) in sorted(cases, key=lambda k: (k[1].encode("utf-8"), k[0])):
        found = cases[(fam, col)]
        case = ET.SubElement(suite, "testcase", classname=f"qev-vetra.{fam}", name=_clean(col))
        bad = [f for f in found if at_or_above(f.severity, view.fail_on)]
        if bad:
            n_fail += 1
            worst = max(bad, key=lambda f: ("info", "notice", "warning", "error").index(f.severity))
            fail = ET.SubElement(case, "failure", message=_clean(worst.message), type=worst.code)
            fail.text = "\n".join(_describe(f) for f in bad)
        rest = [f for f in found if f not in bad]
        if rest:
            ET.SubElement(case, "system-out").text = "\n".join(_describe(f) for f in rest)
    for el in (suites, suite):
        el.set("tests", str(len(cases)))
        el.set("failures", str(n_fail))
        el.set("errors", "0")
    suite.set("skipped", "0")
    ET.indent(suites)
    return '<?xml version="1.0" encoding="UTF-8"?>\n' + ET.tostring(suites, encoding="unicode") + "\n"
