"""Reading data files into Arrow record batches.

Formats come from the file suffix (or are forced): CSV and TSV (also gzip- or
zstd-compressed), Parquet, JSON Lines and Arrow IPC / Feather. Every reader
yields record batches, so a caller can keep memory bounded. Any problem with a
file (missing, unreadable, not the format it claims, cut short) raises
`InputError` with one line naming the file; nothing read before the error is
handed out as a complete table.
"""

from __future__ import annotations

import os
from dataclasses import dataclass
from typing import Iterator, Sequence

import pyarrow as pa

FORMATS = ("csv", "tsv", "parquet", "jsonl", "arrow")

_SUFFIXES = {
    ".csv": "csv",
    ".tsv": "tsv",
    ".tab": "tsv",
    ".parquet": "parquet",
    ".pq": "parquet",
    ".jsonl": "jsonl",
    ".ndjson": "jsonl",
    ".arrow": "arrow",
    ".feather": "arrow",
    ".ipc": "arrow",
}
_COMPRESSION = {".gz": "gzip", ".gzip": "gzip", ".zst": "zstd", ".zstd": "zstd"}

# CSV type inference looks at the first block only; a generous block makes a
# late "3.5" in a column of integers much less likely to stop a long read. The
# reader keeps many blocks in flight, so bounded-memory reads infer the types
# from one such block and then parse in small blocks with those types fixed.
CSV_BLOCK_SIZE = 16 << 20
BOUNDED_BLOCK_SIZE = 1 << 20


class InputError(Exception):
    """A file that cannot be read as data. The message is one line, naming the file."""


@dataclass(frozen=True)
class Source:
    path: str
    format: str
    compression: str | None
    size: int


# Rows per record batch the readers yield.
BATCH_ROWS = 65536


def describe(path: str, forced: str | None = None) -> Source:
    """Which reader a path needs; fails for paths that are not readable files."""
    if not os.path.exists(path):
        raise InputError(f"{path}: no such file")
    if os.path.isdir(path):
        raise InputError(f"{path}: is a directory, not a data file")
    if not os.access(path, os.R_OK):
        raise InputError(f"{path}: permission denied")
    name = os.path.basename(path).lower()
    stem, ext = os.path.splitext(name)
    compression = _COMPRESSION.get(ext)
    if compression is not None:
        ext = os.path.splitext(stem)[1]
    fmt = forced or _SUFFIXES.get(ext)
    if fmt is None:
        raise InputError(
            f"{path}: cannot tell the format from the suffix {ext or '(none)'!r}; "
            f"use --format-in {{{','.join(FORMATS)}}}"
        )
    if compression is not None and fmt not in ("csv", "tsv", "jsonl"):
        raise InputError(f"{path}: {compression}-compressed {fmt} files are not supported")
    return Source(path, fmt, compression, os.path.getsize(path))


def _first_line(exc: BaseException) -> str:
    text = str(exc).strip().splitlines()
    return text[0] if text else type(exc).__name__


def iter_batches(
    src: Source, columns: Sequence[str] | None = None, batch_rows: int = BATCH_ROWS, bounded: bool = False
) -> Iterator[pa.RecordBatch]:
    """Record batches of one file, in file order.

    `columns` selects and orders columns; a name the file lacks is an error.
    Raises InputError for anything wrong with the file, also midway through.
    """
    try:
        yield from _batches(src, columns, batch_rows, bounded)
    except InputError:
        raise
    except (pa.ArrowInvalid, pa.ArrowNotImplementedError, pa.ArrowTypeError, pa.ArrowKeyError) as exc:
        raise InputError(f"{src.path}: malformed {src.format} data: {_first_line(exc)}") from None
    except (OSError, EOFError, UnicodeDecodeError) as exc:
        raise InputError(f"{src.path}: cannot read: {_first_line(exc)}") from None


def _empty(schema: pa.Schema) -> pa.RecordBatch:
    return pa.record_batch([pa.array([], type=f.type) for f in schema], schema=schema)


def _select(batch: pa.RecordBatch, columns: Sequence[str] | None, path: str) -> pa.RecordBatch:
    if columns is None:
        return batch
    names = batch.schema.names
    missing = [c for c in columns if c not in names]
    if missing:
        raise InputError(f"{path}: no column named {missing[0]!r} (columns: {', '.join(names)})")
    return batch.select(list(columns))


