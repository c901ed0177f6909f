"""validate_files: Parquet and CSV shards read in record batches give the report
`validate` gives for their rows in order, also when a tiny memory budget makes the
state spill; bad paths, unreadable files and bad keywords raise clear errors; an
interrupted or failed run leaves no spill file behind."""

import gc
import os
import signal
import subprocess
import sys
import textwrap

import pyarrow as pa
import pyarrow.csv as pv
import pyarrow.dataset as ds
import pyarrow.parquet as pq
import pytest
from partial_support import assert_same_report, keywords, partitions, whole

import qev_vetra


def files_in(directory):
    return sorted(os.path.join(root, name) for root, _, names in os.walk(directory) for name in names)


@pytest.fixture(scope="module")
def parts():
    return partitions()


@pytest.fixture(scope="module")
def parquet_dir(tmp_path_factory, parts):
    d = tmp_path_factory.mktemp("parquet")
    for i, part in enumerate(parts):
        pq.write_table(part, d / f"part-{i:02d}.parquet", row_group_size=211)
    return d


def as_csv(table):
    return table.set_column(table.schema.get_field_index("grade"), "grade", table["grade"].cast(pa.string()))


@pytest.fixture(scope="module")
def csv_dir(tmp_path_factory, parts):
    d = tmp_path_factory.mktemp("csv")
    for i, part in enumerate(parts):
        pv.write_csv(as_csv(part), d / f"part-{i:02d}.csv")
    return d


@pytest.fixture(scope="module")
def want(parts):
    return qev_vetra.validate(whole(parts), **keywords())


@pytest.mark.parametrize("batch_size, memory_limit", [(65536, None), (97, 4096), (1000, "2KiB")])
def test_parquet_directory_gives_the_in_memory_report(parquet_dir, want, tmp_path, batch_size, memory_limit):
    spill = tmp_path / "spill"
    spill.mkdir()
    seen = []
    report = qev_vetra.validate_files(
        parquet_dir, batch_size=batch_size, memory_limit=memory_limit, spill_dir=spill,
        progress=lambda done, total: seen.append(len(files_in(spill))), **keywords()
    )
    assert_same_report(report, want)
    if memory_limit is not None:
        assert max(seen) > 0, "a budget of a few KiB must spill the state"
    gc.collect()
    assert files_in(spill) == []


def _narrowed_files(directory, parts):
    # Every other file stores `count` as int32: those are read through the
    # dataset's widened schema, the others straight from the file.
    for i, part in enumerate(parts):
        if i % 2:
            part = part.set_column(part.schema.get_field_index("count"), "count", part["count"].cast(pa.int32()))
        pq.write_table(part, directory / f"part-{i:02d}.parquet", row_group_size=97)
    return directory


def _row_group_subsets(directory, parts):
    # A dataset whose fragments each cover part of a file's row groups.
    path = directory / "one.parquet"
    pq.write_table(whole(parts), path, row_group_size=300)
    fragment = next(ds.dataset(path, format="parquet").get_fragments())
    groups = range(fragment.metadata.num_row_groups)
    fragments = [fragment.subset(row_group_ids=[g]) for g in groups]
    return ds.FileSystemDataset(fragments, fragment.physical_schema, ds.ParquetFileFormat())


@pytest.mark.parametrize("make", [_narrowed_files, _row_group_subsets], ids=["widened types", "row group subsets"])
def test_a_memory_budget_reads_every_kind_of_fragment_like_the_scanner(tmp_path, parts, want, make):
    source = make(tmp_path, parts)
    spill = tmp_path / "spill"
    spill.mkdir()
    for memory_limit in (None, 4096):
        report = qev_vetra.validate_files(source, batch_size=128, memory_limit=memory_limit, spill_dir=spill,
                                          **keywords())
        assert_same_report(report, want)


def test_files_are_read_in_the_order_given(parquet_dir, parts, want):
    files = files_in(parquet_dir)[::-1]
    report = qev_vetra.validate_files(files, batch_size=500, **keywords())
    assert_same_report(report, qev_vetra.validate(whole(parts[::-1]), **keywords()))
    # The row numbers of the duplicate and rule samples tell the two orders apart.
    with pytest.raises(AssertionError):
        assert_same_report(report, want)


def test_a_dataset_object_is_read_as_it_is(parquet_dir, want):
    report = qev_vetra.validate_files(ds.dataset(str(parquet_dir), format="parquet"), **keywords())
    assert_same_report(report, want)


