"""What every entry shares: frame and options conversion, the argument
binder's error texts, the VetraReport members and determinism across
interpreters."""

import json
import os
import subprocess
import sys

import numpy as np
import pytest

import _qev_vetra as qv


def summary(data, options=None):
    doc = json.loads(qv.validate_dataframe(data, options=options).to_json())
    return doc["input"]


def column_type(values):
    return summary({"a": values})["column_types"]["a"]


@pytest.mark.parametrize(
    "values, type_name, n_rows",
    [
        ([], "Float", 0),
        ([None, None], "Float", 2),
        ([None, 1, 2], "Int", 3),
        ([1.5, None, 2], "Float", 3),
        (["x", None], "Str", 2),
        ([True, False], "Int", 2),
        ([np.bool_(True), None], "Bool", 2),
        ([np.int64(3), 4], "Int", 2),
        ([2**70, 1], "Float", 2),
        (np.arange(3.0), "Float", 3),
        (np.arange(3, dtype=np.int64), "Int", 3),
        (np.array([True, False]), "Bool", 2),
        (np.arange(3, dtype=np.float32), "Float", 3),
        (np.arange(3, dtype=np.int32), "Int", 3),
        (np.asfortranarray(np.arange(4.0)), "Float", 4),
    ],
)
def test_column_conversion(values, type_name, n_rows):
    s = summary({"a": values})
    assert s["column_types"]["a"] == type_name
    assert s["n_rows"] == n_rows


def test_conversion_values_reach_the_engine():
    # Float32 widens exactly, None fills: visible through the digest and findings.
    doc = json.loads(qv.validate_dataframe({"f": np.array([0.1], dtype=np.float32)}).to_json())
    assert doc["input"]["column_types"] == {"f": "Float"}
    doc = json.loads(qv.validate_dataframe({"s": ["x", None, "y"]}).to_json())
    assert "E9008" in [f["code"] for f in doc["findings"]]  # None filled with "", a sentinel
    doc = json.loads(qv.validate_dataframe({"f": [1.5, None, 2.0]}).to_json())
    assert "E9001" in [f["code"] for f in doc["findings"]]


@pytest.mark.parametrize(
    "data, exc, text",
    [
        ({"a": [1, "x"]}, ValueError, "column `a`: TypeError:"),
        ({"a": [1.5, "x"]}, ValueError, "column `a`: TypeError:"),
        ({"a": ["x", 1]}, ValueError, "column `a`: TypeError:"),
        ({"a": [1, 2**70]}, ValueError, "column `a`: OverflowError:"),
        ({"a": [np.bool_(True), 1]}, ValueError, "column `a`: TypeError:"),
        ({"a": [{}]}, ValueError, "column `a`: TypeError: column list element type not supported: dict"),
        ({1: [1]}, TypeError, "dataframe dict keys must be strings (column names)"),
        ({"a": np.zeros((2, 2))}, ValueError,
         "column `a`: TypeError: column value must be numpy ndarray (f64/i64/bool/f32/i32) or a Python list"),
        ({"a": (1, 2)}, ValueError, "column `a`: TypeError: column value must be numpy ndarray"),
        ({"a": range(3)}, ValueError, "column `a`: TypeError: column value must be numpy ndarray"),
        ({"a": np.zeros(3, dtype=np.int8)}, ValueError, "column `a`: TypeError: column value must be"),
        ({"a": np.zeros(3, dtype=np.uint64)}, ValueError, "column `a`: TypeError: column value must be"),
        ({"a": np.zeros(3, dtype=">f8")}, ValueError, "column `a`: TypeError: column value must be"),
        ({"a": np.arange(10.0)[::2]}, ValueError,
         "column `a`: ValueError: numpy f64 not contiguous: The given array is not contiguous"),
        ({"a": np.arange(10)[::2]}, ValueError,
         "column `a`: ValueError: numpy i64 not contiguous: The given array is not contiguous"),
        ({"a": np.zeros(10, dtype=bool)[::2]}, ValueError,
         "column `a`: ValueError: numpy bool not contiguous: The given array is not contiguous"),
        ({"a": np.zeros(10, dtype=np.float32)[::2]}, ValueError,
         "column `a`: ValueError: The given array is not contiguous"),
        ({"a": [1, 2, 3], "b": [1, 2]}, ValueError,
         'DataFrame::from_columns failed: ColumnLengthMismatch { expected: 3, got: 2, column: "b" }'),
        ({"a": ["\ud800"]}, ValueError, "column `a`: UnicodeEncodeError:"),
    ],
)
def test_conversion_errors(data, exc, text):
    with pytest.raises(exc) as info:
        qv.validate_dataframe(data)
    assert type(info.value) is exc
    assert str(info.value).startswith(text)


