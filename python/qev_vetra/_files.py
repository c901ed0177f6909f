"""validate_files and compare_drift_files: the full checks, and drift, on
Parquet or CSV files larger than memory.

The files are read with pyarrow.dataset in record batches, in file order and
row order; every batch goes into one state accumulator with the global number
of its first row. Once the state outgrows its share of `memory_limit` its
sorted runs are written to files under `spill_dir`; the judge then reads them
back in streaming passes. The report is the one `validate` gives for the
concatenated rows (see the README for the distribution-shape figures).
Drift collects each side into its own accumulator the same way and compares
the two states.
"""

from __future__ import annotations

import operator
import os
import sys
import time
from typing import Any, Callable, Iterator, Mapping, Sequence, Union

import pyarrow as pa

from ._api import ProgressArg
from ._partial import Settings, check_drift_keywords, check_keywords, drift, drift_settings, judge
from ._report import Report
from ._results import DriftReport
from ._rules import Rule

FORMATS = ("parquet", "csv")
_SUFFIXES = {".parquet": "parquet", ".pq": "parquet", ".csv": "csv"}
PathArg = Union[str, "os.PathLike[str]"]


def _kind(value: Any) -> str:
    return type(value).__name__


def _first_line(exc: BaseException) -> str:
    lines = str(exc).strip().splitlines()
    return lines[0] if lines else type(exc).__name__


def _format_of(path: str) -> str | None:
    return _SUFFIXES.get(os.path.splitext(path)[1].lower())


def _paths(value: Any, keyword: str) -> list[str]:
    if isinstance(value, (str, os.PathLike)):
        items = [value]
    elif isinstance(value, (bytes, Mapping)) or not hasattr(value, "__iter__"):
        raise TypeError(
            f"{keyword} must be a path, a sequence of paths or a pyarrow.dataset.Dataset, got {_kind(value)}"
        )
    else:
        items = list(value)
    paths = []
    for item in items:
        if not isinstance(item, (str, os.PathLike)) or not isinstance(os.fspath(item), str):
            raise TypeError(f"{keyword} must hold file or directory paths (str or os.PathLike), got {_kind(item)}")
        paths.append(os.fspath(item))
    if not paths:
        raise ValueError(f"{keyword} is empty: give at least one file or directory")
    return paths


def _files(paths: list[str], forced: str | None) -> tuple[list[str], str]:
    """Every data file named or found under a named directory (sorted there), and their format."""
    files: list[str] = []
    for path in paths:
        if not os.path.exists(path):
            raise FileNotFoundError(f"{path}: no such file or directory")
        if os.path.isdir(path):
            found = []
            for root, dirs, names in os.walk(path):
                dirs[:] = sorted(d for d in dirs if not d.startswith((".", "_")))
                for name in names:
                    if name.startswith((".", "_")):
                        continue
                    full = os.path.join(root, name)
                    if forced is not None or _format_of(full) is not None:
                        found.append(full)
            if not found:
                raise ValueError(f"{path}: the directory holds no .parquet, .pq or .csv file")
            files.extend(sorted(found))
        else:
            files.append(path)
    for f in files:
        if not os.access(f, os.R_OK):
            raise PermissionError(f"{f}: permission denied")
    if forced is not None:
        return files, forced
    formats = {_format_of(f) for f in files}
    if None in formats:
        odd = next(f for f in files if _format_of(f) is None)
        raise ValueError(f"{odd}: cannot tell the format from the file name; pass format='parquet' or format='csv'")
    if len(formats) > 1:
        raise ValueError("the files mix Parquet and CSV; validate one format at a time (or pass format=)")
    return files, formats.pop()  # type: ignore[return-value]


