"""The package calls the command line makes, in one place: `qev_vetra.validate`,
`compare_drift`, `apply_policy` and `belief`, and the bounded ingestion of
streamed runs (the engine's streaming validator, or the first rows kept as
Arrow data)."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Callable, Sequence

import pyarrow as pa

import qev_vetra

from .._report import Report, read_report
from ._convert import normalise_table, table_to_columns
from ._read import BATCH_ROWS
from ._rules import RuleSpec, SchemaSpec


@dataclass
class ValidateSettings:
    label: str
    key_column: str | None = None
    schema: SchemaSpec | None = None
    rules: Sequence[RuleSpec] = ()
    near_constant_threshold: float | None = None
    high_cardinality_ratio: float | None = None
    duplicate_sample_cap: int | None = None
    auto_detect_sentinels: bool | None = None
    additional_sentinels: Sequence[str] | None = None
    threads: int | None = None

    def needs_full_options(self) -> bool:
        """Whether anything beyond label and null masks is asked for."""
        return bool(
            self.key_column is not None
            or self.schema is not None
            or self.rules
            or self.near_constant_threshold is not None
            or self.high_cardinality_ratio is not None
            or self.duplicate_sample_cap is not None
            or self.auto_detect_sentinels is not None
            or self.additional_sentinels
        )


def api_rule(s: RuleSpec) -> Any:
    if s.kind == "range":
        return qev_vetra.Range(s.column, s.min, s.max)
    if s.kind == "allowed_floats":
        return qev_vetra.AllowedFloats(s.column, list(s.values))
    if s.kind == "allowed_ints":
        return qev_vetra.AllowedInts(s.column, list(s.values))
    if s.kind == "allowed_strings":
        return qev_vetra.AllowedStrings(s.column, list(s.values))
    if s.kind == "non_negative":
        return qev_vetra.NonNegative(s.column)
    return qev_vetra.Positive(s.column)


def validate_kwargs(s: ValidateSettings) -> dict[str, Any]:
    """The keywords of `qev_vetra.validate` the settings give (label included)."""
    kwargs: dict[str, Any] = {"label": s.label}
    if s.key_column is not None:
        kwargs["key_column"] = s.key_column
    if s.schema is not None:
        kwargs["expected_schema"] = dict(s.schema.columns)
        kwargs["strict_extra"] = bool(s.schema.strict_extra)
    if s.rules:
        kwargs["rules"] = [api_rule(r) for r in s.rules]
    for name, conv in (
        ("near_constant_threshold", float),
        ("high_cardinality_ratio", float),
        ("duplicate_sample_cap", int),
        ("auto_detect_sentinels", bool),
        ("threads", int),
    ):
        v = getattr(s, name)
        if v is not None:
            kwargs[name] = conv(v)
    if s.additional_sentinels:
        kwargs["additional_sentinels"] = [str(x) for x in s.additional_sentinels]
    return kwargs


def validate_table(table: pa.Table, s: ValidateSettings, progress: Callable[[int, int], None] | None) -> Report:
    table, _notes = normalise_table(table)
    kwargs = validate_kwargs(s)
    if progress is not None:
        kwargs["progress"] = progress
    return qev_vetra.validate(table, **kwargs)


class ExactState:
    """Exact checks on every row within a memory budget: each batch goes, with
    the number of its first row, into one mergeable state whose sorted runs
    spill to files once they pass the share of `memory_limit` that
    `validate_files` gives its state (the rest is left to the interpreter,
    reading, the kept head rows and judging); the state is judged into the report `validate` gives
    for the whole input. The first `head_cap` rows are kept for the column
    profiles only."""

    def __init__(self, s: ValidateSettings, memory_limit: int, head_cap: int) -> None:
        from .._files import _state_share
        from .._partial import Settings

        self.options = _validate_options(s)
        self.label = s.label
        self.threads = int(s.threads) if s.threads else 0  # 0: every core
        self.acc = Settings(
            duplicate_sample_cap=self.options["duplicate_sample_cap"],
            # The head rows are held beside the batches: counted like batch rows.
            memory_limit=_state_share(memory_limit, BATCH_ROWS + head_cap),
            spill_dir=None,
            threads=1,
        ).accumulator()
        self.rows = 0
        self.schema: pa.Schema | None = None
        self.head: list[pa.RecordBatch] = []
        self.head_cap = head_cap
        self.head_rows = 0
        self.notes: list[str] = []

    def ingest(self, batch: pa.RecordBatch) -> None:
        """Raises ValueError when the batch's columns cannot join the earlier ones."""
        table, converted = normalise_table(pa.Table.from_batches([batch]))
        self.notes += [note for note in converted if note not in self.notes]
        if self.rows == 0:
            self.schema = table.schema  # the columns of an input without rows
        if batch.num_rows == 0:
            return  # adds nothing (a file with a header only has no column types to agree with)
        room = self.head_cap - self.head_rows
        if room > 0:
            part = batch.slice(0, room) if batch.num_rows > room else batch
            self.head.append(part)
            self.head_rows += part.num_rows
        self.acc.add(table, self.rows)
        self.rows += batch.num_rows

    def report(self, progress: Callable[[int, int], None] | None) -> Report:
        from .._partial import judge

        if self.rows == 0 and self.schema is not None:
            self.acc.add(self.schema.empty_table(), 0)  # no rows: the columns still count
        try:
            return judge(self.acc, label=self.label, options=self.options, threads=self.threads, progress=progress)
        finally:
            self.acc = None  # the state and its spill files go now


