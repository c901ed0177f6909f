"""LineageBuilder, LineageGraph, AuditEvent and make_audit_event from Python:
ids against an independent Python fingerprint, order independence, the
error texts, and that a failed call leaves the builder exactly as it was."""

import pytest

qev = pytest.importorskip("_qev_vetra")
if not hasattr(qev, "LineageBuilder"):
    pytest.skip("lineage is not registered in this build", allow_module_level=True)

# ---- reference fingerprint (tagged SplitMix64 byte hash) ----------------------

M64 = (1 << 64) - 1
SEEDS = {0: 0xF1EDBEEF00010001, 1: 0x1A1AC0DE00020002, 2: 0xDEADBEEF00030003,
         3: 0xC0DEC0DE00040004, 4: 0xEDEDEDED00050005, 5: 0xA0A0A0A000060006}
G = 0x9E3779B97F4A7C15


def mix(z):
    z ^= z >> 30
    z = (z * 0xBF58476D1CE4E5B9) & M64
    z ^= z >> 27
    z = (z * 0x94D049BB133111EB) & M64
    return z ^ (z >> 31)


def fp(tag, data):
    if isinstance(data, str):
        data = data.encode()
    h = mix(((len(data) ^ SEEDS[tag]) + G) & M64)
    for i in range(0, len(data), 8):
        h = mix(((h ^ int.from_bytes(data[i:i + 8], "little")) + G) & M64)
    return h


def fp_u64(tag, v):
    return fp(tag, v.to_bytes(8, "little"))


def compose(tag, domain, parts):
    return fp(tag, domain.encode() + b"\0" + b"".join(p.to_bytes(8, "little") for p in parts))


def impression_id(source, kind, n_rows, columns):
    schema = fp(1, "\x1f".join(sorted(columns)))
    return compose(1, "impression", [fp(1, source), fp(1, kind), fp_u64(1, n_rows), schema])


def idea_id(name, op_id, parents, params, seed):
    t = op_id.encode() + b"\0"
    for k in sorted(params):
        t += k.encode() + b"=" + params[k].encode() + b"\x1e"
    if seed is not None:
        t += seed.to_bytes(8, "little")
    return compose(2, "idea", [fp(2, name), fp(2, t), *sorted(parents)])


def audit_id(run_label, seq, kind, subject, note):
    return compose(5, "audit", [fp(5, run_label), fp_u64(5, seq), fp(5, kind), subject, fp(5, note)])


def test_reference_hash_matches_the_worked_check():
    assert fp(0, b"\0") == 0xCCC4B4E4ADB55C58


# ---- surface -------------------------------------------------------------------

@pytest.mark.parametrize("obj, signature, doc", [
    (qev.LineageBuilder, "(run_label)", None),
    (qev.LineageBuilder.add_impression, '($self, source, kind="dataset", n_rows=0, columns=...)',
     "Add a leaf impression (a source dataset/table/event).\n\n"
     "Returns the fingerprint id as `int` (use it as the `parent` for ideas\n"
     "built on top of this impression)."),
    (qev.LineageBuilder.add_idea, "($self, name, op_id, parents, params=None, seed=None)",
     "Add a derived idea node with a transformation record.\n\n"
     "`parents` is a list of parent fingerprint ids (returned by previous\n"
     "`add_impression` / `add_idea` calls). `op_id` is the operation\n"
     "identifier (e.g. \"filter\", \"join\", \"select\"). `params` is an optional\n"
     "dict of stable-string parameters used in fingerprinting."),
    (qev.LineageBuilder.audit_note, "($self, kind, subject_id, note)", None),
    (qev.LineageBuilder.finish, "($self)", None),
    (qev.LineageGraph.ancestors, "($self, node_id)",
     "Reachable ancestor set of `node_id`. Returns a sorted list of u64 ids."),
    (qev.LineageGraph.is_acyclic, "($self)", None),
    (qev.LineageGraph.emit_text, "($self)", None),
    (qev.LineageGraph.emit_mermaid, "($self)", None),
    (qev.LineageGraph.validate_audit_monotonic, "($self)", None),
    (qev.make_audit_event, "(run_label, seq, kind, subject_id, note)",
     "Construct an audit event. Monotonicity (seq strictly increasing per\n"
     "run_label) is the caller's responsibility \u2014 use `LineageBuilder` for\n"
     "automatic seq assignment, or validate via `LineageGraph.validate_audit_monotonic`."),
])
def test_signatures_and_docstrings(obj, signature, doc):
    assert obj.__text_signature__ == signature
    assert obj.__doc__ == doc