def _dataset(paths: list[str], fmt: str) -> Any:
    """The files as one dataset whose schema every file agrees with."""
    import pyarrow.dataset as ds

    files, fmt = _files(paths, fmt if fmt else None)
    schemas = []
    for f in files:
        try:
            fragment = ds.dataset(f, format=fmt)
            schemas.append(fragment.schema)
        except (pa.ArrowInvalid, pa.ArrowNotImplementedError, pa.ArrowTypeError, OSError) as exc:
            raise ValueError(f"{f}: not a readable {fmt} file: {_first_line(exc)}") from None
    names = schemas[0].names
    for f, schema in zip(files, schemas):
        if schema.names != names:
            raise ValueError(
                f"{f}: its columns ({', '.join(schema.names)}) differ from those of {files[0]} "
                f"({', '.join(names)}); every file must hold the same columns in the same order"
            )
    try:
        schema = pa.unify_schemas(schemas, promote_options="permissive")
    except (pa.ArrowInvalid, pa.ArrowTypeError) as exc:
        raise ValueError(f"the files' column types do not agree: {_first_line(exc)}") from None
    return ds.dataset(files, format=fmt, schema=schema)


def _batch_size(value: Any) -> int:
    if isinstance(value, bool) or not hasattr(value, "__index__"):
        raise TypeError(f"batch_size must be an int, got {_kind(value)}")
    n = operator.index(value)
    if not 1 <= n <= 2**31 - 1:
        raise ValueError(f"batch_size must be a positive number of rows (below 2**31), got {n}")
    return n


class _ReadProgress:
    """Rows read so far, on a terminal line or to a callable(done, total)."""

    def __init__(self, progress: Any, total: int, what: str) -> None:
        self.total = total
        self.what = what
        self.callback: Callable[[int, int], None] | None = None
        self.line = False
        self.last = 0.0
        if progress is True:
            stream = sys.stderr
            self.line = stream is not None and hasattr(stream, "isatty") and stream.isatty()
        elif callable(progress):
            self.callback = progress

    def __call__(self, done: int, final: bool = False) -> None:
        if self.callback is not None:
            self.callback(done, done if final else self.total)
        elif self.line:
            now = time.monotonic()
            if final or now - self.last >= 0.1:
                self.last = now
                of = f" of {self.total:,}" if self.total else ""
                sys.stderr.write(f"\r{self.what}: read {done:,}{of} rows")
                if final:
                    sys.stderr.write("\n")
                sys.stderr.flush()


def _batches(dataset: Any, batch_size: int, bounded: bool) -> Iterator[pa.RecordBatch]:
    """The rows in file order and row order, one file after the other (so an error names its file)."""
    import pyarrow.dataset as ds

    readahead = dict(batch_readahead=1) if bounded else {}
    if not isinstance(dataset, ds.FileSystemDataset):
        sources = [(None, dataset)]
    else:
        sources = [(fragment.path, fragment) for fragment in dataset.get_fragments()]
    for path, source in sources:
        scan = dict(batch_size=batch_size, use_threads=True, **readahead)
        if path is not None:
            scan["schema"] = dataset.schema
        try:
            if bounded and path is not None and _plain_parquet(dataset, source):
                yield from _parquet_batches(dataset.filesystem, path, batch_size)
            else:
                yield from source.to_batches(**scan)
        except (pa.ArrowInvalid, pa.ArrowNotImplementedError, pa.ArrowTypeError, pa.ArrowKeyError) as exc:
            where = f"{path}: " if path is not None else ""
            raise ValueError(f"{where}cannot read the data: {_first_line(exc)}") from None


def _plain_parquet(dataset: Any, fragment: Any) -> bool:
    """True for a whole Parquet file whose own schema is the dataset's (nothing to cast or add)."""
    import pyarrow.dataset as ds

    return (
        isinstance(fragment, ds.ParquetFileFragment)
        and fragment.num_row_groups == fragment.metadata.num_row_groups
        and fragment.partition_expression.equals(ds.scalar(True))
        and fragment.physical_schema.equals(dataset.schema)
    )


def _parquet_batches(filesystem: Any, path: str, batch_size: int) -> Iterator[pa.RecordBatch]:
    """One Parquet file's rows read page by page: the dataset scanner buffers
    whole row groups and reads ahead (a few hundred MB for 1M-row groups),
    this holds about one batch's columns."""
    import pyarrow.parquet as pq

    with filesystem.open_input_file(path) as f:
        reader = pq.ParquetFile(f, pre_buffer=False, buffer_size=1 << 20)
        yield from reader.iter_batches(batch_size=batch_size, use_threads=False)


