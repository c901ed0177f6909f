"""Arrow columns as the plain column dict the `_qev_vetra` entry points take.

The engine's dict form knows four kinds: Int, Float, Bool (NumPy arrays) and
Str (a Python list of str). Arrow types map onto them as follows: signed
integers and unsigned ones up to 32 bits -> Int; uint64 -> Int when every value
fits, else Float; floating and decimal -> Float; bool -> Bool; strings,
dictionaries (decoded) and everything else (its text form) -> Str; dates,
times, timestamps and durations -> Int in their own unit (days, seconds, ...),
so that ranges and outliers apply and no date is taken for a category. Arrow nulls of Float columns become NaN; nulls of the other
kinds get the kind's fill value (0, false, "") and are declared missing through
the returned null-mask row indices, so they are counted as missing, never as
values.
"""

from __future__ import annotations

import json
from typing import Any

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

INT64_MAX = (1 << 63) - 1


def _null_rows(arr: pa.ChunkedArray | pa.Array, offset: int) -> list[int]:
    if arr.null_count == 0:
        return []
    idx = np.flatnonzero(arr.is_null().to_numpy(zero_copy_only=False))
    return (idx + offset).tolist()


def _text(value: Any) -> str:
    if value is None:
        return ""
    if isinstance(value, bytes):
        return value.decode("utf-8", "backslashreplace")
    if isinstance(value, str):
        return value
    try:
        return json.dumps(value, default=str, ensure_ascii=False, sort_keys=True)
    except (TypeError, ValueError):
        return str(value)


def column_kind(t: pa.DataType) -> str:
    """The engine kind ("Int", "Float", "Bool", "Str") an Arrow type becomes."""
    if pa.types.is_integer(t):
        return "Int"
    if pa.types.is_floating(t) or pa.types.is_decimal(t) or pa.types.is_null(t):
        return "Float"
    if pa.types.is_boolean(t):
        return "Bool"
    return "Str"


def convert_column(arr: pa.ChunkedArray | pa.Array, offset: int = 0) -> tuple[Any, list[int]]:
    """(engine column value, null row indices shifted by `offset`)."""
    t = arr.type
    n = len(arr)
    if pa.types.is_null(t):
        return np.full(n, np.nan), []
    if pa.types.is_integer(t):
        nulls = _null_rows(arr, offset)
        if t == pa.uint64():
            mx = pc.max(arr).as_py()
            if mx is not None and mx > INT64_MAX:
                return pc.cast(arr, pa.float64(), safe=False).to_numpy(zero_copy_only=False).astype(np.float64), []
        filled = pc.fill_null(pc.cast(arr, pa.int64()), 0)
        return np.ascontiguousarray(filled.to_numpy(zero_copy_only=False), dtype=np.int64), nulls
    if pa.types.is_floating(t) or pa.types.is_decimal(t):
        vals = pc.cast(arr, pa.float64(), safe=False).to_numpy(zero_copy_only=False)
        return np.ascontiguousarray(vals, dtype=np.float64), []
    if pa.types.is_boolean(t):
        nulls = _null_rows(arr, offset)
        filled = pc.fill_null(arr, False)
        return np.ascontiguousarray(filled.to_numpy(zero_copy_only=False), dtype=np.bool_), nulls
    nulls = _null_rows(arr, offset)
    if pa.types.is_temporal(t):
        width = pa.int32() if t in (pa.date32(), pa.time32("s"), pa.time32("ms")) else pa.int64()
        ints = pc.fill_null(pc.cast(pc.cast(arr, width), pa.int64()), 0)
        return np.ascontiguousarray(ints.to_numpy(zero_copy_only=False), dtype=np.int64), nulls
    if pa.types.is_dictionary(t):
        arr = pc.cast(arr, t.value_type)
        t = arr.type
    if pa.types.is_string(t) or pa.types.is_large_string(t):
        values = pc.fill_null(arr, "").to_pylist()
    elif pa.types.is_string_view(t):
        values = pc.fill_null(pc.cast(arr, pa.string()), "").to_pylist()
    else:
        values = [_text(v) for v in arr.to_pylist()]
    return values, nulls


def table_to_columns(
    table: pa.Table | pa.RecordBatch, offset: int = 0
) -> tuple[dict[str, Any], dict[str, list[int]]]:
    """(column dict in table order, null masks of the columns that hold nulls)."""
    data: dict[str, Any] = {}
    masks: dict[str, list[int]] = {}
    for name, col in zip(table.schema.names, table.columns):
        value, nulls = convert_column(col, offset)
        data[name] = value
        if nulls:
            masks[name] = nulls
    return data, masks


def _json_texts(arr: pa.ChunkedArray) -> pa.Array:
    return pa.array(
        [None if v is None else _text(v) for v in arr.to_pylist()], type=pa.string()
    )


def _binary_texts(arr: pa.ChunkedArray) -> pa.ChunkedArray | pa.Array:
    try:
        return pc.cast(arr, pa.string())
    except (pa.ArrowInvalid, pa.ArrowNotImplementedError):
        return pa.array([None if v is None else _text(v) for v in arr.to_pylist()], type=pa.string())


def normalise_table(table: pa.Table) -> tuple[pa.Table, list[str]]:
    """The table with every column in a type the engine reads, and what changed.

    Files carry types the engine has no column for; the command line checks
    them in the nearest form instead of refusing the file: decimals as
    float64, binary as text, nested values (lists, structs, maps) as their
    JSON text, times of day as int64 in their unit, and uint64 columns with
    values past the int64 range as float64."""
    notes = []
    cols = []
    fields = []
    for field, col in zip(table.schema, table.columns):
        t = field.type
        new = None
        if pa.types.is_decimal(t):
            new, what = pc.cast(col, pa.float64(), safe=False), "float64"
        elif pa.types.is_binary(t) or pa.types.is_large_binary(t) or pa.types.is_fixed_size_binary(t):
            new, what = _binary_texts(col), "text"
        elif pa.types.is_nested(t) or pa.types.is_interval(t):
            new, what = _json_texts(col), "JSON text"
        elif pa.types.is_time(t):
            width = pa.int32() if pa.types.is_time32(t) else pa.int64()
            new, what = pc.cast(pc.cast(col, width), pa.int64()), f"int64 ({t.unit} since midnight)"
        elif t == pa.uint64():
            mx = pc.max(col).as_py()
            if mx is not None and mx > INT64_MAX:
                new, what = pc.cast(col, pa.float64(), safe=False), "float64 (values past the int64 range)"
        if new is None:
            cols.append(col)
            fields.append(field)
            continue
        notes.append(f"column {field.name!r} ({t}) checked as {what}")
        cols.append(new)
        fields.append(pa.field(field.name, new.type, nullable=True))
    if not notes:
        return table, []
    return pa.Table.from_arrays(cols, schema=pa.schema(fields)), notes
