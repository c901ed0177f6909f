"""The `qev-vetra` command: validate files, compare train and test, gate on a
policy, re-render a saved report."""

from __future__ import annotations

import contextlib
import json
import os
import sys
import traceback
from typing import Any, Callable, Iterable, Iterator, Sequence, TextIO, TypeVar

import click
import pyarrow as pa

from .._report import Report, read_report
from ..render import FAIL_LEVELS, OUTPUT_FORMATS, DriftInfo, View, render, view_from_report
from . import _api
from ._config import Config, load_config
from ._convert import normalise_table
from ._progress import Progress
from ._read import FORMATS, InputError, Source, describe, iter_batches
from ._rules import RuleError, load_rules, load_schema, load_structured, parse_rule, rules_from_doc

EXIT_OK, EXIT_FINDINGS, EXIT_USAGE, EXIT_INTERNAL = 0, 1, 2, 3

EXIT_CODES = """\b
Exit codes:
  0  nothing at or above --fail-on (default: error)
  1  findings at or above --fail-on, or a failed policy gate
  2  usage error, or an unreadable or malformed input (one line on stderr)
  3  internal error (the traceback only with --debug)"""

_SUFFIX_FORMAT = {
    ".json": "json",
    ".html": "html",
    ".htm": "html",
    ".sarif": "sarif",
    ".xml": "junit",
    ".md": "md",
    ".txt": "text",
}
DEFAULT_SAMPLE_CAP = 100_000
DEFAULT_STREAM_THRESHOLD = 2 << 30  # bytes of input; above it (or above a quarter of RAM) stream

_F = TypeVar("_F", bound=Callable[..., Any])


class UsageProblem(Exception):
    """Wrong settings or unusable input: exit 2 with the one-line message."""


def _version_text() -> str:
    from importlib import metadata

    try:
        pkg = metadata.version("qev-vetra")
    except metadata.PackageNotFoundError:
        pkg = f"{_source_version()} (source tree, not installed)"
    try:
        import _qev_vetra

        engine = f"{_qev_vetra.__version__} (engine library {_qev_vetra.__engine_version__})"
    except ImportError as exc:
        engine = f"unavailable ({exc})"
    return f"qev-vetra {pkg}\n_qev_vetra {engine}"


def _version(ctx: click.Context, _param: Any, value: bool) -> None:
    if value and not ctx.resilient_parsing:
        click.echo(_version_text())
        ctx.exit(0)


def _package_version() -> str:
    from importlib import metadata

    try:
        return metadata.version("qev-vetra")
    except metadata.PackageNotFoundError:
        return _source_version()


def _source_version() -> str:
    import qev_vetra

    return str(getattr(qev_vetra, "__version__", "0+local"))


@click.group(
    context_settings={"help_option_names": ["-h", "--help"], "max_content_width": 100},
    epilog=EXIT_CODES,
)
@click.option("--version", is_flag=True, expose_value=False, is_eager=True, callback=_version,
              help="Print the package and engine versions and exit.")
@click.option("--debug", is_flag=True, help="Show the traceback of an internal error.")
@click.pass_context
def cli(ctx: click.Context, debug: bool) -> None:
    """Data-quality checks for tabular files, with reports for people and CI.

    \b
    Example:
      qev-vetra validate examples/data/customers.csv --config examples/qev-vetra.toml
      qev-vetra validate data.parquet --rule 'age:range:0:120' --to html -o report.html
      qev-vetra drift train.csv test.csv --to md >> "$GITHUB_STEP_SUMMARY"
    """
    ctx.ensure_object(dict)
    ctx.obj["debug"] = debug


def output_options(f: _F) -> _F:
    f = click.option("--quiet", "-q", is_flag=True, help="Text output: only the summary line.")(f)
    f = click.option("--fail-on", type=click.Choice(FAIL_LEVELS), default=None,
                     help="Lowest severity that makes the exit code 1 (default: error).")(f)
    f = click.option("--output", "-o", type=click.Path(dir_okay=False), default=None,
                     help="Write the report to this file (its suffix picks the format) instead of stdout.")(f)
    f = click.option("--to", "--format", "to", type=click.Choice(OUTPUT_FORMATS), default=None,
                     help="Output format (default: text on a terminal, json otherwise).")(f)
    f = click.option("--config", "config_path", type=click.Path(dir_okay=False), default=None,
                     help="Settings file (default: ./qev-vetra.toml, else [tool.qev-vetra] in ./pyproject.toml).")(f)
    return f


