"""Input normalisation: every accepted table shape, made readable by the engine.

The native reader takes anything that speaks the Arrow C stream interface
(`__arrow_c_stream__`) or a stream capsule; this module brings every other
accepted input to that form without copying data the reader can take as is:

- objects with `__arrow_c_stream__` (pandas >= 2.2, polars, pyarrow Table and
  RecordBatchReader, duckdb relations) pass through; a polars LazyFrame is
  collected first; a pandas frame whose index is an unnamed, non-range index
  (what filtering leaves behind) drops it, so the index never shows up as a
  column named `__index_level_0__`;
- objects with `__arrow_c_array__` of struct type (a RecordBatch) are wrapped;
- a dict of columns is built into a pyarrow table column by column, with the
  rules of `column_to_arrow` (no silent fill values: a None in an int or str
  list is an Arrow null, which the engine turns into a null-mask entry).
"""

from __future__ import annotations

from typing import Any, Mapping

import numpy as np
import pyarrow as pa

CATEGORICAL_METADATA = {b"qev.kind": b"Categorical"}
_I64_MAX = 2**63 - 1
_DATETIME_UNITS = ("s", "ms", "us", "ns")


def _kind(value: Any) -> str:
    return type(value).__name__


def _is_capsule(value: Any) -> bool:
    return type(value).__name__ == "PyCapsule"


def _check_names(names: Any, keyword: str) -> None:
    # The C data interface carries names as NUL-terminated strings: a name with
    # a NUL would arrive cut short and could merge with another column.
    for name in names:
        if isinstance(name, str) and "\x00" in name:
            raise ValueError(
                f"{keyword}: column name {name!r} contains a NUL character, which Arrow's C interface "
                "cannot carry; rename the column"
            )


def as_table(data: Any, keyword: str = "data") -> Any:
    """`data` as an object the native reader accepts (see module docstring)."""
    if isinstance(data, Mapping):
        return dict_to_table(data, keyword)
    module = type(data).__module__ or ""
    if module.startswith("polars") and not hasattr(data, "__arrow_c_stream__") and hasattr(data, "collect"):
        data = data.collect()
    if module.startswith("pandas"):
        data = _pandas_frame(data, keyword)
    names = getattr(data, "column_names", None) if isinstance(data, (pa.Table, pa.RecordBatch)) else None
    if isinstance(data, pa.RecordBatchReader):
        names = data.schema.names
    if names is None and hasattr(data, "columns") and not callable(data.columns):
        names = data.columns
    if names is not None:
        try:
            _check_names(list(names), keyword)
        except TypeError:
            pass
    if hasattr(data, "__arrow_c_stream__") or _is_capsule(data):
        return data
    if hasattr(data, "__arrow_c_array__"):
        try:
            batch = pa.record_batch(data)
        except (TypeError, ValueError, pa.ArrowException) as exc:
            raise TypeError(
                f"{keyword}: an object with __arrow_c_array__ must hold a struct array (a record batch): {exc}"
            ) from None
        return pa.Table.from_batches([batch])
    if isinstance(data, (list, tuple)):
        raise TypeError(
            f"{keyword} must be a table or a dict of columns, got {_kind(data)}; "
            "for row records use pandas.DataFrame(rows) or pyarrow.Table.from_pylist(rows)"
        )
    raise TypeError(
        f"{keyword} must be a table (pandas, polars or duckdb frame, pyarrow Table, RecordBatch or "
        f"RecordBatchReader, any object with __arrow_c_stream__) or a dict of columns, got {_kind(data)}"
    )


def materialize(data: Any, keyword: str = "data") -> pa.Table:
    """`data` as a pyarrow Table, for callers that read the table more than once."""
    table = as_table(data, keyword)
    if isinstance(table, pa.Table):
        return table
    if _is_capsule(table):
        return pa.RecordBatchReader._import_from_c_capsule(table).read_all()
    return pa.RecordBatchReader.from_stream(table).read_all()


def _pandas_frame(data: Any, keyword: str) -> Any:
    import pandas as pd

    if isinstance(data, pd.Series):
        raise TypeError(f"{keyword} must be a table; for one Series use series.to_frame() or {{name: series}}")
    if not isinstance(data, pd.DataFrame):
        return data
    index = data.index
    if not isinstance(index, pd.RangeIndex) and all(n is None for n in index.names):
        # Filtering leaves an unnamed integer index behind; it is not data.
        data = data.reset_index(drop=True)
    if not hasattr(data, "__arrow_c_stream__"):
        return pa.Table.from_pandas(data, preserve_index=None)
    return data


