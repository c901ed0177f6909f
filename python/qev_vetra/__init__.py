"""qev_vetra: exact, explainable data-quality checks for tabular data."""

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
