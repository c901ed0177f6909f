"""The module's surface in one table: the names in namespace order, every
function's and method's text signature and docstring, which classes Python may
construct, and that no attribute of a result can be assigned."""

import inspect

import pytest

import _qev_vetra as qv

POLICY_DOC = (
    "Apply a policy to a VetraReport. The policy is a dict like:\n"
    '`{"suppressions": [{"code": "E9001", "column": "phone", "reason": "ack"}],\n'
    '  "owners": [{"team": "data", "code": "E9072"}],\n'
    '  "requirements": [{"code": "E9001", "operator": "eq_zero", "threshold": 0}]}`')

# Module functions in namespace order: (name, text signature, docstring).
FUNCTIONS = [
    ("validate_dataframe", '(data, label="dataset", options=None)',
     "Validate a single DataFrame.\n\n"
     "`data`        \u2014 dict mapping column name to numpy array (f64/i64/bool/f32/i32)\n"
     "                or Python list (float/int/str/bool).\n"
     "`label`       \u2014 dataset label that lands in the report (default \"dataset\").\n"
     "`options`     \u2014 optional dict of ValidateOptions overrides (e.g.\n"
     "                `{\"null_masks\": {\"col\": [3, 7, 12]}}`)."),
    ("compare_drift", "(train, test, drift_config=None)",
     "Compare two DataFrames (train vs test) and emit an InductionRiskReport."),
    ("validate_and_compare", '(train, test, label="dataset", options=None, drift_config=None)',
     "Combined validate + drift + belief."),
    ("belief_report", "(report, model=None)", None),
    ("causal_guardrail", "(data, target_column=None, causal_config=None, label_text=None, "
     "interpret_model_explanation_as_causal=False)", None),
    ("detect_temporal_issues", "(data, time_col, config=None)", None),
    ("emit_report_json", "(report)", None),
    ("parse_report_json", "(json)", None),
    ("make_audit_event", "(run_label, seq, kind, subject_id, note)",
     "Construct an audit event. Monotonicity (seq strictly increasing per\n"
     "run_label) is the caller's responsibility \u2014 use `LineageBuilder` for\n"
     "automatic seq assignment, or validate via `LineageGraph.validate_audit_monotonic`."),
    ("apply_policy", "(report, policy)", POLICY_DOC),
]


def _graph():
    b = qv.LineageBuilder("r")
    b.add_impression("s")
    return b.finish()


def _report():
    return qv.validate_dataframe({"x": [1.0]})


