"""Drift beyond one machine: compare_drift_files (Parquet and CSV, spilling
states), qev_vetra.dask.compare_drift (threaded) and
qev_vetra.spark.compare_drift (local[2]) give the report
`qev_vetra.compare_drift` gives for the same rows, on seeded train/test tables
with numeric and category shifts, schema differences, NaN and nulls, small
test sets and uneven partitions (empty ones, a single row). Only the mean and
deviation findings (E9030/E9031) may differ, in their last digits; the pinned
example where that moves a finding across its threshold is checked as the
README states it. Bad inputs raise clear errors."""

import json
import re

import dask
import dask.dataframe as dd
import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.csv as pv
import pyarrow.parquet as pq
import pytest
from spark_support import frame_of, rows_of

import qev_vetra
import qev_vetra.dask
import qev_vetra.spark

SUMMED = {"E9030", "E9031"}  # built on means and deviations: exactly rounded sums in merged states
CITIES = ["Oslo", "Rome", "Paris", "Berlin", "Lisbon", "NA", ""]
NEW_CITIES = ["Oslo", "Rome", "Paris", "Madrid", "Vienna", "Prague", "Athens", "Dublin"]


def drift_table(n, seed, side):
    """Seeded rows; the test side is shifted (numbers, categories, missingness) and
    holds other columns (one only here, one there, one of another type)."""
    rng = np.random.default_rng(seed)
    test = side == "test"
    amount = rng.lognormal(3.0 + 0.4 * test, 1.0 + 0.3 * test, n)
    amount[rng.random(n) < 0.05] = np.nan
    if n > 3:
        amount[rng.integers(0, n, 2)] = [0.0, -0.0]
    count = rng.integers(0, 8 + 6 * test, n)
    cities = NEW_CITIES if test else CITIES
    city = rng.choice(cities, n, p=None).tolist()
    grade = rng.choice(4 + 2 * test, n, p=[0.4, 0.3, 0.2, 0.1] if not test else [0.2, 0.2, 0.2, 0.2, 0.1, 0.1])
    columns = {
        "amount": pa.array(amount, mask=rng.random(n) < 0.02 + 0.1 * test),
        "count": pa.array(count, mask=rng.random(n) < 0.08),
        "city": pa.array([None if m else c for c, m in zip(city, rng.random(n) < 0.03 + 0.1 * test)], pa.string()),
        "flag": pa.array(rng.random(n) < 0.7 - 0.3 * test, mask=rng.random(n) < 0.04),
        "grade": pa.DictionaryArray.from_arrays(pa.array(grade, pa.int32()), pa.array(list("abcdef"))),
        "steady": pa.array(rng.normal(10.0, 2.0, n)),
        "tag": pa.array([f"t{v}" for v in rng.integers(0, 3 + 9 * test, n)], pa.string()),
        "code": pa.array([f"c{v}" for v in rng.integers(0, 9, n)], pa.string()) if test else pa.array(rng.integers(0, 9, n)),
        f"only_{side}": pa.array(rng.integers(0, 3, n)),
    }
    return pa.table(columns)


def split(table, cuts):
    """The table in partitions at the given row numbers (repeats give empty partitions)."""
    edges = [0, *cuts, table.num_rows]
    return [table.slice(a, b - a) for a, b in zip(edges, edges[1:])]


# name: (train rows, test rows, train cuts, test cuts)
CASES = {
    "shifted": (1500, 1100, [400, 400, 401, 1000], [0, 250, 900]),
    "small test set": (700, 12, [300], [5, 5, 6]),
    "one row each": (1, 1, [0, 1], [1]),
}


@pytest.fixture(scope="module", params=sorted(CASES))
def sides(request):
    n_train, n_test, train_cuts, test_cuts = CASES[request.param]
    train = drift_table(n_train, 11, "train")
    test = drift_table(n_test, 12, "test")
    return split(train, train_cuts), split(test, test_cuts)


def _numbers(text):
    return [float(x) for x in re.findall(r"-?\d+\.\d+(?:e[+-]?\d+)?", text)]