@pytest.mark.parametrize("cls", ["LineageGraph", "AuditEvent"])
def test_module_made_classes_have_no_constructor(cls):
    with pytest.raises(TypeError, match=f"^No constructor defined for {cls}$"):
        getattr(qev, cls)()


def test_attributes_are_read_only():
    b = qev.LineageBuilder("r")
    b.add_impression("s")
    g = b.finish()
    ev = qev.make_audit_event("r", 0, "k", 1, "n")
    for obj, name in [(g, "n_nodes"), (g, "root_fingerprint"), (ev, "seq"), (ev, "id"), (b, "x")]:
        with pytest.raises(AttributeError):
            setattr(obj, name, 1)


# ---- ids, order independence, re-adds ------------------------------------------

def test_ids_follow_their_content_recipe_and_ignore_argument_order():
    b = qev.LineageBuilder("run")
    imp = b.add_impression("src", "column", 7, ["b", "a", "c"])
    assert imp == impression_id("src", "column", 7, ["a", "b", "c"])
    assert b.add_impression("src", kind="column", n_rows=7, columns=("c", "a", "b")) == imp
    other = b.add_impression("other")
    assert other == impression_id("other", "dataset", 0, [])
    params = {"b": "2", "a": "1"}
    idea = b.add_idea("joined", "join", [other, imp], params, 5)
    assert idea == idea_id("joined", "join", [imp, other], params, 5)
    assert b.add_idea("joined", "join", [imp, other], {"a": "1", "b": "2"}, seed=5) == idea
    distinct = {idea,
                b.add_idea("joined", "join", [imp, other], params),
                b.add_idea("joined", "join", [imp, other], params, seed=0),
                b.add_idea("joined", "join", [imp, other, imp], params, 5)}
    assert len(distinct) == 4
    g = b.finish()
    # two impressions, four ideas; the idea repeating `imp` has one edge from it
    assert (g.n_nodes, g.n_edges, g.n_audit_events) == (6, 8, 6)
    assert g.ancestors(idea) == sorted([imp, other])
    assert g.ancestors(imp) == [] and g.ancestors(12345) == []
    assert g.is_acyclic()
    g.validate_audit_monotonic()


def test_builder_trail_numbers_every_event_and_skips_re_adds():
    b = qev.LineageBuilder("run")
    a = b.add_impression("a")
    assert b.add_impression("a") == a
    b.audit_note("review", 2**64 - 1, "looked at it")
    i = b.add_idea("f", "filter", [a])
    assert b.add_idea("f", "filter", [a]) == i
    text = b.finish().emit_text()
    audit = text.split("audit:\n")[1]
    assert audit == (
        f"  - seq=0 kind=impression subject={a:016x} note=added impression\n"
        f"  - seq=1 kind=review subject=ffffffffffffffff note=looked at it\n"
        f"  - seq=2 kind=idea subject={i:016x} note=added idea\n")


