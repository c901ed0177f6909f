"""The capital sigma's fold seen through validate_dataframe: E9080 groups a
value with another exactly when their case folds are equal, so a value grouped
with Python's own str.lower() of it was folded as str.lower() folds it.
str.lower() reads the sigma context greedily on both sides, skipping every
case-ignorable character, cased or not (U+02B0, U+0345), which is the rule."""

import itertools
import json
import sys
import unicodedata

import pytest

import _qev_vetra as qv

SIGMA, FINAL, SMALL = "\u03a3", "\u03c2", "\u03c3"


def report(data):
    return json.loads(qv.validate_dataframe(data).to_json())


def evidence(finding, label):
    return next(e["value"] for e in finding["evidence"] if e["label"] == label)


def by_column(doc, code):
    return {f["column"]: f for f in doc["findings"] if f["code"] == code}


@pytest.mark.parametrize(
    "stored, other, one_group",
    [
        ("A\u03a3\u02b0", "a\u03c2\u02b0", True),   # U+02B0 after the sigma is skipped
        ("A\u03a3\u02b0", "a\u03c3\u02b0", False),
        ("1\u02b0\u03a3", "1\u02b0\u03c3", True),   # ... and before it, reaching a digit
        ("1\u02b0\u03a3", "1\u02b0\u03c2", False),
        ("a\u03a3\u02b0b", "a\u03c3\u02b0b", True),
        ("\u02b0\u03a3", "\u02b0\u03c3", True),
        ("\u02b0\u03a3", "\u02b0\u03c2", False),
        ("A\u02b0\u03a3", "a\u02b0\u03c2", True),
        ("A\u03a3", "a\u03c2", True),
        ("A\u03a3\u0345B", "a\u03c3\u0345b", True),
        ("\u0345\u03a3", "\u0345\u03c3", True),
    ],
)
def test_fold_groups_follow_the_sigma_context(stored, other, one_group):
    doc = report({"c": [stored] * 6 + [other] * 4})
    groups = by_column(doc, "E9080")
    assert ("c" in groups) == one_group
    if one_group:
        assert evidence(groups["c"], "rows_in_collisions") == 10
    # With a full stop after each value, E9081 strips it before folding; the
    # stored values then fold to two different forms and make one group.
    doc = report({"c": [stored + "."] * 6 + [other] * 4})
    variants = by_column(doc, "E9081")
    assert ("c" in variants) == one_group


def swap_sigmas(text):
    return text.translate({ord(FINAL): SMALL, ord(SMALL): FINAL})


def test_every_short_sigma_context_folds_like_str_lower():
    # Every word of one to four characters holding a sigma, over: cased (Α),
    # neither (1), case-ignorable (apostrophe, U+0301) and both (U+02B0,
    # U+0345). One column per word so nothing else sits next to it; the word
    # must group with its lower-case form (3 rows), not with the form whose
    # sigmas are all swapped (2 rows).
    alphabet = [SIGMA, "\u0391", "1", "'", "\u0301", "\u02b0", "\u0345"]
    words = ["".join(p) for n in range(1, 5) for p in itertools.product(alphabet, repeat=n)
             if SIGMA in p]
    data = {}
    for i, w in enumerate(words):
        lower = w.lower()
        assert lower != swap_sigmas(lower)
        data[f"w{i}"] = [w] * 5 + [lower] * 3 + [swap_sigmas(lower)] * 2
    groups = by_column(report(data), "E9080")
    wrong = [words[i] for i in range(len(words))
             if f"w{i}" not in groups
             or evidence(groups[f"w{i}"], "n_collision_groups") != 1
             or evidence(groups[f"w{i}"], "rows_in_collisions") != 8]
    assert [ascii(w) for w in wrong] == []
    assert len(words) == 1246


def sigma_relevant(ch):
    """Characters that can change a fold: every one that lower-cases to
    something else, is cased or is case-ignorable per str.lower()'s sigma
    reading, plus every character outside the plain other letters (Lo)."""
    if unicodedata.category(ch) != "Lo" or ch.lower() != ch:
        return True
    return (ch + SIGMA).lower().endswith(FINAL) or ("A" + ch + SIGMA).lower().endswith(FINAL)


def test_assigned_characters_fold_and_read_the_sigma_like_str_lower():
    # Each character c assigned in Python's Unicode version alone and in the
    # three sigma contexts (after, before, between a cased letter and the
    # sigma), each value next to its str.lower() form; a leading "<n> " tag
    # keeps values apart and ends the backward walk like the text's start.
    values, n_pairs = [], 0
    for cp in range(sys.maxunicode + 1):
        ch = chr(cp)
        if unicodedata.category(ch) in ("Cn", "Cs", "Co") or not sigma_relevant(ch):
            continue
        for text in (ch, "A" + SIGMA + ch, ch + SIGMA, "A" + ch + SIGMA):
            tagged = f"{len(values)} {text}"
            values.append(tagged)
            if tagged.lower() != tagged:
                values.append(tagged.lower())
                n_pairs += 1
    assert n_pairs > 40000
    [f] = by_column(report({"c": values}), "E9080").values()
    assert evidence(f, "n_collision_groups") == n_pairs
    assert evidence(f, "rows_in_collisions") == 2 * n_pairs
