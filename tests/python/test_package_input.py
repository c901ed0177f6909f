"""How qev_vetra brings each accepted input to an Arrow table: the dict rules
(no silent fill values, Python bools stay Bool, pandas categoricals keep their
levels), the conversions of awkward NumPy arrays, and the errors that name
the column."""

import re

import numpy as np
import pandas as pd
import polars as pl
import pyarrow as pa
import pytest

from qev_vetra._input import CATEGORICAL_METADATA, as_table, dict_to_table, materialize


def column(values):
    t = dict_to_table({"c": values})
    return t.schema.field("c"), t.column("c")


@pytest.mark.parametrize(
    "values, arrow_type, nulls",
    [
        ([1, None, 3], pa.int64(), [1]),                  # a None is a null, never a silent 0
        (["x", None, "z"], pa.string(), [1]),             # ... never a silent ""
        ([True, False, None], pa.bool_(), [2]),           # Python bools stay Bool, not Int
        ([np.True_, None], pa.bool_(), [1]),
        ([1.5, None, 2], pa.float64(), [1]),
        ([1, 2.5], pa.float64(), []),
        ([], pa.float64(), []),
        ([None, None], pa.float64(), [0, 1]),             # all-None: Float, read as NaN
        ((1, 2), pa.int64(), []),
    ],
)
def test_list_rules(values, arrow_type, nulls):
    field, col = column(values)
    assert field.type == arrow_type
    assert [i for i, v in enumerate(col.to_pylist()) if v is None] == nulls


@pytest.mark.parametrize(
    "array, arrow_type, expected",
    [
        (np.arange(10.0)[::3], pa.float64(), [0.0, 3.0, 6.0, 9.0]),             # strided
        (np.array([1, 2, 3], dtype=">i4"), pa.int32(), [1, 2, 3]),              # big-endian
        (np.array([1.5, -2.0], dtype=">f8"), pa.float64(), [1.5, -2.0]),
        (np.array([-3, 4], dtype=np.int8), pa.int8(), [-3, 4]),
        (np.array([7, 8], dtype=np.int16), pa.int16(), [7, 8]),
        (np.array([1, 2], dtype=np.uint32), pa.uint32(), [1, 2]),
        (np.array([2**63 - 1], dtype=np.uint64), pa.int64(), [2**63 - 1]),      # fits: becomes int64
        (np.array([0.5, 1.25], dtype=np.float16), pa.float32(), [0.5, 1.25]),
        (np.array(["a", "bb"]), pa.string(), ["a", "bb"]),                      # <U strings
        (np.array(["a", None], dtype=object), pa.string(), ["a", None]),
        (np.array([True, False]), pa.bool_(), [True, False]),
    ],
)
def test_numpy_arrays_are_converted(array, arrow_type, expected):
    field, col = column(array)
    assert field.type == arrow_type
    assert col.to_pylist() == expected


def test_datetime64_arrays_keep_their_unit_and_nat_is_null():
    field, col = column(np.array(["2024-01-01T00:00:01", "NaT"], dtype="datetime64[s]"))
    assert field.type == pa.timestamp("s")
    assert col.null_count == 1
    field, _ = column(np.array(["2024-01-01T05"], dtype="datetime64[h]"))
    assert field.type == pa.timestamp("s")
    field, _ = column(np.array(["2024-01"], dtype="datetime64[M]"))
    assert field.type == pa.date32()
    field, _ = column(np.array([3, 4], dtype="timedelta64[ms]"))
    assert field.type == pa.duration("ms")


def test_pandas_categorical_becomes_the_categorical_variant():
    cat = pd.Categorical(["lo", "hi", None, "lo"], categories=["lo", "hi", "unused"])
    for value in (cat, pd.Series(cat)):
        field, col = column(value)
        assert field.metadata == CATEGORICAL_METADATA
        assert pa.types.is_dictionary(field.type)
        chunk = col.chunk(0)
        assert chunk.dictionary.to_pylist() == ["lo", "hi", "unused"]
        assert chunk.indices.to_pylist() == [0, 1, None, 0]


def test_other_values_carry_no_categorical_metadata():
    field, _ = column(pa.array(["a", "b"]).dictionary_encode())
    assert field.metadata is None


def test_pandas_series_keep_nulls():
    field, col = column(pd.Series([1, None, 3], dtype="Int64"))
    assert field.type == pa.int64() and col.to_pylist() == [1, None, 3]
    field, col = column(pd.Series(["a", None], dtype="str"))
    assert pa.types.is_string(field.type) or pa.types.is_large_string(field.type)
    assert col.to_pylist() == ["a", None]


