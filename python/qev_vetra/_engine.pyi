# Native module of the qev_vetra package, built from the same engine library as
# _qev_vetra. Every function reads tables through the Arrow C stream interface
# (no Python object per value), releases the interpreter lock while the engine
# runs, polls for Ctrl-C (raising KeyboardInterrupt promptly, nothing
# half-built surviving) and maps memory exhaustion to MemoryError.
#
# `table` arguments: an object with `__arrow_c_stream__` (called with no
# arguments), a PyCapsule named "arrow_array_stream" (consumed: a second use
# raises ValueError), or an object with `__arrow_c_array__` returning the
# ("arrow_schema", "arrow_array") capsules of a struct array (a RecordBatch).
# A one-shot producer (RecordBatchReader) is drained by the call that reads it;
# `column_unit` reads only the schema and leaves its batches unread.
# Errors: TypeError for an object that is not a table and for a column type
# without a column kind ("column `{name}`: unsupported Arrow type {format}:
# cast it to ..."; a uint64 value past int64 likewise); ValueError for arrays
# that break the Arrow format (offsets, UTF-8, dictionary codes: message
# "column `{name}` (batch k): invalid Arrow array: ..."); RuntimeError
# "Arrow stream failed reading batch k: <producer's message>" when the
# producer's stream fails; MemoryError. Whatever `__arrow_c_stream__` itself
# raises propagates unchanged. A field whose metadata
# holds b"qev.kind" = b"Categorical" and whose type is dictionary<int, utf8>
# becomes the engine's Categorical variant (u32 codes + levels); other
# dictionary fields become CategoricalAdaptive. Arrow nulls become null-mask
# entries (Float: NaN, no mask entry), merged with options["null_masks"].
#
# Findings everywhere are returned as JSON text in the report JSON's finding
# form (the objects of the report's "findings" array, written by the engine's
# writer), so one Python reader serves validation, drift and temporal results.
#
# `progress`: None or a callable progress(done: int, total: int) called from
# the calling thread (with the lock held) at most every ~100 ms; `total` is the
# number of work units of the run (e.g. rows x columns), `done` how many are
# finished. An exception raised by it stops the run and propagates. A run
# that completes calls it once more with done == total.
# `threads`: 0 = all cores, 1 = sequential, n = at most n worker threads.
# Output never depends on `threads`. (Accepted and checked, int >= 0; the
# engine runs sequentially until it takes a thread count.)
#
# Option and config dicts: unknown keys raise TypeError "unknown option key
# 'x'" / "unknown config key 'x'"; a value that does not convert raises
# TypeError / ValueError / OverflowError "option '<key>': ...".
import os
from typing import Any, Callable, Mapping, Sequence

Progress = Callable[[int, int], None] | None
# ("range", col, lo, hi) | ("allowed_floats", col, [float]) | ("allowed_ints", col, [int])
# | ("allowed_strings", col, [str]) | ("non_negative", col) | ("positive", col)
Rule = tuple[Any, ...]

def validate(
    table: Any,
    *,
    label: str,
    options: Mapping[str, Any],
    threads: int = 1,
    progress: Progress = None,
) -> tuple[str, list[tuple[str, float, int, bool, bool, tuple[str, ...]]], list[tuple[str, str, list[tuple[str, tuple[Any, ...], str | None, tuple[str, ...]]]]] | None]:
    """Validate a table.

    `options` keys (all optional, types already checked by the caller):
    key_column: str | None; expected_schema: dict[str, str] | None; strict_extra: bool;
    rules: list[Rule]; near_constant_threshold: float; high_cardinality_ratio: float;
    duplicate_sample_cap: int; auto_detect_sentinels: bool; additional_sentinels: list[str];
    per_value_lineage: bool; null_masks: dict[str, Sequence[int]].

    Returns (report_json, digest, lineage):
    - report_json: the engine's report JSON text, byte-identical to
      _qev_vetra.validate_dataframe(...).to_json() for the same frame and options;
    - digest: per column in ascending name order,
      (column, missing_rate, distinct_count, is_constant, is_near_constant, finding_ids);
    - lineage: None unless options["per_value_lineage"]; else, in (column, value) order,
      (column, value, stages) with stages (kind, payload, output, collisions); kind is one of
      "SentinelToNull", "Lowercase", "NormalizeWhitespacePunct", "StripCombiningMarks",
      "RareCategory", "TooManyDistinct".
    """

def compare_drift(
    train: Any,
    test: Any,
    *,
    config: Mapping[str, float | int],
    threads: int = 1,
    progress: Progress = None,
) -> str:
    """Drift between two tables; `config` keys are the DriftConfig field names.

    Returns one JSON object: {"n_train": int, "n_test": int, "shared_columns": [str],
    "train_only_columns": [str], "test_only_columns": [str], "findings": [finding objects],
    "report_json": the InductionRiskReport's own to_json() text}. `train` is read in full
    before `test`'s stream is requested. Arrow nulls enter drift as their fillers (0, "",
    false; NaN for floats), as the same data given to _qev_vetra.compare_drift would.
    """

