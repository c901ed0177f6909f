"""Validation of a Spark DataFrame on the cluster that holds it.

    import qev_vetra.spark
    report = qev_vetra.spark.validate(spark.read.parquet("s3://bucket/events/"), key_column="event_id")

Each partition is collected into one state on its executor (`mapInArrow`,
Arrow batches straight from Spark's columnar transfer) and serialized. The
states are merged in a tree: `depth` levels on the executors, each task
merging up to `split_every` states, then the root on the driver, which takes
the remaining states one at a time (`toLocalIterator`) into its accumulator,
spilling past `memory_limit`, and judges it. Merging on the executors pays
when the same values repeat across partitions; when nearly every value is
distinct it only makes fewer, larger states, so the default merges at the
root alone and no state larger than one partition's crosses to the driver.

A DataFrame's rows are in partition order, so global row numbers (in the
duplicate and key findings) come from a first, cheap pass that counts the
rows of every partition (in the JVM, reading no column). Both passes must see the same rows: cache or
checkpoint a DataFrame whose partitions are not deterministic (a mismatch
raises RuntimeError rather than giving wrong row numbers).

Needs pyspark (`pip install 'qev-vetra[spark]'`) and a Java runtime.
"""

from __future__ import annotations

import functools
from typing import Any, Iterable, Iterator, Mapping, Sequence

import pyarrow as pa

from ._api import ProgressArg
from ._partial import Settings, check_drift_keywords, check_keywords, drift, drift_settings, judge, need
from ._report import Report
from ._results import DriftReport
from ._rules import Rule

__all__ = ["compare_drift", "validate"]

_STATES = "partition int, rows long, state binary"


def _partition_id() -> int:
    from pyspark import TaskContext

    context = TaskContext.get()
    if context is None:  # pragma: no cover - mapInArrow always runs in a task
        raise RuntimeError("qev_vetra.spark: no Spark task context in a partition function")
    return int(context.partitionId())


# Spark hands Arrow batches of 10,000 rows by default; fewer, larger chunks make fewer runs.
_CHUNK_ROWS = 262144
_CHANGED = "qev_vetra: the rows of a partition changed between the two passes"


def _collect(
    settings: Settings, offsets: Mapping[int, int], counts: Mapping[int, int], batches: Iterator[pa.RecordBatch]
) -> Iterator[pa.RecordBatch]:
    partition = _partition_id()
    start = offsets.get(partition, 0)
    acc = settings.accumulator()
    rows = 0
    pending: list[pa.RecordBatch] = []
    pending_rows = 0
    for batch in batches:
        if batch.num_rows:
            pending.append(batch)
            pending_rows += batch.num_rows
        if pending_rows >= _CHUNK_ROWS:
            acc.add(pa.Table.from_batches(pending), start + rows)
            rows += pending_rows
            pending, pending_rows = [], 0
    if pending_rows:
        acc.add(pa.Table.from_batches(pending), start + rows)
        rows += pending_rows
    if rows != counts.get(partition, 0):
        raise RuntimeError(f"{_CHANGED}: partition {partition} had {counts.get(partition, 0)} rows, now {rows}")
    state = acc.to_bytes()
    del acc
    yield pa.record_batch(
        [pa.array([partition], pa.int32()), pa.array([rows], pa.int64()), pa.array([state], pa.binary())],
        names=["partition", "rows", "state"],
    )


def _tag(row: Any) -> tuple[dict[int, int], bytes]:
    return {int(row[0]): int(row[1])}, bytes(row[2])


def _keyed(groups: int, index: int, items: Iterator[Any]) -> Iterator[tuple[int, Any]]:
    for item in items:
        yield index % groups, item


def _merge_group(settings: Settings, group: tuple[int, Iterable[tuple[dict[int, int], bytes]]]) -> tuple[dict[int, int], bytes]:
    rows: dict[int, int] = {}
    states = []
    for part_rows, state in group[1]:
        rows.update(part_rows)
        states.append(state)
    return rows, settings.merged(states)