def _csv_types(src: Source, parse: pa.csv.ParseOptions) -> dict[str, pa.DataType]:
    from pyarrow import csv

    # Only the head is read (a reader on the whole file would read ahead far past it).
    with pa.input_stream(src.path, compression=src.compression) as stream:
        head = stream.read(CSV_BLOCK_SIZE)
    if len(head) == CSV_BLOCK_SIZE:
        cut = head.rfind(b"\n")
        head = head[: cut + 1] if cut > 0 else head
    table = csv.read_csv(
        pa.BufferReader(head), read_options=csv.ReadOptions(block_size=CSV_BLOCK_SIZE + 1), parse_options=parse
    )
    # A column empty throughout the head is read as text rather than failing later.
    return {f.name: (pa.string() if pa.types.is_null(f.type) else f.type) for f in table.schema}


def _batches(
    src: Source, columns: Sequence[str] | None, batch_rows: int, bounded: bool
) -> Iterator[pa.RecordBatch]:
    if src.format in ("csv", "tsv"):
        from pyarrow import csv

        parse = csv.ParseOptions(delimiter="\t" if src.format == "tsv" else ",")
        if bounded:
            read = csv.ReadOptions(block_size=BOUNDED_BLOCK_SIZE)
            convert = csv.ConvertOptions(column_types=_csv_types(src, parse))
        else:
            read, convert = csv.ReadOptions(block_size=CSV_BLOCK_SIZE), csv.ConvertOptions()
        stream = pa.input_stream(src.path, compression=src.compression)
        reader = csv.open_csv(stream, read_options=read, parse_options=parse, convert_options=convert)
        try:
            n = 0
            for n, batch in enumerate(reader, 1):
                yield _select(batch, columns, src.path)
            if n == 0:  # a header and no rows: the columns still count
                yield _select(_empty(reader.schema), columns, src.path)
        finally:
            stream.close()
    elif src.format == "parquet":
        import pyarrow.parquet as pq

        pf = pq.ParquetFile(src.path)
        names = pf.schema_arrow.names
        if columns is not None:
            missing = [c for c in columns if c not in names]
            if missing:
                raise InputError(f"{src.path}: no column named {missing[0]!r} (columns: {', '.join(names)})")
        n = 0
        for n, batch in enumerate(pf.iter_batches(batch_size=batch_rows, columns=list(columns) if columns else None), 1):
            yield _select(batch, columns, src.path)
        if n == 0:
            yield _select(_empty(pf.schema_arrow), columns, src.path)
    elif src.format == "jsonl":
        from pyarrow import json as pajson

        stream = pa.input_stream(src.path, compression=src.compression)
        try:
            reader = pajson.open_json(stream, read_options=pajson.ReadOptions(block_size=CSV_BLOCK_SIZE))
            n = 0
            for n, batch in enumerate(reader, 1):
                yield _select(batch, columns, src.path)
            if n == 0:
                yield _select(_empty(reader.schema), columns, src.path)
        finally:
            stream.close()
    elif src.format == "arrow":
        yield from _arrow_batches(src, columns)
    else:
        raise InputError(f"{src.path}: unknown input format {src.format!r}")


def _arrow_batches(src: Source, columns: Sequence[str] | None) -> Iterator[pa.RecordBatch]:
    # Arrow IPC comes in two framings: the random-access file (Feather v2) and the stream.
    with pa.memory_map(src.path) as source:
        try:
            reader = pa.ipc.open_file(source)
        except pa.ArrowInvalid:
            reader = None
        if reader is not None:
            for i in range(reader.num_record_batches):
                yield _select(reader.get_batch(i), columns, src.path)
            if reader.num_record_batches == 0:
                yield _select(_empty(reader.schema), columns, src.path)
            return
        source.seek(0)
        stream_reader = pa.ipc.open_stream(source)
        n = 0
        for n, batch in enumerate(stream_reader, 1):
            yield _select(batch, columns, src.path)
        if n == 0:
            yield _select(_empty(stream_reader.schema), columns, src.path)