def assert_same_drift(got, want):
    """`got` (from merged states) equals `want` (compare_drift) byte for byte, except
    that E9030/E9031 figures may differ in their last digits (and their ids with them)."""
    if got.to_json() == want.to_json():
        return
    g, w = json.loads(got.to_json()), json.loads(want.to_json())
    assert {k: v for k, v in g.items() if k != "findings"} == {k: v for k, v in w.items() if k != "findings"}
    assert [(f["code"], f["column"]) for f in g["findings"]] == [(f["code"], f["column"]) for f in w["findings"]]
    for gf, wf in zip(g["findings"], w["findings"]):
        if gf["code"] not in SUMMED:
            assert gf == wf
            continue
        assert {k: v for k, v in gf.items() if k not in ("id", "message", "evidence")} == {
            k: v for k, v in wf.items() if k not in ("id", "message", "evidence")
        }
        assert gf["message"].split(":")[0] == wf["message"].split(":")[0]
        assert _numbers(gf["message"]) == pytest.approx(_numbers(wf["message"]), rel=1e-6, abs=1e-6)
        assert [e["label"] for e in gf["evidence"]] == [e["label"] for e in wf["evidence"]]
        assert [e["value"] for e in gf["evidence"]] == pytest.approx([e["value"] for e in wf["evidence"]], rel=1e-9)


def test_the_tables_drift_in_every_way_checked():
    want = qev_vetra.compare_drift(drift_table(1500, 11, "train"), drift_table(1100, 12, "test"))
    codes = {f.code for f in want.findings}
    assert codes >= {"E9030", "E9034", "E9035", "E9037", "E9038", "E9039", "E9018"}, codes
    small = qev_vetra.compare_drift(drift_table(700, 11, "train"), drift_table(12, 12, "test"))
    assert "E9036" in {f.code for f in small.findings}


def _write(parts, directory, fmt):
    directory.mkdir()
    for i, part in enumerate(parts):
        if fmt == "parquet":
            pq.write_table(part, directory / f"part-{i:02d}.parquet")
        else:
            pv.write_csv(_csv_table(part), directory / f"part-{i:02d}.csv")
    return directory


def _csv_table(table):
    # CSV carries text: dictionaries as their values.
    return pa.table([c.cast(pa.string()) if pa.types.is_dictionary(c.type) else c for c in table.columns],
                    names=table.column_names)


def test_parquet_files_drift_like_their_tables(sides, tmp_path):
    train_parts, test_parts = sides
    train_dir = _write(train_parts, tmp_path / "train", "parquet")
    test_dir = _write(test_parts, tmp_path / "test", "parquet")
    want = qev_vetra.compare_drift(pq.read_table(train_dir), pq.read_table(test_dir))
    got = qev_vetra.compare_drift_files(train_dir, test_dir, memory_limit="8KiB", spill_dir=tmp_path, batch_size=97)
    assert_same_drift(got, want)
    # The spill files went with the states.
    assert sorted(p.name for p in tmp_path.iterdir()) == ["test", "train"]


def test_csv_files_drift_like_their_tables(sides, tmp_path):
    train_parts, test_parts = sides
    train_files = sorted(_write(train_parts, tmp_path / "train", "csv").iterdir())
    test_dir = _write(test_parts, tmp_path / "test", "csv")
    # Each side as one file, read back: CSV types come from the text.
    for name, parts in (("train.csv", train_parts), ("test.csv", test_parts)):
        pv.write_csv(_csv_table(pa.concat_tables(parts)), tmp_path / name)
    want = qev_vetra.compare_drift(pv.read_csv(tmp_path / "train.csv"), pv.read_csv(tmp_path / "test.csv"))
    got = qev_vetra.compare_drift_files(train_files, test_dir, memory_limit="8KiB", batch_size=64, threads=2)
    assert_same_drift(got, want)


def test_thresholds_and_progress_pass_through(tmp_path):
    train_dir = _write(split(drift_table(600, 3, "train"), [100]), tmp_path / "train", "parquet")
    test_dir = _write(split(drift_table(500, 4, "test"), [200]), tmp_path / "test", "parquet")
    strict = dict(ks_d_warn=0.01, ks_d_error=0.02, category_tvd_warn=0.01, entropy_shift_warn=0.01,
                  small_sample_threshold=1000, mean_shift_warn=0.01, std_shift_warn=0.01)
    calls = []
    got = qev_vetra.compare_drift_files(train_dir, test_dir, progress=lambda d, t: calls.append((d, t)), **strict)
    want = qev_vetra.compare_drift(pq.read_table(train_dir), pq.read_table(test_dir), **strict)
    assert_same_drift(got, want)
    assert got.n_findings > qev_vetra.compare_drift_files(train_dir, test_dir).n_findings
    assert (600, 600) in calls and (500, 500) in calls
    assert calls[-1][0] == calls[-1][1] > 0  # the comparison ends done