def validate(
    df: Any,
    *,
    label: str = "dataset",
    key_column: str | None = None,
    expected_schema: Mapping[str, str] | None = None,
    strict_extra: bool = False,
    rules: Sequence[Rule] = (),
    near_constant_threshold: float = 0.99,
    high_cardinality_ratio: float = 0.5,
    duplicate_sample_cap: int = 5,
    auto_detect_sentinels: bool = True,
    additional_sentinels: Sequence[str] = (),
    per_value_lineage: bool = False,
    memory_limit: int | str | None = None,
    spill_dir: str | None = None,
    depth: int = 0,
    split_every: int = 8,
    threads: int | None = None,
    progress: ProgressArg = None,
) -> Report:
    """Validate a Spark DataFrame: the report `qev_vetra.validate` gives for its rows.

    The rows are those of ``df.toArrow()`` (partition order); the distribution-shape
    figures use an exactly rounded sum (see the README).

    Parameters
    ----------
    df
        A pyspark.sql.DataFrame (classic, not Spark Connect).
    label, key_column, expected_schema, strict_extra, rules, near_constant_threshold,
    high_cardinality_ratio, duplicate_sample_cap, auto_detect_sentinels,
    additional_sentinels, per_value_lineage
        As for `qev_vetra.validate`.
    memory_limit
        Per state accumulator (one per partition and merge on the executors,
        one on the driver): bytes or text ("2GB") kept in memory before the
        state spills to files; None keeps it in memory.
    spill_dir
        Directory for spilled states on every executor and the driver (it must
        exist there); None uses a private temporary directory.
    depth
        Levels of merging on the executors before the driver merges the rest
        (0: every partition's state goes to the driver). Each merged state
        must stay below ``spark.driver.maxResultSize``.
    split_every
        How many states one merge task on the executors combines, >= 2.
    threads
        Threads of the judge on the driver (None: all cores).
    progress
        The judge's progress on the driver, as for `qev_vetra.validate`.
    """
    need("pyspark.sql", "spark", "qev_vetra.spark")
    given = check_keywords(locals(), spill_dir_here=False)
    _check_tree(depth, split_every)
    _check_frame(df, "df", "validate")

    driver = Settings(given.options["duplicate_sample_cap"], given.memory_limit, given.spill_dir, given.threads)
    acc = collect(df, driver, depth=depth, split_every=split_every)
    try:
        return judge(acc, label=given.label, options=given.options, threads=given.threads, progress=progress)
    finally:
        # Also on failure or Ctrl-C: the state and its spill files go now.
        del acc


def _check_tree(depth: Any, split_every: Any) -> None:
    for name, value, least in (("depth", depth, 0), ("split_every", split_every, 2)):
        if isinstance(value, bool) or not isinstance(value, int):
            raise TypeError(f"{name} must be an int, got {type(value).__name__}")
        if value < least:
            raise ValueError(f"{name} must be at least {least}, got {value}")


def _check_frame(df: Any, keyword: str, entry: str) -> None:
    pyspark_sql = need("pyspark.sql", "spark", "qev_vetra.spark")
    if not isinstance(df, pyspark_sql.DataFrame):
        raise TypeError(f"{keyword} must be a pyspark.sql.DataFrame, got {type(df).__module__}.{type(df).__name__}")
    if type(df).__module__.startswith("pyspark.sql.connect"):
        raise TypeError(f"qev_vetra.spark.{entry} needs a classic pyspark DataFrame; Spark Connect has no RDDs")