def _validate_options(s: ValidateSettings) -> dict[str, Any]:
    """The engine's option dict for the settings, with `validate`'s defaults."""
    import inspect

    from .._api import validate_options

    wanted = inspect.signature(validate_options).parameters
    kwargs = {
        name: p.default for name, p in inspect.signature(qev_vetra.validate).parameters.items() if name in wanted
    }
    kwargs.update((k, v) for k, v in validate_kwargs(s).items() if k in wanted)
    return validate_options(**kwargs)


def head_table(batches: Sequence[pa.RecordBatch]) -> pa.Table:
    """The kept batches as one table (files may differ in integer width and the like)."""
    if not batches:
        return pa.table({})
    tables = [pa.Table.from_batches([b]) for b in batches]
    return pa.concat_tables(tables, promote_options="permissive") if len(tables) > 1 else tables[0]


def streamable(schema: pa.Schema, s: ValidateSettings) -> bool:
    """Whether the engine's streaming validator gives the report the table would.

    It takes the plain column dict (Int, Float, Str), so Arrow types beyond
    integers, floats and strings (dates, booleans, dictionaries) would change
    type or, for Bool columns rebuilt from counts, lose their row order; and it
    applies no rules, key, schema or thresholds. Otherwise the first `cap` rows
    are kept as Arrow data and validated like a whole table."""
    if s.needs_full_options():
        return False
    return all(
        (pa.types.is_integer(f.type) and f.type != pa.uint64())
        or pa.types.is_floating(f.type)
        or pa.types.is_string(f.type)
        or pa.types.is_large_string(f.type)
        for f in schema
    )


class StreamState:
    """Bounded ingestion: the first `cap` rows go to the engine's streaming
    validator (or are kept as Arrow batches, see `streamable`); later rows are
    read (and so checked for being well-formed) and counted, never kept."""

    def __init__(self, label: str, cap: int) -> None:
        import _qev_vetra

        self.label = label
        self.cap = cap
        self.validator = _qev_vetra.StreamingValidator(label, {"sample_cap": cap})
        self.rows_seen = 0
        self.rows_kept = 0
        self.masks: dict[str, list[int]] = {}
        self.head: list[pa.RecordBatch] = []
        self.keep_head = False

    def ingest(self, batch: pa.RecordBatch) -> None:
        room = self.cap - self.rows_kept
        if room > 0:
            part = batch.slice(0, room) if batch.num_rows > room else batch
            self.head.append(part)  # bounded by the cap; also feeds the plots
            if not self.keep_head:
                data, nulls = table_to_columns(part, offset=self.rows_kept)
                self.validator.ingest_chunk(data)
                for col, idx in nulls.items():
                    self.masks.setdefault(col, []).extend(idx)
            self.rows_kept += part.num_rows
        self.rows_seen += batch.num_rows

    def report(self, s: ValidateSettings) -> Report:
        if self.keep_head:
            return validate_table(head_table(self.head), s, None)
        options: dict[str, Any] = {"dataset_label": self.label}
        if self.masks:
            options["null_masks"] = self.masks
        return read_report(self.validator.into_report(options).to_json())


def compare_drift(train: pa.Table, test: pa.Table, config: dict[str, Any]) -> Any:
    train, _ = normalise_table(train)
    test, _ = normalise_table(test)
    return qev_vetra.compare_drift(train, test, **config)


def belief_scores(train: pa.Table, drift: Any, label: str) -> dict[str, float]:
    """The belief scores of `train`, with the drift score from the drift report."""
    train, _ = normalise_table(train)
    return dict(qev_vetra.belief(qev_vetra.validate(train, label=label), drift).score_dict())


@dataclass
class PolicyOutcome:
    n_suppressed: int
    remaining_codes: list[str]
    gate_fails: bool
    requirements: list[dict[str, Any]]


def apply_policy(report_json: str, policy: dict[str, Any]) -> PolicyOutcome:
    res = qev_vetra.apply_policy(read_report(report_json), policy)
    reqs = [
        {"code": r.code, "operator": r.operator, "threshold": r.threshold, "observed": r.observed,
         "satisfied": r.satisfied, "owner": r.owner}
        for r in res.requirements
    ]
    return PolicyOutcome(res.n_suppressed, res.remaining_codes(), bool(res.gate_fails), reqs)