def test_first_failing_column_wins_and_frame_before_options():
    with pytest.raises(ValueError, match="^column `b`"):
        qv.validate_dataframe({"a": [1], "b": [{}], "c": [{}]})
    with pytest.raises(ValueError, match="^column `a`"):
        qv.validate_dataframe({"a": [{}]}, options={"null_masks": 3})


@pytest.mark.parametrize(
    "options, exc, text",
    [
        ({"config": 1}, TypeError, "validate options `config` must be a dict"),
        ({"null_masks": []}, TypeError, "validate options `null_masks` must be a dict[str, list[int]]"),
        ({"null_masks": {"a": "123"}}, TypeError, "Can't extract `str` to `Vec`"),
        ({"null_masks": {"a": 5}}, TypeError, None),
        ({"null_masks": {"a": [-1]}}, OverflowError, None),
        ({"null_masks": {"a": [1.0]}}, TypeError, None),
        ({"null_masks": {1: [1]}}, TypeError, None),
        ({"dataset_label": 3}, TypeError, None),
        ({"dataset_label": 3, "config": 1}, TypeError, "'int' object cannot be converted to 'PyString'"),
    ],
)
def test_option_errors(options, exc, text):
    with pytest.raises(exc) as info:
        qv.validate_dataframe({"a": [1.0]}, options=options)
    assert type(info.value) is exc
    if text is not None:
        assert str(info.value) == text


def test_options_label_config_and_masks():
    data = {"a": [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0]}
    base = qv.validate_dataframe(data).to_json()
    assert qv.validate_dataframe(data, options={"config": {"near_constant_threshold": 0.5}}).to_json() == base
    assert qv.validate_dataframe(data, options={"unknown": 1}).to_json() == base
    assert summary(data, {"dataset_label": "x"})["dataset_label"] == "x"
    assert json.loads(qv.validate_dataframe(data, "y", {"dataset_label": "x"}).to_json())["input"][
        "dataset_label"] == "x"
    doc = json.loads(qv.validate_dataframe(data, options={"null_masks": {"a": [7, 3, 3]}}).to_json())
    missing = [f for f in doc["findings"] if f["code"] == "E9001" and f["column"] == "a"]
    assert missing
    counts = [e["value"] for e in missing[0]["evidence"] if e["label"] == "n_missing"]
    assert counts == [2]


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda: qv.validate_dataframe([1]), "argument 'data': 'list' object cannot be converted to 'PyDict'"),
        (lambda: qv.validate_dataframe({}, 3), "argument 'label': 'int' object cannot be converted to 'PyString'"),
        (lambda: qv.validate_dataframe({}, options=[]),
         "argument 'options': 'list' object cannot be converted to 'PyDict'"),
        (lambda: qv.validate_dataframe(), "validate_dataframe() missing 1 required positional argument: 'data'"),
        (lambda: qv.validate_dataframe({}, "a", None, 1),
         "validate_dataframe() takes from 1 to 3 positional arguments but 4 were given"),
        (lambda: qv.validate_dataframe({}, data={}), "validate_dataframe() got multiple values for argument 'data'"),
        (lambda: qv.validate_dataframe({}, colour=1), "validate_dataframe() got an unexpected keyword argument 'colour'"),
        (lambda: qv.emit_report_json(), "emit_report_json() missing 1 required positional argument: 'report'"),
        (lambda: qv.emit_report_json(1, 2), "emit_report_json() takes 1 positional arguments but 2 were given"),
        (lambda: qv.emit_report_json({}), "argument 'report': 'dict' object cannot be converted to 'VetraReport'"),
    ],
)
def test_binding_errors(call, text):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == text