@pytest.mark.parametrize(
    "value, error, message",
    [
        (np.array([2**63], dtype=np.uint64), TypeError,
         "column `c`: uint64 values above 9223372036854775807 do not fit the engine's 64-bit Int; "
         "cast with .astype(np.float64) (approximate) or .astype(str)"),
        (pa.array([2**63], type=pa.uint64()), TypeError, "column `c`: uint64 values above 9223372036854775807"),
        ([2**64], TypeError, "column `c`: an integer does not fit in a signed 64-bit Int"),
        ([1, "x"], TypeError, "column `c`: a list must hold one kind of value (and None), got int, str"),
        ([True, 1], TypeError, "column `c`: a list must hold one kind of value (and None), got bool, int"),
        (np.zeros((2, 2)), ValueError, "column `c`: expected a one-dimensional array, got shape (2, 2)"),
        (np.array([b"x"]), TypeError, "column `c`: bytes arrays are not text"),
        (np.array([1j]), TypeError, "column `c`: complex values are not supported"),
        ([b"x"], TypeError, "column `c`: unsupported type binary; cast it to utf8"),
        ([[1]], TypeError, "column `c`: unsupported type list<item: int64>"),
        (pd.Categorical([1, 2]), TypeError, "column `c`: categorical levels must be str"),
        ("abc", TypeError, "column `c`: expected a NumPy array, a list, a pandas Series or an Arrow array, got str"),
        (3, TypeError, "got int"),
    ],
)
def test_bad_columns_name_the_column(value, error, message):
    with pytest.raises(error, match=re.escape(message)):
        dict_to_table({"c": value})


def test_length_mismatch_and_key_errors():
    with pytest.raises(ValueError, match=re.escape("column `b` has 2 values but column `a` has 3")):
        dict_to_table({"a": [1, 2, 3], "b": [1, 2]})
    with pytest.raises(TypeError, match="data keys must be column names"):
        dict_to_table({1: [1]})


def test_zero_columns_and_empty_columns():
    assert dict_to_table({}).num_columns == 0
    t = dict_to_table({"a": [], "b": np.array([], dtype=np.int64)})
    assert t.num_rows == 0 and t.schema.types == [pa.float64(), pa.int64()]


def test_tables_pass_through_and_other_shapes_are_wrapped():
    t = pa.table({"a": [1, 2]})
    assert as_table(t) is t
    batch = pa.record_batch({"a": [1, 2]})
    assert materialize(batch).equals(t)
    assert materialize(pl.DataFrame({"a": [1, 2]}).lazy()).column("a").to_pylist() == [1, 2]
    assert materialize(pa.RecordBatchReader.from_batches(t.schema, t.to_batches())).equals(t)


def test_filtered_pandas_frame_does_not_gain_an_index_column():
    df = pd.DataFrame({"a": [1, 2, 3]})
    filtered = df[df.a > 1]
    assert materialize(filtered).column_names == ["a"]
    named = df.set_index(pd.Index([7, 9, 8], name="key"))
    assert materialize(named).column_names == ["a", "key"]


@pytest.mark.parametrize("value", [[{"a": 1}], (1, 2), "x", 3, pd.Series([1])])
def test_non_tables_are_rejected_with_a_hint(value):
    with pytest.raises(TypeError, match="data must be a table|data must be a table or a dict"):
        as_table(value)


def test_array_of_non_struct_type_is_not_a_table():
    with pytest.raises(TypeError, match="struct array"):
        as_table(pa.array([1, 2]))


def test_polars_and_arrow_values_inside_a_dict():
    t = dict_to_table({
        "cat": pl.Series(["a", "b", None], dtype=pl.Categorical),
        "s": pl.Series(["x", None, "z"]),
        "a": pa.chunked_array([[1, 2], [None]]),
    })
    cat = t.column("cat")
    assert t.schema.field("cat").type.value_type == pa.string()   # polars' string_view levels copied to utf8
    assert cat.to_pylist() == ["a", "b", None]
    assert t.schema.field("cat").metadata is None                  # a dictionary column, not the Categorical variant
    assert t.column("s").to_pylist() == ["x", None, "z"]
    assert t.column("a").num_chunks == 2 and t.column("a").null_count == 1


def test_pandas_datetimes_keep_their_zone_and_nat_is_null():
    field, col = column(pd.Series(pd.to_datetime(["2020-01-01", None]).tz_localize("UTC")))
    assert pa.types.is_timestamp(field.type) and field.type.tz == "UTC" and col.null_count == 1
    field, col = column(pd.Series(pd.to_timedelta(["1s", None])))
    assert pa.types.is_duration(field.type) and col.null_count == 1
