#!/usr/bin/env python3
"""Categorical-quality and PII passes against a pandas baseline.

One Str column of 1,000,000 rows holding 150 distinct values of realistic
shapes (names with accented and case variants, e-mail addresses, phone
numbers, a few typos). The baseline runs the same detectors written with
pandas `value_counts` and Python string methods: one count per column, then
the folds, recognisers and the pair scan on the distinct values. The engine
side is `validate_dataframe` on the same column, which runs every check
family, so the ratio understates the advantage of the two passes alone.

    python3 bench/bench_text.py [--rows N] [--repeat R]   (R defaults to 7)

Prints best-of-R seconds for both sides and the ratio baseline / engine.
"""

import argparse
import math
import random
import re
import unicodedata

import numpy as np
import pandas as pd
from timing import best_of

FIRST = ["Anna", "Bjorn", "Chloe", "Dmitri", "Elena", "Farid", "Grace", "Hiro", "Ines", "Jonas"]
LAST = ["Muller", "Garcia", "Nguyen", "Smith", "Kowalski", "Rossi", "Dubois", "Silva"]


def distinct_values():
    rng = random.Random(7)
    values = []
    for f in FIRST:
        for last in LAST[:5]:
            values.append(f"{f} {last}")
    values += ["Müller", "Muller", "Mu\u0308ller", "MÜLLER", "José", "Jose\u0301", "jose",
               "Zoë", "Zoe", "Chloé", "Chloe\u0301", "Renée", "Renee", " Renée ", "Renée."]
    for i in range(40):
        values.append(f"{rng.choice(FIRST).lower()}.{rng.choice(LAST).lower()}{i}@example.com")
    for i in range(30):
        values.append(f"({rng.randint(200, 999)}) {rng.randint(200, 999)}-{rng.randint(1000, 9999)}")
    for i in range(15):
        values.append(f"{rng.randint(100, 999)}-{rng.randint(10, 99)}-{rng.randint(1000, 9999)}")
    values = list(dict.fromkeys(values))[:150]
    assert len(values) == 150
    return values


def make_column(n_rows):
    values = distinct_values()
    rng = np.random.default_rng(11)
    # Long-tailed but every value present: weight 1/rank over a shuffled order.
    weights = 1.0 / (1.0 + rng.permutation(len(values)))
    weights /= weights.sum()
    idx = rng.choice(len(values), size=n_rows, p=weights)
    return np.array(values, dtype=object)[idx]


# ---- baseline: the same detectors with pandas and Python strings ----------

TERMINAL = ".,!?;:"
COMBINING = re.compile("[\u0300-\u036f\u1ab0-\u1aff\u1dc0-\u1dff\u20d0-\u20ff\ufe20-\ufe2f]")
EMAIL = re.compile(r"[A-Za-z0-9._+\-]+@([A-Za-z0-9\-]+\.)+[A-Za-z]{2,}")
SSN = re.compile(r"\d{3}-\d{2}-\d{4}")


def ws_fold(v):
    v = v.strip()
    while v and (v[-1] in TERMINAL or v[-1].isspace()):
        v = v[:-1]
    return v.lower()


def strip_marks(v):
    return unicodedata.normalize("NFD", COMBINING.sub("", v))


def levenshtein_within(a, b, bound):
    if len(a) > len(b):
        a, b = b, a
    if len(b) - len(a) > bound:
        return None
    prev = list(range(len(a) + 1))
    for i, cb in enumerate(b, 1):
        cur = [i]
        for j, ca in enumerate(a, 1):
            cur.append(min(prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (ca != cb)))
        if min(cur) > bound:
            return None
        prev = cur
    return prev[-1] if prev[-1] <= bound else None


BUCKETS = [(0x0, 0x7f, "latin"), (0x80, 0x24f, "latin_extended"), (0x370, 0x3ff, "greek"),
           (0x400, 0x4ff, "cyrillic"), (0x500, 0x52f, "cyrillic_supp"), (0x530, 0x58f, "armenian"),
           (0x590, 0x5ff, "hebrew"), (0x600, 0x6ff, "arabic"), (0x900, 0x97f, "devanagari"),
           (0x4e00, 0x9fff, "cjk"), (0x3040, 0x309f, "hiragana"), (0x30a0, 0x30ff, "katakana"),
           (0xac00, 0xd7af, "hangul")]


def script_bucket(ch):
    cp = ord(ch)
    for lo, hi, name in BUCKETS:
        if lo <= cp <= hi:
            return name
    return "other"


def entropy(v):
    n = len(v)
    return -sum(c / n * math.log2(c / n) for c in pd.Series(list(v)).value_counts())


def is_phone(v):
    t = v.strip()
    if not t:
        return False
    intl = t[0] == "+"
    body = t[1:] if intl else t
    if any(not (c.isdigit() or c in " ()-.") for c in body):
        return False
    digits = sum(c.isdigit() for c in body)
    seps = len(body) - digits
    return 8 <= digits <= 15 and seps <= 5 if intl else digits == 10 and seps <= 4


def baseline(series):
    counts = series.value_counts()
    counts = counts.sort_index()
    values = list(counts.index)
    out = {}
    for name, fold in (("case", str.lower), ("ws", ws_fold), ("nfd", strip_marks)):
        groups = {}
        for v, c in counts.items():
            groups.setdefault(fold(v), []).append((v, c))
        out[name] = {k: g for k, g in groups.items() if len(g) > 1}
    cands = [v for v in values if len(v) >= 4]
    out["pairs"] = [(a, b) for i, a in enumerate(cands) for b in cands[i + 1:]
                    if levenshtein_within(a, b, 2) is not None]
    out["moji"] = [v for v in values if "Ã" in v or "â€" in v]
    out["mixed"] = [v for v in values if len(v) >= 3 and len({script_bucket(c) for c in v}) > 1]
    out["rare"] = counts[counts < 5]
    pii = {"email": 0, "phone": 0, "ssn": 0, "api": 0}
    for v, c in counts.items():
        pii["email"] += c * bool(EMAIL.fullmatch(v))
        phone = is_phone(v)
        pii["phone"] += c * phone
        pii["ssn"] += c * (not phone and bool(SSN.fullmatch(v)))
        if len(v) >= 24 and re.fullmatch(r"[A-Za-z0-9_\-]+", v) and entropy(v) >= 3.5:
            pii["api"] += c
    out["pii"] = pii
    return out



def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--repeat", type=int, default=7)
    args = ap.parse_args()
    column = make_column(args.rows)
    series = pd.Series(column)
    t_base = best_of(lambda: baseline(series), args.repeat)
    print(f"baseline (pandas value_counts + str methods): {t_base:.3f} s")
    try:
        import _qev_vetra
        validate = _qev_vetra.validate_dataframe
    except (ImportError, AttributeError):
        print("engine: _qev_vetra.validate_dataframe not available; build the module first")
        return
    data = {"c": list(column)}
    t_engine = best_of(lambda: validate(data), args.repeat)
    print(f"engine (validate_dataframe, every check family): {t_engine:.3f} s")
    print(f"ratio baseline / engine: {t_base / t_engine:.1f}x")


if __name__ == "__main__":
    main()
