"""Serialized validation states as the runners ship them between processes:
states of the uneven partitions merged as bytes in any order and grouping give
the single-machine report; damaged or foreign bytes and states that do not fit
together raise ValueError and leave the receiving state as it was."""

import inspect
import random

import pyarrow as pa
import pytest
from partial_support import assert_same_report, keywords, partitions, whole

import qev_vetra
from qev_vetra._api import report_of, validate_options
from qev_vetra._engine import StateAccumulator


def state_bytes(part, offset, cap=5):
    acc = StateAccumulator(duplicate_sample_cap=cap)
    acc.add(part, offset)
    return acc.to_bytes()


@pytest.fixture(scope="module")
def parts():
    return partitions()


@pytest.fixture(scope="module")
def states(parts):
    out, offset = [], 0
    for part in parts:
        out.append(state_bytes(part, offset))
        offset += part.num_rows
    return out


def judged(acc):
    """The Report of the state judged with the tests' keywords (validate's defaults for the rest)."""
    kw = keywords()
    label = kw.pop("label")
    params = inspect.signature(qev_vetra.validate).parameters
    names = inspect.signature(validate_options).parameters
    options = validate_options(**{name: kw.get(name, params[name].default) for name in names})
    return report_of(acc.judge(label=label, options=options))


@pytest.mark.parametrize("order", ["forward", "reversed", "shuffled", "tree"])
def test_merge_order_never_changes_the_report(parts, states, order):
    blobs = list(states)
    if order == "reversed":
        blobs.reverse()
    elif order == "shuffled":
        random.Random(7).shuffle(blobs)
    acc = StateAccumulator()
    if order == "tree":
        while len(blobs) > 1:
            merged = []
            for i in range(0, len(blobs), 2):
                pair = StateAccumulator()
                for b in blobs[i : i + 2]:
                    pair.add_bytes(b)
                merged.append(pair.to_bytes())
            blobs = merged
    for b in blobs:
        acc.add_bytes(b)
    assert acc.n_rows == sum(p.num_rows for p in parts)
    assert_same_report(judged(acc), qev_vetra.validate(whole(parts), **keywords()))


def _flip(b, at):
    b = bytearray(b)
    b[at] ^= 0x5A
    return bytes(b)


def _damaged(states):
    good = states[0]
    n = len(good)
    return {
        "empty": b"",
        "foreign": b"PAR1" + bytes(range(256)) * 4,
        "text": b"not a state at all",
        "first half": good[: n // 2],
        "last byte cut": good[:-1],
        "extra byte": good + b"\x00",
        "flipped head": _flip(good, 2),
        "flipped middle": _flip(good, n // 2),
        "flipped tail": _flip(good, n - 1),
    }


@pytest.mark.parametrize(
    "name", ["empty", "foreign", "text", "first half", "last byte cut", "extra byte", "flipped head", "flipped middle",
             "flipped tail"]
)
def test_damaged_bytes_are_refused_and_change_nothing(parts, states, name):
    acc = StateAccumulator()
    acc.add_bytes(states[2])
    before = acc.to_bytes()
    with pytest.raises(ValueError):
        acc.add_bytes(_damaged(states)[name])
    assert acc.to_bytes() == before
    assert acc.n_rows == parts[2].num_rows


def test_states_that_do_not_fit_together_are_refused(parts, states):
    acc = StateAccumulator()
    acc.add_bytes(states[0])
    other_cap = state_bytes(parts[2], 300, cap=3)
    with pytest.raises(ValueError):
        acc.add_bytes(other_cap)
    other_columns = state_bytes(parts[2].drop_columns(["city"]), 300)
    with pytest.raises(ValueError):
        acc.add_bytes(other_columns)
    retyped = parts[2].set_column(0, "key", parts[2]["key"].cast(pa.float64()))
    with pytest.raises(ValueError):
        acc.add_bytes(state_bytes(retyped, 300))
    assert acc.n_rows == parts[0].num_rows


@pytest.mark.parametrize("value", [None, 3, "abc", [b"x"]])
def test_add_bytes_takes_only_bytes(value):
    with pytest.raises(TypeError):
        StateAccumulator().add_bytes(value)
