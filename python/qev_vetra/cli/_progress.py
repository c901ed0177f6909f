"""A one-line progress display on stderr: only on a terminal, and only once a
job has run for more than a second (short runs print nothing)."""

from __future__ import annotations

import sys
import time
from typing import TextIO


class Progress:
    def __init__(self, enabled: bool | None = None, delay: float = 1.0, stream: TextIO | None = None) -> None:
        self.stream = stream or sys.stderr
        self.enabled = self.stream.isatty() if enabled is None else enabled
        self.start = time.monotonic()
        self.delay = delay
        self.last = 0.0
        self.shown = False

    def rows(self, what: str, n: int) -> None:
        self._show(f"{what}: {n:,} rows read")

    def fraction(self, what: str, done: int, total: int) -> None:
        pct = 100.0 * done / total if total else 100.0
        width = 24
        filled = int(width * pct / 100)
        self._show(f"{what}: [{'#' * filled}{'.' * (width - filled)}] {pct:5.1f}%")

    def _show(self, text: str) -> None:
        if not self.enabled:
            return
        now = time.monotonic()
        if now - self.start < self.delay or now - self.last < 0.1:
            return
        self.last = now
        self.shown = True
        self.stream.write("\r\x1b[2K" + text)
        self.stream.flush()

    def done(self) -> None:
        if self.shown:
            self.stream.write("\r\x1b[2K")
            self.stream.flush()
            self.shown = False