def dict_to_table(data: Mapping[Any, Any], keyword: str = "data") -> pa.Table:
    """A dict of columns as a pyarrow Table (column order = dict order)."""
    arrays = []
    fields = []
    first: tuple[str, int] | None = None
    for name, value in data.items():
        if not isinstance(name, str):
            raise TypeError(f"{keyword} keys must be column names (str), got {_kind(name)}")
        _check_names((name,), keyword)
        array, metadata = column_to_arrow(name, value)
        if first is None:
            first = (name, len(array))
        elif len(array) != first[1]:
            raise ValueError(
                f"column `{name}` has {len(array)} values but column `{first[0]}` has {first[1]}; "
                "every column needs the same length"
            )
        arrays.append(array)
        fields.append(pa.field(name, array.type, metadata=metadata))
    return pa.Table.from_arrays(arrays, schema=pa.schema(fields))


def column_to_arrow(name: str, value: Any) -> tuple[Any, dict[bytes, bytes] | None]:
    """One dict value as an Arrow array (or chunked array) plus its field metadata."""
    module = type(value).__module__ or ""
    if module.startswith("pandas"):
        categorical = _pandas_categorical(name, value)
        if categorical is not None:
            return categorical, CATEGORICAL_METADATA
        array = _convert(name, lambda: pa.array(value, from_pandas=True))
    elif isinstance(value, np.ndarray):
        array = _numpy(name, value)
    elif isinstance(value, (list, tuple)):
        array = _list(name, value)
    elif isinstance(value, (pa.Array, pa.ChunkedArray)):
        array = value
    elif hasattr(value, "__arrow_c_array__"):
        array = _convert(name, lambda: pa.array(value))
    elif hasattr(value, "__arrow_c_stream__"):
        array = _convert(name, lambda: pa.chunked_array(value))
    else:
        raise TypeError(
            f"column `{name}`: expected a NumPy array, a list, a pandas Series or an Arrow array, got {_kind(value)}"
        )
    return _check_type(name, array), None


def _convert(name: str, build: Any) -> Any:
    try:
        return build()
    except OverflowError:
        raise TypeError(
            f"column `{name}`: an integer does not fit in 64 bits; convert the column with "
            "[float(v) for v in values] (approximate) or [str(v) for v in values]"
        ) from None
    except (pa.ArrowInvalid, pa.ArrowTypeError, pa.ArrowNotImplementedError) as exc:
        raise TypeError(f"column `{name}`: {exc}") from None


def _pandas_categorical(name: str, value: Any) -> Any:
    import pandas as pd

    if isinstance(value, pd.Series) and isinstance(value.dtype, pd.CategoricalDtype):
        cat = value.array
    elif isinstance(value, pd.Categorical):
        cat = value
    else:
        return None
    levels = cat.categories
    if not all(isinstance(level, str) for level in levels):
        raise TypeError(
            f"column `{name}`: categorical levels must be str, got {levels.dtype}; "
            "use .cat.rename_categories(str) (or .astype(str) for plain values)"
        )
    codes = np.asarray(cat.codes)
    indices = pa.array(codes.astype(np.int32, copy=False), mask=codes < 0)
    return pa.DictionaryArray.from_arrays(indices, pa.array(list(levels), type=pa.string()))


def _numpy_temporal(name: str, a: np.ndarray) -> np.ndarray:
    unit, step = np.datetime_data(a.dtype)
    if a.dtype.kind == "M":
        if unit in ("Y", "M", "W", "D"):
            return a if (unit, step) == ("D", 1) else a.astype("datetime64[D]")
        if unit in ("h", "m"):
            return a.astype("datetime64[s]")
        if unit in _DATETIME_UNITS:
            return a if step == 1 else a.astype(f"datetime64[{unit}]")
        raise TypeError(f"column `{name}`: datetime64[{unit}] is finer than nanoseconds; use .astype('datetime64[ns]')")
    if unit in ("W", "D", "h", "m"):
        return a.astype("timedelta64[s]")
    if unit in _DATETIME_UNITS:
        return a if step == 1 else a.astype(f"timedelta64[{unit}]")
    raise TypeError(
        f"column `{name}`: timedelta64[{unit}] has no fixed length or is finer than nanoseconds; "
        "use .astype('timedelta64[s]') or .astype('timedelta64[ns]')"
    )