def test_root_fingerprint_and_renderings():
    label = 'run "one"\nnext'
    b = qev.LineageBuilder(label)
    imp = b.add_impression('src "q"', n_rows=3, columns=["x"])
    idea = b.add_idea("sel\nected", 'pick"', [imp])
    g = b.finish()
    edge = compose(4, 'pick"', [imp, idea])
    assert g.root_fingerprint == compose(3, "graph", sorted([imp, idea]) + [edge])
    nodes = {imp: f'  - id={imp:016x} kind=impression source=src "q" '
                  f'schema={fp(1, "x"):016x} n_rows=3\n',
             idea: f'  - id={idea:016x} kind=idea name=sel\nected op=pick"\n'}
    assert g.emit_text() == (
        f"# Vetra Lineage Graph\nrun_label: {label}\nroot: {g.root_fingerprint:016x}\nnodes:\n"
        + "".join(nodes[k] for k in sorted(nodes))
        + f'edges:\n  - {imp:016x} -> {idea:016x} [pick"]\naudit:\n'
        f"  - seq=0 kind=impression subject={imp:016x} note=added impression\n"
        f"  - seq=1 kind=idea subject={idea:016x} note=added idea\n")
    mermaid = {imp: f'    n{imp:016x}[("src &quot;q&quot;<br/>id={imp:016x}<br/>n_rows=3")]:::imp\n',
               idea: f'    n{idea:016x}(["sel ected<br/>op=pick&quot;<br/>id={idea:016x}"]):::idea\n'}
    assert g.emit_mermaid() == (
        '```{mermaid}\n%%| fig-cap: "Vetra lineage graph for run &quot;one&quot; next."\n'
        "flowchart LR\n" + "".join(mermaid[k] for k in sorted(mermaid))
        + f'    n{imp:016x} -->|"pick&quot;"| n{idea:016x}\n'
        "    classDef imp fill:#e8f4fd,stroke:#2196F3,stroke-width:2px\n"
        "    classDef idea fill:#fff3e0,stroke:#FF9800,stroke-width:1px\n```\n")


def test_empty_graph():
    g = qev.LineageBuilder("e").finish()
    assert (g.n_nodes, g.n_edges, g.n_audit_events) == (0, 0, 0)
    assert g.root_fingerprint == compose(3, "graph", [])
    assert g.is_acyclic()
    assert g.emit_text().endswith("nodes:\nedges:\naudit:\n")


# ---- errors and an unchanged builder -----------------------------------------

def test_unknown_kind_and_unknown_parent_texts():
    b = qev.LineageBuilder("r")
    a = b.add_impression("a")
    with pytest.raises(ValueError) as e:
        b.add_impression("a", "table")
    assert str(e.value) == "unknown impression kind `table`; expected dataset/column/row/schema"
    with pytest.raises(ValueError) as e:
        b.add_idea("i", "op", [2**64 - 1, a, 7, 9])
    assert str(e.value) == "UnknownParent(FingerprintId(7))"


def test_every_method_fails_after_finish():
    b = qev.LineageBuilder("r")
    a = b.add_impression("a")
    b.finish()
    for call in [lambda: b.add_impression("a"), lambda: b.add_idea("i", "op", [a]),
                 lambda: b.audit_note("k", a, "n"), b.finish]:
        with pytest.raises(ValueError, match="^LineageBuilder already finished$"):
            call()


class FinishesOnIndex:
    """A parent id whose conversion finishes the builder it is passed to."""

    def __init__(self, builder, value):
        self.builder, self.value = builder, value

    def __index__(self):
        self.builder.finish()
        return self.value