def test_a_finding_on_its_threshold_may_move_as_the_readme_states(tmp_path):
    # True std ratio exactly 1.25: compare_drift's row-order sums give 0.2500
    # (E9031), the exactly rounded sums of merged states 0.2499999999999998.
    train, test = pa.table({"x": [0.8, 0.4, 0.8]}), pa.table({"x": [1.6, 1.6, 1.1]})
    pq.write_table(train, tmp_path / "train.parquet")
    pq.write_table(test, tmp_path / "test.parquet")
    want = qev_vetra.compare_drift(train, test)
    got = qev_vetra.compare_drift_files(tmp_path / "train.parquet", tmp_path / "test.parquet")
    e9031 = [f for f in want.findings if f.code == "E9031"]
    assert len(e9031) == 1 and "relative shift 0.2500" in e9031[0].message
    assert "E9031" not in {f.code for f in got.findings}
    assert [f.code for f in got.findings] == [f.code for f in want.findings if f.code != "E9031"]


_PANDAS_TYPES = {pa.int64(): pd.Int64Dtype(), pa.bool_(): pd.BooleanDtype()}


def _dask_frame(parts):
    pdfs = [p.to_pandas(types_mapper=_PANDAS_TYPES.get) for p in parts]
    meta = max(pdfs, key=len)
    return dd.from_delayed([dask.delayed(p) for p in pdfs], meta=meta.iloc[:0], verify_meta=False)


@pytest.mark.parametrize("split_every, memory_limit", [(None, None), (2, "4KiB")])
def test_dask_threaded_drift_like_the_computed_frames(sides, split_every, memory_limit):
    train, test = (_dask_frame(parts) for parts in sides)
    want = qev_vetra.compare_drift(train.compute(scheduler="sync"), test.compute(scheduler="sync"))
    with dask.config.set(scheduler="threads"):
        got = qev_vetra.dask.compare_drift(train, test, split_every=split_every, memory_limit=memory_limit)
    assert_same_drift(got, want)


@pytest.mark.parametrize("depth, memory_limit", [(0, None), (1, "4KiB")])
def test_spark_drift_like_the_collected_frames(spark, sides, depth, memory_limit):
    train, test = (frame_of(spark, parts) for parts in sides)
    want = qev_vetra.compare_drift(rows_of(train), rows_of(test))
    got = qev_vetra.spark.compare_drift(train, test, depth=depth, split_every=2, memory_limit=memory_limit)
    assert_same_drift(got, want)


def test_empty_sides_report_their_columns(spark, tmp_path):
    train = drift_table(50, 1, "train")
    empty = drift_table(0, 2, "test")
    want = qev_vetra.compare_drift(train, empty)
    assert want.to_json() == qev_vetra.compare_drift(train, empty.slice(0, 0)).to_json()
    pq.write_table(train, tmp_path / "train.parquet")
    pq.write_table(empty, tmp_path / "test.parquet")
    assert_same_drift(qev_vetra.compare_drift_files(tmp_path / "train.parquet", tmp_path / "test.parquet"), want)
    got = qev_vetra.spark.compare_drift(frame_of(spark, [train]), frame_of(spark, [empty]))
    assert_same_drift(got, qev_vetra.compare_drift(rows_of(frame_of(spark, [train])), rows_of(frame_of(spark, [empty]))))


