"""The `qev-vetra` command line, run as a subprocess: exit codes, every output
format, configuration, streaming and hostile inputs."""

from __future__ import annotations

import gzip
import json
import os
import re
import xml.etree.ElementTree as ET

import numpy as np
import pytest

import _qev_vetra
from qev_vetra.render import family
from cli_support import EXAMPLE, EXAMPLE_CONFIG, REPO, check_sarif_2_1_0, run_cli


def write(path, text):
    path.write_text(text, encoding="utf-8")
    return path


@pytest.fixture(scope="module")
def example_json(tmp_path_factory):
    out = tmp_path_factory.mktemp("rep") / "customers.json"
    p = run_cli("validate", EXAMPLE, "--config", EXAMPLE_CONFIG, "-o", out)
    assert p.returncode == 1, p.stderr
    return out


# ------------------------------------------------------------------ exit codes


def test_example_exits_1_because_of_the_out_of_range_ages():
    p = run_cli("validate", EXAMPLE, "--config", EXAMPLE_CONFIG, "--to", "text")
    assert p.returncode == 1, p.stderr
    out = p.stdout.decode()
    first = out.splitlines()[0]
    assert first.startswith("customers: 408 rows x 8 columns: 1 error,")
    assert "FAIL (1 at or above error)" in first
    # the planted problems, each seen by the engine
    for needle in ("ERROR   E9014  45 impossible values in `age`", "E9003  8 duplicate rows", "E9007",
                   "E9008", "E9011  column `plan` is near-constant", "E9090  column `email`",
                   "E9080  column `country`"):
        assert needle in out, needle
    assert "\x1b[" not in out  # not a terminal: no colour
    assert p.stderr == b""  # and no progress display


@pytest.mark.parametrize(
    "args, code",
    [
        (["--fail-on", "error"], 1),
        (["--fail-on", "warning"], 1),
        (["--fail-on", "never"], 0),
        (["--rule", "age:range:0:5000"], 0),  # the command-line rule replaces the config's rules
    ],
)
def test_fail_level_decides_the_exit_code(args, code):
    p = run_cli("validate", EXAMPLE, "--config", EXAMPLE_CONFIG, "--to", "json", *args)
    assert p.returncode == code, p.stderr


def test_clean_data_exits_0(tmp_path):
    f = write(tmp_path / "ok.csv", "a,b\n" + "".join(f"{i},{i % 7}.5\n" for i in range(50)))
    p = run_cli("validate", f, "--to", "json")
    assert p.returncode == 0, p.stderr
    assert json.loads(p.stdout)["severity_counts"]["error"] == 0


