"""Helpers shared by the command-line tests: running `qev-vetra` as a subprocess
and checking SARIF 2.1.0 structure."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
EXAMPLE = REPO / "examples" / "data" / "customers.csv"
EXAMPLE_CONFIG = REPO / "examples" / "qev-vetra.toml"


def run_cli(*args, cwd=None, env_extra=None, input_bytes=None, prelude=None):
    """Run the command line in a fresh interpreter; returns CompletedProcess (bytes).

    `prelude` is Python run before the command line starts (to break an internal
    on purpose)."""
    env = dict(os.environ)
    env.pop("NO_COLOR", None)
    # A relative PYTHONPATH would break under another working directory.
    parts = [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p]
    env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in parts)
    if env_extra:
        env.update(env_extra)
    if prelude is None:
        cmd = [sys.executable, "-m", "qev_vetra", *map(str, args)]
    else:
        code = prelude + "\nimport sys\nfrom qev_vetra.cli import main\nsys.exit(main(sys.argv[1:]))\n"
        cmd = [sys.executable, "-c", code, *map(str, args)]
    return subprocess.run(cmd, cwd=cwd, env=env, capture_output=True, input=input_bytes, timeout=300)


SARIF_LEVELS = {"none", "note", "warning", "error"}


def check_sarif_2_1_0(doc) -> list[str]:
    """Problems with `doc` against the structure the SARIF 2.1.0 schema requires
    (required properties, types and enumerations of the parts we write)."""
    errs = []

    def need(obj, key, typ, where):
        if not isinstance(obj, dict) or key not in obj:
            errs.append(f"{where}: missing required '{key}'")
            return None
        if not isinstance(obj[key], typ):
            errs.append(f"{where}.{key}: expected {typ}")
            return None
        return obj[key]

    if need(doc, "version", str, "sarifLog") not in (None, "2.1.0"):
        errs.append("sarifLog.version must be '2.1.0'")
    runs = need(doc, "runs", list, "sarifLog")
    for i, run in enumerate(runs or []):
        w = f"runs[{i}]"
        tool = need(run, "tool", dict, w)
        driver = need(tool or {}, "driver", dict, f"{w}.tool") if tool is not None else None
        if driver is not None:
            need(driver, "name", str, f"{w}.tool.driver")
            rules = driver.get("rules", [])
            if not isinstance(rules, list):
                errs.append(f"{w}.tool.driver.rules must be an array")
                rules = []
            ids = [r.get("id") for r in rules]
            for j, r in enumerate(rules):
                need(r, "id", str, f"{w}.tool.driver.rules[{j}]")
                if "shortDescription" in r:
                    need(r["shortDescription"], "text", str, f"{w}.tool.driver.rules[{j}].shortDescription")
            if len(set(ids)) != len(ids):
                errs.append(f"{w}: rule ids are not unique")
        else:
            rules, ids = [], []
        for j, res in enumerate(run.get("results", []) if isinstance(run, dict) else []):
            rw = f"{w}.results[{j}]"
            msg = need(res, "message", dict, rw)
            if msg is not None and not isinstance(msg.get("text"), str) and not isinstance(msg.get("id"), str):
                errs.append(f"{rw}.message needs 'text' or 'id'")
            if "level" in res and res["level"] not in SARIF_LEVELS:
                errs.append(f"{rw}.level {res['level']!r} not in {sorted(SARIF_LEVELS)}")
            if "ruleIndex" in res:
                k = res["ruleIndex"]
                if not isinstance(k, int) or k < -1 or k >= len(rules) or ids[k] != res.get("ruleId"):
                    errs.append(f"{rw}.ruleIndex does not point at its ruleId")
            for key in ("partialFingerprints", "fingerprints"):
                fp = res.get(key)
                if fp is not None and not (isinstance(fp, dict) and all(isinstance(v, str) for v in fp.values())):
                    errs.append(f"{rw}.{key} must map to strings")
            for k, loc in enumerate(res.get("locations", [])):
                for m, ll in enumerate(loc.get("logicalLocations", [])):
                    if not isinstance(ll, dict) or not any(isinstance(ll.get(x), str) for x in ("name", "fullyQualifiedName")):
                        errs.append(f"{rw}.locations[{k}].logicalLocations[{m}] needs a name")
                pl = loc.get("physicalLocation")
                if pl is not None:
                    al = pl.get("artifactLocation")
                    if not isinstance(al, dict) or not isinstance(al.get("uri", ""), str):
                        errs.append(f"{rw}.locations[{k}].physicalLocation.artifactLocation is malformed")
        for k, art in enumerate(run.get("artifacts", []) if isinstance(run, dict) else []):
            if not isinstance(art, dict) or not isinstance(art.get("location", {}).get("uri"), str):
                errs.append(f"{w}.artifacts[{k}] needs location.uri")
    return errs