def _pick(flag: Any, cfg: Config, key: str, default: Any = None) -> Any:
    if flag is not None and flag != ():
        return flag
    return cfg.get(key, default)


def _checked(value: Any, kind: click.IntRange | click.FloatRange, name: str, where: str | None) -> Any:
    """A value from the config file checked like the flag of the same name."""
    if value is None:
        return None
    try:
        return kind.convert(value, None, None)
    except click.BadParameter as exc:
        raise UsageProblem(f"{where or 'config'}: {name}: {exc.message}") from None


def _out_format(to: str | None, output: str | None) -> str:
    if to:
        return to
    if output:
        fmt = _SUFFIX_FORMAT.get(os.path.splitext(output)[1].lower())
        if fmt:
            return fmt
        return "json"
    return "text" if sys.stdout.isatty() else "json"


def _colour(stream: TextIO) -> bool:
    return stream.isatty() and "NO_COLOR" not in os.environ and os.environ.get("TERM") != "dumb"


def _emit(view: View, fmt: str, output: str | None, quiet: bool) -> None:
    if output:
        text = render(view, fmt, colour=False, quiet=quiet)
        tmp = output + ".part"
        try:
            with open(tmp, "w", encoding="utf-8", newline="") as fh:
                fh.write(text)
            os.replace(tmp, output)
        except OSError as exc:
            try:
                os.unlink(tmp)
            except OSError:
                pass
            raise UsageProblem(f"{output}: cannot write: {exc.strerror or exc}") from None
        if fmt != "text" and not quiet and sys.stderr.isatty():
            from ..render import summary_line

            click.echo(summary_line(view, colour=_colour(sys.stderr)), err=True)
        return
    text = render(view, fmt, colour=_colour(sys.stdout), quiet=quiet)
    if fmt in ("json", "junit"):  # formats with no place for them
        for note in view.notes:
            click.echo(f"qev-vetra: note: {note}", err=True)
    sys.stdout.write(text)
    sys.stdout.flush()


def _exit_for(view: View) -> int:
    return EXIT_FINDINGS if view.failing() else EXIT_OK


def _columns(value: Any) -> list[str] | None:
    if value is None:
        return None
    if isinstance(value, str):
        items = [c.strip() for c in value.split(",")]
    else:
        items = [str(c) for c in value]
    items = [c for c in items if c]
    if not items:
        raise UsageProblem("--columns needs at least one column name")
    return items


def _read_all(sources: Sequence[Source], columns: list[str] | None, progress: Progress) -> "Any":
    batches: list[pa.RecordBatch] = []
    schema = None
    rows = 0
    for src in sources:
        first = True
        for batch in iter_batches(src, columns):
            if first:
                _check_schema(schema, batch.schema, src)
                schema = schema or batch.schema
                first = False
            batches.append(batch)
            rows += batch.num_rows
            progress.rows(f"reading {os.path.basename(src.path)}", rows)
    progress.done()
    if schema is None:
        return pa.table({})
    try:
        tables = [pa.Table.from_batches([b]) for b in batches]
        return pa.concat_tables(tables, promote_options="permissive") if len(tables) > 1 else tables[0]
    except (pa.ArrowInvalid, pa.ArrowTypeError) as exc:
        raise InputError(f"{sources[-1].path}: column types differ from the earlier files: {exc}") from None


def _check_schema(seen: pa.Schema | None, schema: pa.Schema, src: Source) -> None:
    names = schema.names
    dup = sorted({n for n in names if names.count(n) > 1})
    if dup:
        raise InputError(f"{src.path}: column name {dup[0]!r} appears more than once")
    if seen is not None and seen.names != names:
        raise InputError(
            f"{src.path}: columns differ from the first file ({', '.join(names)} vs {', '.join(seen.names)})"
        )


