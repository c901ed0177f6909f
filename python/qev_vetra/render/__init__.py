"""Reports people read: terminal text, the engine's JSON, one self-contained
HTML page, SARIF 2.1.0, JUnit XML and GitHub-flavoured Markdown.

Every renderer takes a `View` (a report plus what the command line knows
beside it) and returns text. `view_from_report` makes a View of a validation
`Report` alone (for example one read back from JSON)."""

from __future__ import annotations

from ._html import render_html
from ._junit import render_junit
from ._markdown import render_markdown
from ._model import FAIL_LEVELS, ColumnProfile, DriftColumn, DriftInfo, View, at_or_above, family, view_from_report
from ._sarif import render_sarif
from ._text import render_text, summary_line

OUTPUT_FORMATS = ("text", "json", "html", "sarif", "junit", "md")


def render(view: View, fmt: str, *, colour: bool = False, quiet: bool = False) -> str:
    """`view` rendered as `fmt` (one of OUTPUT_FORMATS)."""
    if fmt == "text":
        return render_text(view, colour=colour, quiet=quiet)
    if fmt == "json":
        return view.json_text
    if fmt == "html":
        return render_html(view)
    if fmt == "sarif":
        return render_sarif(view)
    if fmt == "junit":
        return render_junit(view)
    if fmt == "md":
        return render_markdown(view)
    raise ValueError(f"unknown output format {fmt!r} (expected one of {', '.join(OUTPUT_FORMATS)})")


__all__ = [
    "FAIL_LEVELS",
    "OUTPUT_FORMATS",
    "ColumnProfile",
    "DriftColumn",
    "DriftInfo",
    "View",
    "at_or_above",
    "family",
    "render",
    "render_html",
    "render_junit",
    "render_markdown",
    "render_sarif",
    "render_text",
    "summary_line",
    "view_from_report",
]
