"""qev_vetra._engine.StateAccumulator: states collected from Arrow tables chunk by
chunk, merged in any order, through bytes or directly, spilled past a memory limit,
always give the same bytes as the state of the whole table; foreign bytes, bad
arguments and interrupts leave the accumulator as it was."""

import os
import random

import numpy as np
import pyarrow as pa
import pytest

from qev_vetra import _engine
from interrupt_support import Interrupted, interrupt_after  # noqa: F401 (fixture)

StateAccumulator = _engine.StateAccumulator


def varied_table(n, seed=0):
    rng = np.random.default_rng(seed)
    ints = rng.integers(-3, 4, n).tolist()
    strs = rng.choice(["a", "bb", "", "a\0", "long text " * 5], n).tolist()
    for i in range(0, n, 7):
        ints[i] = None  # masked rows
    for i in range(3, n, 11):
        strs[i] = None
    floats = rng.choice([0.0, -0.0, 1.5, float("nan"), float("inf")], n)
    return pa.table({
        "i": pa.array(ints, pa.int64()),
        "f": pa.array(floats, pa.float64()),
        "s": pa.array(strs, pa.string()),
        "b": pa.array(rng.integers(0, 2, n).astype(bool)),
        "d": pa.array(rng.choice(["x", "y", "z"], n)).dictionary_encode(),
        "t": pa.array(rng.integers(0, 5, n) * 1000, pa.timestamp("ms")),
    })


def whole_bytes(table, **kwargs):
    acc = StateAccumulator(**kwargs)
    acc.add(table, 0)
    return acc.to_bytes()


def splits(n, rng, parts):
    cuts = sorted({0, n, *(rng.randrange(n + 1) for _ in range(parts))})
    cuts.insert(1, cuts[0])  # an empty chunk
    return list(zip(cuts, cuts[1:]))


@pytest.fixture(scope="module")
def table():
    return varied_table(600, seed=1)


@pytest.mark.parametrize("seed", range(4))
def test_chunks_merged_in_any_order_give_the_whole_tables_bytes(table, seed):
    rng = random.Random(seed)
    expected = whole_bytes(table)
    accs = []
    for a, b in splits(table.num_rows, rng, 1 + seed * 2):
        acc = StateAccumulator(threads=1 + seed % 2)
        acc.add(table.slice(a, b - a), a)
        accs.append(acc)
    rng.shuffle(accs)
    # Half of the merges go through bytes, half directly.
    while len(accs) > 1:
        other = accs.pop(rng.randrange(len(accs)))
        into = accs[rng.randrange(len(accs))]
        if rng.random() < 0.5:
            into.add_bytes(other.to_bytes())
        else:
            into.merge(other)
    assert accs[0].n_rows == table.num_rows
    assert accs[0].to_bytes() == expected


def test_bytes_round_trip_and_bytes_like_inputs(table):
    b = whole_bytes(table)
    for data in (b, bytearray(b), memoryview(b)):
        acc = StateAccumulator()
        acc.add_bytes(data)
        assert acc.to_bytes() == b
        assert acc.n_rows == table.num_rows
    empty = StateAccumulator()
    assert StateAccumulator().to_bytes() == empty.to_bytes()
    empty.add_bytes(StateAccumulator().to_bytes())
    assert empty.n_rows == 0


def test_record_batches_and_streams_are_tables(table):
    expected = whole_bytes(table)
    acc = StateAccumulator()
    acc.add(table.to_batches(max_chunksize=100)[0], 0)
    acc.add(pa.RecordBatchReader.from_batches(table.schema, table.slice(100).to_batches()), 100)
    assert acc.to_bytes() == expected


