"""LineageBuilder, LineageGraph, AuditEvent and make_audit_event from Python:
ids against pinned values, order independence, the error texts, and that a
failed call leaves the builder exactly as it was."""

import pytest

import _qev_vetra as qev

# Ids of the current engine, pinned: the recipes themselves are checked in the
# engine's tests; here they show that the arguments reach it unchanged.
IMP_SRC = 0xD1ADB9E0B87EA1CB  # impression "src", kind column, 7 rows, columns a b c
IMP_OTHER = 0xA432B67076B09C61  # impression "other" with the defaults
IDEA_JOINED = 0xDE18E7EB722E44AA  # idea "joined" by "join" of both, params a=1 b=2, seed 5
EMPTY_GRAPH_ROOT = 0x2933621CB9C40EBE

# ---- ids, order independence, re-adds ------------------------------------------

def test_ids_follow_their_content_recipe_and_ignore_argument_order():
    b = qev.LineageBuilder("run")
    imp = b.add_impression("src", "column", 7, ["b", "a", "c"])
    assert imp == IMP_SRC
    assert b.add_impression("src", kind="column", n_rows=7, columns=("c", "a", "b")) == imp
    other = b.add_impression("other")
    assert other == IMP_OTHER
    params = {"b": "2", "a": "1"}
    idea = b.add_idea("joined", "join", [other, imp], params, 5)
    assert idea == IDEA_JOINED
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
    assert (imp, idea, g.root_fingerprint) == (
        0xA46DC508F33F73CB, 0x5B6DA2EC7FD22A77, 0xC9207B5BDBF82DF1)
    # Nodes in id order; texts written as given, newlines included.
    assert g.emit_text() == (
        '# Vetra Lineage Graph\nrun_label: run "one"\nnext\nroot: c9207b5bdbf82df1\nnodes:\n'
        "  - id=5b6da2ec7fd22a77 kind=idea name=sel\nected op=pick\"\n"
        '  - id=a46dc508f33f73cb kind=impression source=src "q" schema=746961dcfadc51ba n_rows=3\n'
        'edges:\n  - a46dc508f33f73cb -> 5b6da2ec7fd22a77 [pick"]\naudit:\n'
        "  - seq=0 kind=impression subject=a46dc508f33f73cb note=added impression\n"
        "  - seq=1 kind=idea subject=5b6da2ec7fd22a77 note=added idea\n")
    assert g.emit_mermaid() == (
        '```{mermaid}\n%%| fig-cap: "Vetra lineage graph for run &quot;one&quot; next."\n'
        "flowchart LR\n"
        '    n5b6da2ec7fd22a77(["sel ected<br/>op=pick&quot;<br/>id=5b6da2ec7fd22a77"]):::idea\n'
        '    na46dc508f33f73cb[("src &quot;q&quot;<br/>id=a46dc508f33f73cb<br/>n_rows=3")]:::imp\n'
        '    na46dc508f33f73cb -->|"pick&quot;"| n5b6da2ec7fd22a77\n'
        "    classDef imp fill:#e8f4fd,stroke:#2196F3,stroke-width:2px\n"
        "    classDef idea fill:#fff3e0,stroke:#FF9800,stroke-width:1px\n```\n")


def test_empty_graph():
    g = qev.LineageBuilder("e").finish()
    assert (g.n_nodes, g.n_edges, g.n_audit_events) == (0, 0, 0)
    assert g.root_fingerprint == EMPTY_GRAPH_ROOT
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
    assert ev.id == 0xBF58307D37B64978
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
