"""Methods without parameters bind their arguments like every other entry of
the module: a surplus positional or any keyword argument gets the binder's
texts, named "Class.method()", and the failed call changes nothing."""

import inspect
import json

import pytest

import _qev_vetra as qv

# Every method of the module's classes that takes nothing but the instance.
EXPECTED = [
    ("VetraReport", "finding_codes"),
    ("VetraReport", "to_json"),
    ("InductionRiskReport", "finding_codes"),
    ("InductionRiskReport", "to_json"),
    ("BeliefReport", "score_dict"),
    ("CausalGuardrailReport", "warning_kinds"),
    ("LineageBuilder", "finish"),
    ("LineageGraph", "is_acyclic"),
    ("LineageGraph", "emit_text"),
    ("LineageGraph", "emit_mermaid"),
    ("LineageGraph", "validate_audit_monotonic"),
    ("PolicyResult", "remaining_codes"),
    ("PolicyResult", "gate_fails"),
    ("PolicyResult", "all_requirements_satisfied"),
]


def no_parameter_methods():
    """(class name, method name) of every method descriptor of every class the
    module exposes whose signature is the instance alone."""
    found = []
    for cls_name, cls in vars(qv).items():
        if not isinstance(cls, type):
            continue
        for name, attr in vars(cls).items():
            if type(attr).__name__ != "method_descriptor":
                continue
            if list(inspect.signature(attr).parameters) == ["self"]:
                found.append((cls_name, name))
    return found


def test_every_no_parameter_method_is_listed():
    assert sorted(no_parameter_methods()) == sorted(EXPECTED)


def fresh(cls_name):
    """A new instance of the class, so a stateful object starts unused."""
    report = qv.validate_dataframe({"a": [1.0, 2.0, None, 4.0], "s": ["x", "y", "x", "NA"]})
    if cls_name == "VetraReport":
        return report
    if cls_name == "InductionRiskReport":
        return qv.compare_drift({"a": [1.0, 2.0, 3.0]}, {"a": [7.0, 8.0, 9.0]})
    if cls_name == "BeliefReport":
        return qv.belief_report(report)
    if cls_name == "CausalGuardrailReport":
        return qv.causal_guardrail({"a": [1.0, 2.0, 3.0, 4.0], "t": [2.0, 4.0, 6.0, 8.1]},
                                   target_column="t")
    if cls_name in ("LineageBuilder", "LineageGraph"):
        builder = qv.LineageBuilder("run")
        src = builder.add_impression("src", n_rows=3, columns=["a"])
        builder.add_idea("kept", "filter", [src])
        return builder if cls_name == "LineageBuilder" else builder.finish()
    if cls_name == "PolicyResult":
        return qv.apply_policy(report, {"requirements": [
            {"code": "E9001", "operator": "eq_zero", "threshold": 0}]})
    raise AssertionError(cls_name)


def result_text(value):
    """A comparable rendering of a method's result (graphs by their text)."""
    if isinstance(value, qv.LineageGraph):
        return value.emit_text()
    return json.dumps(value) if not isinstance(value, str) else value


@pytest.mark.parametrize("cls_name, method", EXPECTED)
@pytest.mark.parametrize(
    "args, kwargs, text",
    [
        ((1,), {}, "{}() takes 0 positional arguments but 1 was given"),
        ((None, "x"), {}, "{}() takes 0 positional arguments but 2 were given"),
        ((1,), {"x": 1}, "{}() takes 0 positional arguments but 1 was given"),
        ((), {"x": 1}, "{}() got an unexpected keyword argument 'x'"),
        ((), {"self": 1}, "{}() got an unexpected keyword argument 'self'"),
        ((), {"\u00e9\u03a3": None}, "{}() got an unexpected keyword argument '\u00e9\u03a3'"),
    ],
)
def test_surplus_arguments_raise_the_binders_text(cls_name, method, args, kwargs, text):
    obj = fresh(cls_name)
    bound = getattr(obj, method)
    with pytest.raises(TypeError) as info:
        bound(*args, **kwargs)
    assert type(info.value) is TypeError
    assert str(info.value) == text.format(f"{cls_name}.{method}")
    # The same through the class, with the instance passed explicitly.
    with pytest.raises(TypeError) as info:
        getattr(type(obj), method)(obj, *args, **kwargs)
    assert str(info.value) == text.format(f"{cls_name}.{method}")
    # The failed calls left the object as it was: the plain call still works
    # (a builder is not finished by a rejected finish) and agrees with a twin.
    assert result_text(bound(*(), **{})) == result_text(getattr(fresh(cls_name), method)())


def test_finish_rejected_then_finished_once():
    builder = fresh("LineageBuilder")
    with pytest.raises(TypeError):
        builder.finish(True)
    graph = builder.finish()
    assert graph.n_nodes == 2
    with pytest.raises(ValueError, match="^LineageBuilder already finished$"):
        builder.finish()
    # Binding is checked before the state: a surplus argument on a finished
    # builder still reports the argument.
    with pytest.raises(TypeError, match=r"^LineageBuilder\.finish\(\) takes 0 positional"):
        builder.finish(1)