@contextlib.contextmanager
def _engine_type_errors(where: str) -> Iterator[None]:
    """A column type the engine refuses is a problem of the input file (exit 2)."""
    try:
        yield
    except TypeError as exc:
        text = str(exc)
        if text.startswith("column `") and ("unsupported Arrow type" in text or "does not fit" in text):
            raise InputError(f"{where}: {text}") from None
        raise


def _mem_total() -> int | None:
    try:
        with open("/proc/meminfo") as fh:
            for line in fh:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return None


def _parse_size(text: Any) -> int:
    if isinstance(text, int):
        return text
    t = str(text).strip().upper().replace(" ", "")
    mult = 1
    for suffix, m in (("KB", 1 << 10), ("MB", 1 << 20), ("GB", 1 << 30), ("TB", 1 << 40), ("K", 1 << 10), ("M", 1 << 20), ("G", 1 << 30), ("B", 1)):
        if t.endswith(suffix):
            t, mult = t[: -len(suffix)], m
            break
    try:
        return int(float(t) * mult)
    except ValueError:
        raise UsageProblem(f"stream threshold {text!r} is not a size (e.g. 2GB)") from None


def _memory_limit(value: Any) -> int | None:
    """None, or the budget of --memory-limit / config memory_limit in bytes."""
    if value is None:
        return None
    from .._partial import byte_size

    try:
        return byte_size(value, "memory-limit")
    except (TypeError, ValueError) as exc:
        raise UsageProblem(str(exc)) from None


# ---------------------------------------------------------------- validate


@cli.command(epilog=EXIT_CODES)
@click.argument("files", nargs=-1, required=True, type=click.Path(dir_okay=True))
@click.option("--label", default=None, help="Dataset label in the report (default: the file name).")
@click.option("--key", default=None, help="Key column whose values must be unique.")
@click.option("--schema", "schema_path", type=click.Path(dir_okay=False), default=None,
              help="Expected schema: JSON or YAML mapping column -> type (Int, Float, Str, Bool, ...).")
@click.option("--strict-extra/--no-strict-extra", default=None,
              help="With --schema: columns the schema lacks are findings too.")
@click.option("--rule", "rule_texts", multiple=True,
              help="Impossible-value rule, repeatable: COL:range:MIN:MAX, COL:allowed-floats:V,..., "
                   "COL:allowed-ints:V,..., COL:allowed-strings:V,..., COL:non-negative, COL:positive.")
@click.option("--rules", "rules_path", type=click.Path(dir_okay=False), default=None,
              help="Rules file (JSON or YAML): a list of rule strings or objects.")
@click.option("--near-constant-threshold", type=click.FloatRange(0.0, 1.0), default=None, help="Top-value share that makes a column near-constant (0.99).")
@click.option("--high-cardinality-ratio", type=click.FloatRange(min=0.0), default=None, help="Distinct/rows ratio reported as high cardinality (0.5).")
@click.option("--duplicate-sample-cap", type=click.IntRange(min=0), default=None, help="Duplicate rows listed as a sample (5).")
@click.option("--sentinel", "sentinels", multiple=True, help="Extra text that means 'missing', repeatable.")
@click.option("--auto-sentinels/--no-auto-sentinels", default=None, help="Detect NA, NULL, ? ... as missing (default on).")
@click.option("--columns", default=None, help="Check only these columns: a,b,c.")
@click.option("--format-in", type=click.Choice(FORMATS), default=None, help="Input format, instead of the file suffix.")
@click.option("--stream/--no-stream", default=None,
              help="Bounded memory: keep --sample-cap rows for the checks, read and count the rest "
                   "(default: automatic for inputs above 2 GB or a quarter of the free memory).")
@click.option("--sample-cap", type=click.IntRange(min=1), default=None, help="Rows kept when streaming (100000).")
@click.option("--memory-limit", default=None,
              help="Exact checks on all rows within this memory budget (e.g. 2GB): the collected state "
                   "spills to temporary files past half of it. Not with --stream.")