@pytest.mark.parametrize(
    "files, args, message",
    [
        ({}, ["missing.csv"], "missing.csv: no such file"),
        ({"d/x.csv": None}, ["d"], "d: is a directory"),
        ({"bad.csv": "a,b\n1,2\n3\n"}, ["bad.csv"], "bad.csv: malformed csv data: CSV parse error: Expected 2 columns, got 1"),
        ({"x.parquet": "PAR1 this is not parquet"}, ["x.parquet"], "x.parquet: malformed parquet data"),
        ({"x.arrow": "not arrow at all"}, ["x.arrow"], "x.arrow: malformed arrow data"),
        ({"x.jsonl": '{"a": 1}\n{"a": \n'}, ["x.jsonl"], "x.jsonl: malformed jsonl data"),
        ({"data.xlsx": "a\n1\n"}, ["data.xlsx"], "data.xlsx: cannot tell the format from the suffix '.xlsx'"),
        ({"a.csv": "a\n1\n"}, ["a.csv", "--rule", "a:between:1:2"], "bad rule 'a:between:1:2': unknown rule kind 'between'"),
        ({"a.csv": "a\n1\n"}, ["a.csv", "--rule", "a:range:5:1"], "range minimum 5.0 is greater than its maximum 1.0"),
        ({"a.csv": "a\n1\n"}, ["a.csv", "--rule", "a:range:x:1"], "range minimum 'x' is not a number"),
        ({"a.csv": "a\n1\n"}, ["a.csv", "--rule", "a:allowed-ints:1,two"], "allowed value 'two' is not an integer"),
        ({"a.csv": "a\n1\n"}, ["a.csv", "--rule", "a:positive:3"], "positive takes no arguments"),
        ({"a.csv": "a\n1\n"}, ["a.csv", "--rule", "nocolon"], "expected COLUMN:KIND[:ARGS]"),
        ({"a.csv": "a\n1\n", "r.json": "[{\"column\": \"a\"}]"}, ["a.csv", "--rules", "r.json"], "r.json: rule 1: a rule object needs 'column' and 'kind'"),
        ({"a.csv": "a\n1\n", "r.json": "[1, 2"}, ["a.csv", "--rules", "r.json"], "r.json: malformed JSON"),
        ({"a.csv": "a\n1\n", "s.yaml": "a: Integer\n"}, ["a.csv", "--schema", "s.yaml"], "s.yaml: column 'a' has unknown type 'Integer'"),
        ({"a.csv": "a\n1\n", "s.yaml": "a: [\n"}, ["a.csv", "--schema", "s.yaml"], "s.yaml: malformed YAML"),
        ({"a.csv": "a\n1\n"}, ["a.csv", "--columns", "a,zz"], "a.csv: no column named 'zz'"),
        ({"a.csv": "a,a\n1,2\n"}, ["a.csv"], "a.csv: column name 'a' appears more than once"),
        ({"a.csv": "a\n1\n", "b.csv": "b\n1\n"}, ["a.csv", "b.csv"], "b.csv: columns differ from the first file"),
        ({"a.csv": "a\n1\n", "qev-vetra.toml": "colour = true\n"}, ["a.csv"], "qev-vetra.toml: unknown setting 'colour'"),
        ({"a.csv": "a\n1\n", "qev-vetra.toml": "label = [\n"}, ["a.csv"], "qev-vetra.toml: malformed TOML"),
        ({"empty.csv": ""}, ["empty.csv"], "empty.csv: malformed csv data: Empty CSV file"),
        ({"a.csv": "a\n1\n", "qev-vetra.toml": "near-constant-threshold = 5.0\n"}, ["a.csv"],
         "qev-vetra.toml: near-constant-threshold: 5.0 is not in the range 0.0<=x<=1.0"),
        ({"a.csv": "a\n1\n"}, ["a.csv", "-o", "no/such/dir/out.json"], "no/such/dir/out.json: cannot write"),
    ],
)
def test_unusable_input_exits_2_with_one_line(tmp_path, files, args, message):
    for name, text in files.items():
        path = tmp_path / name
        if text is None:
            path.parent.mkdir(parents=True, exist_ok=True)
            path.touch()
            continue
        write(path, text)
    p = run_cli("validate", *args, "--to", "json", cwd=tmp_path)
    err = p.stderr.decode()
    assert p.returncode == 2, err
    assert p.stdout == b""  # nothing presented as a report
    assert message in err
    assert "Traceback" not in err
    assert len(err.strip().splitlines()) == 1 or err.startswith("Usage:"), err


@pytest.mark.parametrize(
    "args, message",
    [
        (["validate"], "Missing argument 'FILES...'"),
        (["validate", "x.csv", "--fail-on", "fatal"], "Invalid value for '--fail-on'"),
        (["validate", "x.csv", "--to", "pdf"], "Invalid value for '--to'"),
        (["frobnicate"], "No such command 'frobnicate'"),
    ],
)
def test_usage_errors_exit_2(args, message):
    p = run_cli(*args)
    assert p.returncode == 2
    assert message in p.stderr.decode()
    assert "Traceback" not in p.stderr.decode()


