"""apply_policy and PolicyResult from Python: suppression, ownership and
requirement semantics on reports with chosen findings, the policy dict
reader's error texts and structural errors, and hostile policy objects."""

import json

import pytest

import _qev_vetra as qev


def report(*findings):
    """A report holding exactly `findings`, given as (code, column) pairs."""
    doc = {
        "schema_version": 1, "run_id": "0000000000000000",
        "input": {"dataset_label": "t", "n_rows": 1, "n_cols": 1, "column_types": {}},
        "severity_counts": {"info": 0, "notice": 0, "warning": 0, "error": 0},
        "findings": [
            {"id": "", "code": code, "severity": "warning", "message": f"m{i}", "column": column,
             "row_range": None, "sample_size": 1, "evidence": [], "assumptions": [],
             "suggested_next_checks": []}
            for i, (code, column) in enumerate(findings)],
        "assumptions": [],
    }
    return qev.parse_report_json(json.dumps(doc, separators=(",", ":")))


FINDINGS = report(("E9001", "phone"), ("E9001", None), ("E9001", "user_id"),
                  ("E9002", "user_"), ("E9003", "xuser_id"), ("E9003", "a"))
# report order: codes ascending, a missing column first
ORDER = ["E9001", "E9001", "E9001", "E9002", "E9003", "E9003"]


def test_empty_policy_keeps_everything_and_leaves_the_report_alone():
    before = FINDINGS.to_json()
    r = qev.apply_policy(FINDINGS, {})
    assert (r.n_suppressed, r.n_remaining, r.n_attributions) == (0, 6, 0)
    assert r.remaining_codes() == ORDER
    assert (r.gate_fails(), r.all_requirements_satisfied()) == (False, True)
    assert FINDINGS.to_json() == before


@pytest.mark.parametrize("rules, n_suppressed", [
    ([{"code": "E9001", "column": "phone"}], 1),  # not the column-less E9001
    ([{"code": "E9001"}], 3),
    ([{"code": "E9001", "column": None, "reason": "ack"}], 3),
    ([{"code": "E9001", "column": "user_*"}], 1),
    ([{"code": "E9002", "column": "user_*"}], 1),  # empty tail matches
    ([{"code": "E9003", "column": "user_*"}], 0),  # xuser_id does not
    ([{"code": "E9003", "column": "*_id"}], 1),
    ([{"code": "E9003", "column": "a*a"}], 0),  # prefix and suffix may not overlap
    ([{"code": "E9003", "column": "*"}], 2),
    ([{"code": "E9001", "column": "*"}], 2),  # a glob needs a column
    ([{"code": "E9003", "column": ""}], 0),
    ([{"code": "E9009"}], 0),
    ([{"code": "E9001", "column": "phone"}, {"code": "E9001"}], 3),
])
def test_suppression_rules(rules, n_suppressed):
    r = qev.apply_policy(FINDINGS, {"suppressions": rules})
    assert (r.n_suppressed, r.n_remaining) == (n_suppressed, 6 - n_suppressed)
    assert r.remaining_codes() == sorted(r.remaining_codes())  # report order kept


@pytest.mark.parametrize("owners, n_attributions", [
    ([{"team": "all"}], 6),
    ([{"team": "a", "code": "E9001"}], 3),
    ([{"team": "a", "code": None, "column": "phone"}], 1),
    ([{"team": "a", "column": "*id"}, {"team": "b"}], 6),  # each finding counted once
    ([{"team": "a", "code": "E9072"}], 0),
])
def test_owner_attributions(owners, n_attributions):
    assert qev.apply_policy(FINDINGS, {"owners": owners}).n_attributions == n_attributions


def test_owners_see_only_remaining_findings():
    r = qev.apply_policy(FINDINGS, {"suppressions": [{"code": "E9001"}], "owners": [{"team": "t"}]})
    assert (r.n_remaining, r.n_attributions) == (3, 3)


# Three E9001 remain: every spelling of every operator against thresholds 2, 3, 4.
OPERATORS = [
    (["eq_zero", "==0"], lambda n, t: n == 0),
    (["le", "<=", "lte"], lambda n, t: n <= t),
    (["ge", ">=", "gte"], lambda n, t: n >= t),
    (["lt", "<"], lambda n, t: n < t),
    (["gt", ">"], lambda n, t: n > t),
    (["eq", "=="], lambda n, t: n == t),
]


