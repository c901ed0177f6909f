"""Validation of a Dask DataFrame on the scheduler that runs it.

    import dask.dataframe as dd, qev_vetra.dask
    report = qev_vetra.dask.validate(dd.read_parquet("events/"), key_column="event_id")

Each partition is collected into one state where it is computed and
serialized. The states are merged in a tree: with `split_every`, tasks on the
workers first merge that many states each; the root is the client, which takes
the states as they finish (on a distributed cluster) or in waves of as many
as there are cores (local schedulers) into its accumulator, spilling past
`memory_limit`, and judges it. Global row numbers (in the duplicate and key
findings) follow the partition order, from a first pass over the partitions'
lengths, which also finds the type of every object column over the whole frame
(a partition holding only None has none); both passes must see the same rows
(a mismatch raises RuntimeError). Any scheduler works: the threaded default,
processes, or a `distributed` cluster when a Client is active.

Needs dask (`pip install 'qev-vetra[dask]'`).
"""

from __future__ import annotations

import os
from typing import Any, Iterator, Mapping, Sequence

from ._api import ProgressArg
from ._input import as_table
from ._partial import Settings, check_drift_keywords, check_keywords, drift, drift_settings, judge, need
from ._report import Report
from ._results import DriftReport
from ._rules import Rule

__all__ = ["compare_drift", "validate"]


def _probe(part: Any, object_columns: Sequence[str]) -> tuple[int, dict[str, Any]]:
    """The partition's length and the Arrow type each object column takes in it."""
    import pyarrow as pa

    return len(part), {name: pa.array(part[name], from_pandas=True).type for name in object_columns}


def _column_types(probes: Sequence[dict[str, Any]]) -> dict[str, Any]:
    """The type of each object column over the whole frame, as one conversion of
    every row would infer it: a partition holding only None adds nothing, the
    others' types are unified (int64 with double gives double)."""
    import pyarrow as pa

    out: dict[str, Any] = {}
    names = {name for types in probes for name in types}
    for name in sorted(names):
        seen = [t for types in probes if (t := types.get(name)) is not None and not pa.types.is_null(t)]
        if not seen:
            continue
        try:
            out[name] = pa.unify_schemas(
                [pa.schema([pa.field(name, t)]) for t in seen], promote_options="permissive"
            ).field(name).type
        except (pa.ArrowException, TypeError):
            kinds = sorted({str(t) for t in seen})
            raise TypeError(
                f"column `{name}` holds {kinds[0]} in one partition and {kinds[1]} in another; "
                "cast it to one type (e.g. ddf.astype)"
            ) from None
    return out


def _partition_table(part: Any, types: Mapping[str, Any]) -> Any:
    """`part` as a table, its object columns cast to their whole-frame types."""
    data = as_table(part, "partition")
    if not types:
        return data
    import pyarrow as pa

    table = data if isinstance(data, pa.Table) else pa.table(data)
    for name, want in types.items():
        i = table.schema.get_field_index(name)
        if i >= 0 and table.schema.field(i).type != want:
            table = table.set_column(i, pa.field(name, want), table.column(i).cast(want))
    return table


def _collect(
    settings: Settings, part: Any, index: int, start: int, expected: int, types: Mapping[str, Any]
) -> tuple[dict[int, int], bytes]:
    if len(part) != expected:
        raise RuntimeError(
            "the DataFrame gave other rows on its second pass than on its first "
            f"(partition {index}: {expected} rows, then {len(part)}); persist() it first"
        )
    acc = settings.accumulator()
    if len(part):
        # An empty partition adds nothing (its object columns would have no type).
        acc.add(_partition_table(part, types), start)
    return {index: len(part)}, bytes(acc.to_bytes())


def _merge(settings: Settings, *states: tuple[dict[int, int], bytes]) -> tuple[dict[int, int], bytes]:
    rows: dict[int, int] = {}
    for part_rows, _ in states:
        rows.update(part_rows)
    return rows, settings.merged(state for _, state in states)


def _finished(dask: Any, tasks: list[Any]) -> Iterator[tuple[dict[int, int], bytes]]:
    """The tasks' results, without holding all of them at once."""
    try:
        from distributed import as_completed, default_client

        client = default_client()  # type: ignore[no-untyped-call]
    except (ImportError, ValueError):
        client = None
    if client is not None:
        for future in as_completed(client.compute(tasks)):  # type: ignore[no-untyped-call]
            result = future.result()
            future.release()
            yield result
        return
    wave = os.cpu_count() or 1
    for i in range(0, len(tasks), wave):
        yield from dask.compute(*tasks[i : i + wave])


def validate(
    ddf: Any,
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
    split_every: int | None = None,
    threads: int | None = None,
    progress: ProgressArg = None,
) -> Report:
    """Validate a Dask DataFrame: the report `qev_vetra.validate` gives for ``ddf.compute()``.

    The distribution-shape figures use an exactly rounded sum (see the README).

    Parameters
    ----------
    ddf
        A dask.dataframe.DataFrame (partitions of pandas frames).
    label, key_column, expected_schema, strict_extra, rules, near_constant_threshold,
    high_cardinality_ratio, duplicate_sample_cap, auto_detect_sentinels,
    additional_sentinels, per_value_lineage
        As for `qev_vetra.validate`.
    memory_limit
        Per state accumulator (one per partition and merge, one on the
        client): bytes or text ("2GB") kept in memory before the state spills
        to files; None keeps it in memory.
    spill_dir
        Directory for spilled states on every worker and the client (it must
        exist there); None uses a private temporary directory.
    split_every
        How many partition states one merge task on the workers combines
        (>= 2) before the client merges the rest; None: every partition's
        state goes to the client. Worth it when the same values repeat across
        partitions.
    threads
        Threads of the judge on the client (None: all cores).
    progress
        The judge's progress on the client, as for `qev_vetra.validate`.
    """
    need("dask", "dask", "qev_vetra.dask")
    need("dask.dataframe", "dask", "qev_vetra.dask")
    given = check_keywords(locals(), spill_dir_here=False)
    _check_split_every(split_every)
    _check_frame(ddf, "ddf")

    driver = Settings(given.options["duplicate_sample_cap"], given.memory_limit, given.spill_dir, given.threads)
    acc = collect(ddf, driver, split_every=split_every)
    try:
        return judge(acc, label=given.label, options=given.options, threads=given.threads, progress=progress)
    finally:
        # Also on failure or Ctrl-C: the state and its spill files go now.
        del acc