def test_cut_short_gzip_never_yields_a_report(tmp_path):
    body = "a,b\n" + "".join(f"{i},x{i}\n" for i in range(200_000))
    data = gzip.compress(body.encode())
    path = tmp_path / "cut.csv.gz"
    path.write_bytes(data[: len(data) // 2])
    p = run_cli("validate", path, "--to", "json")
    assert p.returncode == 2
    assert p.stdout == b""
    assert "cut.csv.gz: cannot read" in p.stderr.decode() or "cut.csv.gz: malformed csv" in p.stderr.decode()


def test_internal_error_exits_3_with_traceback_only_under_debug():
    prelude = (
        "import qev_vetra.cli._api as api\n"
        "def boom(*a, **k):\n    raise RuntimeError('engine exploded')\n"
        "api.validate_table = boom\n"
    )
    p = run_cli("validate", EXAMPLE, "--to", "json", prelude=prelude)
    err = p.stderr.decode()
    assert p.returncode == 3
    assert err.strip() == "qev-vetra: internal error: RuntimeError: engine exploded (run with --debug for the traceback)"
    p = run_cli("--debug", "validate", EXAMPLE, "--to", "json", prelude=prelude)
    assert p.returncode == 3
    assert "Traceback (most recent call last)" in p.stderr.decode()


def test_help_documents_exit_codes_and_version_names_both_versions():
    p = run_cli("--help")
    assert p.returncode == 0
    text = p.stdout.decode()
    for line in ("0  nothing at or above --fail-on", "1  findings at or above --fail-on", "2  usage error",
                 "3  internal error"):
        assert line in text
    p = run_cli("validate", "--help")
    assert "Exit codes:" in p.stdout.decode()
    p = run_cli("--version")
    assert p.returncode == 0
    lines = p.stdout.decode().splitlines()
    assert lines[0].startswith("qev-vetra ")
    assert lines[1] == f"_qev_vetra {_qev_vetra.__version__} (engine library {_qev_vetra.__engine_version__})"


# ------------------------------------------------------------------ formats


def test_json_output_is_the_engines_bytes(tmp_path):
    ages = [31, 45, 45, 200, 27, 31]
    cities = ["Oslo", "NA", "Rome", "Rome", "oslo", "Oslo"]
    score = [0.5, 1.25, 1.25, 9.0, 0.0, 0.5]
    lines = ["age,city,score"] + [f"{a},{c},{s}" for a, c, s in zip(ages, cities, score)]
    f = write(tmp_path / "p.csv", "\n".join(lines) + "\n")
    p = run_cli("validate", f, "--to", "json", "--label", "people")
    expected = _qev_vetra.validate_dataframe(
        {"age": np.array(ages, dtype=np.int64), "city": cities, "score": np.array(score)}, "people"
    ).to_json()
    assert p.stdout.decode() == expected
    # and `render --to json` gives the same bytes back
    saved = write(tmp_path / "r.json", expected)
    assert run_cli("render", saved, "--to", "json").stdout.decode() == expected


def test_csv_variants_give_the_same_report(tmp_path):
    import pyarrow as pa
    import pyarrow.csv as pcsv
    import pyarrow.feather as feather
    import pyarrow.parquet as pq

    table = pcsv.read_csv(EXAMPLE)
    raw = EXAMPLE.read_bytes()
    (tmp_path / "c.csv.gz").write_bytes(gzip.compress(raw))
    (tmp_path / "c.tsv").write_bytes(raw.replace(b",", b"\t"))
    pq.write_table(table, tmp_path / "c.parquet")
    feather.write_feather(table, tmp_path / "c.feather")
    with pa.OSFile(str(tmp_path / "c.arrows"), "wb") as sink, pa.ipc.new_stream(sink, table.schema) as w:
        w.write_table(table)
    base = run_cli("validate", EXAMPLE, "--to", "json", "--label", "c").stdout
    assert base
    for name, extra in [("c.csv.gz", []), ("c.tsv", []), ("c.parquet", []), ("c.feather", []),
                        ("c.arrows", ["--format-in", "arrow"])]:
        p = run_cli("validate", tmp_path / name, "--to", "json", "--label", "c", *extra)
        assert p.stdout == base, (name, p.stderr)


def test_jsonl_nulls_count_as_missing(tmp_path):
    f = write(tmp_path / "n.jsonl", "".join(json.dumps({"k": i, "s": None if i % 2 else "x"}) + "\n" for i in range(10)))
    doc = json.loads(run_cli("validate", f, "--to", "json").stdout)
    miss = [x for x in doc["findings"] if x["code"] == "E9001" and x["column"] == "s"]
    assert miss and miss[0]["evidence"][0]["value"] == 5


def test_sarif_structure(tmp_path, example_json):
    p = run_cli("render", example_json, "--to", "sarif")
    doc = json.loads(p.stdout)
    assert check_sarif_2_1_0(doc) == []
    assert doc["version"] == "2.1.0" and len(doc["runs"]) == 1
    report = json.loads(example_json.read_text())
    results = doc["runs"][0]["results"]
    assert [r["ruleId"] for r in results] == [f["code"] for f in report["findings"]]
    assert [r["partialFingerprints"]["qevFindingId/v1"] for r in results] == [f["id"] for f in report["findings"]]
    levels = {"error": "error", "warning": "warning", "notice": "note", "info": "none"}
    assert [r["level"] for r in results] == [levels[f["severity"]] for f in report["findings"]]
    age = next(r for r in results if r["ruleId"] == "E9014" and r["level"] == "error")
    assert age["locations"][0]["logicalLocations"][0]["name"] == "age"
    assert age["message"]["text"] == "45 impossible values in `age` (11.03% of rows)"
    # the same report gives the same fingerprints from the data directly
    p2 = run_cli("validate", EXAMPLE, "--config", EXAMPLE_CONFIG, "--to", "sarif")
    assert [r["partialFingerprints"] for r in json.loads(p2.stdout)["runs"][0]["results"]] == [
        r["partialFingerprints"] for r in results
    ]


def test_sarif_checker_catches_broken_documents():
    good = {"version": "2.1.0", "runs": [{"tool": {"driver": {"name": "x", "rules": [{"id": "E1"}]}},
                                          "results": [{"ruleId": "E1", "ruleIndex": 0, "message": {"text": "m"}}]}]}
    assert check_sarif_2_1_0(good) == []
    bad = json.loads(json.dumps(good))
    bad["runs"][0]["results"][0]["level"] = "fatal"
    del bad["runs"][0]["tool"]["driver"]["name"]
    bad["runs"][0]["results"][0]["ruleIndex"] = 3
    assert len(check_sarif_2_1_0(bad)) == 3


@pytest.mark.parametrize("fail_on", ["error", "warning", "never"])
def test_junit_cases_and_failures(example_json, fail_on):
    p = run_cli("render", example_json, "--to", "junit", "--fail-on", fail_on)
    root = ET.fromstring(p.stdout)
    suite = root.find("testsuite")
    cases = suite.findall("testcase")
    report = json.loads(example_json.read_text())
    rank = ["info", "notice", "warning", "error"]
    bad = [f for f in report["findings"] if fail_on != "never" and rank.index(f["severity"]) >= rank.index(fail_on)]
    failed = [c for c in cases if c.find("failure") is not None]
    expected = {(f"qev-vetra.{family(f['code'])}", f["column"] or "(dataset)") for f in bad}
    assert {(c.get("classname"), c.get("name")) for c in failed} == expected
    assert int(suite.get("failures")) == len(failed) == len(expected)
    assert int(suite.get("tests")) == len(cases)
    names = {(c.get("classname"), c.get("name")) for c in cases}
    assert ("qev-vetra.rules", "age") in names and ("qev-vetra.duplicates", "(dataset)") in names
    if fail_on == "error":
        assert [(c.get("classname"), c.get("name")) for c in failed] == [("qev-vetra.rules", "age")]
        assert failed[0].find("failure").get("type") == "E9014"
    if fail_on == "never":
        assert failed == []
    assert p.returncode == (0 if fail_on == "never" else 1)


def test_markdown_summary(example_json):
    p = run_cli("render", example_json, "--to", "md")
    text = p.stdout.decode()
    assert text.startswith("## qev-vetra validation: customers\n")
    assert "| 🔴 error | 1 |" in text
    assert "| 🔴 error | `E9014` | age | 45 impossible values in \\`age\\` (11.03% of rows) |" in text
    assert "**FAIL**: 1 finding(s) at or above `error`" in text


def test_text_quiet_prints_only_the_summary_line():
    p = run_cli("validate", EXAMPLE, "--config", EXAMPLE_CONFIG, "--to", "text", "--quiet")
    assert p.stdout.decode().count("\n") == 1
    assert p.returncode == 1


def _run_on_tty(args, env_extra=None):
    import pty
    import subprocess
    import sys

    master, slave = pty.openpty()
    env = dict(os.environ)
    env.pop("NO_COLOR", None)
    env["TERM"] = "xterm"
    env.update(env_extra or {})
    proc = subprocess.Popen([sys.executable, "-m", "qev_vetra", *map(str, args)], stdout=slave, stderr=slave,
                            stdin=slave, env=env)
    os.close(slave)
    chunks = []
    while True:
        try:
            data = os.read(master, 65536)
        except OSError:
            break
        if not data:
            break
        chunks.append(data)
    proc.wait(timeout=120)
    os.close(master)
    return proc.returncode, b"".join(chunks).decode()


def test_colour_only_on_a_terminal_and_never_with_no_color():
    code, out = _run_on_tty(["validate", EXAMPLE, "--config", EXAMPLE_CONFIG])
    assert code == 1
    assert "\x1b[31mERROR" in out  # text is the default on a terminal, errors in red
    code, out = _run_on_tty(["validate", EXAMPLE, "--config", EXAMPLE_CONFIG], {"NO_COLOR": "1"})
    assert code == 1
    assert "\x1b[" not in out and "ERROR   E9014" in out


# ------------------------------------------------------------------ hostile text


HOSTILE = '<script>alert(1)</script>'


def _hostile_csv(tmp_path):
    header = f'"{HOSTILE}","a|b`*_[x](y)","<img src=x onerror=alert(2)>"'
    rows = [f'"{HOSTILE}",1,"</td><b>bold</b>"' for _ in range(5)] + ['"x",2,"&amp;"']
    return write(tmp_path / "h.csv", header + "\n" + "\n".join(rows) + "\n")


def test_user_text_is_escaped_in_every_format(tmp_path):
    f = _hostile_csv(tmp_path)
    html = run_cli("validate", f, "--to", "html").stdout.decode()
    assert "<script>alert" not in html and "<img src=x" not in html and "<b>bold</b>" not in html
    assert "&lt;script&gt;alert(1)&lt;/script&gt;" in html
    assert html.count("<script>") == 1  # only the page's own script
    md = run_cli("validate", f, "--to", "md").stdout.decode()
    assert "<script>" not in md and "<img" not in md
    assert "a\\|b\\`\\*\\_\\[x\\](y)" in md
    junit = run_cli("validate", f, "--to", "junit").stdout
    ET.fromstring(junit)  # well-formed
    sarif = json.loads(run_cli("validate", f, "--to", "sarif").stdout)
    assert check_sarif_2_1_0(sarif) == []


def test_control_characters_in_data_do_not_break_text_or_junit(tmp_path):
    f = write(tmp_path / "c.csv", 'name\n"a\x1b[31mb"\n"\x01\x02"\n"\x01\x02"\n"\x01\x02"\n')
    text = run_cli("validate", f, "--to", "text").stdout.decode()
    assert "\x1b[31m" not in text
    ET.fromstring(run_cli("validate", f, "--to", "junit").stdout)


# ------------------------------------------------------------------ settings


def test_config_file_from_the_working_directory_and_flags_win(tmp_path):
    write(tmp_path / "qev-vetra.toml", 'label = "from-config"\nrule = ["age:range:0:120"]\nfail-on = "never"\n')
    p = run_cli("validate", EXAMPLE, "--to", "json", cwd=tmp_path)
    doc = json.loads(p.stdout)
    assert doc["input"]["dataset_label"] == "from-config"
    assert any(x["code"] == "E9014" and x["column"] == "age" for x in doc["findings"])
    assert p.returncode == 0  # fail-on = never from the file
    p = run_cli("validate", EXAMPLE, "--to", "json", "--label", "flag", "--fail-on", "error", cwd=tmp_path)
    assert json.loads(p.stdout)["input"]["dataset_label"] == "flag" and p.returncode == 1


def test_pyproject_tool_table(tmp_path):
    write(tmp_path / "pyproject.toml", '[project]\nname = "x"\n\n[tool.qev-vetra]\nlabel = "pp"\n')
    p = run_cli("validate", EXAMPLE, "--to", "json", cwd=tmp_path)
    assert json.loads(p.stdout)["input"]["dataset_label"] == "pp"


@pytest.mark.parametrize(
    "rule_args",
    [
        ["--rule", "age:range:0:120"],
        ["--rule", "age:range::120"],
        ["--rules", "rules.json"],
        ["--rules", "rules.yaml"],
    ],
)
def test_rule_spellings_agree(tmp_path, rule_args):
    write(tmp_path / "rules.json", json.dumps([{"column": "age", "kind": "range", "min": 0, "max": 120}]))
    write(tmp_path / "rules.yaml", "rules:\n  - age:range:0:120\n")
    p = run_cli("validate", EXAMPLE, "--to", "json", *rule_args, cwd=tmp_path)
    doc = json.loads(p.stdout)
    age = [x for x in doc["findings"] if x["code"] == "E9014"]
    assert [(x["column"], x["evidence"][0]["value"]) for x in age] == [("age", 45)]


def test_all_six_rule_kinds(tmp_path):
    f = write(tmp_path / "r.csv", "i,x,s\n" + "".join(f"{i},{i / 4 - 1},{'abc'[i % 3]}\n" for i in range(20)))
    rules = ["i:range:2:30", "x:allowed-floats:0.0,0.25,nan", "i:allowed-ints:1,2,3", "s:allowed-strings:a,b",
             "x:non-negative", "i:positive", "s:positive", "nope:positive"]
    args = [a for r in rules for a in ("--rule", r)]
    doc = json.loads(run_cli("validate", f, "--to", "json", *args).stdout)
    got = sorted((x["code"], x["column"], x["evidence"][0]["value"] if x["evidence"] else None)
                 for x in doc["findings"] if x["code"] in ("E9012", "E9013", "E9014"))
    assert got == sorted([
        ("E9014", "i", 2),  # 0 and 1 below 2
        ("E9014", "x", 18),
        ("E9014", "i", 17),
        ("E9014", "s", 6),
        ("E9014", "x", 4),  # -1, -0.75, -0.5, -0.25
        ("E9014", "i", 1),  # 0
        ("E9013", "s", None),
        ("E9012", "nope", None),
    ])


def test_columns_selects(tmp_path):
    doc = json.loads(run_cli("validate", EXAMPLE, "--to", "json", "--columns", "age,plan").stdout)
    assert list(doc["input"]["column_types"]) == ["age", "plan"]


# ------------------------------------------------------------------ streaming


@pytest.mark.parametrize("columns", ["customer_id,age,city,country,plan,email,monthly_spend", "signup_date,age"])
def test_stream_within_the_cap_matches_the_whole_file_report(columns):
    # plain numbers and text go through the engine's streaming validator; the
    # date column through the kept Arrow rows
    whole = run_cli("validate", EXAMPLE, "--to", "json", "--columns", columns).stdout
    streamed = run_cli("validate", EXAMPLE, "--to", "json", "--columns", columns, "--stream",
                       "--sample-cap", "1000").stdout
    assert whole and streamed == whole


def test_stream_with_bool_column_keeps_row_order(tmp_path):
    # Duplicate rows depend on which flag belongs to which row.
    f = write(tmp_path / "b.csv", "k,flag\n" + "".join(f"{i % 5},{'true' if i % 2 else 'false'}\n" for i in range(40)))
    whole = run_cli("validate", f, "--to", "json").stdout
    assert run_cli("validate", f, "--to", "json", "--stream").stdout == whole


@pytest.mark.parametrize("extra", [[], ["--rule", "age:range:0:120"]])
def test_stream_keeps_the_sample_cap_and_says_so(extra):
    p = run_cli("validate", EXAMPLE, "--to", "text", "--stream", "--sample-cap", "250", *extra)
    out = p.stdout.decode()
    assert out.splitlines()[0].startswith("customers.csv: 408 rows read, 250 kept x 8 columns")
    assert "note: streamed: 408 rows read, the checks describe the first 250 (sample cap 250)" in out
    doc = json.loads(run_cli("validate", EXAMPLE, "--to", "json", "--stream", "--sample-cap", "250", *extra).stdout)
    assert doc["input"]["n_rows"] == 250
    if extra:
        assert any(x["code"] == "E9014" and x["severity"] == "error" for x in doc["findings"])


def test_example_generator_reproduces_the_committed_file(tmp_path):
    import shutil
    import subprocess
    import sys

    shutil.copytree(REPO / "examples", tmp_path / "examples")
    subprocess.run([sys.executable, str(tmp_path / "examples" / "make_example_data.py")], check=True,
                   capture_output=True)
    assert (tmp_path / "examples" / "data" / "customers.csv").read_bytes() == EXAMPLE.read_bytes()


def test_header_only_file_keeps_its_columns(tmp_path):
    f = write(tmp_path / "h.csv", "a,b\n")
    p = run_cli("validate", f, "--to", "json")
    doc = json.loads(p.stdout)
    assert (doc["input"]["n_rows"], doc["input"]["n_cols"]) == (0, 2)


# ------------------------------------------------------------------ policy


@pytest.mark.parametrize(
    "policy, code, line",
    [
        ({"requirements": [{"code": "E9014", "operator": "eq_zero"}]}, 1, "FAIL E9014 ==0 0: 2 remaining"),
        ({"suppressions": [{"code": "E9014", "reason": "known batch"}],
          "requirements": [{"code": "E9014"}]}, 0, "ok   E9014 ==0 0: 0 remaining"),
        ({"suppressions": [{"code": "E9014", "column": "age"}],
          "requirements": [{"code": "E9014", "operator": "<=", "threshold": 1}]}, 0, "ok   E9014 <= 1: 1 remaining"),
        ({"requirements": [{"code": "E9090", "operator": "ge", "threshold": 2, "owner": "privacy"}]}, 1,
         "FAIL E9090 >= 2: 1 remaining (owner privacy)"),
        ({}, 0, "0 suppressed, 26 remaining -> gate passes"),
    ],
)
def test_policy_gates(tmp_path, example_json, policy, code, line):
    pol = write(tmp_path / "policy.json", json.dumps(policy))
    p = run_cli("policy", example_json, pol, "--to", "text")
    assert p.returncode == code, p.stderr
    assert line in p.stdout.decode()
    doc = json.loads(run_cli("policy", example_json, pol, "--to", "json").stdout)
    assert doc["gate_fails"] is (code == 1)


def test_policy_yaml_and_bad_policies(tmp_path, example_json):
    pol = write(tmp_path / "p.yaml", "requirements:\n  - code: E9003\n    operator: eq_zero\n")
    assert run_cli("policy", example_json, pol, "--to", "json").returncode == 1
    bad = write(tmp_path / "bad.json", json.dumps({"requirements": [{"code": "E9001", "operator": "=<"}]}))
    p = run_cli("policy", example_json, bad)
    assert p.returncode == 2
    assert "unknown requirement operator `=<`" in p.stderr.decode()
    not_report = write(tmp_path / "r.json", '{"schema_version":2}')
    p = run_cli("policy", not_report, pol)
    assert p.returncode == 2 and "r.json: not a qev-vetra report JSON: schema_version mismatch" in p.stderr.decode()
    p = run_cli("render", tmp_path / "nope.json")
    assert p.returncode == 2 and "nope.json: cannot read" in p.stderr.decode()


def test_file_types_the_engine_lacks_are_checked_in_the_nearest_form(tmp_path):
    import datetime
    import decimal

    import pyarrow as pa
    import pyarrow.parquet as pq

    t = pa.table({
        "dec": pa.array([decimal.Decimal("1.5"), None, decimal.Decimal("2.25")]),
        "lst": pa.array([[1], [2, 3], None]),
        "bin": pa.array([b"x", b"\xff", None]),
        "u64": pa.array([2**64 - 1, 1, 2], pa.uint64()),
        "t": pa.array([datetime.time(1, 2), None, datetime.time(3, 4)]),
        "m": pa.array([{"a": 1}, None, {"a": 2}]),
    })
    f = tmp_path / "odd.parquet"
    pq.write_table(t, f)
    p = run_cli("validate", f, "--to", "text")
    assert p.returncode == 0, p.stderr
    out = p.stdout.decode()
    for note in ("column 'dec' (decimal128(3, 2)) checked as float64", "column 'lst' (list<element: int64>) checked as JSON text",
                 "column 'bin' (binary) checked as text", "column 'u64' (uint64) checked as float64",
                 "column 't' (time64[us]) checked as int64 (us since midnight)", "column 'm' (struct<a: int64>) checked as JSON text"):
        assert f"note: {note}" in out
    doc = json.loads(run_cli("validate", f, "--to", "json").stdout)
    assert doc["input"]["column_types"] == {"bin": "Str", "dec": "Float", "lst": "Str", "m": "Str", "t": "Int", "u64": "Float"}
    assert run_cli("validate", f, "--to", "json", "--stream").stdout == run_cli("validate", f, "--to", "json").stdout
    assert run_cli("drift", f, f, "--to", "json").returncode == 0
    assert run_cli("validate", f, "--to", "html").returncode == 0


def test_progress_display_only_when_enabled():
    import io

    from qev_vetra.cli._progress import Progress

    shown = io.StringIO()
    p = Progress(enabled=True, delay=0.0, stream=shown)
    p.rows("reading x.csv", 1234567)
    p.done()
    assert "reading x.csv: 1,234,567 rows read" in shown.getvalue()
    assert shown.getvalue().endswith("\r\x1b[2K")  # the line is cleared before the report
    quiet = io.StringIO()
    p = Progress(enabled=False, delay=0.0, stream=quiet)
    p.rows("reading x.csv", 10)
    p.done()
    assert quiet.getvalue() == ""
