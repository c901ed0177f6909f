#!/usr/bin/env python3
"""Golden corpus: the exact output bytes of the engine on ~300 varied frames.

Every frame is generated from a fixed seed. For each one the corpus records a
SHA-256 of: validate_dataframe(...).to_json() (plus a null-mask variant),
compare_drift(train, test) to_json() and finding_codes(), validate_and_compare,
causal_guardrail's counts and warning kinds (plus a target-column variant) and
detect_temporal_issues where a column can serve as time. The same frames also
go to the engine-side tool `qev_golden` (tools/golden_engine.cc, built with the
tests), which prints what the module does not show: drift evidence values,
correlation coefficients, the column digest, key/rule/schema options and the
categorical column kinds. Speed work must keep every one of these
byte-identical.

    PYTHONPATH=build/dev python3 tools/golden_corpus.py --check      # compare
    PYTHONPATH=build/dev python3 tools/golden_corpus.py --record     # rewrite
    PYTHONPATH=build/dev python3 tools/golden_corpus.py --dump DIR   # full texts
    ... --engine PATH (default build/dev/qev_golden), --threads N (engine side)

The expected digests live in tools/golden_corpus.sha256 (one line per output).
"""

import argparse
import hashlib
import math
import os
import struct
import subprocess
import sys
import tempfile

import warnings

import numpy as np

import _qev_vetra as qv

HERE = os.path.dirname(os.path.abspath(__file__))
EXPECTED = os.path.join(HERE, "golden_corpus.sha256")

I64_MAX = 2**63 - 1
I64_MIN = -(2**63)
WORDS = ["alpha", "Beta", "beta ", " beta", "GAMMA", "gamma", "δέλτα", "Ünïcødé", "naïve", "café",
         "cafe\u0301", "日本語", "emoji 😀", "", " ", "\t tab", "NA", "N/A", "null", "None", "-", "?",
         "unknown", "nan", "NaN", "Yes", "yes", "YES", "no", "No ", "x" * 40, "a\u00a0b", "ǅ"]
PII = ["alice@example.com", "bob.smith@mail.org", "+1 (555) 123-4567", "555-867-5309",
       "123-45-6789", "078-05-1120", "sk_live_4eC39HqLyjWDarjtT1zdp7dc", "AKIAIOSFODNN7EXAMPLE",
       "ghp_16C7e42F292c6912E7710c838347Ae178B4a", "not pii", "hello world"]
SENTINEL_NUMS = [-1, -99, -999, -9999, 999, 9999]


def float_column(rng, n, style):
    if style == "normal":
        return rng.normal(0, 1, n)
    if style == "scaled":
        return rng.normal(1e6, 1e3, n)
    if style == "tiny":
        return rng.normal(0, 1e-300, n)
    if style == "huge":
        return rng.normal(0, 1e300, n)
    if style == "specials":
        pool = np.array([math.nan, math.inf, -math.inf, 0.0, -0.0, 1.0, -1.0, 5e-324, -5e-324,
                         1.7976931348623157e308, -1.7976931348623157e308, 0.1, 1e23, 2.5])
        return pool[rng.integers(0, len(pool), n)]
    if style == "nan_heavy":
        v = rng.normal(5, 2, n)
        v[rng.random(n) < 0.6] = math.nan
        return v
    if style == "all_nan":
        return np.full(n, math.nan)
    if style == "constant":
        return np.full(n, 3.25)
    if style == "near_constant":
        v = np.full(n, 7.0)
        v[rng.random(n) < 0.005] = 8.0
        return v
    if style == "ties":
        return rng.integers(0, 5, n).astype(np.float64) * 0.5
    if style == "sentinels":
        v = rng.normal(100, 10, n)
        mask = rng.random(n) < 0.05
        v[mask] = np.array(SENTINEL_NUMS, dtype=np.float64)[rng.integers(0, 6, int(mask.sum()))]
        return v
    if style == "outliers":
        v = rng.normal(10, 1, n)
        m = rng.random(n) < 0.01
        v[m] = v[m] * 100 + 1e4
        return v
    if style == "skewed":
        return rng.lognormal(0, 2, n)
    if style == "inf_mix":
        v = rng.normal(0, 1, n)
        v[rng.random(n) < 0.1] = -math.inf
        v[rng.random(n) < 0.05] = math.inf
        return v
    if style == "negzero":
        return np.where(rng.random(n) < 0.5, -0.0, 0.0)
    if style == "sorted":
        return np.sort(rng.normal(0, 1, n))
    if style == "exp_spread":
        return (rng.random(n) - 0.5) * np.exp2(rng.integers(-1070, 1020, n).astype(np.float64))
    raise ValueError(style)


