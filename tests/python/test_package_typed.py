"""Typed use of the package's public surface; `mypy --strict` checks this file
(scripts/test.sh), pytest runs it."""

from __future__ import annotations

import inspect
import typing

import numpy as np

import _qev_vetra
import qev_vetra as qv


def engine_json() -> str:
    data: dict[str, np.typing.NDArray[np.float64] | list[str]] = {
        "x": np.array([1.0, np.nan, 3.0] * 10),
        "s": ["a", "NA", "b"] * 10,
    }
    return _qev_vetra.validate_dataframe(data, label="typed").to_json()


def test_typed_report_access() -> None:
    report: qv.Report = qv.read_report(engine_json())
    errors: int = report.severity_counts["error"]
    assert errors >= 0
    worst: tuple[qv.Finding, ...] = report.at_least("notice")
    for finding in worst:
        for item in finding.evidence:
            if isinstance(item, qv.RangeEvidence):
                assert item.min <= item.max
            elif isinstance(item, qv.SampleEvidence):
                assert isinstance(item.value, str)
    assert report.column_digest is None


def test_typed_rules_policy_and_codes() -> None:
    rules: list[qv.Rule] = [qv.Range("x", 0, 10), qv.AllowedStrings("s", ["a", "b"]), qv.NonNegative("x")]
    assert [r.kind_index for r in rules] == [0, 3, 4]
    info: qv.CodeInfo = qv.CODES["E9001"]
    assert info.family == "missingness"
    result: qv.PolicyResult = qv.apply_policy(qv.read_report(engine_json()), {"requirements": [{"code": "E9001"}]})
    assert result.gate_fails is True


def test_every_public_callable_has_a_signature() -> None:
    for name in qv.__all__:
        obj = getattr(qv, name)
        if inspect.isfunction(obj) or inspect.isclass(obj):
            params = inspect.signature(obj).parameters
            assert "args" not in params and "kwargs" not in params, name
            assert obj.__doc__, name
            assert isinstance(typing.get_type_hints(obj), dict), name


def test_typed_validate_and_drift() -> None:
    train: dict[str, list[float | None]] = {"x": [1.0, None, 3.0, 4.0]}
    report = qv.validate(train, rules=[qv.Positive("x")], threads=1)
    digest = report.column_digest
    assert digest is not None and digest["x"].missing_rate == 0.25
    drift: qv.DriftReport = qv.compare_drift(train, {"x": [9.0, 8.0]}, small_sample_threshold=1)
    scores: dict[str, float] = qv.belief(report, drift).score_dict()
    assert 0.0 <= scores["overall"] <= 1.0
