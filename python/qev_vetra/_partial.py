"""Mergeable validation states: what `validate_files` and the Spark and Dask
runners share.

The native `StateAccumulator` collects chunks of rows, each with the global
number of its first row, merges with other states (also given as bytes) in
any order and grouping, and is judged into the report `validate` gives for
all of its rows. The runners only decide which rows go where; the report is
built from the judge's answer exactly as `validate` builds it from its own.
"""

from __future__ import annotations

import importlib
import operator
import os
import re
from dataclasses import dataclass
from typing import Any, Iterable, Mapping

from . import _options as opt
from ._api import DRIFT_KEYWORDS, drift_config, drift_report_of, report_of, validate_options
from ._report import Report
from ._results import DriftReport

_UNITS = {
    "": 1,
    "b": 1,
    "kb": 10**3,
    "mb": 10**6,
    "gb": 10**9,
    "tb": 10**12,
    "k": 2**10,
    "kib": 2**10,
    "m": 2**20,
    "mib": 2**20,
    "g": 2**30,
    "gib": 2**30,
    "t": 2**40,
    "tib": 2**40,
}
_SIZE = re.compile(r"\s*([0-9]+(?:\.[0-9]*)?|\.[0-9]+)\s*([a-z]*)\s*", re.IGNORECASE)


def byte_size(value: Any, keyword: str = "memory_limit") -> int | None:
    """None, a positive int of bytes, or a text such as "2GB", "512 MiB" or "1.5G".

    kB/MB/GB/TB count powers of 1000; KiB/MiB/GiB/TiB and the bare K/M/G/T
    powers of 1024 (letters in either case).
    """
    if value is None:
        return None
    if isinstance(value, str):
        match = _SIZE.fullmatch(value)
        unit = _UNITS.get(match.group(2).lower()) if match else None
        if match is None or unit is None:
            raise ValueError(
                f"{keyword} must be a number of bytes or a size such as '2GB', '512MiB' or '1.5G', got {value!r}"
            )
        n = int(float(match.group(1)) * unit)
    elif isinstance(value, bool) or not hasattr(value, "__index__"):
        raise TypeError(f"{keyword} must be an int (bytes), a size text such as '2GB', or None; got {type(value).__name__}")
    else:
        n = operator.index(value)
    if not 1 <= n < 2**63:
        raise ValueError(f"{keyword} must be at least one byte (and below 2**63), got {value!r}")
    return n


def directory(value: Any, keyword: str = "spill_dir", *, must_exist: bool = True) -> str | None:
    """None or the path of a directory (str or os.PathLike)."""
    if value is None:
        return None
    if not isinstance(value, (str, os.PathLike)):
        raise TypeError(f"{keyword} must be a directory path (str or os.PathLike) or None, got {type(value).__name__}")
    path = os.fspath(value)
    if not isinstance(path, str):
        raise TypeError(f"{keyword} must be a text path, got {type(path).__name__}")
    if must_exist:
        if not os.path.exists(path):
            raise FileNotFoundError(f"{keyword}: no such directory: {path!r}")
        if not os.path.isdir(path):
            raise NotADirectoryError(f"{keyword}: not a directory: {path!r}")
    return path


@dataclass(frozen=True)
class Settings:
    """How every accumulator of one run is made (picklable: workers get a copy)."""

    duplicate_sample_cap: int
    memory_limit: int | None
    spill_dir: str | None
    threads: int

    def accumulator(self) -> Any:
        engine = importlib.import_module("qev_vetra._engine")
        return engine.StateAccumulator(
            duplicate_sample_cap=self.duplicate_sample_cap,
            memory_limit=self.memory_limit,
            spill_dir=self.spill_dir,
            threads=self.threads,
        )

    def merged(self, states: Iterable[bytes]) -> bytes:
        """The bytes of the state merged from `states` (each the bytes of a state)."""
        acc = self.accumulator()
        for state in states:
            acc.add_bytes(state)
        return bytes(acc.to_bytes())


def judge(acc: Any, *, label: str, options: dict[str, Any], threads: int, progress: Any) -> Report:
    """The Report of a filled accumulator, built as `validate` builds its own."""
    sink = opt.ProgressSink(progress, "judge")
    with sink:
        answer = acc.judge(label=label, options=options, threads=threads, progress=sink.callback)
    return report_of(answer)


def need(module: str, extra: str, runner: str) -> Any:
    """Imports an optional dependency, or says which extra installs it."""
    try:
        return importlib.import_module(module)
    except ImportError as exc:
        raise ImportError(
            f"{runner} needs the `{module.split('.')[0]}` package, which is not installed ({exc}); "
            f"install it with: pip install 'qev-vetra[{extra}]'"
        ) from exc


_OPTION_KEYWORDS = (
    "key_column",
    "expected_schema",
    "strict_extra",
    "rules",
    "near_constant_threshold",
    "high_cardinality_ratio",
    "duplicate_sample_cap",
    "auto_detect_sentinels",
    "additional_sentinels",
    "per_value_lineage",
)


@dataclass(frozen=True)
class Keywords:
    """The checked keywords every state-based entry point shares."""

    options: dict[str, Any]  # the engine's option dict, without null_masks
    label: str
    threads: int
    memory_limit: int | None
    spill_dir: str | None


def check_keywords(given: Mapping[str, Any], *, spill_dir_here: bool) -> Keywords:
    """`validate`'s keywords (all but null_masks) with label, threads, memory_limit and
    spill_dir, from the caller's arguments; `spill_dir_here`: the directory must exist
    on this machine (not only on the workers)."""
    return Keywords(
        options=validate_options(**{name: given[name] for name in _OPTION_KEYWORDS}),
        label=opt.string(given["label"], "label"),
        threads=opt.threads(given["threads"]),
        memory_limit=byte_size(given["memory_limit"], "memory_limit"),
        spill_dir=directory(given["spill_dir"], "spill_dir", must_exist=spill_dir_here),
    )


@dataclass(frozen=True)
class DriftKeywords:
    """The checked keywords every state-based drift entry point shares."""

    config: dict[str, float | int]  # the engine's drift config
    threads: int
    memory_limit: int | None
    spill_dir: str | None


def check_drift_keywords(given: Mapping[str, Any], *, spill_dir_here: bool) -> DriftKeywords:
    """`compare_drift`'s keywords with memory_limit and spill_dir, from the caller's
    arguments (`spill_dir_here` as for `check_keywords`)."""
    return DriftKeywords(
        config=drift_config(**{name: given[name] for name in DRIFT_KEYWORDS}),
        threads=opt.threads(given["threads"]),
        memory_limit=byte_size(given["memory_limit"], "memory_limit"),
        spill_dir=directory(given["spill_dir"], "spill_dir", must_exist=spill_dir_here),
    )


def drift_settings(memory_limit: int | None, spill_dir: str | None, threads: int) -> Settings:
    """How the accumulators of a drift run are made: drift reads only the value
    tables, so the row table keeps no sample rows."""
    return Settings(duplicate_sample_cap=0, memory_limit=memory_limit, spill_dir=spill_dir, threads=threads)


def drift(train: Any, test: Any, *, config: dict[str, float | int], threads: int, progress: Any) -> DriftReport:
    """The DriftReport of two filled accumulators, built as `compare_drift` builds its own."""
    sink = opt.ProgressSink(progress, "compare_drift")
    with sink:
        text = train.compare_drift(test, config=config, threads=threads, progress=sink.callback)
    return drift_report_of(text)
