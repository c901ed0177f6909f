/*
 * Tests how the lineage builder derives content-addressed ids for impressions, ideas, edges, the
 * graph root and audit events, and how the finished graph renders. Each id is rebuilt by hand from
 * fingerprint_bytes and fingerprint_compose, with a leading number per kind of record. Each test
 * drives one LineageBuilder: adds go in first, then finish() freezes it into a LineageGraph. After
 * finish() every builder call fails. The graph is then queried for ancestors and acyclicity,
 * checked for audit order, and emitted as plain text and Mermaid.
 */
#include "audit/lineage.h"

#include <gtest/gtest.h>

namespace qev {
namespace {

// Records a failed Result as a test failure but still returns a default id, so the rest of the
// test runs and reports further mismatches.
FingerprintId must(Result<FingerprintId> r) {
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  return r.ok() ? r.value() : FingerprintId{};
}

LineageGraph finished(LineageBuilder& b) {
  Result<LineageGraph> g = b.finish();
  EXPECT_TRUE(g.ok());
  return std::move(g.value());
}

// Encodes v as 8 little-endian bytes; for example, 7 becomes the byte 7 followed by seven zero
// bytes, which is how the builder hashes row counts, seeds and sequence numbers.
std::string le8(uint64_t v) {
  std::string s;
  for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
  return s;
}

TEST(LineageIds, FollowTheirContentRecipe) {
  LineageBuilder b("run");
  const FingerprintId imp = must(b.add_impression("users.csv", "column", 7, {"b", "a"}));
  // The schema hash covers the column names sorted and joined by the 0x1f byte, so {"b", "a"}
  // hashes as "a", 0x1f, "b".
  const uint64_t schema = fingerprint_bytes(1,
                                            "a\x1f"
                                            "b");
  // An impression id composes the label "impression" with the hashes of the source, the kind, the
  // row count and the sorted schema.
  EXPECT_EQ(imp,
            fingerprint_compose(1, "impression",
                                {fingerprint_bytes(1, "users.csv"), fingerprint_bytes(1, "column"),
                                 fingerprint_bytes(1, le8(7)), schema}));
  const FingerprintId idea =
      must(b.add_idea("clean", "filter", {imp}, {{"k", "v"}, {"a", "1"}}, uint64_t{3}));
  // The transformation bytes are the op, a NUL, then each parameter as key=value plus a 0x1e byte,
  // sorted by key, then the seed as le8. The explicit length of 15 (6 + 1 + 4 + 4) keeps the
  // embedded NUL, which a C string would cut at.
  const std::string transformation = std::string(
                                         "filter\0a=1\x1e"
                                         "k=v\x1e",
                                         15) +
                                     le8(3);
  EXPECT_EQ(idea, fingerprint_compose(2, "idea",
                                      {fingerprint_bytes(2, "clean"),
                                       fingerprint_bytes(2, transformation), imp.value}));
  const LineageGraph g = finished(b);
  // An edge id composes its op with the parent id, then the child id.
  const uint64_t edge = fingerprint_compose(4, "filter", {imp.value, idea.value}).value;
  // The root hashes the node ids in ascending order, followed by the edge ids.
  const auto [lo, hi] = std::minmax(imp.value, idea.value);
  EXPECT_EQ(g.root(), fingerprint_compose(3, "graph", {lo, hi, edge}));
  // The first audit event is the implicit "added impression" entry with seq 0; its id covers the
  // run label, the le8 seq, the kind, the subject id and the note.
  EXPECT_EQ(g.audit()[0].id,
            fingerprint_compose(5, "audit",
                                {fingerprint_bytes(5, "run"), fingerprint_bytes(5, le8(0)),
                                 fingerprint_bytes(5, "impression"), imp.value,
                                 fingerprint_bytes(5, "added impression")}));
}

// Permuting schema names, parents or parameters must give the same id, because each is sorted
// before hashing.
TEST(LineageIds, IndependentOfArgumentOrder) {
  LineageBuilder b("run");
  const FingerprintId x = must(b.add_impression("x", "dataset", 0, {"b", "a"}));
  EXPECT_EQ(x, must(b.add_impression("x", "dataset", 0, {"a", "b"})));
  const FingerprintId y = must(b.add_impression("y", "schema", 1, {}));
  const FingerprintId xy = must(b.add_idea("j", "join", {x, y}, {{"a", "1"}, {"b", "2"}}, {}));
  EXPECT_EQ(xy, must(b.add_idea("j", "join", {y, x}, {{"b", "2"}, {"a", "1"}}, {})));

  struct Case {
    const char* what;
    std::vector<FingerprintId> parents;
    std::optional<uint64_t> seed;
  };
  // Each case must produce an id not yet in the set. An explicit seed of 0 differs from no seed,
  // and a repeated parent changes the id even though it adds only one edge.
  const Case differing[] = {
      {"seed 0", {x, y}, uint64_t{0}},
      {"seed 1", {x, y}, uint64_t{1}},
      {"repeated parent", {x, x, y}, std::nullopt},
  };
  std::set<FingerprintId> ids{xy};
  for (const Case& c : differing) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(
        ids.insert(must(b.add_idea("j", "join", c.parents, {{"a", "1"}, {"b", "2"}}, c.seed)))
            .second);
  }
}

// Re-adding an identical impression or idea returns the existing id and appends no node, edge or
// audit event.
TEST(LineageBuilder, ReAddWritesNothingAndRepeatedParentIsOneEdge) {
  LineageBuilder b("run");
  const FingerprintId x = must(b.add_impression("x", "dataset", 0, {}));
  must(b.add_impression("x", "dataset", 0, {}));
  const FingerprintId i = must(b.add_idea("i", "select", {x, x}, {}, {}));
  must(b.add_idea("i", "select", {x, x}, {}, {}));
  // An audit note may name a subject that is not a node in the graph; it still takes the next seq.
  ASSERT_TRUE(b.audit_note("review", FingerprintId{42}, "looked").ok());
  const LineageGraph g = finished(b);
  EXPECT_EQ(g.nodes().size(), 2u);
  ASSERT_EQ(g.edges().size(), 1u);
  EXPECT_EQ(g.edges()[0], (LineageEdge{"select", x, i}));
  ASSERT_EQ(g.audit().size(), 3u);
  for (uint64_t k = 0; k < 3; ++k) EXPECT_EQ(g.audit()[k].seq, k);
  EXPECT_EQ(g.audit()[2].kind, "review");
  EXPECT_EQ(g.audit()[2].subject_id, FingerprintId{42});
  EXPECT_FALSE(g.validate_audit_monotonic().has_value());
}

TEST(LineageBuilder, FailuresLeaveNothingBehind) {
  LineageBuilder b("run");
  const FingerprintId x = must(b.add_impression("x", "dataset", 0, {}));
  Result<FingerprintId> bad_kind = b.add_impression("y", "table", 0, {});
  ASSERT_FALSE(bad_kind.ok());
  EXPECT_EQ(bad_kind.error(),
            "unknown impression kind `table`; expected dataset/column/row/schema");
  // Of the two unknown parents, the error names 5, the smaller, rather than 9, which is listed
  // first. Neither failed call leaves a node, an edge or an audit event behind.
  Result<FingerprintId> unknown =
      b.add_idea("i", "join", {FingerprintId{9}, x, FingerprintId{5}}, {}, {});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), "UnknownParent(FingerprintId(5))");
  const LineageGraph g = finished(b);
  EXPECT_EQ(g.nodes().size(), 1u);
  EXPECT_TRUE(g.edges().empty());
  EXPECT_EQ(g.audit().size(), 1u);

  // After a successful finish(), every mutating call, and finish() itself, returns the same error.
  EXPECT_EQ(b.add_impression("x", "dataset", 0, {}).error(), "LineageBuilder already finished");
  EXPECT_EQ(b.add_idea("i", "join", {x}, {}, {}).error(), "LineageBuilder already finished");
  EXPECT_EQ(b.audit_note("k", x, "n").error(), "LineageBuilder already finished");
  EXPECT_EQ(b.finish().error(), "LineageBuilder already finished");
}

