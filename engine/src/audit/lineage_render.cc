/*
 * Renders a LineageGraph either as a plain text listing or as a Mermaid flowchart. Both walk the
 * nodes in id order and the edges in stored order. Each node variant is dispatched to a visitor,
 * NodeLine or MermaidNode, that appends one line to the shared output string. Mermaid node names
 * are "n" plus the hex id, so edge lines refer to the same names that the node lines declare.
 */
#include "audit/lineage.h"
#include "record/numtext.h"

namespace qev {
namespace {

// The visitor holds a reference to the output, so it must not outlive the string it appends to.
struct NodeLine {
  std::string& out;
  FingerprintId id;

  void operator()(const VetraImpression& imp) const {
    out.append("  - id=");
    append_hex16(out, id.value);
    out.append(" kind=impression source=");
    out.append(imp.source);
    out.append(" schema=");
    append_hex16(out, imp.schema.value);
    out.append(" n_rows=");
    append_u64(out, imp.n_rows);
    out.push_back('\n');
  }
  void operator()(const VetraIdea& idea) const {
    out.append("  - id=");
    append_hex16(out, id.value);
    out.append(" kind=idea name=");
    out.append(idea.name);
    out.append(" op=");
    out.append(idea.transformation.op_id);
    out.push_back('\n');
  }
};

// Impressions are drawn as cylinders `[( )]` with class imp, and ideas as stadiums `([ ])` with
// class idea.
struct MermaidNode {
  std::string& out;
  FingerprintId id;

  void nid() const {
    out.append("    n");
    append_hex16(out, id.value);
  }
  void operator()(const VetraImpression& imp) const {
    nid();
    out.append("[(\"");
    out.append(safe(imp.source));
    out.append("<br/>id=");
    append_hex16(out, id.value);
    out.append("<br/>n_rows=");
    append_u64(out, imp.n_rows);
    out.append("\")]:::imp\n");
  }
  void operator()(const VetraIdea& idea) const {
    nid();
    out.append("([\"");
    out.append(safe(idea.name));
    out.append("<br/>op=");
    out.append(safe(idea.transformation.op_id));
    out.append("<br/>id=");
    append_hex16(out, id.value);
    out.append("\"]):::idea\n");
  }
};

}  // namespace

// Labels sit inside double quotes, so a raw quote would end a label early, and a newline becomes a
// space to keep each Mermaid statement on one line. For example, a "b" followed by a newline and c
// becomes a &quot;b&quot; c.
std::string safe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '"')
      out.append("&quot;");
    else if (c == '\n')
      out.push_back(' ');
    else
      out.push_back(c);
  }
  return out;
}

std::string emit_lineage_text(const LineageGraph& graph) {
  // Sections come in a fixed order: run label, root, nodes, edges, audit. Each item is a line that
  // starts with two spaces and a dash.
  std::string out = "# Vetra Lineage Graph\nrun_label: ";
  out.append(graph.run_label());
  out.append("\nroot: ");
  append_hex16(out, graph.root().value);
  out.append("\nnodes:\n");
  for (const auto& [id, node] : graph.nodes()) std::visit(NodeLine{out, id}, node);
  out.append("edges:\n");
  for (const LineageEdge& e : graph.edges()) {
    out.append("  - ");
    append_hex16(out, e.from.value);
    out.append(" -> ");
    append_hex16(out, e.to.value);
    out.append(" [");
    out.append(e.label);
    out.append("]\n");
  }
  out.append("audit:\n");
  // Audit events appear in trail order, not sorted by seq.
  for (const AuditEvent& ev : graph.audit()) {
    out.append("  - seq=");
    append_u64(out, ev.seq);
    out.append(" kind=");
    out.append(ev.kind);
    out.append(" subject=");
    append_hex16(out, ev.subject_id.value);
    out.append(" note=");
    out.append(ev.note);
    out.push_back('\n');
  }
  return out;
}

std::string emit_lineage_mermaid(const LineageGraph& graph) {
  // The caption goes in a %%| option line inside the fence, and the run label passes through safe
  // because it sits inside a quoted string.
  std::string out = "```{mermaid}\n%%| fig-cap: \"Vetra lineage graph for ";
  out.append(safe(graph.run_label()));
  out.append(".\"\nflowchart LR\n");
  for (const auto& [id, node] : graph.nodes()) std::visit(MermaidNode{out, id}, node);
  for (const LineageEdge& e : graph.edges()) {
    out.append("    n");
    append_hex16(out, e.from.value);
    out.append(" -->|\"");
    out.append(safe(e.label));
    out.append("\"| n");
    append_hex16(out, e.to.value);
    out.push_back('\n');
  }
  // These classDef lines define the imp and idea styles that the node lines refer to with :::.
  out.append(
      "    classDef imp fill:#e8f4fd,stroke:#2196F3,stroke-width:2px\n"
      "    classDef idea fill:#fff3e0,stroke:#FF9800,stroke-width:1px\n"
      "```\n");
  return out;
}

}  // namespace qev