def _mutations(b):
    flipped = bytearray(b)
    flipped[len(b) // 2] ^= 0x04
    version = bytearray(b)
    version[8] = 9
    return {
        "empty": b"",
        "magic only": b"QEVSTATE",
        "foreign": b"PK\x03\x04" + b"\0" * 40,
        "truncated": b[:-1],
        "flipped bit": bytes(flipped),
        "other version": bytes(version),
        "appended": b + b"\0",
    }


@pytest.mark.parametrize("case", list(_mutations(b"x" * 64)))
def test_foreign_or_corrupt_bytes_raise_value_error_and_change_nothing(table, case):
    acc = StateAccumulator()
    acc.add(table.slice(0, 50), 0)
    before = acc.to_bytes()
    bad = _mutations(whole_bytes(table.slice(50, 20)))[case]
    with pytest.raises(ValueError, match="state|version|checksum"):
        acc.add_bytes(bad)
    assert acc.to_bytes() == before


def test_random_bytes_never_crash():
    rng = random.Random(3)
    acc = StateAccumulator()
    good = whole_bytes(varied_table(30, seed=5))
    for i in range(300):
        if i % 2:
            data = bytes(rng.randrange(256) for _ in range(rng.randrange(80)))
        else:
            data = bytearray(good)
            for _ in range(rng.randrange(1, 4)):
                data[rng.randrange(len(data))] = rng.randrange(256)
        try:
            acc.add_bytes(bytes(data))
        except ValueError:
            pass
    # Whatever was accepted was whole states; the accumulator still works.
    acc.to_bytes()


def test_incompatible_states_raise_value_error_and_change_nothing(table):
    acc = StateAccumulator()
    acc.add(table.slice(0, 100), 0)
    before = acc.to_bytes()
    cases = {
        "columns": (table.slice(100, 50).drop_columns(["b"]), 100, {}),
        "types": (table.slice(100, 50).set_column(
            0, "i", pa.array(np.zeros(50), pa.float64())), 100, {}),
        "rows collected twice": (table.slice(100, 50), 99, {}),
        "cap": (table.slice(100, 50), 100, {"duplicate_sample_cap": 9}),
    }
    for name, (chunk, offset, kwargs) in cases.items():
        other = StateAccumulator(**kwargs)
        other.add(chunk, offset)
        with pytest.raises(ValueError):
            acc.merge(other)
        with pytest.raises(ValueError):
            acc.add_bytes(other.to_bytes())
        assert acc.to_bytes() == before, name
    with pytest.raises(ValueError, match="collected twice"):
        acc.add(table.slice(0, 10), 95)
    with pytest.raises(ValueError, match="collected twice"):
        acc.merge(acc)
    assert acc.to_bytes() == before


@pytest.mark.parametrize("call, message", [
    (lambda: StateAccumulator(duplicate_sample_cap=1.5), "duplicate_sample_cap"),
    (lambda: StateAccumulator(duplicate_sample_cap=True), "duplicate_sample_cap"),
    (lambda: StateAccumulator(memory_limit="1GB"), "memory_limit"),
    (lambda: StateAccumulator(spill_dir=3), "spill_dir"),
    (lambda: StateAccumulator(threads="2"), "threads"),
    (lambda: StateAccumulator(nope=1), "nope"),
    (lambda: StateAccumulator().add(pa.table({"a": [1]}), "0"), "row_offset"),
    (lambda: StateAccumulator().add([1, 2], 0), "table"),
    (lambda: StateAccumulator().add(pa.table({"a": [1]})), "row_offset"),
    (lambda: StateAccumulator().add_bytes("text"), "'b'"),
    (lambda: StateAccumulator().merge(b"bytes"), "other"),
    (lambda: StateAccumulator().to_bytes(1), "to_bytes"),
])
def test_bad_argument_types_raise_type_error_naming_the_parameter(call, message):
    with pytest.raises(TypeError, match=message):
        call()


@pytest.mark.parametrize("kwargs", [{"duplicate_sample_cap": -1}, {"memory_limit": -2**70},
                                    {"threads": -1}, {"spill_dir": ""}])
def test_out_of_range_arguments_raise_value_error(kwargs):
    with pytest.raises(ValueError):
        StateAccumulator(**kwargs)
    with pytest.raises(ValueError):
        StateAccumulator().add(pa.table({"a": [1]}), -1)
    with pytest.raises(OverflowError, match="row_offset"):
        StateAccumulator().add(pa.table({"a": [1]}), 2**64)


def test_memory_limit_spills_and_keeps_the_bytes(table, tmp_path):
    expected = whole_bytes(table)
    acc = StateAccumulator(memory_limit=2000, spill_dir=tmp_path)
    for a in range(0, table.num_rows, 40):
        acc.add(table.slice(a, 40), a)
        assert acc.resident_bytes <= 2000
    assert acc.spilled_bytes > 0
    assert os.listdir(tmp_path)
    assert acc.to_bytes() == expected
    # A state merged from bytes is held within the limit too.
    again = StateAccumulator(memory_limit=0, spill_dir=tmp_path)
    again.add_bytes(expected)
    assert again.resident_bytes == 0 and again.spilled_bytes > 0
    assert again.to_bytes() == expected
    del acc, again
    assert os.listdir(tmp_path) == []  # the files go with the runs


def test_an_unusable_spill_directory_raises_os_error_and_changes_nothing(table, tmp_path):
    blocker = tmp_path / "a file"
    blocker.write_bytes(b"")
    acc = StateAccumulator(memory_limit=0, spill_dir=blocker / "spill")
    with pytest.raises(OSError, match="spill"):
        acc.add(table, 0)
    assert acc.n_rows == 0
    assert acc.to_bytes() == StateAccumulator().to_bytes()


def test_private_spill_directory_lives_while_a_state_uses_it(table, tmp_path, monkeypatch):
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    expected = whole_bytes(table)
    spilled = StateAccumulator(memory_limit=0)
    spilled.add(table, 0)
    assert spilled.spilled_bytes > 0
    (private,) = os.listdir(tmp_path)
    holder = StateAccumulator()
    holder.merge(spilled)  # shares the spilled runs
    del spilled
    assert os.listdir(tmp_path) == [private]
    assert holder.to_bytes() == expected
    del holder
    assert os.listdir(tmp_path) == []


def test_thread_count_does_not_change_the_state(table):
    assert {whole_bytes(table, threads=t) for t in (0, 1, 2, 4)} == {whole_bytes(table)}


def test_a_call_in_progress_refuses_reentry(table):
    acc = StateAccumulator()
    seen = []

    class Producer:
        def __arrow_c_stream__(self, requested_schema=None):
            try:
                acc.n_rows
            except RuntimeError as e:
                seen.append(str(e))
            return table.__arrow_c_stream__()

    acc.add(Producer(), 0)
    assert seen and "in use" in seen[0]
    assert acc.n_rows == table.num_rows


def test_an_interrupted_add_adds_nothing(interrupt_after):
    n = 3_000_000
    big = pa.table({"x": np.arange(n) % 1013, "s": pa.array(np.arange(n) % 977).cast(pa.string())})
    acc = StateAccumulator()
    acc.add(big.slice(0, 10), 0)
    before = acc.to_bytes()
    with pytest.raises(Interrupted):
        interrupt_after(0.05)
        acc.add(big.slice(10), 10)
    assert acc.n_rows == 10
    assert acc.to_bytes() == before


def test_signatures_follow_the_stub():
    import ast
    import inspect
    import pathlib

    import qev_vetra

    stub = ast.parse(pathlib.Path(qev_vetra.__file__).with_name("_engine.pyi").read_text())
    (cls,) = [c for c in stub.body if isinstance(c, ast.ClassDef) and c.name == "StateAccumulator"]
    methods = {f.name: f for f in cls.body if isinstance(f, ast.FunctionDef)}
    properties = {name for name, f in methods.items() if f.decorator_list}
    assert properties == {"n_rows", "resident_bytes", "spilled_bytes"}
    for name, f in methods.items():
        if name in properties:
            assert isinstance(getattr(StateAccumulator, name), property) or \
                type(getattr(StateAccumulator, name)).__name__ == "getset_descriptor"
            continue
        want = [(a.arg, "POSITIONAL_OR_KEYWORD") for a in f.args.args[1:]] + \
            [(a.arg, "KEYWORD_ONLY") for a in f.args.kwonlyargs]
        target = StateAccumulator if name == "__init__" else getattr(StateAccumulator, name)
        got = [(p.name, p.kind.name) for p in inspect.signature(target).parameters.values()
               if p.name != "self"]
        assert got == want, name


def test_pickles_as_its_settings_and_bytes(table, tmp_path):
    import pickle

    acc = StateAccumulator(duplicate_sample_cap=3, memory_limit=500, spill_dir=tmp_path)
    acc.add(table.slice(0, 300), 0)
    copy = pickle.loads(pickle.dumps(acc))
    assert copy.to_bytes() == acc.to_bytes()
    assert copy.resident_bytes <= 500  # the limit came along
    copy.add(table.slice(300), 300)
    assert copy.to_bytes() == whole_bytes(table, duplicate_sample_cap=3)
    with pytest.raises(ValueError):  # another cap
        StateAccumulator().merge(copy)


# ---- judge -----------------------------------------------------------------------------


def judge_table(table, options, parts, seed=0, cap=5, **judge_kwargs):
    rng = random.Random(seed)
    accs = []
    for a, b in splits(table.num_rows, rng, parts):
        acc = StateAccumulator(duplicate_sample_cap=cap)
        acc.add(table.slice(a, b - a), a)
        accs.append(acc)
    rng.shuffle(accs)
    total = accs.pop()
    for acc in accs:
        total.add_bytes(acc.to_bytes())
    return total.judge(label="data", options=options, **judge_kwargs)


def judged_table(n, seed):
    """Columns without a distribution-shape figure whose printed digits could move
    with the order of the sums (those are pinned by the engine's own tests)."""
    rng = np.random.default_rng(seed)
    ints = rng.integers(0, 4, n).tolist()
    for i in range(0, n, 9):
        ints[i] = None
    keys = np.arange(n)
    keys[n // 2] = 3  # one duplicate key
    return pa.table({
        "k": pa.array(keys),
        "i": pa.array(ints, pa.int64()),
        "s": pa.array(rng.choice(["a", "b", "", "N/A", "alice@example.com"], n)),
        "c": pa.array(rng.choice(["x", "y", "Y"], n)).dictionary_encode(),
        "b": pa.array(rng.integers(0, 2, n).astype(bool)),
        "dup": pa.array(np.arange(n) % 7),
    })


@pytest.mark.parametrize("seed", range(3))
@pytest.mark.parametrize("options", [
    {},
    {"key_column": "k", "duplicate_sample_cap": 3, "per_value_lineage": True},
    {"expected_schema": {"k": "Int", "zz": "Str"}, "rules": [("range", "i", 0.0, 2.0)],
     "additional_sentinels": ["N/A"]},
])
def test_judge_of_merged_chunks_is_validate_of_the_table(seed, options):
    table = judged_table(400, seed)
    cap = options.get("duplicate_sample_cap", 5)
    got = judge_table(table, options, parts=2 + seed, seed=seed, cap=cap)
    assert got == _engine.validate(table, label="data", options=options)


def test_judge_takes_the_accumulators_cap_and_threads():
    table = judged_table(300, 7)
    want = _engine.validate(table, label="data", options={"duplicate_sample_cap": 2})
    for threads in (1, 2, 0):
        assert judge_table(table, {}, parts=3, cap=2, threads=threads) == want
    with pytest.raises(ValueError):  # a cap the state did not keep
        judge_table(table, {"duplicate_sample_cap": 4}, parts=1, cap=2)


def test_judge_refuses_masks_and_missing_chunks():
    table = judged_table(100, 1)
    acc = StateAccumulator()
    acc.add(table, 0)
    with pytest.raises(ValueError, match="null_masks"):
        acc.judge(label="data", options={"null_masks": {"k": [1]}})
    with pytest.raises(TypeError):
        acc.judge("data", {})
    gap = StateAccumulator()
    gap.add(table.slice(0, 50), 0)
    gap.add(table.slice(60), 60)
    with pytest.raises(ValueError):
        gap.judge(label="data", options={})


def test_judge_reports_progress_to_the_end():
    table = judged_table(200, 2)
    acc = StateAccumulator()
    acc.add(table, 0)
    calls = []
    acc.judge(label="data", options={}, progress=lambda done, total: calls.append((done, total)))
    assert calls and calls[-1][0] == calls[-1][1] > 0

    def stop(done, total):
        raise LookupError("stop")

    with pytest.raises(LookupError, match="stop"):
        acc.judge(label="data", options={}, progress=stop)
    assert acc.n_rows == 200
