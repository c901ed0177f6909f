"""`qev-vetra validate --memory-limit`: exact checks on every row within a memory
budget (mergeable states spilled to files), against the whole-file run; its
clash with --stream, bad sizes, the config key, and the streamed run's notice."""

from __future__ import annotations

import json

import pytest

from cli_support import EXAMPLE, run_cli


def comparable(stdout: bytes) -> dict:
    """The JSON report without what the distribution-shape figures move: their
    last bits (exactly rounded sums when states are merged), hence the finding
    ids and the run id."""
    doc = json.loads(stdout)
    doc.pop("run_id")
    for f in doc["findings"]:
        f.pop("id")
        if f["code"] == "E9024":
            for e in f["evidence"]:
                if e["kind"] == "metric":
                    e["value"] = round(e["value"], 9)
    doc["findings"].sort(key=json.dumps)
    return doc


@pytest.mark.parametrize("limit", ["1", "64KB", "2GB"])
@pytest.mark.parametrize("extra", [
    [],
    ["--key", "customer_id", "--rule", "age:range:0:120", "--duplicate-sample-cap", "2",
     "--sentinel", "unknown"],
])
def test_all_rows_exactly_like_the_whole_file(limit, extra):
    whole = run_cli("validate", EXAMPLE, "--to", "json", *extra)
    exact = run_cli("validate", EXAMPLE, "--to", "json", "--memory-limit", limit, *extra)
    assert exact.returncode == whole.returncode
    assert comparable(exact.stdout) == comparable(whole.stdout)


def test_shards_count_rows_across_files(tmp_path):
    lines = EXAMPLE.read_text().splitlines(keepends=True)
    header, rows = lines[0], lines[1:]
    cuts = [0, 100, 100, 250, len(rows)]
    shards = []
    for i, (a, b) in enumerate(zip(cuts, cuts[1:])):
        path = tmp_path / f"part{i}.csv"
        path.write_text(header + "".join(rows[a:b]))
        shards.append(path)
    whole = run_cli("validate", EXAMPLE, "--to", "json", "--label", "x").stdout
    exact = run_cli("validate", *shards, "--to", "json", "--label", "x", "--memory-limit", "1").stdout
    assert comparable(exact) == comparable(whole)


def test_profiles_sample_is_named_and_texts_unchanged():
    p = run_cli("validate", EXAMPLE, "--to", "text", "--memory-limit", "64MB", "--sample-cap", "100")
    out = p.stdout.decode()
    assert out.splitlines()[0].startswith("customers.csv: 408 rows x 8 columns")
    assert "note: exact checks on all 408 rows; the column profiles show the first 100" in out
    whole = run_cli("validate", EXAMPLE, "--to", "text").stdout.decode()
    assert [line for line in out.splitlines() if "E90" in line and "E9024" not in line] == [
        line for line in whole.splitlines() if "E90" in line and "E9024" not in line
    ]


def test_config_key_and_clashes(tmp_path):
    cfg = tmp_path / "qev.toml"
    cfg.write_text('memory_limit = "1MB"\n')
    from_config = run_cli("validate", EXAMPLE, "--to", "json", "--config", cfg)
    assert from_config.returncode in (0, 1)
    assert comparable(from_config.stdout) == comparable(run_cli("validate", EXAMPLE, "--to", "json").stdout)
    for args in (["--memory-limit", "2GB", "--stream"], ["--memory-limit", "lots"], ["--memory-limit", "0"],
                 ["--config", cfg, "--stream"]):
        p = run_cli("validate", EXAMPLE, *args)
        assert p.returncode == 2, args
        assert p.stderr.decode().count("\n") == 1 and "memory-limit" in p.stderr.decode(), args


def test_streamed_notice_names_the_exact_alternative():
    out = run_cli("validate", EXAMPLE, "--to", "text", "--stream", "--sample-cap", "250").stdout.decode()
    assert "(sample cap 250); --memory-limit SIZE checks all rows exactly" in out