TEST(LineageGraph, AncestorsAndAcyclicity) {
  LineageBuilder b("run");
  const FingerprintId a = must(b.add_impression("a", "dataset", 0, {}));
  const FingerprintId c = must(b.add_impression("c", "row", 5, {}));
  const FingerprintId i1 = must(b.add_idea("i1", "filter", {a}, {}, {}));
  const FingerprintId i2 = must(b.add_idea("i2", "join", {i1, c}, {}, {}));
  const LineageGraph g = finished(b);
  std::vector<FingerprintId> expected{a, c, i1};
  std::sort(expected.begin(), expected.end());
  // Ancestors are transitive, sorted by id and exclude the node itself; a leaf or an id absent
  // from the graph yields an empty list.
  EXPECT_EQ(g.ancestors(i2), expected);
  EXPECT_EQ(g.ancestors(i1), std::vector<FingerprintId>{a});
  EXPECT_TRUE(g.ancestors(a).empty());
  EXPECT_TRUE(g.ancestors(FingerprintId{1}).empty());
  EXPECT_TRUE(g.is_acyclic());

  LineageBuilder empty("e");
  const LineageGraph eg = finished(empty);
  EXPECT_TRUE(eg.is_acyclic());
  // With no nodes and no edges, the root is the graph composition over an empty list.
  EXPECT_EQ(eg.root(), fingerprint_compose(3, "graph", {}));
}