@pytest.mark.parametrize("call, error, match", [
    (lambda d: qev_vetra.compare_drift_files(d / "nope", d / "test.parquet"), FileNotFoundError, "nope"),
    (lambda d: qev_vetra.compare_drift_files(d / "train.parquet", []), ValueError, "test_paths is empty"),
    (lambda d: qev_vetra.compare_drift_files(3, d / "test.parquet"), TypeError, "train_paths"),
    (lambda d: qev_vetra.compare_drift_files(d / "train.parquet", d / "test.parquet", ks_d_warn=2.0),
     ValueError, "ks_d_warn"),
    (lambda d: qev_vetra.compare_drift_files(d / "train.parquet", d / "test.parquet", small_sample_threshold="9"),
     TypeError, "small_sample_threshold"),
    (lambda d: qev_vetra.compare_drift_files(d / "train.parquet", d / "test.parquet", memory_limit="lots"),
     ValueError, "memory_limit"),
    (lambda d: qev_vetra.compare_drift_files(d / "train.parquet", d / "test.parquet", spill_dir=d / "none"),
     FileNotFoundError, "spill_dir"),
    (lambda d: qev_vetra.compare_drift_files(d / "train.parquet", d / "test.parquet", format="json"),
     ValueError, "format"),
    (lambda d: qev_vetra.compare_drift_files(d / "train.parquet", d / "junk.parquet"), ValueError, "junk.parquet"),
    (lambda d: qev_vetra.compare_drift_files(d / "train.parquet", d / "test.parquet", label="x"), TypeError, "label"),
    (lambda d: qev_vetra.dask.compare_drift(pa.table({"x": [1]}), pa.table({"x": [1]})), TypeError, "train_ddf"),
    (lambda d: qev_vetra.dask.compare_drift(_dask_frame([pa.table({"x": [1]})]), pd.DataFrame({"x": [1]})),
     TypeError, "test_ddf"),
    (lambda d: qev_vetra.dask.compare_drift(_dask_frame([pa.table({"x": [1]})]), _dask_frame([pa.table({"x": [1]})]),
                                            split_every=1), ValueError, "split_every"),
])
def test_bad_arguments_raise_clear_errors(tmp_path, call, error, match):
    pq.write_table(drift_table(40, 1, "train"), tmp_path / "train.parquet")
    pq.write_table(drift_table(40, 2, "test"), tmp_path / "test.parquet")
    (tmp_path / "junk.parquet").write_bytes(b"PAR1 not really")
    with pytest.raises(error, match=match):
        call(tmp_path)


def test_spark_bad_arguments(spark):
    df = frame_of(spark, [pa.table({"x": [1, 2]})])
    with pytest.raises(TypeError, match="train_df must be a pyspark.sql.DataFrame"):
        qev_vetra.spark.compare_drift(pa.table({"x": [1]}), df)
    with pytest.raises(TypeError, match="test_df"):
        qev_vetra.spark.compare_drift(df, None)
    with pytest.raises(ValueError, match="depth"):
        qev_vetra.spark.compare_drift(df, df, depth=-1)
    with pytest.raises(ValueError, match="mean_shift_error"):
        qev_vetra.spark.compare_drift(df, df, mean_shift_error=float("nan"))


def test_a_side_whose_passes_disagree_is_refused(spark):
    import os

    def random_rows(batches):
        for batch in batches:
            n = int.from_bytes(os.urandom(2), "little") % 1000 + 1
            yield pa.record_batch([pa.array(range(n), pa.int64())], names=["x"])

    changing = spark.range(0, 3, 1, 3).mapInArrow(random_rows, "x long")
    steady = frame_of(spark, [pa.table({"x": [1, 2, 3]})])
    with pytest.raises(RuntimeError, match="second pass"):
        qev_vetra.spark.compare_drift(steady, changing)


def test_a_failing_side_leaves_no_spill_files(tmp_path):
    # The train side spills, then the test side cannot be read: the train
    # state's files go with the error.
    train_dir = _write(split(drift_table(2000, 5, "train"), [500, 1200]), tmp_path / "train", "parquet")
    test_dir = tmp_path / "test"
    test_dir.mkdir()
    pq.write_table(drift_table(300, 6, "test"), test_dir / "a.parquet")
    (test_dir / "b.parquet").write_bytes(b"PAR1" + bytes(64) + b"PAR1")
    spill = tmp_path / "spill"
    spill.mkdir()
    with pytest.raises(ValueError, match="b.parquet"):
        qev_vetra.compare_drift_files(train_dir, test_dir, memory_limit="4KiB", spill_dir=spill, batch_size=50)
    assert list(spill.iterdir()) == []
