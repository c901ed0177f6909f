"""Categorical-quality findings as Python sees them through validate_dataframe,
with Python's own str.lower() as the reference for the case fold. The texts
and samples of these findings are checked in the engine's tests."""

import json
import sys
import unicodedata

import _qev_vetra as qev


def findings(data, code):
    doc = json.loads(qev.validate_dataframe(data).to_json())
    return [f for f in doc["findings"] if f["code"] == code]


def evidence(finding, label):
    return next(e["value"] for e in finding["evidence"] if e["label"] == label)


def test_case_fold_matches_python_lower_on_every_cased_character():
    # One value per upper-case or title-case character (assigned in Python's
    # Unicode version), plus sigma in several positions; each value and its
    # Python lower-case form must land in one E9080 group.
    words = []
    for cp in range(sys.maxunicode + 1):
        ch = chr(cp)
        if 0xD800 <= cp <= 0xDFFF or unicodedata.category(ch) not in ("Lu", "Lt"):
            continue
        if ch.lower() != ch:
            words.append(ch)
    words += ["\u03a3", "A\u03a3", "\u03a3A", "A\u03a3A", "A\u03a3 B", "A.\u03a3", "A\u03a3.B",
              "\u039f\u0394\u03a5\u03a3\u03a3\u0395\u03a5\u03a3", "\u0130STANBUL"]
    values = []
    for i, w in enumerate(words):
        tagged = f"{i}:{w}"
        values += [tagged, tagged.lower()]
    [f] = findings({"c": values}, "E9080")
    assert evidence(f, "n_collision_groups") == len(words)
    assert evidence(f, "rows_in_collisions") == 2 * len(words)


def test_categorical_findings_need_ten_rows():
    values = ["Premium", "premium", "USA", "USA."] * 2 + ["x"]
    doc = json.loads(qev.validate_dataframe({"c": values}).to_json())
    assert not [f for f in doc["findings"] if f["code"].startswith(("E908", "E909"))]
