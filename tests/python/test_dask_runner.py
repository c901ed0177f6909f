"""qev_vetra.dask: a Dask DataFrame whose partitions are the generated uneven
partitions (empty ones, one row, copies of one row) gives the report `validate`
gives for ``ddf.compute()``, on the threaded scheduler and on a two-worker
LocalCluster, with any merge fan-in and with spilling states; wrong arguments,
a DataFrame whose passes disagree, a damaged state and a missing dask raise
clear errors."""

import os
import sys

import dask
import dask.dataframe as dd
import pandas as pd
import pyarrow as pa
import pytest
from distributed import Client, LocalCluster
from partial_support import assert_same_report, keywords, partitions

import qev_vetra
import qev_vetra.dask

_PANDAS_TYPES = {pa.int64(): pd.Int64Dtype(), pa.bool_(): pd.BooleanDtype()}


def pandas_parts():
    # Nullable integer and bool dtypes keep the nulls as nulls (not NaN floats).
    return [p.to_pandas(types_mapper=_PANDAS_TYPES.get) for p in partitions()]


@pytest.fixture(scope="module")
def frame():
    parts = pandas_parts()
    ddf = dd.from_delayed([dask.delayed(p) for p in parts], meta=parts[1], verify_meta=False)
    assert ddf.npartitions == len(parts)
    return ddf


@pytest.fixture(scope="module")
def want(frame):
    whole = frame.compute(scheduler="sync")
    assert len(whole) == sum(p.num_rows for p in partitions())
    return qev_vetra.validate(whole, **keywords())


@pytest.mark.parametrize("split_every, memory_limit", [(None, None), (2, "4KiB")])
def test_threaded_report_equals_the_single_machine_report(frame, want, split_every, memory_limit):
    with dask.config.set(scheduler="threads"):
        report = qev_vetra.dask.validate(frame, split_every=split_every, memory_limit=memory_limit, **keywords())
    assert_same_report(report, want)


def test_local_cluster_report_equals_the_single_machine_report(frame, want):
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cluster:
        with Client(cluster):
            report = qev_vetra.dask.validate(frame, split_every=3, **keywords())
    assert_same_report(report, want)


@pytest.mark.parametrize(
    "values",
    [
        pytest.param(["a", None, "b", None, None, None, "a", "c"] * 2, id="str"),
        pytest.param([3, None, 4, None, None, None, 3, 5] * 2, id="int"),
        pytest.param([3, None, 4.5, None, None, None, 3, 5] * 2, id="int-and-float"),
    ],
)
def test_object_columns_take_their_type_from_the_whole_frame(values):
    # Rows 8..11 are one partition holding only None: alone it has no type.
    pdf = pd.DataFrame({"s": pd.Series(values, dtype=object), "x": range(16)})
    pdf.loc[8:11, "s"] = None
    with dask.config.set({"dataframe.convert-string": False, "scheduler": "threads"}):
        ddf = dd.from_pandas(pdf, npartitions=4, sort=False)
        assert ddf.dtypes["s"] == object
        report = qev_vetra.dask.validate(ddf)
    assert_same_report(report, qev_vetra.validate(pdf))


def test_object_columns_of_clashing_types_are_refused():
    pdf = pd.DataFrame({"s": pd.Series(["a", "b", 1, 2], dtype=object)})
    with dask.config.set({"dataframe.convert-string": False, "scheduler": "threads"}):
        ddf = dd.from_pandas(pdf, npartitions=2, sort=False)
        with pytest.raises(TypeError, match="column `s` holds"):
            qev_vetra.dask.validate(ddf)


def test_an_empty_frame_reports_its_columns(frame):
    empty = dd.from_pandas(pandas_parts()[1], npartitions=1)
    report = qev_vetra.dask.validate(empty, **keywords())
    assert report.n_rows == 0
    assert_same_report(report, qev_vetra.validate(pandas_parts()[1], **keywords()))


def _random_rows():
    n = int.from_bytes(os.urandom(2), "little") % 1000 + 1
    return pd.DataFrame({"x": range(n)})


def test_a_frame_whose_passes_disagree_is_refused():
    ddf = dd.from_delayed([dask.delayed(_random_rows, pure=False)() for _ in range(3)],
                          meta=pd.DataFrame({"x": pd.Series([], dtype="int64")}), verify_meta=False)
    with pytest.raises(RuntimeError, match="second pass.*persist"):
        qev_vetra.dask.validate(ddf, split_every=2)


def test_bad_arguments(frame):
    with pytest.raises(TypeError, match="dask.dataframe.DataFrame"):
        qev_vetra.dask.validate(pd.DataFrame({"x": [1]}))
    with pytest.raises(ValueError, match="split_every"):
        qev_vetra.dask.validate(frame, split_every=1)
    with pytest.raises(TypeError, match="split_every"):
        qev_vetra.dask.validate(frame, split_every=2.0)
    with pytest.raises(ValueError, match="memory_limit"):
        qev_vetra.dask.validate(frame, memory_limit="12 XB")
    with pytest.raises(TypeError, match="spill_dir"):
        qev_vetra.dask.validate(frame, spill_dir=3)
    with pytest.raises(ValueError, match="high_cardinality_ratio"):
        qev_vetra.dask.validate(frame, high_cardinality_ratio=-1)


def test_missing_dask_names_the_extra(monkeypatch):
    monkeypatch.setitem(sys.modules, "dask", None)
    with pytest.raises(ImportError, match=r"qev-vetra\[dask\]"):
        qev_vetra.dask.validate(object())


def test_a_damaged_state_from_a_worker_is_refused(frame, monkeypatch):
    real = qev_vetra.dask._collect

    def damaged(settings, part, index, start, expected, types):
        rows, state = real(settings, part, index, start, expected, types)
        return rows, state[: len(state) // 2] if index == 4 else state

    monkeypatch.setattr(qev_vetra.dask, "_collect", damaged)
    with dask.config.set(scheduler="threads"), pytest.raises(ValueError):
        qev_vetra.dask.validate(frame, split_every=2)