def _numpy(name: str, a: np.ndarray) -> Any:
    if a.ndim != 1:
        raise ValueError(f"column `{name}`: expected a one-dimensional array, got shape {a.shape}")
    if not a.dtype.isnative:
        a = a.astype(a.dtype.newbyteorder("="))
    kind = a.dtype.kind
    if kind == "f":
        if a.dtype.itemsize == 2:
            a = a.astype(np.float32)
        elif a.dtype.itemsize > 8:
            raise TypeError(f"column `{name}`: {a.dtype} is wider than float64; use .astype(np.float64)")
        return _convert(name, lambda: pa.array(a))
    if kind in "ib":
        return _convert(name, lambda: pa.array(a))
    if kind == "u":
        if a.dtype.itemsize == 8:
            if a.size and int(a.max()) > _I64_MAX:
                raise TypeError(
                    f"column `{name}`: uint64 values above {_I64_MAX} do not fit the engine's 64-bit Int; "
                    "cast with .astype(np.float64) (approximate) or .astype(str)"
                )
            a = a.astype(np.int64)
        return _convert(name, lambda: pa.array(a))
    if kind == "U":
        return _convert(name, lambda: pa.array(a, type=pa.string()))
    if kind == "O":
        return _list(name, a.tolist())
    if kind in "mM":
        return _convert(name, lambda: pa.array(_numpy_temporal(name, a), from_pandas=True))
    if kind == "S":
        raise TypeError(f"column `{name}`: bytes arrays are not text; decode with np.char.decode(a, 'utf-8')")
    if kind == "c":
        raise TypeError(f"column `{name}`: complex values are not supported; use a.real and a.imag as two columns")
    raise TypeError(f"column `{name}`: unsupported NumPy dtype {a.dtype}; cast to float64, int64, bool or str")


def _list(name: str, values: Any) -> Any:
    values = list(values)
    if all(v is None for v in values):
        return pa.array(values, type=pa.float64())
    try:
        return pa.array(values)
    except OverflowError:
        raise TypeError(
            f"column `{name}`: an integer does not fit in a signed 64-bit Int; convert the column with "
            "[float(v) for v in values] (approximate) or [str(v) for v in values]"
        ) from None
    except (pa.ArrowInvalid, pa.ArrowTypeError, pa.ArrowNotImplementedError):
        kinds = sorted({_kind(v) for v in values if v is not None})
        raise TypeError(
            f"column `{name}`: a list must hold one kind of value (and None), got {', '.join(kinds)}; "
            "convert it first, e.g. [str(v) for v in values]"
        ) from None


def _suggest(t: pa.DataType) -> str:
    if pa.types.is_decimal(t):
        return "float64 (pc.cast(column, pa.float64()))"
    if pa.types.is_binary(t) or pa.types.is_large_binary(t) or pa.types.is_fixed_size_binary(t):
        return "utf8 by decoding the bytes (e.g. [b.decode() for b in values])"
    if pa.types.is_time(t):
        return "int64 (time of day in its unit) or a timestamp"
    if pa.types.is_dictionary(t):
        return "a dictionary with utf8 values (pc.cast(column.dictionary_decode(), pa.string()))"
    return "a flat type: float64, int64, bool, utf8 or timestamp (serialise nested values to str)"


def _check_type(name: str, array: Any) -> Any:
    t = array.type
    ok = (
        pa.types.is_floating(t)
        or pa.types.is_signed_integer(t)
        or pa.types.is_boolean(t)
        or pa.types.is_string(t)
        or pa.types.is_large_string(t)
        or pa.types.is_timestamp(t)
        or pa.types.is_date(t)
        or pa.types.is_duration(t)
        or pa.types.is_null(t)
        or (pa.types.is_unsigned_integer(t) and t.bit_width < 64)
        or getattr(pa.types, "is_string_view", lambda _t: False)(t)
    )
    if pa.types.is_dictionary(t):
        is_view = getattr(pa.types, "is_string_view", lambda _t: False)(t.value_type)
        if pa.types.is_integer(t.index_type) and is_view:
            # polars hands out categoricals with string_view levels; the levels are few, so copy them.
            return _convert(name, lambda: array.cast(pa.dictionary(t.index_type, pa.string())))
        ok = pa.types.is_integer(t.index_type) and (pa.types.is_string(t.value_type) or pa.types.is_large_string(t.value_type))
    if pa.types.is_uint64(t):
        import pyarrow.compute as pc

        top = pc.max(array).as_py()
        if top is not None and top > _I64_MAX:
            raise TypeError(
                f"column `{name}`: uint64 values above {_I64_MAX} do not fit the engine's 64-bit Int; "
                "cast with pc.cast(column, pa.float64()) (approximate) or to utf8"
            )
        return array.cast(pa.int64())
    if not ok:
        raise TypeError(f"column `{name}`: unsupported type {t}; cast it to {_suggest(t)}")
    return array
