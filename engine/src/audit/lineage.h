// Lineage of a dataset: fingerprinted leaf impressions (datasets, columns,
// rows, schemas), derived ideas (an operation over parents), the edges
// between them and a numbered audit trail. `LineageBuilder` collects nodes
// until `finish` freezes it into an immutable `LineageGraph`.
//
// Every id is a pure function of content, so the same declaration always
// yields the same id, whatever the order of columns, parents or params.
// Nodes and edges live in ordered containers keyed by id: no output depends
// on insertion order. Fallible operations return `Result` with the exact
// message; a failed call changes nothing.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "record/id.h"
#include "record/result.h"

namespace qev {

enum class ImpressionKind : uint8_t { kDataset, kColumn, kRow, kSchema };

// "dataset", "column", "row", "schema".
std::string_view impression_kind_name(ImpressionKind kind);
// Exactly one of the four names; anything else is an error naming the text.
Result<ImpressionKind> parse_impression_kind(std::string_view text);

struct VetraImpression {
  std::string source;
  ImpressionKind kind = ImpressionKind::kDataset;
  uint64_t n_rows = 0;
  std::vector<std::string> columns;  // ascending, byte-wise
  FingerprintId schema;              // hash of the sorted names joined by 0x1F
};

struct TransformationRecord {
  std::string op_id;
  std::map<std::string, std::string> params;
  std::optional<uint64_t> seed;
};

struct VetraIdea {
  std::string name;
  TransformationRecord transformation;
  std::vector<FingerprintId> parents;  // ascending; duplicates kept
};

using LineageNode = std::variant<VetraImpression, VetraIdea>;

// Ordered by (from, to, label); equal triples are one edge.
struct LineageEdge {
  std::string label;  // op_id of the idea the edge leads to
  FingerprintId from;
  FingerprintId to;

  bool operator<(const LineageEdge& o) const {
    if (from != o.from) return from < o.from;
    if (to != o.to) return to < o.to;
    return label < o.label;
  }
  bool operator==(const LineageEdge& o) const = default;
};

// One fingerprinted line of an audit trail. The id covers every field, so two
// events differing only in `seq` have different ids.
struct AuditEvent {
  static AuditEvent make(std::string run_label, uint64_t seq, std::string kind,
                         FingerprintId subject_id, std::string note);

  std::string run_label;
  std::string kind;
  std::string note;
  FingerprintId id;
  uint64_t seq = 0;
  FingerprintId subject_id;
};

// First event whose seq does not exceed the latest earlier seq of its run.
// Indices are positions in the trail.
struct AuditMonotonicError {
  std::string run_label;
  uint64_t prior_index = 0;
  uint64_t prior_seq = 0;
  uint64_t index = 0;
  uint64_t seq = 0;

  std::string message() const;
};

// The check behind `LineageGraph::validate_audit_monotonic`, over any trail.
std::optional<AuditMonotonicError> validate_audit_monotonic(const std::vector<AuditEvent>& trail);

inline constexpr std::string_view kBuilderFinished = "LineageBuilder already finished";

class LineageGraph {
 public:
  const std::string& run_label() const { return run_label_; }
  const std::vector<LineageEdge>& edges() const { return edges_; }
  const std::vector<AuditEvent>& audit() const { return audit_; }
  const std::map<FingerprintId, LineageNode>& nodes() const { return nodes_; }
  FingerprintId root() const { return root_; }

  // Every id reachable over parent edges, ascending; the start is excluded.
  // Unknown ids and impressions have none.
  std::vector<FingerprintId> ancestors(FingerprintId node_id) const;
  bool is_acyclic() const;
  // Sequence numbers must strictly increase within each run label.
  std::optional<AuditMonotonicError> validate_audit_monotonic() const {
    return qev::validate_audit_monotonic(audit_);
  }

 private:
  friend class LineageBuilder;
  LineageGraph() = default;

  std::string run_label_;
  std::vector<LineageEdge> edges_;
  std::vector<AuditEvent> audit_;
  std::map<FingerprintId, LineageNode> nodes_;
  FingerprintId root_;
};

// Mutable collector for one lineage run. Re-adding an existing node returns
// its id and records nothing. After `finish` the builder is empty and every
// call fails with "LineageBuilder already finished". A call that throws
// (allocation) leaves the builder as it was.
class LineageBuilder {
 public:
  explicit LineageBuilder(std::string run_label) : run_label_(std::move(run_label)) {}

  Result<FingerprintId> add_impression(std::string_view source, std::string_view kind,
                                       uint64_t n_rows, std::vector<std::string> columns);
  // Fails with UnknownParent(FingerprintId(N)) naming the smallest parent that
  // is not a node.
  Result<FingerprintId> add_idea(std::string_view name, std::string_view op_id,
                                 std::vector<FingerprintId> parents,
                                 std::map<std::string, std::string> params,
                                 std::optional<uint64_t> seed);
  Result<std::monostate> audit_note(std::string kind, FingerprintId subject_id, std::string note);
  Result<LineageGraph> finish();

  bool finished() const { return finished_; }

 private:
  // Audit events are added in two steps so that a call changes nothing when
  // it fails (allocation): prepare_event builds the event and makes room for
  // it, commit_event appends it once every other change has been made.
  AuditEvent prepare_event(std::string kind, FingerprintId subject, std::string note);
  void commit_event(AuditEvent event) noexcept;

  std::string run_label_;
  std::vector<AuditEvent> audit_;
  std::map<FingerprintId, LineageNode> nodes_;
  std::set<LineageEdge> edges_;
  uint64_t next_seq_ = 0;
  bool finished_ = false;
};

// Line-oriented listing: header, run label, root, then nodes, edges and the
// audit trail, one line each. Nothing is escaped.
std::string emit_lineage_text(const LineageGraph& graph);
// Mermaid flowchart in a {mermaid} fence with a caption line; labels pass
// through `safe`.
std::string emit_lineage_mermaid(const LineageGraph& graph);
// Mermaid label escaping: `"` becomes &quot;, then line feed becomes a space.
std::string safe(std::string_view text);

}  // namespace qev