def _check_split_every(split_every: Any) -> None:
    if split_every is not None:
        if isinstance(split_every, bool) or not isinstance(split_every, int):
            raise TypeError(f"split_every must be an int or None, got {type(split_every).__name__}")
        if split_every < 2:
            raise ValueError(f"split_every must be at least 2, got {split_every}")


def _check_frame(ddf: Any, keyword: str) -> None:
    dd = need("dask.dataframe", "dask", "qev_vetra.dask")
    if not isinstance(ddf, dd.DataFrame):
        kind = f"{type(ddf).__module__}.{type(ddf).__name__}"
        raise TypeError(f"{keyword} must be a dask.dataframe.DataFrame, got {kind}")


def collect(ddf: Any, driver: Settings, *, split_every: int | None) -> Any:
    """A new accumulator made with `driver`'s settings holding every row of `ddf`
    (its columns even when it has no row), collected where the partitions are
    computed with the same settings on one thread. On failure nothing of the
    state is left behind."""
    dask = need("dask", "dask", "qev_vetra.dask")
    settings = Settings(driver.duplicate_sample_cap, driver.memory_limit, driver.spill_dir, 1)
    # First pass: the partitions' lengths (for global row numbers) and the
    # types of their object columns, which a partition alone cannot tell
    # (one holding only None has none).
    parts = ddf.to_delayed()
    object_columns = [str(name) for name, dtype in ddf.dtypes.items() if dtype == object]
    probes = dask.compute(*[dask.delayed(_probe, pure=True)(part, object_columns) for part in parts])
    lengths = [int(n) for n, _ in probes]
    types = _column_types([t for _, t in probes])
    collect_part = dask.delayed(_collect, pure=True)
    merge = dask.delayed(_merge, pure=True)
    level = []
    start = 0
    for index, (part, n) in enumerate(zip(parts, lengths)):
        level.append(collect_part(settings, part, index, start, n, types))
        start += n
    if split_every is not None and len(level) > 1:
        level = [merge(settings, *level[i : i + split_every]) for i in range(0, len(level), split_every)]

    acc = driver.accumulator()
    try:
        for part_rows, state in _finished(dask, level):
            changed = [(i, lengths[i], n) for i, n in part_rows.items() if n != lengths[i]]
            if changed:
                raise RuntimeError(
                    "the DataFrame gave other rows on its second pass than on its first "
                    f"(partition, first rows, second rows): {changed[:5]}; persist() it first"
                )
            acc.add_bytes(state)
        if acc.n_rows != start:
            raise RuntimeError(
                f"the DataFrame gave {acc.n_rows} rows on its second pass and {start} on its first; "
                "persist() it first"
            )
        if start == 0:
            # No rows: the columns still count.
            acc.add(as_table(ddf._meta, "ddf"), 0)
        return acc
    except BaseException:
        # Also on Ctrl-C: the state and its spill files go now.
        del acc
        raise


def compare_drift(
    train_ddf: Any,
    test_ddf: Any,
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
    split_every: int | None = None,
    threads: int | None = None,
    progress: ProgressArg = None,
) -> DriftReport:
    """Compare two Dask DataFrames: the report `qev_vetra.compare_drift` gives for
    ``train_ddf.compute()`` and ``test_ddf.compute()``.

    Each side is collected into its own state as `validate` collects one;
    the mean and standard-deviation figures (E9030/E9031) use an exactly
    rounded sum (see the README).

    Parameters
    ----------
    train_ddf, test_ddf
        dask.dataframe.DataFrames (partitions of pandas frames).
    mean_shift_warn, mean_shift_error, std_shift_warn, ks_d_warn, ks_d_error,
    category_tvd_warn, category_tvd_error, missingness_shift_warn,
    small_sample_threshold, cardinality_explosion_ratio, entropy_shift_warn,
    entropy_min_distinct, mean_shift_near_zero_threshold
        As for `qev_vetra.compare_drift`.
    memory_limit, spill_dir, split_every
        As for `validate`, for each side.
    threads
        Threads of the comparison on the client (None: all cores).
    progress
        The comparison's progress on the client, as for `qev_vetra.compare_drift`.
    """
    need("dask", "dask", "qev_vetra.dask")
    need("dask.dataframe", "dask", "qev_vetra.dask")
    given = check_drift_keywords(locals(), spill_dir_here=False)
    _check_split_every(split_every)
    _check_frame(train_ddf, "train_ddf")
    _check_frame(test_ddf, "test_ddf")

    driver = drift_settings(given.memory_limit, given.spill_dir, given.threads)
    train = collect(train_ddf, driver, split_every=split_every)
    try:
        test = collect(test_ddf, driver, split_every=split_every)
        try:
            return drift(train, test, config=given.config, threads=given.threads, progress=progress)
        finally:
            del test
    finally:
        # Also on failure or Ctrl-C: the states and their spill files go now.
        del train
