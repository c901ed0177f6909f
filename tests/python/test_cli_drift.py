"""`qev-vetra drift` as a subprocess: findings and exit codes, thresholds as
flags and in the config file, belief scores, and the HTML overlays."""

from __future__ import annotations

import json
import re

import numpy as np
import pytest

from cli_support import check_sarif_2_1_0, run_cli


@pytest.fixture(scope="module")
def pair(tmp_path_factory):
    d = tmp_path_factory.mktemp("drift")
    rng = np.random.default_rng(3)

    def write(name, n, shift, levels):
        x = rng.normal(10 + shift, 2, n)
        c = rng.choice(levels, n)
        k = rng.integers(0, 5, n)
        lines = ["x,plan,k"] + [f"{a:.4f},{b},{v}" for a, b, v in zip(x, c, k)]
        (d / name).write_text("\n".join(lines) + "\n")
        return d / name

    return write("train.csv", 400, 0.0, ["basic", "pro"]), write("test.csv", 300, 3.0, ["basic", "pro", "team"]), d


def test_shift_is_found_and_gates(pair):
    train, test, _ = pair
    p = run_cli("drift", train, test, "--to", "json")
    assert p.returncode == 1, p.stderr
    doc = json.loads(p.stdout)
    codes = {(f["code"], f["column"], f["severity"]) for f in doc["findings"]}
    assert ("E9039", "x", "error") in codes and ("E9030", "x", "warning") in codes
    assert any(c == "E9034" and col == "plan" for c, col, _ in codes)
    assert run_cli("drift", train, test, "--to", "json", "--fail-on", "never").returncode == 0


def test_thresholds_from_flags_and_config(pair, tmp_path):
    train, test, _ = pair
    loose = ["--ks-d-warn", "1", "--ks-d-error", "1", "--mean-shift-warn", "100", "--mean-shift-error", "100",
             "--category-tvd-warn", "1", "--category-tvd-error", "1", "--std-shift-warn", "100",
             "--cardinality-explosion-ratio", "100"]
    doc = json.loads(run_cli("drift", train, test, "--to", "json", *loose).stdout)
    assert not [f for f in doc["findings"] if f["severity"] == "error"]
    (tmp_path / "qev-vetra.toml").write_text("[drift]\nks-d-error = 1.0\nks-d-warn = 1.0\n")
    doc = json.loads(run_cli("drift", train, test, "--to", "json", cwd=tmp_path).stdout)
    assert not [f for f in doc["findings"] if f["code"] == "E9039"]
    p = run_cli("drift", train, test, "--ks-d-warn", "2")
    assert p.returncode == 2 and "Invalid value for '--ks-d-warn'" in p.stderr.decode()


def test_belief_scores(pair):
    train, test, _ = pair
    out = run_cli("drift", train, test, "--to", "text", "--belief").stdout.decode()
    m = re.search(r"overall (\d\.\d{4}), schema (\d\.\d{4}), missingness (\d\.\d{4}), drift (\d\.\d{4})", out)
    assert m, out
    assert float(m.group(4)) < 1.0  # the drift findings lower the drift score


def test_drift_formats(pair, tmp_path):
    train, test, _ = pair
    sarif = json.loads(run_cli("drift", train, test, "--to", "sarif").stdout)
    assert check_sarif_2_1_0(sarif) == []
    md = run_cli("drift", train, test, "--to", "md").stdout.decode()
    assert md.startswith("## qev-vetra drift: train.csv vs test.csv")
    assert re.search(r"\| x \| 0\.\d{4} \| \d+\.\d{4} \|  \|", md)
    html = run_cli("drift", train, test, "--to", "html").stdout.decode()
    assert html.count('<polyline class="l1"') == 2  # x and k: numeric on both sides
    assert "TVD</dt>" in html and "KS D</dt>" in html


def test_drift_unreadable_input(pair):
    train, _, d = pair
    p = run_cli("drift", train, d / "nope.csv")
    assert p.returncode == 2 and "nope.csv: no such file" in p.stderr.decode()


def test_saved_drift_report_renders(pair, tmp_path):
    train, test, _ = pair
    saved = tmp_path / "drift.json"
    assert run_cli("drift", train, test, "-o", saved).returncode == 1
    doc = json.loads(saved.read_text())
    p = run_cli("render", saved, "--to", "sarif")
    assert p.returncode == 1, p.stderr
    results = json.loads(p.stdout)["runs"][0]["results"]
    assert [r["ruleId"] for r in results] == [f["code"] for f in doc["findings"]]
    assert run_cli("render", saved, "--to", "json").stdout == saved.read_bytes()
    assert run_cli("render", saved, "--to", "text", "--fail-on", "never").returncode == 0