TEST(AuditChain, MonotonicPerRunLabel) {
  auto ev = [](const char* run, uint64_t seq) {
    return AuditEvent::make(run, seq, "k", FingerprintId{1}, "n");
  };
  struct Case {
    const char* what;
    std::vector<AuditEvent> trail;
    const char* error;  // nullptr: valid
  };
  // Seq values must rise strictly within each run label but may skip numbers; events of other runs
  // between them do not matter. The error quotes the trail positions of the offending event and of
  // the prior event with the highest seq.
  const Case cases[] = {
      {"empty", {}, nullptr},
      {"gaps allowed", {ev("r", 0), ev("r", 5), ev("r", 9)}, nullptr},
      {"interleaved runs", {ev("a", 1), ev("b", 0), ev("a", 2), ev("b", 1)}, nullptr},
      {"equal seq",
       {ev("a", 3), ev("b", 0), ev("a", 3)},
       "non-monotonic audit chain in run `a`: event #2 has seq=3 but prior event #0 has seq=3"},
      {"decreasing after rise",
       {ev("a", 1), ev("a", 4), ev("a", 2)},
       "non-monotonic audit chain in run `a`: event #2 has seq=2 but prior event #1 has seq=4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<AuditMonotonicError> err = validate_audit_monotonic(c.trail);
    if (c.error == nullptr) {
      EXPECT_FALSE(err.has_value());
    } else {
      ASSERT_TRUE(err.has_value());
      EXPECT_EQ(err->message(), c.error);
    }
  }
  // The event id depends on seq, so otherwise identical events differ.
  EXPECT_NE(ev("r", 0).id, ev("r", 1).id);
}

TEST(LineageRender, EmptyGraph) {
  LineageBuilder b("empty");
  const LineageGraph g = finished(b);
  const std::string root = g.root().to_string();
  EXPECT_EQ(emit_lineage_text(g), "# Vetra Lineage Graph\nrun_label: empty\nroot: " + root +
                                      "\nnodes:\nedges:\naudit:\n");
  EXPECT_EQ(emit_lineage_mermaid(g),
            "```{mermaid}\n%%| fig-cap: \"Vetra lineage graph for empty.\"\nflowchart LR\n"
            "    classDef imp fill:#e8f4fd,stroke:#2196F3,stroke-width:2px\n"
            "    classDef idea fill:#fff3e0,stroke:#FF9800,stroke-width:1px\n```\n");
}

// Labels containing quotes and line feeds check escaping byte for byte. Nodes are listed in
// ascending id order, hence the s < i branch in both expectations.
TEST(LineageRender, TextAndMermaidByteForByte) {
  LineageBuilder b("q\"r\nun");
  const FingerprintId s = must(b.add_impression("src \"x\"", "dataset", 12, {"a"}));
  const FingerprintId i = must(b.add_idea("na\"me", "fil\nter", {s}, {}, {}));
  ASSERT_TRUE(b.audit_note("note", FingerprintId{255}, "hi there").ok());
  const LineageGraph g = finished(b);
  const std::string S = s.to_string(), I = i.to_string(), R = g.root().to_string();
  // The text form shows the schema as the hex string of the fingerprint of its single name, "a".
  const std::string schema = FingerprintId{fingerprint_bytes(1, "a")}.to_string();
  const std::string imp_line =
      "  - id=" + S + " kind=impression source=src \"x\" schema=" + schema + " n_rows=12\n";
  const std::string idea_line = "  - id=" + I + " kind=idea name=na\"me op=fil\nter\n";
  // The text form writes labels raw, line feeds included, and prints subject 255 zero-padded to 16
  // hex digits.
  EXPECT_EQ(emit_lineage_text(g),
            "# Vetra Lineage Graph\nrun_label: q\"r\nun\nroot: " + R + "\nnodes:\n" +
                (s < i ? imp_line + idea_line : idea_line + imp_line) + "edges:\n  - " + S +
                " -> " + I + " [fil\nter]\naudit:\n  - seq=0 kind=impression subject=" + S +
                " note=added impression\n  - seq=1 kind=idea subject=" + I +
                " note=added idea\n  - seq=2 kind=note subject=00000000000000ff note=hi there\n");
  // Mermaid labels pass through the escaper, so quotes become &quot; and line feeds become spaces,
  // both in node text and in the caption.
  const std::string imp_m =
      "    n" + S + "[(\"src &quot;x&quot;<br/>id=" + S + "<br/>n_rows=12\")]:::imp\n";
  const std::string idea_m =
      "    n" + I + "([\"na&quot;me<br/>op=fil ter<br/>id=" + I + "\"]):::idea\n";
  EXPECT_EQ(emit_lineage_mermaid(g),
            "```{mermaid}\n%%| fig-cap: \"Vetra lineage graph for q&quot;r un.\"\nflowchart LR\n" +
                (s < i ? imp_m + idea_m : idea_m + imp_m) + "    n" + S + " -->|\"fil ter\"| n" +
                I +
                "\n    classDef imp fill:#e8f4fd,stroke:#2196F3,stroke-width:2px\n"
                "    classDef idea fill:#fff3e0,stroke:#FF9800,stroke-width:1px\n```\n");
}

// Only double quotes and line feeds change; carriage returns and Mermaid punctuation such as
// brackets, pipes and ampersands pass through unchanged.
TEST(LineageRender, SafeEscapesOnlyQuotesAndLineFeeds) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"", ""}, {"a\"b", "a&quot;b"}, {"x\ny\r", "x y\r"}, {"<[|]>&", "<[|]>&"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(safe(c.in), c.out);
  }
}

}  // namespace
}  // namespace qev