def collect(df: Any, driver: Settings, *, depth: int, split_every: int) -> Any:
    """A new accumulator made with `driver`'s settings holding every row of `df`
    (its columns even when it has no row), collected on the executors with the
    same settings on one thread. On failure nothing of the state is left behind."""
    pyspark = need("pyspark", "spark", "qev_vetra.spark")
    # Executors collect one partition each on one thread; the cores run partitions side by side.
    settings = Settings(driver.duplicate_sample_cap, driver.memory_limit, driver.spill_dir, 1)
    # Rows per partition, counted in the JVM without reading a column.
    functions = need("pyspark.sql.functions", "spark", "qev_vetra.spark")
    tally = df.select(functions.spark_partition_id().alias("partition")).groupBy("partition").count()
    counts = {int(p): int(n) for p, n in tally.collect()}
    offsets: dict[int, int] = {}
    total = 0
    for partition in sorted(counts):
        offsets[partition] = total
        total += counts[partition]

    states = df.mapInArrow(functools.partial(_collect, settings, offsets, counts), _STATES).rdd.map(_tag)
    for _ in range(depth):
        n = states.getNumPartitions()
        if n <= 1:
            break
        groups = -(-n // split_every)
        states = (
            states.mapPartitionsWithIndex(functools.partial(_keyed, groups))
            .groupByKey(groups)
            .map(functools.partial(_merge_group, settings))
        )

    acc = driver.accumulator()
    try:
        # Computed side by side and kept on the executors' disks, then fetched one partition at a time.
        states = states.persist(pyspark.StorageLevel.DISK_ONLY)
        try:
            try:
                states.count()
            except Exception as exc:
                if _CHANGED not in str(exc):
                    raise
                detail = str(exc)[str(exc).index(_CHANGED) + len(_CHANGED) :].split("\n")[0]
                raise RuntimeError(
                    "the DataFrame gave other rows on its second pass than on its first"
                    f"{detail}; cache() or checkpoint() it first"
                ) from None
            for part_rows, state in states.toLocalIterator():
                changed = [(p, counts.get(p, 0), n) for p, n in part_rows.items() if n != counts.get(p, 0)]
                if changed:
                    raise RuntimeError(
                        "the DataFrame gave other rows on its second pass than on its first "
                        f"(partition, first rows, second rows): {changed[:5]}; cache() or checkpoint() it first"
                    )
                acc.add_bytes(state)
        finally:
            states.unpersist()
        if acc.n_rows != total:
            raise RuntimeError(
                f"the DataFrame gave {acc.n_rows} rows on its second pass and {total} on its first; "
                "cache() or checkpoint() it first"
            )
        if total == 0:
            # No rows: the columns still count.
            acc.add(_empty_table(df), 0)
        return acc
    except BaseException:
        # Also on Ctrl-C: the state and its spill files go now.
        del acc
        raise


def _empty_table(df: Any) -> pa.Table:
    """No rows, the DataFrame's columns as Spark hands them to Arrow."""
    if hasattr(df, "toArrow"):  # Spark 4
        return df.limit(0).toArrow()
    from pyspark.sql.pandas.types import to_arrow_schema

    return to_arrow_schema(df.schema).empty_table()


def compare_drift(
    train_df: Any,
    test_df: Any,
    *,
    mean_shift_warn: float = 0.1,
    mean_shift_error: float = 0.3,
    std_shift_warn: float = 0.25,
    ks_d_warn: float = 0.1,
    ks_d_error: float = 0.2,
    category_tvd_warn: float = 0.1,
    category_tvd_error: float = 0.25,
    missingness_shift_warn: float = 0.05,
    small_sample_threshold: int = 30,
    cardinality_explosion_ratio: float = 2.0,
    entropy_shift_warn: float = 0.2,
    entropy_min_distinct: int = 3,
    mean_shift_near_zero_threshold: float = 1e-9,
    memory_limit: int | str | None = None,
    spill_dir: str | None = None,
    depth: int = 0,
    split_every: int = 8,
    threads: int | None = None,
    progress: ProgressArg = None,
) -> DriftReport:
    """Compare two Spark DataFrames: the report `qev_vetra.compare_drift` gives for their rows.

    Each side is collected into its own state as `validate` collects one;
    the mean and standard-deviation figures (E9030/E9031) use an exactly
    rounded sum (see the README).

    Parameters
    ----------
    train_df, test_df
        pyspark.sql.DataFrames (classic, not Spark Connect).
    mean_shift_warn, mean_shift_error, std_shift_warn, ks_d_warn, ks_d_error,
    category_tvd_warn, category_tvd_error, missingness_shift_warn,
    small_sample_threshold, cardinality_explosion_ratio, entropy_shift_warn,
    entropy_min_distinct, mean_shift_near_zero_threshold
        As for `qev_vetra.compare_drift`.
    memory_limit, spill_dir, depth, split_every
        As for `validate`, for each side.
    threads
        Threads of the comparison on the driver (None: all cores).
    progress
        The comparison's progress on the driver, as for `qev_vetra.compare_drift`.
    """
    need("pyspark.sql", "spark", "qev_vetra.spark")
    given = check_drift_keywords(locals(), spill_dir_here=False)
    _check_tree(depth, split_every)
    _check_frame(train_df, "train_df", "compare_drift")
    _check_frame(test_df, "test_df", "compare_drift")

    driver = drift_settings(given.memory_limit, given.spill_dir, given.threads)
    train = collect(train_df, driver, depth=depth, split_every=split_every)
    try:
        test = collect(test_df, driver, depth=depth, split_every=split_every)
        try:
            return drift(train, test, config=given.config, threads=given.threads, progress=progress)
        finally:
            del test
    finally:
        # Also on failure or Ctrl-C: the states and their spill files go now.
        del train
