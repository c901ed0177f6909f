/*
 * Applies a policy to a list of findings in a fixed sequence. Each finding is dropped by the first
 * suppression rule whose code and column matcher accept it. The survivors are counted per code and
 * attributed to the first owner rule that accepts them. Each requirement then compares its code's
 * surviving count to its threshold. Column matchers choose between always, exact equality and
 * glob_match from the pattern text. The policy fingerprint hashes each rule's text in rule order
 * through unit_joined and h, so it changes with the rules and their order but not with the
 * findings.
 */
#include "audit/policy.h"

#include <map>

#include "record/numtext.h"

namespace qev {

bool glob_match(std::string_view pattern, std::string_view text) {
  // A lone star short-circuits; other all-star patterns such as "**" reach the loop, skip only
  // empty segments and also return true.
  if (pattern == "*") return true;
  size_t star = pattern.find('*');
  if (star == std::string_view::npos) return pattern == text;

  const size_t last_star = pattern.rfind('*');
  const std::string_view prefix = pattern.substr(0, star);
  const std::string_view suffix = pattern.substr(last_star + 1);
  // The prefix and suffix must not overlap in the text: "ab*ba" against "aba" needs four bytes but
  // has three, so it fails here.
  if (prefix.size() + suffix.size() > text.size()) return false;
  if (text.substr(0, prefix.size()) != prefix) return false;
  if (text.substr(text.size() - suffix.size()) != suffix) return false;

  // Middle segments, leftmost-first, inside the text between prefix and suffix.
  const std::string_view middle =
      text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
  size_t at = 0;
  // Literal segments between the first and last star are searched leftmost-first, each search
  // starting after the previous hit; the earliest hit leaves the most room for later segments, so
  // no backtracking is needed. Example: "a*b*c" on "axbyc" leaves middle "xby", finds "b" at 1,
  // and matches.
  while (star < last_star) {
    const size_t next = pattern.find('*', star + 1);
    const std::string_view seg = pattern.substr(star + 1, next - star - 1);
    star = next;
    if (seg.empty()) continue;
    const size_t found = middle.find(seg, at);
    if (found == std::string_view::npos) return false;
    at = found + seg.size();
  }
  return true;
}

ColumnMatcher ColumnMatcher::from_pattern(std::string text) {
  ColumnMatcher m;
  // An empty text has no star, so it becomes an Exact matcher that accepts only an empty column
  // name.
  m.kind = text.find('*') != std::string::npos ? Kind::kGlob : Kind::kExact;
  m.pattern = std::move(text);
  return m;
}

bool ColumnMatcher::accepts(const std::optional<std::string>& column) const {
  switch (kind) {
    case Kind::kAny:
      return true;
    case Kind::kExact:
      return column && *column == pattern;
    case Kind::kGlob:
      return column && glob_match(pattern, *column);
  }
  return false;
}

namespace {

struct OperatorSpelling {
  std::string_view text;
  RequirementOperator op;
};

// Every spelling is distinct, so the linear search in parse_requirement_operator finds at most one
// entry and table order does not matter.
constexpr OperatorSpelling kSpellings[] = {
    {"eq_zero", RequirementOperator::kEqZero}, {"==0", RequirementOperator::kEqZero},
    {"le", RequirementOperator::kLe},          {"<=", RequirementOperator::kLe},
    {"lte", RequirementOperator::kLe},         {"ge", RequirementOperator::kGe},
    {">=", RequirementOperator::kGe},          {"gte", RequirementOperator::kGe},
    {"lt", RequirementOperator::kLt},          {"<", RequirementOperator::kLt},
    {"gt", RequirementOperator::kGt},          {">", RequirementOperator::kGt},
    {"eq", RequirementOperator::kEq},          {"==", RequirementOperator::kEq},
};

// Key texts joined by the unit separator; an absent part is empty.
std::string unit_joined(std::initializer_list<std::string_view> parts) {
  std::string out;
  bool first = true;
  for (std::string_view p : parts) {
    // Separators go between parts only, so n parts give n-1 separators and an empty part still
    // keeps its place.
    if (!first) out.push_back('\x1f');
    first = false;
    out.append(p);
  }
  return out;
}

uint64_t h(std::string_view s) { return fingerprint_bytes(kTagAudit, s); }

}  // namespace

Result<RequirementOperator> parse_requirement_operator(std::string_view text) {
  for (const OperatorSpelling& s : kSpellings) {
    if (s.text == text) return s.op;
  }
  return Error{
      format("unknown requirement operator `{}` (expected one of eq_zero/lt/le/gt/ge/eq)", text)};
}

std::string_view requirement_operator_symbol(RequirementOperator op) {
  switch (op) {
    case RequirementOperator::kEqZero:
      return "==0";
    case RequirementOperator::kLe:
      return "<=";
    case RequirementOperator::kGe:
      return ">=";
    case RequirementOperator::kLt:
      return "<";
    case RequirementOperator::kGt:
      return ">";
    case RequirementOperator::kEq:
      return "==";
  }
  return "==0";
}

bool requirement_satisfied(RequirementOperator op, uint64_t n, uint64_t t) {
  switch (op) {
    case RequirementOperator::kEqZero:
      return n == 0;
    case RequirementOperator::kLe:
      return n <= t;
    case RequirementOperator::kGe:
      return n >= t;
    case RequirementOperator::kLt:
      return n < t;
    case RequirementOperator::kGt:
      return n > t;
    case RequirementOperator::kEq:
      return n == t;
  }
  return false;
}

bool PolicyResult::gate_fails() const {
  for (const RequirementResult& r : requirements) {
    // An empty requirement list never fails the gate.
    if (!r.satisfied) return true;
  }
  return false;
}

PolicyResult apply_policy(const std::vector<ValidationFinding>& findings, const Policy& policy) {
  PolicyResult out;
  for (const ValidationFinding& f : findings) {
    bool suppressed = false;
    for (size_t i = 0; i < policy.suppressions.size(); ++i) {
      const SuppressionRule& rule = policy.suppressions[i];
      // Suppression needs the exact code; the break below makes the first accepting rule in list
      // order the only one recorded.
      if (rule.code != f.code() || !rule.column.accepts(f.column())) continue;
      const std::string key = unit_joined({rule.code, rule.column.pattern, rule.reason});
      SuppressionDecision d;
      d.code = rule.code;
      d.reason = rule.reason;
      if (rule.column.kind != ColumnMatcher::Kind::kAny) d.column_pattern = rule.column.pattern;
      d.finding_id = f.id();
      d.rule_index = i;
      d.severity = f.severity();
      // The decision id combines the finding's id with a hash of the rule's code, pattern and
      // reason but not its index, so moving a rule keeps its decision ids.
      d.decision_id = fingerprint_compose(kTagAudit, "policy_suppress", {f.id().value, h(key)});
      out.suppressed.push_back(std::move(d));
      suppressed = true;
      break;
    }
    if (!suppressed) out.remaining.push_back(f);
  }

  std::map<std::string_view, uint64_t> counts;
  for (const ValidationFinding& f : out.remaining) {
    // Counting runs over the survivors only, so suppressed findings never count toward a
    // requirement.
    ++counts[f.code()];
    for (size_t i = 0; i < policy.owners.size(); ++i) {
      const OwnerRule& rule = policy.owners[i];
      if (rule.code && *rule.code != f.code()) continue;
      if (!rule.column.accepts(f.column())) continue;
      out.attributions.push_back(OwnerAttribution{rule.team, f.id(), i});
      break;
    }
  }

  for (const RequiredFindingRule& rule : policy.requirements) {
    auto it = counts.find(rule.code);
    // A code with no surviving findings counts as 0, so kEqZero holds and kGt fails for every
    // threshold.
    const uint64_t n = it == counts.end() ? 0 : it->second;
    out.requirements.push_back(
        RequirementResult{rule.code, rule.owner, rule.threshold, n, rule.op,
                          requirement_satisfied(rule.op, n, rule.threshold)});
  }

  // One hash per rule goes in: suppressions, then owners, then requirements, each in list order.
  std::vector<uint64_t> parts;
  parts.reserve(policy.suppressions.size() + policy.owners.size() + policy.requirements.size());
  for (const SuppressionRule& r : policy.suppressions) {
    parts.push_back(h(unit_joined({r.code, r.column.pattern, r.reason})));
  }
  for (const OwnerRule& r : policy.owners) {
    parts.push_back(h(unit_joined({r.team, r.column.pattern, r.code.value_or("")})));
  }
  for (const RequiredFindingRule& r : policy.requirements) {
    std::string threshold;
    append_u64(threshold, r.threshold);
    parts.push_back(h(
        unit_joined({r.code, requirement_operator_symbol(r.op), threshold, r.owner.value_or("")})));
  }
  out.policy_fingerprint = fingerprint_compose(kTagAudit, "policy", parts);
  return out;
}

}  // namespace qev
