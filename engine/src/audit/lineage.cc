/*
 * Builds and queries content-fingerprinted lineage. LineageBuilder turns each impression, idea and
 * note into a node, edges and a numbered AuditEvent, and finish moves all of it into a
 * LineageGraph with a root fingerprint over every node and edge. Each mutating call computes its
 * id first, then checks the finished flag, existing nodes and parents, and only then changes
 * state. prepare_event reserves room in the audit trail beforehand, so commit_event cannot
 * allocate. ancestors and is_acyclic rebuild their adjacency maps from the sorted edge list on
 * each call.
 */
#include "audit/lineage.h"

#include <algorithm>

#include "record/numtext.h"

namespace qev {
namespace {

// Appends v as eight bytes, least significant first, so the seed's encoding does not depend on
// host byte order.
void put_le(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

// Puts sep only between items, so {"a","b"} with 0x1F gives "a\x1fb" and an empty list gives an
// empty string.
std::string joined(const std::vector<std::string>& names, char sep) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out.push_back(sep);
    out.append(names[i]);
  }
  return out;
}

Error finished_error() { return Error{std::string(kBuilderFinished)}; }

}  // namespace

std::string_view impression_kind_name(ImpressionKind kind) {
  switch (kind) {
    case ImpressionKind::kDataset:
      return "dataset";
    case ImpressionKind::kColumn:
      return "column";
    case ImpressionKind::kRow:
      return "row";
    case ImpressionKind::kSchema:
      return "schema";
  }
  // Reached only for a value outside the four enumerators, which a cast can produce.
  return "dataset";
}

// Matches against impression_kind_name, so the only accepted spellings are the four lowercase
// names.
Result<ImpressionKind> parse_impression_kind(std::string_view text) {
  for (ImpressionKind k : {ImpressionKind::kDataset, ImpressionKind::kColumn, ImpressionKind::kRow,
                           ImpressionKind::kSchema}) {
    if (text == impression_kind_name(k)) return k;
  }
  return Error{format("unknown impression kind `{}`; expected dataset/column/row/schema", text)};
}

AuditEvent AuditEvent::make(std::string run_label, uint64_t seq, std::string kind,
                            FingerprintId subject_id, std::string note) {
  AuditEvent e;
  // The id hashes run label, seq, kind, subject and note together, so repeating a note at a new
  // seq yields a new id.
  e.id = fingerprint_compose(
      kTagAudit, "audit",
      {fingerprint_bytes(kTagAudit, run_label), fingerprint_u64(kTagAudit, seq),
       fingerprint_bytes(kTagAudit, kind), subject_id.value, fingerprint_bytes(kTagAudit, note)});
  e.run_label = std::move(run_label);
  e.kind = std::move(kind);
  e.note = std::move(note);
  e.seq = seq;
  e.subject_id = subject_id;
  return e;
}

std::string AuditMonotonicError::message() const {
  return format(
      "non-monotonic audit chain in run `{}`: event #{} has seq={} but prior event #{} has seq={}",
      run_label, index, seq, prior_index, prior_seq);
}

AuditEvent LineageBuilder::prepare_event(std::string kind, FingerprintId subject,
                                         std::string note) {
  AuditEvent event =
      AuditEvent::make(run_label_, next_seq_, std::move(kind), subject, std::move(note));
  // Capacity doubles, starting at 8, only when the vector is full, so the push_back in
  // commit_event fits without reallocating.
  if (audit_.size() == audit_.capacity()) {
    audit_.reserve(std::max<size_t>(8, audit_.capacity() * 2));
  }
  return event;
}

void LineageBuilder::commit_event(AuditEvent event) noexcept {
  // prepare_event made room: no allocation here.
  audit_.push_back(std::move(event));
  // Seq advances only when an event is actually appended, so rejected or duplicate calls leave no
  // gap in the numbering.
  ++next_seq_;
}

