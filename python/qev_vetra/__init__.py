"""qev_vetra: exact, explainable data-quality checks for tabular data."""

# The native module `_engine` is installed next to these files; a development
# build writes it to <build dir>/qev_vetra/ instead, which joins the package
# path when <build dir> is on sys.path.
from pkgutil import extend_path

__path__ = extend_path(__path__, __name__)

from ._report import (
    ColumnDigest,
    Count,
    Evidence,
    Finding,
    Metric,
    Range,
    Ratio,
    Report,
    Sample,
    read_report,
)

__all__ = [
    "ColumnDigest",
    "Count",
    "Evidence",
    "Finding",
    "Metric",
    "Range",
    "Ratio",
    "Report",
    "Sample",
    "read_report",
]
