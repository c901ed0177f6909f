"""Settings from a config file: `--config PATH`, else `qev-vetra.toml` in the
working directory, else the `[tool.qev-vetra]` table of `./pyproject.toml`.
Keys are the long option names (dashes or underscores); paths inside are
relative to the file. Command-line flags win over the file."""

from __future__ import annotations

import os
import sys
from dataclasses import dataclass, field
from typing import Any

if sys.version_info >= (3, 11):
    import tomllib
else:  # pragma: no cover
    import tomli as tomllib

from ._rules import RuleError

KEYS: dict[str, Any] = {
    "label": str,
    "key": str,
    "schema": str,
    "strict_extra": bool,
    "rule": list,
    "rules": (list, str),
    "near_constant_threshold": (float, int),
    "high_cardinality_ratio": (float, int),
    "duplicate_sample_cap": int,
    "sentinel": list,
    "auto_sentinels": bool,
    "columns": (list, str),
    "fail_on": str,
    "to": str,
    "format_in": str,
    "stream": bool,
    "sample_cap": int,
    "stream_threshold": (int, str),
    "memory_limit": (int, str),
    "threads": int,
    "drift": dict,
}
PATH_KEYS = ("schema",)


@dataclass
class Config:
    path: str | None = None
    values: dict[str, Any] = field(default_factory=dict)

    def get(self, key: str, default: Any = None) -> Any:
        return self.values.get(key, default)


def _normalise(table: dict[str, Any], where: str, base: str) -> dict[str, Any]:
    out: dict[str, Any] = {}
    for raw_key, value in table.items():
        key = raw_key.replace("-", "_")
        if key not in KEYS:
            raise RuleError(f"{where}: unknown setting {raw_key!r}")
        if not isinstance(value, KEYS[key]) or (isinstance(value, bool) and KEYS[key] in ((float, int), int)):
            raise RuleError(f"{where}: setting {raw_key!r} has the wrong type ({type(value).__name__})")
        if key in PATH_KEYS or (key == "rules" and isinstance(value, str)):
            value = os.path.join(base, value)
        if key == "drift":
            value = {k.replace("-", "_"): v for k, v in value.items()}
        out[key] = value
    return out


def load_config(explicit: str | None, cwd: str = ".") -> Config:
    if explicit is not None:
        return _read(explicit, None)
    own = os.path.join(cwd, "qev-vetra.toml")
    if os.path.isfile(own):
        return _read(own, None)
    pyproject = os.path.join(cwd, "pyproject.toml")
    if os.path.isfile(pyproject):
        cfg = _read(pyproject, ("tool", "qev-vetra"))
        if cfg.values:
            return cfg
    return Config()


def _read(path: str, table_path: tuple[str, ...] | None) -> Config:
    try:
        with open(path, "rb") as fh:
            doc = tomllib.load(fh)
    except OSError as exc:
        raise RuleError(f"{path}: cannot read: {exc.strerror or exc}") from None
    except tomllib.TOMLDecodeError as exc:
        raise RuleError(f"{path}: malformed TOML: {exc}") from None
    where = path
    if table_path is not None:
        for part in table_path:
            doc = doc.get(part, {}) if isinstance(doc, dict) else {}
        where = f"{path} [{'.'.join(table_path)}]"
        if not doc:
            return Config()
    return Config(path, _normalise(doc, where, os.path.dirname(os.path.abspath(path))))