# Classes in namespace order: (name, constructor text signature or None when
# only the module makes instances, {method: (text signature, docstring)},
# read-only attributes, a function making an instance).
CLASSES = [
    ("VetraReport", None,
     {"finding_codes": ("($self)", None), "to_json": ("($self)", None)},
     ["n_rows", "n_cols", "n_findings", "severity_counts"], _report),
    ("InductionRiskReport", None,
     {"finding_codes": ("($self)", None), "to_json": ("($self)", None)},
     ["n_train", "n_test", "n_findings", "shared_columns", "train_only_columns",
      "test_only_columns"], lambda: qv.compare_drift({}, {})),
    ("BeliefReport", None, {"score_dict": ("($self)", None)},
     ["overall", "schema_score", "drift_score", "missingness_score", "duplication_score",
      "sample_score", "leakage_score", "lineage_score", "constraint_score", "assumptions"],
     lambda: qv.belief_report(_report())),
    ("CausalGuardrailReport", None, {"warning_kinds": ("($self)", None)},
     ["n_warnings", "n_correlations", "n_confounder_hints"], lambda: qv.causal_guardrail({})),
    ("StreamingValidator", '(label="dataset", config=None)',
     {"ingest_chunk": ("($self, chunk)", None), "into_report": ("($self, options=None)", None)},
     [], qv.StreamingValidator),
    ("LineageBuilder", "(run_label)",
     {"add_impression": ('($self, source, kind="dataset", n_rows=0, columns=...)',
                         "Add a leaf impression (a source dataset/table/event).\n\n"
                         "Returns the fingerprint id as `int` (use it as the `parent` for ideas\n"
                         "built on top of this impression)."),
      "add_idea": ("($self, name, op_id, parents, params=None, seed=None)",
                   "Add a derived idea node with a transformation record.\n\n"
                   "`parents` is a list of parent fingerprint ids (returned by previous\n"
                   "`add_impression` / `add_idea` calls). `op_id` is the operation\n"
                   "identifier (e.g. \"filter\", \"join\", \"select\"). `params` is an optional\n"
                   "dict of stable-string parameters used in fingerprinting."),
      "audit_note": ("($self, kind, subject_id, note)", None),
      "finish": ("($self)", None)},
     [], lambda: qv.LineageBuilder("r")),
    ("LineageGraph", None,
     {"ancestors": ("($self, node_id)",
                    "Reachable ancestor set of `node_id`. Returns a sorted list of u64 ids."),
      "is_acyclic": ("($self)", None), "emit_text": ("($self)", None),
      "emit_mermaid": ("($self)", None), "validate_audit_monotonic": ("($self)", None)},
     ["n_nodes", "n_edges", "n_audit_events", "root_fingerprint"], _graph),
    ("AuditEvent", None, {},
     ["id", "seq", "kind", "note", "run_label", "subject_id"],
     lambda: qv.make_audit_event("r", 0, "k", 1, "n")),
    ("PolicyResult", None,
     {"remaining_codes": ("($self)", None), "gate_fails": ("($self)", None),
      "all_requirements_satisfied": ("($self)", None)},
     ["n_suppressed", "n_remaining", "n_attributions"], lambda: qv.apply_policy(_report(), {})),
]


def test_namespace_order_and_versions():
    names = [n for n in vars(qv) if not n.startswith("__")]
    assert names == [f[0] for f in FUNCTIONS] + [c[0] for c in CLASSES]
    dunders = [n for n in vars(qv) if n in ("__version__", "__engine_version__")]
    assert dunders == ["__version__", "__engine_version__"]
    assert list(vars(qv)).index("__version__") > list(vars(qv)).index(CLASSES[-1][0])
    assert (qv.__version__, qv.__engine_version__) == ("0.1.0", "0.1.1")


@pytest.mark.parametrize("name, signature, doc", FUNCTIONS, ids=[f[0] for f in FUNCTIONS])
def test_function(name, signature, doc):
    fn = getattr(qv, name)
    assert fn.__text_signature__ == signature
    assert fn.__doc__ == doc
    assert fn.__module__ == "_qev_vetra"
    inspect.signature(fn)  # the text signature parses


@pytest.mark.parametrize("name, constructor, methods, attributes, make", CLASSES,
                         ids=[c[0] for c in CLASSES])
def test_class(name, constructor, methods, attributes, make):
    cls = getattr(qv, name)
    assert cls.__module__ == "_qev_vetra" and cls.__qualname__ == name
    assert cls.__text_signature__ == constructor
    assert cls.__doc__ is None
    own = sorted(k for k in vars(cls) if not k.startswith("__"))
    assert own == sorted([*methods, *attributes])
    for method, (signature, doc) in methods.items():
        assert getattr(cls, method).__text_signature__ == signature, method
        assert getattr(cls, method).__doc__ == doc, method
        assert getattr(cls, method).__qualname__ == f"{name}.{method}"
    if constructor is None:
        with pytest.raises(TypeError) as info:
            cls()
        assert str(info.value) == f"No constructor defined for {name}"

    obj = make()
    assert type(obj) is cls
    for attribute in attributes:
        getattr(obj, attribute)
        with pytest.raises(AttributeError):
            setattr(obj, attribute, 1)
    with pytest.raises(AttributeError):
        obj.anything = 1  # no instance __dict__
    with pytest.raises(TypeError):
        setattr(cls, (attributes or list(methods))[0], 1)  # immutable type
