"""The HTML report in headless Chromium: no console errors, filtering and
sorting work (a self-test the page runs for a #selftest fragment and writes
into its DOM), user text stays text, and a screenshot is kept under
build/artifacts/."""

from __future__ import annotations

import json
import re
import shutil
import subprocess

import pytest

from cli_support import EXAMPLE, EXAMPLE_CONFIG, REPO, run_cli

ARTIFACTS = REPO / "build" / "artifacts"


def chromium() -> str:
    exe = shutil.which("chromium") or shutil.which("chromium-browser")
    if exe is None:
        pytest.fail("chromium is not installed (scripts/test.sh installs Debian's chromium)")
    return exe


def browse(path, tmp_path, fragment="", screenshot=None):
    """(dumped DOM, console lines) of `path` opened in headless Chromium."""
    args = [chromium(), "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
            f"--user-data-dir={tmp_path / 'profile'}", "--enable-logging=stderr", "--v=0"]
    if screenshot is not None:
        args += [f"--screenshot={screenshot}", "--window-size=1280,3200", "--hide-scrollbars"]
    else:
        args += ["--dump-dom"]
    p = subprocess.run(args + [path.resolve().as_uri() + fragment], capture_output=True, timeout=120)
    console = [line for line in p.stderr.decode(errors="replace").splitlines() if ":CONSOLE" in line]
    return p.stdout.decode(), console


@pytest.fixture(scope="module")
def example_html(tmp_path_factory):
    d = tmp_path_factory.mktemp("html")
    out = d / "customers.html"
    p = run_cli("validate", EXAMPLE, "--config", EXAMPLE_CONFIG, "-o", out)
    assert p.returncode == 1, p.stderr
    report = json.loads(run_cli("validate", EXAMPLE, "--config", EXAMPLE_CONFIG, "--to", "json").stdout)
    return out, report


def selftest(dom):
    m = re.search(r'<pre id="selftest">selftest visible=(\d+) total=(\d+) sorted=(\w+)', dom)
    assert m, "the page's self-test did not run"
    return int(m.group(1)), int(m.group(2)), m.group(3) == "true"


def _matching(report, needle, min_sev):
    rank = ["info", "notice", "warning", "error"]
    out = 0
    for f in report["findings"]:
        text = " ".join([f["code"], f["column"] or "", f["message"], f["severity"]]).lower()
        if needle.lower() in text and (not min_sev or rank.index(f["severity"]) >= rank.index(min_sev)):
            out += 1
    return out


@pytest.mark.parametrize("needle, min_sev", [("E9014", ""), ("", "error"), ("country", ""), ("email", "warning"),
                                             ("no such text", "")])
def test_filtering_and_sorting_in_chromium(example_html, tmp_path, needle, min_sev):
    path, report = example_html
    dom, console = browse(path, tmp_path, f"#selftest:{needle}:{min_sev}")
    assert console == []
    visible, total, is_sorted = selftest(dom)
    assert total == len(report["findings"])
    assert visible == _matching(report, needle, min_sev)
    assert is_sorted


def test_page_is_self_contained(example_html):
    html = example_html[0].read_text()
    assert not re.search(r"""(src|href)\s*=\s*["']?(https?:)?//""", html)
    assert "<link" not in html and "@import" not in html and "url(" not in html
    assert html.count("<svg") >= 8  # cards with inline plots
    assert "histogram of 408 finite values" in html


def test_hostile_names_stay_text_in_chromium(tmp_path):
    csv = tmp_path / "h.csv"
    csv.write_text('"<script>document.title=\'pwned\'</script>","<img src=x onerror=alert(1)>"\n'
                   + "".join(f'"</td><script>x()</script>",{i}\n' for i in range(6)))
    out = tmp_path / "h.html"
    run_cli("validate", csv, "-o", out)
    dom, console = browse(out, tmp_path, "#selftest:script:")
    assert console == []
    assert "<title>qev-vetra validation: h.csv</title>" in dom
    assert dom.count("<script>") == 1 and "<img" not in dom
    visible, total, _ = selftest(dom)
    assert visible >= 1 and total >= visible


def test_console_check_sees_errors(tmp_path):
    bad = tmp_path / "bad.html"
    bad.write_text("<html><body><script>undefinedFunction()</script></body></html>")
    _dom, console = browse(bad, tmp_path)
    assert any("undefinedFunction" in line for line in console)


def test_screenshot_artifact(example_html, tmp_path):
    ARTIFACTS.mkdir(parents=True, exist_ok=True)
    shot = ARTIFACTS / "customers-report.png"
    if shot.exists():
        shot.unlink()
    shutil.copy(example_html[0], ARTIFACTS / "customers-report.html")
    _dom, console = browse(example_html[0], tmp_path, screenshot=shot)
    assert console == []
    data = shot.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n" and len(data) > 20_000


def test_drift_page_in_chromium(tmp_path):
    import numpy as np

    rng = np.random.default_rng(5)
    for name, shift in (("train.csv", 0.0), ("test.csv", 2.0)):
        x = rng.normal(shift, 1, 300)
        c = rng.choice(["a", "b", "<i>c</i>"], 300)
        (tmp_path / name).write_text("x,c\n" + "".join(f"{a:.3f},{b}\n" for a, b in zip(x, c)))
    out = tmp_path / "drift.html"
    p = run_cli("drift", tmp_path / "train.csv", tmp_path / "test.csv", "-o", out)
    assert p.returncode == 1, p.stderr
    dom, console = browse(out, tmp_path, "#selftest:E9039:")
    assert console == []
    visible, _total, _ = selftest(dom)
    assert visible == 1
    assert dom.count('<polyline class="l1"') == 1 and dom.count('<polyline class="l2"') == 1
    assert "&lt;i&gt;c&lt;/i&gt;" in dom and "<i>c</i>" not in dom
    ARTIFACTS.mkdir(parents=True, exist_ok=True)
    browse(out, tmp_path, screenshot=ARTIFACTS / "drift-report.png")