def test_report_members():
    data = {"x": [1.0, None, 3.0, None], "s": ["a", "b", "a", "NA"], "k": [1, 1, 2, 3]}
    r = qv.validate_dataframe(data, "demo")
    assert (r.n_rows, r.n_cols) == (4, 3)
    counts = r.severity_counts
    assert list(counts) == ["info", "notice", "warning", "error"]
    assert counts == r.severity_counts and counts is not r.severity_counts
    codes = r.finding_codes()
    assert len(codes) == r.n_findings == sum(counts.values())
    assert codes is not r.finding_codes()
    assert repr(r) == "<VetraReport n_findings={} info={} notice={} warning={} error={}>".format(
        r.n_findings, counts["info"], counts["notice"], counts["warning"], counts["error"])
    assert qv.emit_report_json(r) == r.to_json()
    doc = json.loads(r.to_json())
    assert [f["code"] for f in doc["findings"]] == codes


class MutatesOnIndex:
    """An int-like element whose conversion empties the list holding it."""

    def __init__(self, target):
        self.target = target

    def __index__(self):
        self.target.clear()
        return 7


class GrowsOnFloat:
    def __init__(self, target):
        self.target = target

    def __float__(self):
        self.target.extend([1.0] * 100)
        return 2.5


class DropsDictKey:
    def __init__(self, data):
        self.data = data

    def __index__(self):
        self.data.clear()
        return 1


def test_hostile_inputs_do_not_crash():
    lst = [1, None, 3]
    lst[1] = MutatesOnIndex(lst)
    assert summary({"a": lst})["n_rows"] == 2  # the walk stops where the list now ends

    lst = [1.0, None]
    lst[1] = GrowsOnFloat(lst)
    assert summary({"a": lst})["n_rows"] == 2  # never past the initial length

    data = {"a": [1, None], "b": [1, 2]}
    data["a"][1] = DropsDictKey(data)
    assert summary(data)["column_types"] == {"a": "Int", "b": "Int"}

    with pytest.raises(UnicodeEncodeError):
        qv.validate_dataframe({"\udcff": [1]})
    assert column_type([10**400 // 10**390]) == "Int"
    with pytest.raises(ValueError, match="element type not supported: int"):
        qv.validate_dataframe({"a": [10**400, 1]})  # neither a 64-bit int nor a float


def test_input_arrays_are_copied():
    a = np.array([1.0, 2.0, 3.0])
    r = qv.validate_dataframe({"a": a})
    before = r.to_json()
    a[:] = np.nan
    assert r.to_json() == before


SCRIPT = r"""
import _qev_vetra as qv
data = {f"c{i}": [f"v{(j * 7 + i) % 13}" if j % 11 else "NA" for j in range(300)] for i in range(6)}
data["x"] = [float(j % 17) if j % 5 else None for j in range(300)]
data["k"] = [j % 50 for j in range(300)]
print(qv.validate_dataframe(data, "det").to_json())
"""


def test_json_identical_across_hash_seeds():
    outs = []
    for seed in ("0", "4242"):
        env = dict(os.environ, PYTHONHASHSEED=seed)
        outs.append(subprocess.run([sys.executable, "-c", SCRIPT], env=env, check=True,
                                   capture_output=True, text=True).stdout)
    assert outs[0] == outs[1] and outs[0].startswith("{")
