"""The `qev-vetra` command line (console script and `python -m qev_vetra`)."""

from ._main import cli, main, run

__all__ = ["cli", "main", "run"]