BAD_CALLS = [
    # (call on builder b with impression id a, exception, message or None)
    (lambda b, a: b.add_idea("i", "op", [a, "1"]), TypeError,
     "argument 'parents': 'str' object cannot be interpreted as an integer"),
    (lambda b, a: b.add_idea("i", "op", [a, 1.5]), TypeError, None),
    (lambda b, a: b.add_idea("i", "op", "ab"), TypeError, "argument 'parents': Can't extract `str` to `Vec`"),
    (lambda b, a: b.add_idea("i", "op", [a, -1]), OverflowError, None),
    (lambda b, a: b.add_idea("i", "op", [a, 2**64]), OverflowError, None),
    (lambda b, a: b.add_idea("i", "op", [a], {"k": 1}), TypeError,
     "argument 'params': 'int' object cannot be converted to 'PyString'"),
    (lambda b, a: b.add_idea("i", "op", [a], {1: "v"}), TypeError, None),
    (lambda b, a: b.add_idea("i", "op", [a], [("k", "v")]), TypeError,
     "argument 'params': 'list' object cannot be converted to 'PyDict'"),
    (lambda b, a: b.add_idea("i", "op", [a], None, -1), OverflowError, None),
    (lambda b, a: b.add_idea("i", "op", [a], None, 2**64), OverflowError, None),
    (lambda b, a: b.add_idea(None, "op", [a]), TypeError,
     "argument 'name': 'NoneType' object cannot be converted to 'PyString'"),
    (lambda b, a: b.add_idea("i", "op", [a, a + 1 if a < 2**64 - 1 else 0]), ValueError, None),
    (lambda b, a: b.add_idea("i", "op"), TypeError,
     "LineageBuilder.add_idea() missing 1 required positional argument: 'parents'"),
    (lambda b, a: b.add_impression("s", "table"), ValueError, None),
    (lambda b, a: b.add_impression("s", n_rows=-1), OverflowError, None),
    (lambda b, a: b.add_impression("s", columns=None), TypeError, None),
    (lambda b, a: b.add_impression("s", columns="ab"), TypeError, None),
    (lambda b, a: b.add_impression("s", columns=["a", 1]), TypeError, None),
    (lambda b, a: b.add_impression("s", rows=1), TypeError,
     "LineageBuilder.add_impression() got an unexpected keyword argument 'rows'"),
    (lambda b, a: b.add_impression("\ud800"), UnicodeEncodeError, None),
    (lambda b, a: b.audit_note("k", -1, "n"), OverflowError, None),
    (lambda b, a: b.audit_note("k", a, None), TypeError, None),
]


@pytest.mark.parametrize("call, exc, message", BAD_CALLS)
def test_failed_call_leaves_the_builder_unchanged(call, exc, message):
    def build(bad):
        b = qev.LineageBuilder("r")
        a = b.add_impression("a", columns=["x"])
        b.add_idea("f", "filter", [a], {"p": "1"})
        if bad:
            with pytest.raises(exc) as e:
                call(b, a)
            if message is not None:
                assert str(e.value) == message
        b.add_impression("after")  # takes the next seq only if nothing was spent
        return b.finish().emit_text()

    assert build(True) == build(False)


def test_conversion_that_finishes_the_builder_is_reported_not_crashed():
    b = qev.LineageBuilder("r")
    a = b.add_impression("a")
    with pytest.raises(ValueError, match="^LineageBuilder already finished$"):
        b.add_idea("i", "op", [FinishesOnIndex(b, a)])


# ---- make_audit_event ----------------------------------------------------------

def test_make_audit_event_fields_and_id():
    ev = qev.make_audit_event("run", 9, "kind", 2**64 - 1, "n\u00e9")
    assert (ev.run_label, ev.seq, ev.kind, ev.subject_id, ev.note) == ("run", 9, "kind", 2**64 - 1, "n\u00e9")
    assert ev.id == audit_id("run", 9, "kind", 2**64 - 1, "n\u00e9")
    assert qev.make_audit_event("run", 8, "kind", 2**64 - 1, "n\u00e9").id != ev.id
    ev2 = qev.make_audit_event(note="x", subject_id=0, kind="k", seq=0, run_label="r")
    assert (ev2.seq, ev2.subject_id, ev2.note) == (0, 0, "x")


@pytest.mark.parametrize("args, exc, message", [
    (("r", -1, "k", 0, "n"), OverflowError, None),
    (("r", 2**64, "k", 0, "n"), OverflowError, None),
    (("r", 0, "k", "0", "n"), TypeError,
     "argument 'subject_id': 'str' object cannot be interpreted as an integer"),
    (("r", 0, "k", 0), TypeError, "make_audit_event() missing 1 required positional argument: 'note'"),
    ((b"r", 0, "k", 0, "n"), TypeError,
     "argument 'run_label': 'bytes' object cannot be converted to 'PyString'"),
])
def test_make_audit_event_conversion_errors(args, exc, message):
    with pytest.raises(exc) as e:
        qev.make_audit_event(*args)
    if message is not None:
        assert str(e.value) == message
