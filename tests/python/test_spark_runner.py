"""qev_vetra.spark on a local[2] session: a DataFrame whose partitions are the
generated uneven partitions (empty ones, one row, copies of one row) gives the
report `validate` gives for its rows, at any merge depth and with spilling
states; an empty DataFrame reports its columns; a DataFrame whose passes
disagree, wrong arguments and a missing pyspark raise clear errors."""

import os
import sys

import pyarrow as pa
import pytest
from partial_support import assert_same_report, keywords, partitions
from spark_support import frame_of, rows_of

import qev_vetra
import qev_vetra.spark

@pytest.fixture(scope="module")
def frame(spark):
    parts = partitions()
    df = frame_of(spark, parts)
    assert df.rdd.getNumPartitions() == len(parts)
    return df


@pytest.fixture(scope="module")
def want(frame):
    table = rows_of(frame)
    assert table.num_rows == sum(p.num_rows for p in partitions())
    return qev_vetra.validate(table, **keywords())


@pytest.mark.parametrize("depth, memory_limit", [(0, None), (2, "4KiB")])
def test_spark_report_equals_the_single_machine_report(frame, want, depth, memory_limit):
    report = qev_vetra.spark.validate(frame, depth=depth, split_every=2, memory_limit=memory_limit, **keywords())
    assert_same_report(report, want)


def test_an_empty_frame_reports_its_columns(spark, frame):
    empty = frame.limit(0)
    report = qev_vetra.spark.validate(empty, **keywords())
    assert report.n_rows == 0
    assert_same_report(report, qev_vetra.validate(rows_of(empty), **keywords()))


@pytest.mark.parametrize("depth", [0, 2])
def test_a_frame_whose_passes_disagree_is_refused(spark, depth):
    def random_rows(batches):
        for batch in batches:
            n = int.from_bytes(os.urandom(2), "little") % 1000 + 1
            yield pa.record_batch([pa.array(range(n), pa.int64())], names=["x"])

    df = spark.range(0, 3, 1, 3).mapInArrow(random_rows, "x long")
    with pytest.raises(RuntimeError, match="second pass.*partition .* rows, now .*cache"):
        qev_vetra.spark.validate(df, depth=depth, split_every=2)


def test_bad_arguments(frame):
    with pytest.raises(TypeError, match="pyspark.sql.DataFrame"):
        qev_vetra.spark.validate(pa.table({"x": [1]}))
    with pytest.raises(ValueError, match="depth"):
        qev_vetra.spark.validate(frame, depth=-1)
    with pytest.raises(ValueError, match="split_every"):
        qev_vetra.spark.validate(frame, split_every=1)
    with pytest.raises(ValueError, match="memory_limit"):
        qev_vetra.spark.validate(frame, memory_limit="-1GB")
    with pytest.raises(TypeError, match="key_column"):
        qev_vetra.spark.validate(frame, key_column=1)


def test_missing_pyspark_names_the_extra(monkeypatch):
    monkeypatch.setitem(sys.modules, "pyspark.sql", None)
    with pytest.raises(ImportError, match=r"qev-vetra\[spark\]"):
        qev_vetra.spark.validate(object())