Result<FingerprintId> LineageBuilder::add_impression(std::string_view source, std::string_view kind,
                                                     uint64_t n_rows,
                                                     std::vector<std::string> columns) {
  // An unknown kind fails before any hashing.
  Result<ImpressionKind> parsed = parse_impression_kind(kind);
  if (!parsed) return Error{parsed.error()};
  // Sorting makes the schema and id independent of the caller's column order, so {"b","a"} and
  // {"a","b"} give the same id.
  std::sort(columns.begin(), columns.end());
  const FingerprintId schema{fingerprint_bytes(kTagImpression, joined(columns, '\x1f'))};
  // The id hashes the canonical kind name rather than the caller's text, together with the source,
  // row count and schema.
  const FingerprintId id =
      fingerprint_compose(kTagImpression, "impression",
                          {fingerprint_bytes(kTagImpression, source),
                           fingerprint_bytes(kTagImpression, impression_kind_name(parsed.value())),
                           fingerprint_u64(kTagImpression, n_rows), schema.value});
  // The finished check comes after hashing, but a finished builder still returns only the error,
  // never an id.
  if (finished_) return finished_error();
  // A node that is already present returns its id and adds no audit event.
  if (nodes_.count(id)) return id;
  // Everything that can fail happens before the first change.
  AuditEvent event = prepare_event("impression", id, "added impression");
  nodes_.emplace(
      id, VetraImpression{std::string(source), parsed.value(), n_rows, std::move(columns), schema});
  commit_event(std::move(event));
  return id;
}

Result<FingerprintId> LineageBuilder::add_idea(std::string_view name, std::string_view op_id,
                                               std::vector<FingerprintId> parents,
                                               std::map<std::string, std::string> params,
                                               std::optional<uint64_t> seed) {
  // Sorting parents before hashing makes the id independent of their order; duplicates stay and
  // are hashed.
  std::sort(parents.begin(), parents.end());
  // The transformation bytes are op_id, a NUL, then key=value followed by 0x1E for each param in
  // key order, then the seed if present. For example, op "f" with params {k:v} and seed 1 gives
  // "f\0k=v\x1e" followed by the bytes 01 00 00 00 00 00 00 00.
  std::string transformation(op_id);
  transformation.push_back('\0');
  for (const auto& [key, value] : params) {
    transformation.append(key);
    transformation.push_back('=');
    transformation.append(value);
    transformation.push_back('\x1e');
  }
  if (seed) put_le(transformation, *seed);

  std::vector<uint64_t> parts;
  parts.reserve(2 + parents.size());
  parts.push_back(fingerprint_bytes(kTagIdea, name));
  parts.push_back(fingerprint_bytes(kTagIdea, transformation));
  for (FingerprintId p : parents) parts.push_back(p.value);
  const FingerprintId id = fingerprint_compose(kTagIdea, "idea", parts);

  if (finished_) return finished_error();
  // Parents are checked in ascending order, so the error names the smallest unknown parent.
  for (FingerprintId p : parents) {
    if (!nodes_.count(p)) return Error{"UnknownParent(" + p.debug() + ")"};
  }
  if (nodes_.count(id)) return id;
  AuditEvent event = prepare_event("idea", id, "added idea");
  // A failed insertion takes back the edges this call added.
  std::vector<std::set<LineageEdge>::iterator> added;
  added.reserve(parents.size());
  try {
    for (FingerprintId p : parents) {
      // A parent listed twice yields the same edge, so the second insert changes nothing and is
      // not recorded; rollback erases only edges this call created.
      auto [it, inserted] = edges_.insert(LineageEdge{std::string(op_id), p, id});
      if (inserted) added.push_back(it);
    }
    nodes_.emplace(id, VetraIdea{std::string(name),
                                 TransformationRecord{std::string(op_id), std::move(params), seed},
                                 std::move(parents)});
  } catch (...) {
    // Erasing a std::set element by iterator does not throw, so the rollback completes before the
    // exception is rethrown.
    for (auto it : added) edges_.erase(it);
    throw;
  }
  commit_event(std::move(event));
  return id;
}

// The subject is not checked against the nodes, so any id can be noted.
Result<std::monostate> LineageBuilder::audit_note(std::string kind, FingerprintId subject_id,
                                                  std::string note) {
  if (finished_) return finished_error();
  commit_event(prepare_event(std::move(kind), subject_id, std::move(note)));
  return std::monostate{};
}

