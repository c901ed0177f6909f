"""qev_vetra: exact, explainable data-quality checks for tabular data.

Hand it a table (pandas, polars, duckdb, pyarrow, or a dict of NumPy arrays and
lists) and get back deterministic reports: coded findings with typed evidence,
severity counts, a per-column digest and a content-derived run id.

Entry points
------------
validate(data, ...)                   -> Report
compare_drift(train, test, ...)       -> DriftReport
causal_guardrail(data, ...)           -> CausalReport
detect_temporal_issues(data, col, ...)-> TemporalReport
validate_files(paths, ...)            -> Report, for Parquet/CSV files larger than memory
spark.validate(df, ...)               -> Report, for a Spark DataFrame (qev_vetra.spark)
dask.validate(ddf, ...)               -> Report, for a Dask DataFrame (qev_vetra.dask)
compare_drift_files(train, test, ...) -> DriftReport, for Parquet/CSV files larger than memory
spark.compare_drift / dask.compare_drift -> DriftReport, for Spark / Dask DataFrames
apply_policy(report, policy)          -> PolicyResult
belief(report, drift=None)            -> Belief
read_report(json_text)                -> Report
CODES                                 -> every finding code, what it means, how to act

Example
-------
>>> import pandas as pd, qev_vetra
>>> df = pd.DataFrame({"age": [31, None, 45, 200], "city": ["Oslo", "NA", "Rome", "Oslo"]})
>>> report = qev_vetra.validate(df, label="people", rules=[qev_vetra.Range("age", 0, 120)])   # doctest: +SKIP
>>> for f in report.at_least("warning"):                                                      # doctest: +SKIP
...     print(f.code, f.column, f.message)
"""

# The native module `_engine` is installed next to these files; a development
# build writes it to <build dir>/qev_vetra/ instead, which joins the package
# path when <build dir> is on sys.path.
from pkgutil import extend_path
from types import FunctionType as _FunctionType

__path__ = extend_path(__path__, __name__)

from ._api import (
    DEFAULT_CAUSAL_KEYWORDS,
    apply_policy,
    belief,
    causal_guardrail,
    compare_drift,
    detect_temporal_issues,
    validate,
)
from ._codes import CODES, CodeInfo
from ._files import compare_drift_files, validate_files
from ._frozen import FrozenMap
from ._report import (
    ColumnDigest,
    CountEvidence,
    Evidence,
    Finding,
    LineageStage,
    MetricEvidence,
    RangeEvidence,
    RatioEvidence,
    Report,
    SampleEvidence,
    Severity,
    ValueLineage,
    read_report,
)
from ._results import (
    Belief,
    CausalReport,
    CausalWarning,
    ConfounderHint,
    Correlation,
    DriftReport,
    OwnerAttribution,
    PolicyResult,
    RequirementResult,
    Suppression,
    TemporalReport,
)
from ._rules import AllowedFloats, AllowedInts, AllowedStrings, NonNegative, Positive, Range, Rule

__version__ = "0.1.0"

__all__ = [
    "AllowedFloats",
    "AllowedInts",
    "AllowedStrings",
    "Belief",
    "CODES",
    "CausalReport",
    "CausalWarning",
    "CodeInfo",
    "ColumnDigest",
    "ConfounderHint",
    "Correlation",
    "CountEvidence",
    "DEFAULT_CAUSAL_KEYWORDS",
    "DriftReport",
    "Evidence",
    "Finding",
    "FrozenMap",
    "LineageStage",
    "MetricEvidence",
    "NonNegative",
    "OwnerAttribution",
    "PolicyResult",
    "Positive",
    "Range",
    "RangeEvidence",
    "RatioEvidence",
    "Report",
    "RequirementResult",
    "Rule",
    "SampleEvidence",
    "Severity",
    "Suppression",
    "TemporalReport",
    "ValueLineage",
    "apply_policy",
    "belief",
    "causal_guardrail",
    "compare_drift",
    "compare_drift_files",
    "detect_temporal_issues",
    "read_report",
    "validate",
    "validate_files",
]

# The entry points present themselves as qev_vetra.X in help() and reprs. (Classes keep
# their defining module: typing.get_type_hints resolves their annotations there.)
for _name in __all__:
    _obj = globals()[_name]
    if isinstance(_obj, _FunctionType) and _obj.__module__.startswith(__name__ + "._"):
        _obj.__module__ = __name__
del _name, _obj


def __getattr__(name: str) -> object:
    # The Spark and Dask runners load on first use; their engines load only when called.
    if name in ("spark", "dask"):
        import importlib

        return importlib.import_module(f"{__name__}.{name}")
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