@pytest.mark.parametrize("spellings, holds", OPERATORS)
@pytest.mark.parametrize("threshold", [2, 3, 4])
def test_requirement_operators(spellings, holds, threshold):
    for op in spellings:
        r = qev.apply_policy(FINDINGS, {"requirements": [
            {"code": "E9001", "operator": op, "threshold": threshold, "owner": None}]})
        assert r.all_requirements_satisfied() is holds(3, threshold), op
        assert r.gate_fails() is not holds(3, threshold), op


def test_requirement_defaults_and_unknown_codes():
    reqs = [{"code": "E9001"}]
    assert qev.apply_policy(FINDINGS, {"requirements": reqs}).gate_fails()
    both = {"suppressions": [{"code": "E9001"}], "requirements": reqs + [{"code": "E9999"}]}
    assert qev.apply_policy(FINDINGS, both).all_requirements_satisfied()


@pytest.mark.parametrize("policy, exc, message", [
    ({"suppressions": [{"column": "a"}]}, ValueError, "SuppressionRule needs `code`"),
    ({"owners": [{"code": "E9001"}]}, ValueError, "OwnerRule needs `team`"),
    ({"requirements": [{"operator": "le"}]}, ValueError, "RequiredFindingRule needs `code`"),
    ({"requirements": [{"code": "E9001", "operator": "=<"}]}, ValueError,
     "unknown requirement operator `=<` (expected one of eq_zero/lt/le/gt/ge/eq)"),
    ({"requirements": [{"code": "E9001", "operator": "LE"}]}, ValueError,
     "unknown requirement operator `LE` (expected one of eq_zero/lt/le/gt/ge/eq)"),
    # lists are read suppressions, owners, requirements; the first error wins
    ({"requirements": [{}], "owners": [{}], "suppressions": [{"code": "E1"}, {}]}, ValueError,
     "SuppressionRule needs `code`"),
    ({"suppressions": ({"code": "E9001"},)}, TypeError,
     "'tuple' object cannot be converted to 'PyList'"),
    ({"owners": None}, TypeError, "'NoneType' object cannot be converted to 'PyList'"),
    ({"owners": ["team"]}, TypeError, "'str' object cannot be converted to 'PyDict'"),
    ({"suppressions": [{"code": 9001}]}, TypeError,
     "'int' object cannot be converted to 'PyString'"),
    ({"suppressions": [{"code": "E9001", "reason": None}]}, TypeError, None),
    ({"requirements": [{"code": "E9001", "threshold": -1}]}, OverflowError, None),
    ({"requirements": [{"code": "E9001", "threshold": 2**64}]}, OverflowError, None),
    ({"requirements": [{"code": "E9001", "threshold": "1"}]}, TypeError, None),
])
def test_policy_reader_errors(policy, exc, message):
    with pytest.raises(exc) as e:
        qev.apply_policy(FINDINGS, policy)
    assert type(e.value) is exc
    if message is not None:
        assert str(e.value) == message


@pytest.mark.parametrize("args, message", [
    ((FINDINGS, [{"code": "E9001"}]), "argument 'policy': 'list' object cannot be converted to 'PyDict'"),
    (({}, {}), "argument 'report': 'dict' object cannot be converted to 'VetraReport'"),
    ((FINDINGS,), "apply_policy() missing 1 required positional argument: 'policy'"),
])
def test_argument_errors(args, message):
    with pytest.raises(TypeError) as e:
        qev.apply_policy(*args)
    assert str(e.value) == message


def test_rule_keys_that_mutate_the_policy_while_it_is_read():
    rules = [{"code": "E9001"}, {"code": "E9002"}]

    class Clearing(str):
        """A key equal to "reason" whose comparison empties the rule list."""

        def __hash__(self):
            return hash("reason")

        def __eq__(self, other):
            rules.clear()
            return str.__eq__(self, other)

    rules[0][Clearing("reason")] = "ack"
    r = qev.apply_policy(FINDINGS, {"suppressions": rules})
    assert rules == []
    assert r.n_suppressed == 3  # the first rule was read; the walk stopped at the new end