def test_csv_files_give_the_report_of_the_same_rows_in_one_file(csv_dir, parts, tmp_path):
    # The reference reads the rows from one CSV file: the same text, types inferred once.
    one = tmp_path / "all.csv"
    pv.write_csv(as_csv(whole(parts)), one)
    reference = pv.read_csv(one)
    report = qev_vetra.validate_files(csv_dir, memory_limit="4KiB", spill_dir=tmp_path, batch_size=300, **keywords())
    assert_same_report(report, qev_vetra.validate(reference, **keywords()))
    assert report.column_types["count"] == "Int" and report.column_types["when"] == "DateTime"


def test_files_without_rows_still_report_their_columns(parquet_dir, parts):
    empty = [f for f in files_in(parquet_dir) if pq.read_metadata(f).num_rows == 0]
    assert len(empty) == 3
    report = qev_vetra.validate_files(empty, **keywords())
    assert report.n_rows == 0
    assert_same_report(report, qev_vetra.validate(parts[0].slice(0, 0), **keywords()))


def test_progress_counts_rows_then_judges(parquet_dir, want):
    calls = []
    qev_vetra.validate_files(parquet_dir, batch_size=500, progress=lambda d, t: calls.append((d, t)), **keywords())
    n = want.n_rows
    reading = [c for c in calls if c[1] == n]
    assert reading[-1] == (n, n)
    assert [d for d, _ in reading] == sorted(d for d, _ in reading)
    assert calls.index((n, n)) < len(calls) - 1, "the judge reports its own progress after the reading"
    assert calls[-1][0] == calls[-1][1]


@pytest.mark.parametrize("stop", [KeyboardInterrupt, ZeroDivisionError])
def test_a_stopped_run_leaves_no_spill_file(parquet_dir, tmp_path, stop):
    calls = []

    def progress(done, total):
        calls.append(done)
        if len(calls) == 3:
            raise stop()

    with pytest.raises(stop) as info:
        qev_vetra.validate_files(parquet_dir, batch_size=100, memory_limit=1024, spill_dir=tmp_path, progress=progress)
    assert len(calls) == 3
    # Gone while the traceback (and the call's frame in it) is still alive.
    assert info.traceback and files_in(tmp_path) == []


def _write(path, data):
    path.write_bytes(data)
    return path


BAD_CALLS = [
    # (what, call(tmp dir, parquet dir) -> None, exception, message part)
    ("number as path", lambda t, p: qev_vetra.validate_files(42), TypeError, "paths_or_dataset"),
    ("number in list", lambda t, p: qev_vetra.validate_files([str(p), 42]), TypeError, "paths_or_dataset"),
    ("bytes path", lambda t, p: qev_vetra.validate_files(b"/tmp/x.parquet"), TypeError, "paths_or_dataset"),
    ("no path", lambda t, p: qev_vetra.validate_files([]), ValueError, "empty"),
    ("missing file", lambda t, p: qev_vetra.validate_files(t / "nope.parquet"), FileNotFoundError, "nope.parquet"),
    ("unknown suffix", lambda t, p: qev_vetra.validate_files(_write(t / "a.xlsx", b"x")), ValueError, "format="),
    ("no data files", lambda t, p: qev_vetra.validate_files(t), ValueError, "no .parquet"),
    ("format name", lambda t, p: qev_vetra.validate_files(p, format="xlsx"), ValueError, "format"),
    ("format type", lambda t, p: qev_vetra.validate_files(p, format=1), TypeError, "format"),
    ("dataset + format", lambda t, p: qev_vetra.validate_files(ds.dataset(str(p)), format="csv"), ValueError, "format"),
    ("batch of 0", lambda t, p: qev_vetra.validate_files(p, batch_size=0), ValueError, "batch_size"),
    ("batch float", lambda t, p: qev_vetra.validate_files(p, batch_size=2.5), TypeError, "batch_size"),
    ("limit text", lambda t, p: qev_vetra.validate_files(p, memory_limit="lots"), ValueError, "memory_limit"),
    ("limit unit", lambda t, p: qev_vetra.validate_files(p, memory_limit="2 parsecs"), ValueError, "memory_limit"),
    ("limit zero", lambda t, p: qev_vetra.validate_files(p, memory_limit=0), ValueError, "memory_limit"),
    ("limit float", lambda t, p: qev_vetra.validate_files(p, memory_limit=1.5e9), TypeError, "memory_limit"),
    ("limit bool", lambda t, p: qev_vetra.validate_files(p, memory_limit=True), TypeError, "memory_limit"),
    ("spill missing", lambda t, p: qev_vetra.validate_files(p, spill_dir=t / "no"), FileNotFoundError, "spill_dir"),
    ("spill file", lambda t, p: qev_vetra.validate_files(p, spill_dir=_write(t / "f", b"")), NotADirectoryError, "spill_dir"),
    ("spill type", lambda t, p: qev_vetra.validate_files(p, spill_dir=3), TypeError, "spill_dir"),
    ("progress type", lambda t, p: qev_vetra.validate_files(p, progress=5), TypeError, "progress"),
    ("label type", lambda t, p: qev_vetra.validate_files(p, label=3), TypeError, "label"),
    ("threshold", lambda t, p: qev_vetra.validate_files(p, near_constant_threshold=2), ValueError, "near_constant"),
    ("null masks", lambda t, p: qev_vetra.validate_files(p, null_masks={"a": [1]}), TypeError, "null_masks"),
]