@click.option("--threads", type=click.IntRange(min=0), default=None, help="Worker threads (0 = all cores).")
@click.option("--no-progress", is_flag=True, help="No progress display on stderr.")
@output_options
def validate(files: tuple[str, ...], label: str | None, key: str | None, schema_path: str | None,
             strict_extra: bool | None, rule_texts: tuple[str, ...], rules_path: str | None,
             near_constant_threshold: float | None, high_cardinality_ratio: float | None,
             duplicate_sample_cap: int | None, sentinels: tuple[str, ...], auto_sentinels: bool | None,
             columns: str | None, format_in: str | None, stream: bool | None, sample_cap: int | None,
             memory_limit: str | None, threads: int | None, no_progress: bool, config_path: str | None,
             to: str | None, output: str | None, fail_on: str | None, quiet: bool) -> None:
    """Check one dataset: FILE... (several files are shards of one dataset with the same columns).

    Formats from the suffix: .csv .tsv (also .gz/.zst), .parquet, .jsonl, .arrow/.feather.
    """
    cfg = load_config(config_path)
    fmt_in = _pick(format_in, cfg, "format_in")
    if fmt_in is not None and fmt_in not in FORMATS:
        raise UsageProblem(f"format_in {fmt_in!r} is not one of {', '.join(FORMATS)}")
    sources = [describe(p, fmt_in) for p in files]
    rules = []
    rule_strs = list(rule_texts) if rule_texts else cfg.get("rule", [])
    for text in rule_strs:
        rules.append(parse_rule(text) if isinstance(text, str) else rules_from_doc([text], cfg.path or "config")[0])
    rules_file = _pick(rules_path, cfg, "rules")
    if isinstance(rules_file, list):
        rules += rules_from_doc(rules_file, cfg.path or "config")
    elif rules_file:
        rules += load_rules(rules_file)
    schema_file = _pick(schema_path, cfg, "schema")
    strict = _pick(strict_extra, cfg, "strict_extra")
    schema = load_schema(schema_file, strict) if schema_file else None
    sentinel_list = list(sentinels) if sentinels else cfg.get("sentinel")
    default_label = os.path.basename(files[0]) + (f" (+{len(files) - 1} files)" if len(files) > 1 else "")
    settings = _api.ValidateSettings(
        label=_pick(label, cfg, "label", default_label),
        key_column=_pick(key, cfg, "key"),
        schema=schema,
        rules=tuple(rules),
        near_constant_threshold=_checked(_pick(near_constant_threshold, cfg, "near_constant_threshold"),
                                         click.FloatRange(0.0, 1.0), "near-constant-threshold", cfg.path),
        high_cardinality_ratio=_checked(_pick(high_cardinality_ratio, cfg, "high_cardinality_ratio"),
                                        click.FloatRange(min=0.0), "high-cardinality-ratio", cfg.path),
        duplicate_sample_cap=_checked(_pick(duplicate_sample_cap, cfg, "duplicate_sample_cap"),
                                      click.IntRange(min=0), "duplicate-sample-cap", cfg.path),
        auto_detect_sentinels=_pick(auto_sentinels, cfg, "auto_sentinels"),
        additional_sentinels=sentinel_list or None,
        threads=_pick(threads, cfg, "threads"),
    )
    fail = _pick(fail_on, cfg, "fail_on", "error")
    if fail not in FAIL_LEVELS:
        raise UsageProblem(f"fail_on {fail!r} is not one of {', '.join(FAIL_LEVELS)}")
    fmt = _out_format(_pick(to, cfg, "to"), output)
    if fmt not in OUTPUT_FORMATS:
        raise UsageProblem(f"to {fmt!r} is not one of {', '.join(OUTPUT_FORMATS)}")
    cols = _columns(_pick(columns, cfg, "columns"))
    cap = _checked(_pick(sample_cap, cfg, "sample_cap", DEFAULT_SAMPLE_CAP), click.IntRange(min=1), "sample-cap",
                   cfg.path)
    threshold = _parse_size(cfg.get("stream_threshold", DEFAULT_STREAM_THRESHOLD))
    mem = _mem_total()
    if mem:
        threshold = min(threshold, mem // 4)
    total = sum(s.size for s in sources)
    streaming = _pick(stream, cfg, "stream")
    budget = _memory_limit(_pick(memory_limit, cfg, "memory_limit"))
    if budget is not None:
        if streaming:
            raise UsageProblem("--memory-limit (exact checks on all rows) and --stream (a row sample) exclude "
                               "each other; give one of them")
        streaming = False
    if streaming is None:
        streaming = total > threshold
    progress = Progress(enabled=False if no_progress else None)

    from ._profile import profile_table

    notes = []
    if budget is not None:
        exact = _api.ExactState(settings, budget, cap)
        seen_schema = None
        for src in sources:
            first = True
            for batch in iter_batches(src, cols, bounded=True):
                if first:
                    _check_schema(seen_schema, batch.schema, src)
                    seen_schema = seen_schema or batch.schema
                    first = False
                try:
                    exact.ingest(batch)
                except ValueError as exc:
                    raise InputError(f"{src.path}: {exc}") from None
                progress.rows(f"reading {os.path.basename(src.path)}", exact.rows)
        progress.done()
        notes += exact.notes
        with _engine_type_errors(sources[0].path):
            report = exact.report((lambda d, t: progress.fraction("checking", d, t)) if progress.enabled else None)
        progress.done()
        head = _api.head_table(exact.head) if exact.head else None
        if head is not None:
            head, _converted = normalise_table(head)
        profiles = profile_table(head) if head is not None else {}
        if exact.rows > exact.head_rows:
            notes.append(f"exact checks on all {exact.rows} rows; the column profiles show the first "
                         f"{exact.head_rows}")
        rows_seen = rows_kept = None
    elif streaming:
        state = _api.StreamState(settings.label, cap)
        seen_schema = None
        for src in sources:
            first = True
            for batch in iter_batches(src, cols, bounded=True):
                if first:
                    _check_schema(seen_schema, batch.schema, src)
                    if seen_schema is None:
                        seen_schema = batch.schema
                        state.keep_head = not _api.streamable(batch.schema, settings)
                    first = False
                try:
                    state.ingest(batch)
                except ValueError as exc:
                    raise InputError(f"{src.path}: {exc}") from None
                progress.rows(f"reading {os.path.basename(src.path)}", state.rows_seen)
        progress.done()
        try:
            with _engine_type_errors(sources[0].path):
                report = state.report(settings)
            head = _api.head_table(state.head) if state.head else None
        except (pa.ArrowInvalid, pa.ArrowTypeError) as exc:
            raise InputError(f"{sources[-1].path}: column types differ from the earlier files: {exc}") from None
        if head is not None:
            head, converted = normalise_table(head)
            notes += converted
        profiles = profile_table(head) if head is not None else {}
        rows_seen, rows_kept = state.rows_seen, state.rows_kept
        if rows_seen > rows_kept:
            notes.append(
                f"streamed: {rows_seen} rows read, the checks describe the first {rows_kept} "
                f"(sample cap {cap}); --memory-limit SIZE checks all rows exactly"
            )
    else:
        table = _read_all(sources, cols, progress)
        table, converted = normalise_table(table)
        notes += converted
        with _engine_type_errors(sources[0].path):
            report = _api.validate_table(
                table, settings, (lambda d, t: progress.fraction("checking", d, t)) if progress.enabled else None
            )
        progress.done()
        profiles = profile_table(table)
        rows_seen = rows_kept = None
        del table
    view = view_from_report(
        report,
        profiles=profiles,
        sources=[s.path for s in sources],
        rows_seen=rows_seen,
        rows_kept=rows_kept,
        notes=tuple(notes),
        fail_on=fail,
        version=_package_version(),
    )
    _emit(view, fmt, output, quiet)
    raise SystemExit(_exit_for(view))


# ---------------------------------------------------------------- drift

_DRIFT_FIELDS = {
    "mean_shift_warn": float,
    "mean_shift_error": float,
    "std_shift_warn": float,
    "ks_d_warn": float,
    "ks_d_error": float,
    "category_tvd_warn": float,
    "category_tvd_error": float,
    "missingness_shift_warn": float,
    "small_sample_threshold": int,
    "cardinality_explosion_ratio": float,
    "entropy_shift_warn": float,
    "entropy_min_distinct": int,
    "mean_shift_near_zero_threshold": float,
}


_UNIT_INTERVAL = {"ks_d_warn", "ks_d_error", "category_tvd_warn", "category_tvd_error", "missingness_shift_warn"}


def drift_options(f: _F) -> _F:
    for name, typ in reversed(list(_DRIFT_FIELDS.items())):
        kind: click.IntRange | click.FloatRange
        if typ is int:
            kind = click.IntRange(min=0)
        elif name in _UNIT_INTERVAL:
            kind = click.FloatRange(0.0, 1.0)
        else:
            kind = click.FloatRange(min=0.0)
        f = click.option(f"--{name.replace('_', '-')}", name, type=kind, default=None,
                         help=f"Drift threshold {name}.")(f)
    return f


@cli.command(epilog=EXIT_CODES)
@click.argument("train", type=click.Path(dir_okay=True))
@click.argument("test", type=click.Path(dir_okay=True))
@click.option("--label", default=None, help="Label of the comparison (default: TRAIN vs TEST).")
@click.option("--columns", default=None, help="Compare only these columns: a,b,c.")
@click.option("--format-in", type=click.Choice(FORMATS), default=None, help="Input format, instead of the suffix.")
@click.option("--belief", is_flag=True, help="Add the belief scores of TRAIN with the drift score from TEST.")
@click.option("--no-progress", is_flag=True, help="No progress display on stderr.")
@drift_options
@output_options
def drift(train: str, test: str, label: str | None, columns: str | None, format_in: str | None, belief: bool,
          no_progress: bool, config_path: str | None, to: str | None, output: str | None, fail_on: str | None,
          quiet: bool, **thresholds: float | None) -> None:
    """Compare TRAIN and TEST: schema, numeric and categorical shift."""
    cfg = load_config(config_path)
    fmt_in = _pick(format_in, cfg, "format_in")
    src_a, src_b = describe(train, fmt_in), describe(test, fmt_in)
    config = dict(cfg.get("drift", {}))
    unknown = set(config) - set(_DRIFT_FIELDS)
    if unknown:
        raise UsageProblem(f"{cfg.path}: unknown drift setting {sorted(unknown)[0]!r}")
    for k, v in config.items():
        typ = _DRIFT_FIELDS[k]
        kind = click.IntRange(min=0) if typ is int else (
            click.FloatRange(0.0, 1.0) if k in _UNIT_INTERVAL else click.FloatRange(min=0.0))
        config[k] = _checked(v, kind, k, cfg.path)
    config.update({k: v for k, v in thresholds.items() if v is not None})
    fail = _pick(fail_on, cfg, "fail_on", "error")
    fmt = _out_format(_pick(to, cfg, "to"), output)
    cols = _columns(_pick(columns, cfg, "columns"))
    progress = Progress(enabled=False if no_progress else None)
    ta = _read_all([src_a], cols, progress)
    tb = _read_all([src_b], cols, progress)
    label = label or f"{os.path.basename(train)} vs {os.path.basename(test)}"
    with _engine_type_errors(f"{train} / {test}"):
        rep = _api.compare_drift(ta, tb, config)
    from ._profile import drift_columns

    scores = _api.belief_scores(ta, rep, label) if belief else None
    findings = tuple(rep.findings)
    info = DriftInfo(
        n_train=rep.n_train,
        n_test=rep.n_test,
        shared_columns=tuple(rep.shared_columns),
        train_only_columns=tuple(rep.train_only_columns),
        test_only_columns=tuple(rep.test_only_columns),
        columns=drift_columns(ta, tb),
        train_source=train,
        test_source=test,
    )
    json_text = rep.to_json() if callable(getattr(rep, "to_json", None)) else "{}"
    view = View(
        kind="drift",
        label=label,
        findings=findings,
        json_text=json_text,
        n_rows=rep.n_train + rep.n_test,
        n_cols=len(info.shared_columns),
        drift=info,
        sources=[train, test],
        belief=scores,
        fail_on=fail,
        version=_package_version(),
    )
    _emit(view, fmt, output, quiet)
    raise SystemExit(_exit_for(view))


# ---------------------------------------------------------------- policy


def _read_report_file(path: str) -> tuple[str, Report]:
    try:
        with open(path, "rb") as fh:
            raw = fh.read()
    except OSError as exc:
        raise InputError(f"{path}: cannot read: {exc.strerror or exc}") from None
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError:
        raise InputError(f"{path}: not UTF-8 text") from None
    try:
        import _qev_vetra

        _qev_vetra.parse_report_json(text)
        return text, read_report(text)
    except (ValueError, KeyError, TypeError) as exc:
        raise InputError(f"{path}: not a qev-vetra report JSON: {str(exc).splitlines()[0] if str(exc) else type(exc).__name__}") from None


# One spelling per requirement operator in what the command prints.
_OPS = {
    "eq_zero": "==0", "==0": "==0", "le": "<=", "<=": "<=", "lte": "<=", "ge": ">=", ">=": ">=", "gte": ">=",
    "lt": "<", "<": "<", "gt": ">", ">": ">", "eq": "==", "==": "==",
}


@cli.command(epilog=EXIT_CODES)
@click.argument("report_path", metavar="REPORT.json", type=click.Path(dir_okay=False))
@click.argument("policy_path", metavar="POLICY.json|yaml", type=click.Path(dir_okay=False))
@click.option("--to", "--format", "to", type=click.Choice(["text", "json"]), default=None,
              help="Output format (default: text on a terminal, json otherwise).")
@click.option("--output", "-o", type=click.Path(dir_okay=False), default=None, help="Write to this file.")
def policy(report_path: str, policy_path: str, to: str | None, output: str | None) -> None:
    """Apply POLICY (suppressions, owners, requirements) to a saved report; exit 1 when a gate fails."""
    text, _report = _read_report_file(report_path)
    doc = load_structured(policy_path)
    if not isinstance(doc, dict):
        raise UsageProblem(f"{policy_path}: a policy is a mapping with suppressions, owners and requirements")
    try:
        outcome = _api.apply_policy(text, doc)
    except (ValueError, TypeError) as exc:
        raise UsageProblem(f"{policy_path}: {exc}") from None
    reqs = outcome.requirements
    for r in reqs:
        r["operator"] = _OPS.get(str(r["operator"]), str(r["operator"]))
    fmt = to or ("text" if sys.stdout.isatty() and not output else "json")
    if fmt == "json":
        body = json.dumps({"gate_fails": outcome.gate_fails, "n_suppressed": outcome.n_suppressed,
                           "remaining_codes": outcome.remaining_codes, "requirements": reqs},
                          indent=2, ensure_ascii=False) + "\n"
    else:
        lines = [f"policy {os.path.basename(policy_path)} on {os.path.basename(report_path)}: "
                 f"{outcome.n_suppressed} suppressed, {len(outcome.remaining_codes)} remaining -> "
                 f"{'GATE FAILS' if outcome.gate_fails else 'gate passes'}"]
        for r in reqs:
            mark = "ok  " if r.get("satisfied") else "FAIL"
            lines.append(f"  {mark} {r['code']} {r['operator']} {r['threshold']}: {r['observed']} remaining"
                         + (f" (owner {r['owner']})" if r.get("owner") else ""))
        body = "\n".join(lines) + "\n"
    if output:
        with open(output, "w", encoding="utf-8") as fh:
            fh.write(body)
    else:
        sys.stdout.write(body)
    raise SystemExit(EXIT_FINDINGS if outcome.gate_fails else EXIT_OK)


# ---------------------------------------------------------------- render


@cli.command("render", epilog=EXIT_CODES)
@click.argument("report_path", metavar="REPORT.json", type=click.Path(dir_okay=False))
@click.option("--to", "--format", "to", type=click.Choice(OUTPUT_FORMATS), default=None,
              help="Output format (default: text on a terminal; from the --output suffix).")
@click.option("--output", "-o", type=click.Path(dir_okay=False), default=None, help="Write to this file.")
@click.option("--fail-on", type=click.Choice(FAIL_LEVELS), default="error", show_default=True,
              help="Lowest severity that makes the exit code 1.")
@click.option("--quiet", "-q", is_flag=True, help="Text output: only the summary line.")
def render_cmd(report_path: str, to: str | None, output: str | None, fail_on: str, quiet: bool) -> None:
    """Re-render a saved report JSON, validation or drift (no data: no plots)."""
    view = _drift_view_from_file(report_path, fail_on)
    if view is None:
        _text, report = _read_report_file(report_path)
        view = view_from_report(report, sources=[], fail_on=fail_on, version=_package_version())
    fmt = to or (_SUFFIX_FORMAT.get(os.path.splitext(output)[1].lower(), "json") if output else
                 ("text" if sys.stdout.isatty() else "json"))
    _emit(view, fmt, output, quiet)
    raise SystemExit(_exit_for(view))


def _drift_view_from_file(path: str, fail_on: str) -> View | None:
    """A View of a saved drift JSON (`drift --to json`), or None for anything else."""
    from .._report import Finding

    try:
        with open(path, "rb") as fh:
            doc = json.loads(fh.read().decode("utf-8"), parse_constant=lambda c: c)
    except (OSError, UnicodeDecodeError, ValueError):
        return None
    if not (isinstance(doc, dict) and {"n_train", "n_test", "shared_columns", "findings"} <= set(doc)):
        return None
    try:
        findings = tuple(Finding.from_json_dict(f) for f in doc["findings"])
        info = DriftInfo(int(doc["n_train"]), int(doc["n_test"]), tuple(doc["shared_columns"]),
                         tuple(doc.get("train_only_columns", ())), tuple(doc.get("test_only_columns", ())))
    except (KeyError, TypeError, ValueError) as exc:
        raise InputError(f"{path}: not a qev-vetra drift JSON: {exc}") from None
    with open(path, encoding="utf-8") as fh:
        text = fh.read()
    return View(kind="drift", label=os.path.basename(path), findings=findings, json_text=text,
                n_rows=info.n_train + info.n_test, n_cols=len(info.shared_columns), drift=info,
                fail_on=fail_on, version=_package_version())


# ---------------------------------------------------------------- entry point


def _fail(message: str, code: int) -> int:
    click.echo(f"qev-vetra: error: {message}", err=True)
    return code


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command line; returns the exit code."""
    args = list(sys.argv[1:] if argv is None else argv)
    debug = "--debug" in args
    try:
        cli.main(args=args, prog_name="qev-vetra", standalone_mode=False)
        return EXIT_OK
    except SystemExit as exc:
        return exc.code if isinstance(exc.code, int) else EXIT_OK
    except click.exceptions.Exit as exc:
        return exc.exit_code
    except click.ClickException as exc:  # usage errors: click's own one-line message
        exc.show()
        return EXIT_USAGE
    except click.exceptions.Abort:
        return 130
    except KeyboardInterrupt:
        click.echo("qev-vetra: interrupted", err=True)
        return 130
    except (InputError, RuleError, UsageProblem) as exc:
        return _fail(str(exc), EXIT_USAGE)
    except BrokenPipeError:
        try:
            sys.stdout = open(os.devnull, "w")
        except OSError:
            pass
        return EXIT_OK
    except MemoryError:
        return _fail("out of memory; try --memory-limit SIZE (exact, spills to disk), or --stream (a row sample) "
                     "or a smaller --sample-cap", EXIT_INTERNAL)
    except Exception as exc:  # noqa: BLE001 — the last line of defence: exit 3, never a raw traceback
        if debug:
            traceback.print_exc()
        else:
            first = str(exc).splitlines()[0] if str(exc) else ""
            click.echo(f"qev-vetra: internal error: {type(exc).__name__}: {first} (run with --debug for the traceback)",
                       err=True)
        return EXIT_INTERNAL


def run() -> None:
    """Console-script entry point."""
    sys.exit(main())
