"""Inputs that attack the conversion rather than the data: arrays at odd
addresses, and list elements whose conversion raises an interrupt, an exit or
memory exhaustion. Run under the sanitizer build too (scripts/test.sh)."""

import numpy as np
import pytest

import _qev_vetra as qv


def unaligned(values, dtype):
    """`values` as an array of `dtype` whose data starts one byte past an
    aligned address."""
    raw = np.asarray(values, dtype=dtype).tobytes()
    arr = np.frombuffer(b"\0" + raw, dtype=dtype, offset=1)
    assert arr.ctypes.data % 2 == 1
    return arr


UNALIGNED_CASES = [
    ("float32", [0.5, -1.25, np.nan, 3.0e38, -np.inf, 7.0, 7.0, 1e-45, 2.0, 0.0, -0.0, 9.5]),
    ("int32", [0, -1, 2**31 - 1, -(2**31), 5, 5, 5, 17, -3, 1000, 42, 7]),
    ("float64", [0.5, np.nan, -2.0, 1e308, 3.0, 3.0, -np.inf, 4.5, 8.0, 9.0, 1.0, 2.0]),
    ("int64", [2**62, -(2**63), 0, 1, 1, 2, 3, 5, 8, 13, 21, 34]),
]


@pytest.mark.parametrize("dtype, values", UNALIGNED_CASES, ids=[c[0] for c in UNALIGNED_CASES])
def test_unaligned_arrays_read_like_aligned_copies(dtype, values):
    arr = unaligned(values, dtype)
    copy = arr.copy()
    assert copy.ctypes.data % copy.itemsize == 0
    assert qv.validate_dataframe({"a": arr}).to_json() == qv.validate_dataframe({"a": copy}).to_json()
    shifted = copy[::-1].copy()
    assert (
        qv.compare_drift({"a": arr}, {"a": shifted}).to_json()
        == qv.compare_drift({"a": copy}, {"a": shifted}).to_json()
    )
    v, w = qv.StreamingValidator("s"), qv.StreamingValidator("s")
    v.ingest_chunk({"a": arr})
    w.ingest_chunk({"a": copy})
    assert v.into_report().to_json() == w.into_report().to_json()


class Raises:
    """A number whose conversion raises `exc`."""

    def __init__(self, exc):
        self.exc = exc

    def __float__(self):
        raise self.exc

    def __index__(self):
        raise self.exc


PROPAGATING = [KeyboardInterrupt(), SystemExit(3), MemoryError("no room")]


@pytest.mark.parametrize("exc", PROPAGATING, ids=lambda e: type(e).__name__)
@pytest.mark.parametrize(
    "make_list",
    [
        lambda x: [x],  # decides the column type
        lambda x: [None, x],
        lambda x: [1.5, x],  # Float column
        lambda x: [7, x],  # Int column
    ],
    ids=["probe", "probe after None", "float element", "int element"],
)
def test_interrupt_exit_and_memory_errors_propagate_unchanged(exc, make_list):
    with pytest.raises(type(exc)) as info:
        qv.validate_dataframe({"ok": [1.0, 2.0], "a": make_list(Raises(exc))})
    assert info.value is exc
    v = qv.StreamingValidator("s")
    with pytest.raises(type(exc)) as info:
        v.ingest_chunk({"a": make_list(Raises(exc))})
    assert info.value is exc


@pytest.mark.parametrize(
    "exc, make_list, text",
    [
        (ValueError("bad"), lambda x: [1.5, x], "column `a`: ValueError: bad"),
        (RecursionError("deep"), lambda x: [7, x], "column `a`: RecursionError: deep"),
        (ArithmeticError("odd"), lambda x: [1.5, x], "column `a`: ArithmeticError: odd"),
        # The probe tries bool, int and float in turn; any ordinary failure
        # there means the element type is not supported.
        (
            ValueError("bad"),
            lambda x: [x],
            "column `a`: TypeError: column list element type not supported: Raises",
        ),
    ],
)
def test_other_conversion_errors_keep_their_wrapping(exc, make_list, text):
    with pytest.raises(ValueError) as info:
        qv.validate_dataframe({"a": make_list(Raises(exc))})
    assert str(info.value) == text