def causal_guardrail(
    table: Any,
    *,
    target_column: str | None,
    config: Mapping[str, Any],
    label_text: str | None,
    interpret_model_explanation_as_causal: bool,
) -> str:
    """Causal guardrail; `config` keys are the causal_config keys of _qev_vetra.

    Returns one JSON object: {"warnings": [{"kind": str, "slug": str, "id": str,
    "severity": str, "message": str, "columns": [str, str], "r": float | null,
    "assumptions": [str]}], "correlations": [{"a": str, "b": str, "r": float, "n": int}],
    "confounder_hints": [{"candidate": str, "partner": str, "target": str,
    "r_candidate_partner": float, "r_candidate_target": float}], "disclaimer": str,
    "observational_only": bool}. Floats are JSON numbers or the strings "NaN",
    "Infinity", "-Infinity". An integer column's null rows become NaN (the
    correlations skip them) instead of entering as zeros.
    """

def detect_temporal_issues(
    table: Any,
    *,
    time_col: str,
    max_timestamp: int | None,
    gap_threshold: int | None,
) -> tuple[str, str]:
    """Temporal checks.

    Returns (the time column's Arrow format string, JSON array of finding objects).

    Raises KeyError-free ValueError "time column `{name}` not found" when the column is absent.
    Only the time column is read (other columns may have any type). A null time (integer or
    temporal column) takes the time of the row before it, the first time present for leading
    nulls: a missing time is neither out of order nor a gap, and findings keep row positions.
    """

def column_unit(table: Any, column: str) -> str:
    """The Arrow format string of `column` (e.g. "tsu:UTC", "tdD", "l"), for unit conversion.

    For a dictionary column, the index type's format. ValueError "column `{name}` not found".
    """

class StateAccumulator:
    """A mergeable validation state: every distinct value of every column with its row
    count, null-mask count and smallest row numbers, and every distinct row likewise,
    in sorted runs held in memory or spilled to files.

    Fill it with `add` (a table whose first row is global row `row_offset`), `add_bytes`
    (the bytes of another state) or `merge` (another accumulator; that one is unchanged).
    Merging is associative and commutative: `to_bytes` gives the same bytes whatever the
    order and grouping of the chunks, equal to those of one accumulator given the whole
    table. Row numbers are global: states that share a row, have other columns (names,
    order, types) or another `duplicate_sample_cap` do not merge (ValueError).

    `memory_limit` (bytes): after each add or merge, when the runs held in memory pass
    it, they are merged into one file per table under `spill_dir` (a private temporary
    directory when None, removed with what is left in it once no accumulator uses its
    files). Runs that many merges leave are merged as they grow in number.

    Every method releases the interpreter lock while it works and stops on Ctrl-C; a
    call that fails or is interrupted leaves the accumulator as it was. A call on an
    accumulator that another thread is using raises RuntimeError. Errors: ValueError
    for foreign, corrupt or incompatible states (the message names the problem),
    OSError when a spill file cannot be written or read, MemoryError, TypeError naming
    the parameter for arguments of the wrong type.

    Pickles as its settings and state bytes (the spill directory, a path of this
    machine, stays behind).
    """

    def __init__(
        self,
        duplicate_sample_cap: int = 5,
        memory_limit: int | None = None,
        spill_dir: str | os.PathLike[str] | None = None,
        threads: int = 1,
    ) -> None: ...
    def add(self, table: Any, row_offset: int) -> None:
        """Collect a table (as `validate` reads it; Arrow nulls become null-mask rows)."""
    def add_bytes(self, b: bytes | bytearray | memoryview) -> None:
        """Merge a state serialized by `to_bytes` (ValueError naming what is wrong)."""
    def merge(self, other: StateAccumulator) -> None: ...
    def to_bytes(self) -> bytes:
        """Versioned, checksummed bytes of the state (spilled runs are read back)."""
    @property
    def n_rows(self) -> int: ...
    @property
    def resident_bytes(self) -> int:
        """Bytes of the state's runs held in memory."""
    @property
    def spilled_bytes(self) -> int:
        """Bytes of the state's runs in spill files."""
    def judge(
        self,
        *,
        label: str,
        options: Mapping[str, Any],
        threads: int = 1,
        progress: Progress = None,
    ) -> tuple[str, list[tuple[str, float, int, bool, bool, tuple[str, ...]]], list[tuple[str, str, list[tuple[str, tuple[Any, ...], str | None, tuple[str, ...]]]]] | None]:
        """What `validate` returns for all the collected rows, with the same options
        (`null_masks` must be absent or empty: masks come with the tables; without
        `duplicate_sample_cap` the accumulator's applies). Distribution-shape moments use
        an exactly rounded sum, so their last digits may differ from `validate`'s."""
    def compare_drift(
        self,
        test: StateAccumulator,
        *,
        config: Mapping[str, float | int],
        threads: int = 1,
        progress: Progress = None,
    ) -> str:
        """What `compare_drift` returns with this accumulator's rows as train and
        `test`'s as test (either may be this one). Means and standard deviations use an
        exactly rounded sum, so their last digits (and a finding sitting on its
        threshold) may differ from `compare_drift`'s."""