# What a validate_files run holds beside its state: the interpreter with
# pyarrow and this package (~150 MB), the Parquet read buffers, and per
# batch row the batch, its engine copy and the collect scratch (measured
# ~350 B at the default batch size, with margin).
_FIXED_RESERVE = 160 * 2**20
_RESERVE_PER_BATCH_ROW = 400


def _state_share(memory_limit: int, rows_per_batch: int) -> int:
    """The bytes of collected state kept in memory under `memory_limit`: half of
    what the reserve leaves (the other half covers merges and the judge's
    passes), never less than an eighth of the budget."""
    rest = memory_limit - _FIXED_RESERVE - _RESERVE_PER_BATCH_ROW * rows_per_batch
    return max(rest // 2, memory_limit // 8, 1)


def validate_files(
    paths_or_dataset: Any,
    *,
    format: str | None = None,
    batch_size: int = 262144,
    memory_limit: int | str | None = None,
    spill_dir: PathArg | None = None,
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
    threads: int | None = None,
    progress: ProgressArg = None,
) -> Report:
    """Validate Parquet or CSV files as one table, reading them in record batches.

    The report equals `validate` on all rows of the files concatenated in
    order (files in the order given; the files of a directory in name order),
    except the distribution-shape figures, which use an exactly rounded sum
    (see the README). The rows never need to fit in memory: the collected
    state is spilled to files once it outgrows its budget.

    Parameters
    ----------
    paths_or_dataset
        A file or directory path, a sequence of them, or a
        ``pyarrow.dataset.Dataset`` (read as it is, in its own order; pass
        ``pyarrow.dataset.dataset(path, partitioning="hive")`` to keep the
        columns of a hive-partitioned directory's names).
    format
        "parquet" or "csv"; None tells it from the suffixes (.parquet, .pq, .csv).
    batch_size
        Rows per record batch read.
    memory_limit
        The memory budget, in bytes or as text ("2GB", "512MiB"); from
        about 512MB up the peak memory of the call stays under it. About
        260MB (at the default batch_size) is set aside for the interpreter,
        pyarrow, the read buffers and one batch; half of the rest bounds the
        collected state kept in memory, the other half is left to merging and
        judging. None keeps everything in memory.
    spill_dir
        An existing directory for the spilled state; None uses a private
        temporary directory. The files are removed when the call ends.
    label, key_column, expected_schema, strict_extra, rules, near_constant_threshold,
    high_cardinality_ratio, duplicate_sample_cap, auto_detect_sentinels,
    additional_sentinels, per_value_lineage, threads
        As for `validate`.
    progress
        True for progress lines on stderr (a terminal), or a callable
        ``progress(done, total)``: first with the rows read and the row total
        (0 while the total is unknown, as for CSV), ending with done == total;
        then with the judge's work units, as `validate` reports them.

    Example
    -------
    >>> report = qev_vetra.validate_files("events/", memory_limit="4GB", key_column="event_id")   # doctest: +SKIP
    """
    given = check_keywords(locals(), spill_dir_here=True)
    rows_per_batch = _batch_size(batch_size)
    _check_format(format)
    _check_progress(progress)
    dataset = _source(paths_or_dataset, format, "paths_or_dataset")
    settings = Settings(
        duplicate_sample_cap=given.options["duplicate_sample_cap"],
        memory_limit=None if given.memory_limit is None else _state_share(given.memory_limit, rows_per_batch),
        spill_dir=given.spill_dir,
        threads=given.threads,
    )
    shown = _ReadProgress(progress, _total(dataset), "validate_files")
    acc = collect(dataset, settings, rows_per_batch, given.memory_limit is not None, shown)
    try:
        return judge(acc, label=given.label, options=given.options, threads=given.threads, progress=progress)
    finally:
        # Also when the run fails or is interrupted: the state and its spill
        # files go now, not when the traceback does.
        del acc


def _check_format(format: Any) -> None:
    if format is not None:
        if not isinstance(format, str):
            raise TypeError(f"format must be 'parquet', 'csv' or None, got {_kind(format)}")
        if format not in FORMATS:
            raise ValueError(f"format must be 'parquet', 'csv' or None, got {format!r}")


def _check_progress(progress: Any) -> None:
    if progress is not None and not isinstance(progress, bool) and not callable(progress):
        raise TypeError(f"progress must be None, True/False or a callable(done, total), got {_kind(progress)}")


def _source(paths_or_dataset: Any, format: str | None, keyword: str) -> Any:
    """The dataset to read: the one given, or one over the named files."""
    import pyarrow.dataset as ds

    if isinstance(paths_or_dataset, ds.Dataset):
        if format is not None:
            raise ValueError("format applies to paths; a pyarrow.dataset.Dataset already has its format")
        return paths_or_dataset
    return _dataset(_paths(paths_or_dataset, keyword), format)  # type: ignore[arg-type]


def _total(dataset: Any) -> int:
    """The dataset's rows when the files say so without reading them (Parquet footers), else 0."""
    import pyarrow.dataset as ds

    if isinstance(dataset, ds.FileSystemDataset) and isinstance(dataset.format, ds.ParquetFileFormat):
        return int(dataset.count_rows())
    return 0


def collect(dataset: Any, settings: Settings, rows_per_batch: int, bounded: bool, shown: _ReadProgress) -> Any:
    """A new accumulator filled with every row of `dataset`, in order (its columns
    even when it has no row). On failure nothing of the state is left behind."""
    acc = settings.accumulator()
    try:
        offset = 0
        for batch in _batches(dataset, rows_per_batch, bounded):
            if batch.num_rows == 0:
                continue
            acc.add(batch, offset)
            offset += batch.num_rows
            shown(offset)
        if offset == 0:
            # No rows: the columns still count.
            acc.add(dataset.schema.empty_table(), 0)
        shown(offset, final=True)
        return acc
    except BaseException:
        # The state and its spill files go now, not when the traceback does.
        del acc
        raise


def compare_drift_files(
    train_paths: Any,
    test_paths: Any,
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
    format: str | None = None,
    batch_size: int = 262144,
    memory_limit: int | str | None = None,
    spill_dir: PathArg | None = None,
    threads: int | None = None,
    progress: ProgressArg = None,
) -> DriftReport:
    """Compare training files with test files, reading them in record batches.

    The report equals `compare_drift` on all rows of each side's files
    concatenated in order, except the mean and standard-deviation figures
    (E9030/E9031), which use an exactly rounded sum (see the README). Neither
    side needs to fit in memory.

    Parameters
    ----------
    train_paths, test_paths
        Each a file or directory path, a sequence of them, or a
        ``pyarrow.dataset.Dataset``, as for `validate_files`.
    mean_shift_warn, mean_shift_error, std_shift_warn, ks_d_warn, ks_d_error,
    category_tvd_warn, category_tvd_error, missingness_shift_warn,
    small_sample_threshold, cardinality_explosion_ratio, entropy_shift_warn,
    entropy_min_distinct, mean_shift_near_zero_threshold, threads
        As for `compare_drift`.
    format, batch_size, spill_dir
        As for `validate_files` (one format for both sides).
    memory_limit
        The memory budget, in bytes or as text ("2GB"); a quarter of it bounds
        each side's collected state kept in memory. None keeps everything in memory.
    progress
        True for progress lines on stderr (a terminal), or a callable
        ``progress(done, total)``: the train rows read, then the test rows
        read (as for `validate_files`), then the comparison's work units.

    Example
    -------
    >>> drift = qev_vetra.compare_drift_files("train/", "test/", memory_limit="4GB")   # doctest: +SKIP
    """
    given = check_drift_keywords(locals(), spill_dir_here=True)
    rows_per_batch = _batch_size(batch_size)
    _check_format(format)
    _check_progress(progress)
    train_set = _source(train_paths, format, "train_paths")
    test_set = _source(test_paths, format, "test_paths")
    settings = drift_settings(
        None if given.memory_limit is None else max(given.memory_limit // 4, 1), given.spill_dir, given.threads
    )
    bounded = given.memory_limit is not None
    train = collect(train_set, settings, rows_per_batch, bounded, _ReadProgress(progress, _total(train_set), "train"))
    try:
        test = collect(test_set, settings, rows_per_batch, bounded, _ReadProgress(progress, _total(test_set), "test"))
        try:
            return drift(train, test, config=given.config, threads=given.threads, progress=progress)
        finally:
            del test
    finally:
        # Also when the run fails or is interrupted: the states and their spill
        # files go now, not when the traceback does.
        del train