def int_column(rng, n, style):
    if style == "small":
        return rng.integers(0, 12, n)
    if style == "wide":
        return rng.integers(-(10**12), 10**12, n)
    if style == "huge":
        pool = np.array([I64_MAX, I64_MIN, I64_MAX - 1, I64_MIN + 1, 2**53, 2**53 + 1, -(2**53) - 1,
                         0, 1, -1], dtype=np.int64)
        return pool[rng.integers(0, len(pool), n)]
    if style == "ids":
        return rng.permutation(n).astype(np.int64)
    if style == "dup_ids":
        v = np.arange(n, dtype=np.int64)
        if n > 3:
            v[rng.integers(0, n, max(1, n // 50))] = 0
        return v
    if style == "sentinels":
        v = rng.integers(0, 500, n)
        m = rng.random(n) < 0.05
        v[m] = np.array(SENTINEL_NUMS)[rng.integers(0, 6, int(m.sum()))]
        return v
    if style == "constant":
        return np.full(n, -5, dtype=np.int64)
    if style == "labels":
        return rng.integers(1, 6, n)
    if style == "full_range":
        return rng.integers(I64_MIN, I64_MAX, n, dtype=np.int64, endpoint=True)
    raise ValueError(style)


def str_column(rng, n, style):
    if style == "words":
        return [WORDS[k] for k in rng.integers(0, len(WORDS), n)]
    if style == "low":
        return [["red", "green", "blue"][k] for k in rng.integers(0, 3, n)]
    if style == "unique":
        return [f"id-{k:07d}-é" for k in rng.permutation(n)]
    if style == "pii":
        return [PII[k] for k in rng.integers(0, len(PII), n)]
    if style == "emails":
        return [f"user{k}@host{k % 7}.com" for k in rng.integers(0, 10**6, n)]
    if style == "sentinels":
        pool = ["NA", "N/A", "", "null", "?", "-", "none", "unknown"]
        return [pool[k] if r < 0.1 else f"v{k}" for k, r in zip(rng.integers(0, 8, n), rng.random(n))]
    if style == "case_variants":
        pool = ["Yes", "yes", "YES", " yes", "yes ", "No", "no", "NO", "Maybe", "maybe"]
        return [pool[k] for k in rng.integers(0, len(pool), n)]
    if style == "rare":
        return [f"cat{k}" for k in rng.zipf(1.5, n) % 500]
    if style == "with_none":
        return [None if r < 0.1 else WORDS[k]
                for k, r in zip(rng.integers(0, len(WORDS), n), rng.random(n))]
    if style == "constant":
        return ["same"] * n
    if style == "long":
        return ["".join(chr(0x61 + (k + i) % 26) for i in range(k % 90)) for k in rng.integers(0, 1000, n)]
    raise ValueError(style)


def bool_column(rng, n, style):
    if style == "array":
        return rng.random(n) < 0.3
    if style == "odd_bytes":
        return (rng.integers(0, 3, n).astype(np.uint8) * 77).view(np.bool_)
    if style == "list":
        return [bool(b) for b in rng.random(n) < 0.5]
    if style == "constant":
        return np.ones(n, dtype=bool)
    raise ValueError(style)


FLOAT_STYLES = ["normal", "scaled", "tiny", "huge", "specials", "nan_heavy", "all_nan", "constant",
                "near_constant", "ties", "sentinels", "outliers", "skewed", "inf_mix", "negzero",
                "sorted", "exp_spread"]
INT_STYLES = ["small", "wide", "huge", "ids", "dup_ids", "sentinels", "constant", "labels",
              "full_range"]
STR_STYLES = ["words", "low", "unique", "pii", "emails", "sentinels", "case_variants", "rare",
              "with_none", "constant", "long"]
BOOL_STYLES = ["array", "odd_bytes", "list", "constant"]
SIZES = [0, 1, 2, 3, 7, 20, 21, 50, 100, 257, 1000, 4095, 4096, 5000, 20000, 70000]


def as_variant(rng, kind, values):
    """Numeric columns reach the engine as f64/i64/f32/i32 arrays or lists."""
    pick = rng.integers(0, 4)
    if kind == "f":
        if pick == 0:
            return values.tolist()
        if pick == 1:
            return values.astype(np.float32)
        return values
    if kind == "i":
        if pick == 0:
            return values.tolist()
        if pick == 1:
            return np.clip(values, -(2**31), 2**31 - 1).astype(np.int32)
        return values
    return values


def make_frame(seed):
    rng = np.random.default_rng(seed)
    n = SIZES[seed % len(SIZES)] if seed % 5 else int(rng.choice(SIZES))
    if n > 20000 and seed % 3:
        n = 5000
    n_cols = int(rng.integers(1, 9))
    data = {}
    for c in range(n_cols):
        kind = "fisb"[int(rng.integers(0, 4))]
        if kind == "f":
            style = FLOAT_STYLES[int(rng.integers(0, len(FLOAT_STYLES)))]
            v = as_variant(rng, "f", float_column(rng, n, style))
        elif kind == "i":
            style = INT_STYLES[int(rng.integers(0, len(INT_STYLES)))]
            v = as_variant(rng, "i", int_column(rng, n, style))
        elif kind == "s":
            style = STR_STYLES[int(rng.integers(0, len(STR_STYLES)))]
            v = str_column(rng, n, style)
        else:
            style = BOOL_STYLES[int(rng.integers(0, len(BOOL_STYLES)))]
            v = bool_column(rng, n, style)
        name = f"{kind}{c}_{style}"
        if seed % 11 == 0 and c == 0:
            name = "ünï " + name
        data[name] = v
    if seed % 7 == 0 and n > 0:
        # Duplicate rows: repeat the first rows over the tail.
        k = max(1, n // 4)
        for name, v in list(data.items()):
            if isinstance(v, list):
                data[name] = v[: n - k] + v[:k]
            else:
                data[name] = np.concatenate([v[: n - k], v[:k]])
    return data


def shifted(data, seed):
    """A test frame for drift: same names (some dropped or added), shifted values."""
    rng = np.random.default_rng(seed + 100_000)
    out = {}
    for i, (name, v) in enumerate(data.items()):
        if seed % 4 == 1 and i == 0:
            continue
        if isinstance(v, np.ndarray) and v.dtype.kind == "f":
            out[name] = (v.astype(np.float64) * 1.1 + 0.5).astype(v.dtype)
        elif isinstance(v, np.ndarray) and v.dtype.kind == "i":
            out[name] = v[::-1].copy() if seed % 2 else (v // 2)
        elif isinstance(v, list) and v and isinstance(v[0], str):
            out[name] = [s.upper() if k % 3 == 0 and s is not None else s for k, s in enumerate(v)]
        else:
            out[name] = v
    if seed % 3 == 0:
        # A shorter test frame.
        out = {k: v[: len(v) // 2] for k, v in out.items()}
    if seed % 5 == 2:
        out["extra"] = list(range(len(next(iter(out.values()))) if out else 0))
    return out


def masks_for(data, seed):
    rng = np.random.default_rng(seed + 7)
    masks = {}
    for name, v in data.items():
        n = len(v)
        if n and rng.random() < 0.5:
            rows = rng.integers(0, n + 3, max(1, n // 10)).tolist()
            masks[name] = rows
    masks["not a column"] = [0, 1]
    return masks


def run_case(seed):
    """(name, bytes) for every output of one frame; errors are recorded too."""
    data = make_frame(seed)
    outs = []

    def record(name, fn):
        try:
            text = fn()
        except Exception as e:  # an error is an output too
            text = f"{type(e).__name__}: {e}"
        outs.append((f"{seed:03d}/{name}", text.encode("utf-8", "surrogatepass")))

    record("validate", lambda: qv.validate_dataframe(data, f"golden {seed}").to_json())
    if seed % 3 == 0:
        record("validate_masks",
               lambda: qv.validate_dataframe(data, options={"null_masks": masks_for(data, seed)}).to_json())
    test = shifted(data, seed)
    cfg = None if seed % 4 else {"ks_d_warn": 0.01, "small_sample_threshold": 5}

    def drift():
        r = qv.compare_drift(data, test, cfg)
        return r.to_json() + "\n" + ",".join(r.finding_codes())

    record("drift", drift)
    if seed % 10 == 0:
        def both():
            rep, ind, bel = qv.validate_and_compare(data, test, "both", None, cfg)
            scores = sorted((k, v.hex()) for k, v in bel.score_dict().items())
            return "\n".join([rep.to_json(), ind.to_json(), repr(scores), repr(bel.assumptions)])
        record("validate_and_compare", both)

    def causal(**kw):
        def go():
            r = qv.causal_guardrail(data, **kw)
            return repr((r.n_correlations, r.n_confounder_hints, r.n_warnings, r.warning_kinds()))
        return go

    record("causal", causal())
    names = list(data)
    if names:
        record("causal_target", causal(target_column=names[0],
                                       causal_config={"mode": "observational_only"} if seed % 2 else None))
    for name, v in data.items():
        if isinstance(v, np.ndarray) and v.dtype.kind in "if" and len(v) > 0:
            def temporal(name=name):
                r = qv.detect_temporal_issues(data, name)
                return repr(r)
            record("temporal", temporal)
            break
    return outs


def engine_column(v):
    """(kind, payload) of a column as the engine sees it after conversion."""
    if isinstance(v, np.ndarray):
        if v.dtype.kind == "f":
            return "f", v.astype("<f8").tobytes()
        if v.dtype.kind == "i":
            return "i", v.astype("<i8").tobytes()
        return "b", (v.view(np.uint8) != 0).astype(np.uint8).tobytes()
    if all(isinstance(x, str) or x is None for x in v) and any(isinstance(x, str) for x in v):
        return "s", b"".join(struct.pack("<I", len(b)) + b
                             for b in ((x or "").encode() for x in v))
    if any(isinstance(x, bool) for x in v):
        return "b", bytes(bool(x) for x in v)
    if all(isinstance(x, int) for x in v):
        return "i", np.array(v, dtype="<i8").tobytes()
    return "f", np.array([math.nan if x is None else x for x in v], dtype="<f8").tobytes()


def engine_frame(data):
    out = [struct.pack("<I", len(data))]
    for name, v in data.items():
        kind, payload = engine_column(v)
        nb = name.encode()
        out.append(kind.encode() + struct.pack("<I", len(nb)) + nb + struct.pack("<Q", len(v)) + payload)
    return b"".join(out)


def engine_outputs(n_frames, engine, threads):
    with tempfile.NamedTemporaryFile(suffix=".frames") as f:
        for seed in range(n_frames):
            data = make_frame(seed)
            f.write(engine_frame(data) + engine_frame(shifted(data, seed)))
        f.flush()
        cmd = [engine, f.name] + ([str(threads)] if threads else [])
        blob = subprocess.run(cmd, check=True, capture_output=True).stdout
    pos = 0
    while pos < len(blob):
        end = blob.index(b"\n", pos)
        name, size = blob[pos:end].decode().rsplit(" ", 1)
        pos = end + 1 + int(size)
        yield name, blob[end + 1:pos]


def all_outputs(n_frames, engine, threads):
    for seed in range(n_frames):
        yield from run_case(seed)
    if engine:
        yield from engine_outputs(n_frames, engine, threads)


def main():
    warnings.simplefilter("ignore", RuntimeWarning)
    ap = argparse.ArgumentParser()
    mode = ap.add_mutually_exclusive_group(required=True)
    mode.add_argument("--check", action="store_true")
    mode.add_argument("--record", action="store_true")
    mode.add_argument("--dump", metavar="DIR")
    ap.add_argument("--frames", type=int, default=300)
    ap.add_argument("--engine", default=os.path.join(os.path.dirname(HERE), "build", "dev", "qev_golden"))
    ap.add_argument("--threads", type=int, default=0)
    args = ap.parse_args()
    if not os.path.exists(args.engine):
        print(f"engine tool {args.engine} missing: build the qev_golden target")
        return 1

    if args.dump:
        os.makedirs(args.dump, exist_ok=True)
        for name, blob in all_outputs(args.frames, args.engine, args.threads):
            with open(os.path.join(args.dump, name.replace("/", "_")), "wb") as f:
                f.write(blob)
        return 0
    lines = [f"{hashlib.sha256(blob).hexdigest()}  {name}" for name, blob in all_outputs(args.frames, args.engine, args.threads)]
    if args.record:
        with open(EXPECTED, "w") as f:
            f.write("\n".join(lines) + "\n")
        print(f"recorded {len(lines)} outputs of {args.frames} frames")
        return 0
    with open(EXPECTED) as f:
        expected = f.read().split("\n")[:-1]
    bad = [(e, g) for e, g in zip(expected, lines) if e != g]
    if len(expected) != len(lines):
        print(f"output count differs: expected {len(expected)}, got {len(lines)}")
        return 1
    for e, g in bad[:20]:
        print(f"DIFFERS: {g.split()[1]}")
    print(f"{len(lines) - len(bad)} identical, {len(bad)} differ")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
