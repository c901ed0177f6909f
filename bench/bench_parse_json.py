"""parse_report_json against json.loads plus building the same Python objects.

The document is the JSON of a report with 100,000 findings: the findings of a
validated frame with varied columns, repeated under distinct column names
and messages, parsed once and written back so the text is exactly the
writer's form. The baseline decodes the text with json.loads and rebuilds a
report object holding finding and evidence objects (slotted classes, floats
from their string forms for NaN and the infinities), the work the reader
does to give a report back. Prints the ratio baseline / parse_report_json
(higher is better) and checks that parsing writes back identical bytes.

    PYTHONPATH=build/dev python3 bench/bench_parse_json.py [n_findings]
"""

import json
import sys

import numpy as np

import _qev_vetra as qev
from timing import best_of


class Evidence:
    __slots__ = ("kind", "label", "value", "min", "max")

    def __init__(self, kind, label, value=None, min=None, max=None):
        self.kind, self.label, self.value, self.min, self.max = kind, label, value, min, max


class Finding:
    __slots__ = ("code", "severity", "message", "column", "row_range", "sample_size",
                 "evidence", "assumptions", "suggested_next_checks")

    def __init__(self, code, severity, message, column, row_range, sample_size, evidence,
                 assumptions, suggested_next_checks):
        self.code, self.severity, self.message = code, severity, message
        self.column, self.row_range, self.sample_size = column, row_range, sample_size
        self.evidence, self.assumptions = evidence, assumptions
        self.suggested_next_checks = suggested_next_checks


class Report:
    __slots__ = ("input", "findings", "assumptions", "counts")

    def __init__(self, input, findings, assumptions, counts):
        self.input, self.findings, self.assumptions, self.counts = input, findings, assumptions, counts


SEVERITIES = {"info": 0, "notice": 1, "warning": 2, "error": 3}
SPECIAL = {"NaN": float("nan"), "Infinity": float("inf"), "-Infinity": float("-inf")}


def as_float(v):
    return SPECIAL[v] if isinstance(v, str) else float(v)


def evidence(e):
    kind = e["kind"]
    if kind == "range":
        return Evidence(kind, e["label"], min=as_float(e["min"]), max=as_float(e["max"]))
    if kind in ("ratio", "metric"):
        return Evidence(kind, e["label"], value=as_float(e["value"]))
    return Evidence(kind, e["label"], value=e["value"])


def baseline(text):
    doc = json.loads(text)
    findings = []
    counts = [0, 0, 0, 0]
    for f in doc["findings"]:
        sev = SEVERITIES[f["severity"]]
        counts[sev] += 1
        rr = f["row_range"]
        findings.append(Finding(f["code"], sev, f["message"], f["column"],
                                tuple(rr) if rr is not None else None, f["sample_size"],
                                [evidence(e) for e in f["evidence"]], f["assumptions"],
                                f["suggested_next_checks"]))
    findings.sort(key=lambda f: (f.severity, f.code, f.column is not None, f.column or ""))
    return Report(doc["input"], findings, doc["assumptions"], counts)


def make_document(n_findings, seed=11):
    rng = np.random.default_rng(seed)
    n = 400
    data = {
        "x": rng.normal(0, 1, n),
        "const": np.zeros(n),
        "id": np.arange(n, dtype=np.int64),
        "miss": [None if i % 3 == 0 else float(i) for i in range(n)],
        "cat": [["Alpha", "alpha", "ALPHA ", "beta", "N/A"][i % 5] for i in range(n)],
        "mail": [f"user{i}@example.com" if i % 2 else "" for i in range(n)],
        "heavy": np.exp(rng.normal(0, 3, n)),
    }
    doc = json.loads(qev.validate_dataframe(data, "bench").to_json())
    base = doc["findings"]
    out = []
    k = 0
    while len(out) < n_findings:
        for f in base:
            g = dict(f)
            g["column"] = f"c{k:06d}_{f['column']}" if f["column"] is not None else None
            g["message"] = f"{f['message']} [{k}]"
            out.append(g)
            if len(out) == n_findings:
                break
        k += 1
    doc["findings"] = out
    text = json.dumps(doc, ensure_ascii=False, separators=(",", ":"))
    return qev.parse_report_json(text).to_json()



def main():
    n_findings = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    text = make_document(n_findings)
    report = qev.parse_report_json(text)
    assert report.n_findings == n_findings
    assert report.to_json() == text, "write -> read -> write changed the bytes"
    assert len(baseline(text).findings) == n_findings
    t_engine = best_of(lambda: qev.parse_report_json(text), 5)
    t_base = best_of(lambda: baseline(text), 3)
    print(f"findings={n_findings} bytes={len(text)}")
    print(f"parse_report_json: {t_engine * 1e3:9.1f} ms")
    print(f"json.loads+objects:{t_base * 1e3:9.1f} ms")
    print(f"ratio baseline/parse_report_json: {t_base / t_engine:.2f}x (target >= 3x)")


if __name__ == "__main__":
    main()