@pytest.mark.parametrize("call, exc, message", [c[1:] for c in BAD_CALLS], ids=[c[0] for c in BAD_CALLS])
def test_bad_arguments_raise_clear_errors(tmp_path, parquet_dir, call, exc, message):
    with pytest.raises(exc, match=message):
        call(tmp_path, parquet_dir)


def test_unreadable_and_disagreeing_files_name_the_problem(tmp_path, parquet_dir, parts):
    good = files_in(parquet_dir)[0]
    garbage = _write(tmp_path / "garbage.parquet", os.urandom(4096))
    with pytest.raises(ValueError, match="garbage.parquet"):
        qev_vetra.validate_files([good, garbage])
    cut = _write(tmp_path / "cut.parquet", open(good, "rb").read()[:-100])
    with pytest.raises(ValueError, match="cut.parquet"):
        qev_vetra.validate_files([cut])
    other = tmp_path / "other.parquet"
    pq.write_table(parts[0].drop_columns(["city"]), other)
    with pytest.raises(ValueError, match="other.parquet.*same columns"):
        qev_vetra.validate_files([good, other])
    (tmp_path / "a.csv").write_text("x,y\n1,2\n")
    (tmp_path / "b.csv").write_text("x,y\nabc,2\n")
    with pytest.raises(ValueError, match="types do not agree"):
        qev_vetra.validate_files([tmp_path / "a.csv", tmp_path / "b.csv"])
    with pytest.raises(ValueError, match="mix Parquet and CSV"):
        qev_vetra.validate_files([good, tmp_path / "a.csv"])
    (tmp_path / "c.csv").write_text("x,y\n1,2\n3,4,5\n")
    with pytest.raises(ValueError, match="c.csv: .*Expected 2 columns, got 3"):
        qev_vetra.validate_files([tmp_path / "c.csv"])


def test_ctrl_c_stops_a_long_run_and_removes_its_spill_files(tmp_path):
    script = textwrap.dedent(
        """
        import gc, os, sys
        import numpy as np, pyarrow as pa, pyarrow.parquet as pq
        import qev_vetra

        n = 5_000_000
        rng = np.random.default_rng(3)
        path, spill = sys.argv[1], sys.argv[2]
        pq.write_table(pa.table({"a": rng.random(n), "k": rng.integers(0, n, n)}), path, row_group_size=250_000)
        said = []

        def progress(done, total):
            if not said:
                said.append(1)
                print("ready", flush=True)

        try:
            qev_vetra.validate_files(path, memory_limit="8MB", spill_dir=spill, progress=progress)
        except KeyboardInterrupt:
            gc.collect()
            print("interrupted", len(os.listdir(spill)), flush=True)
        else:
            print("finished", flush=True)
        """
    )
    spill = tmp_path / "spill"
    spill.mkdir()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    child = subprocess.Popen(
        [sys.executable, "-c", script, str(tmp_path / "big.parquet"), str(spill)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
    )
    try:
        assert child.stdout.readline().strip() == "ready"
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=300)
    finally:
        child.kill()
    assert out.split() == ["interrupted", "0"], err
    assert os.listdir(spill) == []