Result<LineageGraph> LineageBuilder::finish() {
  if (finished_) return finished_error();
  // Everything that can fail happens before the builder gives anything up.
  LineageGraph g;
  // The set's order of (from, to, label) becomes the graph's edge order.
  g.edges_.assign(edges_.begin(), edges_.end());
  std::vector<uint64_t> parts;
  parts.reserve(nodes_.size() + g.edges_.size());
  // Root parts are the node ids in ascending order, then one fingerprint per edge over its label
  // and endpoints, so a change to any node or edge changes the root.
  for (const auto& entry : nodes_) parts.push_back(entry.first.value);
  for (const LineageEdge& e : g.edges_) {
    parts.push_back(fingerprint_compose(kTagEdge, e.label, {e.from.value, e.to.value}).value);
  }
  g.root_ = fingerprint_compose(kTagGraph, "graph", parts);

  // Members are moved out only after the root is computed. The clears then leave the moved-from
  // members in a known empty state, and next_seq_ restarts at 0.
  g.run_label_ = std::move(run_label_);
  g.audit_ = std::move(audit_);
  g.nodes_ = std::move(nodes_);
  run_label_.clear();
  edges_.clear();
  audit_.clear();
  nodes_.clear();
  next_seq_ = 0;
  finished_ = true;
  return g;
}

std::vector<FingerprintId> LineageGraph::ancestors(FingerprintId node_id) const {
  // The child-to-parent map is rebuilt from the edges on every call.
  std::map<FingerprintId, std::vector<FingerprintId>> parents_of;
  for (const LineageEdge& e : edges_) parents_of[e.to].push_back(e.from);
  std::set<FingerprintId> visited;
  // Depth-first walk in which visited holds every parent reached. A parent is pushed only the
  // first time it is seen, so shared ancestors are expanded once.
  std::vector<FingerprintId> stack{node_id};
  while (!stack.empty()) {
    const FingerprintId cur = stack.back();
    stack.pop_back();
    auto it = parents_of.find(cur);
    if (it == parents_of.end()) continue;
    for (FingerprintId p : it->second) {
      if (visited.insert(p).second) stack.push_back(p);
    }
  }
  // std::set yields the ids in ascending order.
  return {visited.begin(), visited.end()};
}

bool LineageGraph::is_acyclic() const {
  // Kahn's algorithm. Every node starts at in-degree 0 so isolated nodes are counted, each edge
  // adds one to its target, and nodes at zero are consumed in turn.
  std::map<FingerprintId, size_t> in_degree;
  std::map<FingerprintId, std::vector<FingerprintId>> children;
  for (const auto& entry : nodes_) in_degree[entry.first] = 0;
  for (const LineageEdge& e : edges_) {
    ++in_degree[e.to];
    children[e.from].push_back(e.to);
  }
  std::vector<FingerprintId> queue;
  for (const auto& [id, deg] : in_degree) {
    if (deg == 0) queue.push_back(id);
  }
  size_t processed = 0;
  // queue grows while it is being scanned, so head indexes the next unprocessed id instead of
  // popping.
  for (size_t head = 0; head < queue.size(); ++head) {
    ++processed;
    auto it = children.find(queue[head]);
    if (it == children.end()) continue;
    for (FingerprintId c : it->second) {
      if (--in_degree[c] == 0) queue.push_back(c);
    }
  }
  // Nodes on a cycle never reach in-degree 0, so fewer nodes are processed than counted.
  return processed == in_degree.size();
}

std::optional<AuditMonotonicError> validate_audit_monotonic(const std::vector<AuditEvent>& trail) {
  struct Latest {
    uint64_t seq;
    uint64_t index;
  };
  // Keys are views of the trail's own strings, which outlive the loop; for each run label the map
  // holds the latest seq and its index.
  std::map<std::string_view, Latest> latest;
  for (size_t i = 0; i < trail.size(); ++i) {
    const AuditEvent& e = trail[i];
    auto [it, inserted] = latest.try_emplace(e.run_label, Latest{e.seq, i});
    if (inserted) continue;
    // Seq must strictly exceed the run's latest seq: seqs 0, 1, 1 in one run fail at index 2 with
    // prior index 1 and prior seq 1. Events from different runs may interleave freely.
    if (it->second.seq < e.seq) {
      it->second = Latest{e.seq, i};
      continue;
    }
    return AuditMonotonicError{e.run_label, it->second.index, it->second.seq, i, e.seq};
  }
  return std::nullopt;
}

}  // namespace qev
