// Caller-declared impossible-value rules: E9012 (no such column), E9013 (rule
// kind does not fit the column type), E9014 (values break the rule).
#include <algorithm>
#include <cmath>

#include "record/numtext.h"
#include "stats/cell_bytes.h"
#include "text/text.h"
#include "validation/family_findings.h"

namespace qev::validation_detail {

// Every rule alternative has a column member, so the generic lambda reads it whichever kind is
// held.
const std::string& rule_column(const ImpossibleValueRule& rule) {
  return std::visit([](const auto& r) -> const std::string& { return r.column; }, rule);
}

// Decides applicability from the variant index and the column's type name. Allowed-value lists
// must match the column type exactly, and the numeric rules fit both Int and Float. Any other
// pairing, e.g. a Str column under a Range rule, is not applicable.
bool rule_applies(const ImpossibleValueRule& rule, std::string_view type) {
  const bool is_int = type == "Int", is_float = type == "Float";
  switch (rule.index()) {
    case 1:  // AllowedFloats
      return is_float;
    case 2:  // AllowedInts
      return is_int;
    case 3:  // AllowedStrings
      return type == "Str";
    default:  // Range, NonNegative, Positive
      return is_int || is_float;
  }
}

// Precomputes sorted lookup tables for the allowed-value rules so each cell is tested by binary
// search. It keeps a pointer to the rule, and the string views point into the rule's set, so the
// rule must outlive this object.
RuleTest::RuleTest(const ImpossibleValueRule& rule) : rule_(&rule) {
  if (const auto* r = std::get_if<rule::AllowedFloats>(&rule)) {
    // Floats are stored and looked up by canonical_float_bits, so membership is decided on those
    // bit patterns rather than with ==.
    for (double a : r->values) allowed_floats_.push_back(canonical_float_bits(a));
    std::sort(allowed_floats_.begin(), allowed_floats_.end());
  } else if (const auto* r2 = std::get_if<rule::AllowedInts>(&rule)) {
    allowed_ints_.assign(r2->values.begin(), r2->values.end());
    std::sort(allowed_ints_.begin(), allowed_ints_.end());
  } else if (const auto* r3 = std::get_if<rule::AllowedStrings>(&rule)) {
    // The set is ordered byte-wise, so its views are sorted too.
    allowed_strs_.assign(r3->values.begin(), r3->values.end());
  }
}

bool RuleTest::bad_float(double x) const {
  // NaN is never a violation of any rule.
  if (std::isnan(x)) return false;
  switch (rule_->index()) {
    case 0: {
      const auto& r = std::get<rule::Range>(*rule_);
      return x < r.min || x > r.max;
    }
    case 1:
      return !std::binary_search(allowed_floats_.begin(), allowed_floats_.end(),
                                 canonical_float_bits(x));
    // Index 4 rejects negatives, and index 5 rejects zero as well. The same split holds for ints,
    // where x < 1 is the integer form of x <= 0.
    case 4:
      return x < 0;
    case 5:
      return x <= 0;
    default:
      return false;
  }
}

bool RuleTest::bad_int(int64_t x) const {
  switch (rule_->index()) {
    case 0: {
      const auto& r = std::get<rule::Range>(*rule_);
      // Range bounds are doubles, so the int is converted before comparing.
      const double v = static_cast<double>(x);
      return v < r.min || v > r.max;
    }
    case 2:
      return !std::binary_search(allowed_ints_.begin(), allowed_ints_.end(), x);
    case 4:
      return x < 0;
    case 5:
      return x < 1;
    default:
      return false;
  }
}

bool RuleTest::bad_str(std::string_view x) const {
  // Only the allowed-strings rule can flag a string; other kinds never reach a Str column because
  // rule_applies rejects them.
  return rule_->index() == 3 && !std::binary_search(allowed_strs_.begin(), allowed_strs_.end(), x);
}

// The row count is 0, since there is no column to measure.
ValidationFinding missing_rule_column_finding(const std::string& column) {
  return ValidationFinding::make(
      "E9012", Severity::kError,
      format("impossible-value rule references missing column `{}`", column), column, std::nullopt,
      {}, 0, {}, {"correct the rule or the schema"});
}

ValidationFinding rule_not_applicable_finding(const ImpossibleValueRule& rule,
                                              std::string_view type, uint64_t len) {
  const std::string& column = rule_column(rule);
  return ValidationFinding::make(
      "E9013", Severity::kWarning,
      format("rule `Discriminant({})` is not applicable to column `{}` of type `{}` (skipped)",
             rule.index(), column, type),
      column, std::nullopt, {}, len, {"rule-column type mismatch"},
      {"choose a rule appropriate for the column type"});
}

// Severity follows the violation rate: at 1000 rows, 150 violations (15%) are Error, 50 (5%)
// Warning and 5 (0.5%) Notice. Zero violations emit nothing, and a zero length is clamped to 1 in
// the division.
void emit_rule_violations(const std::string& column, uint64_t violations, std::string sample,
                          uint64_t len, Findings& out) {
  if (violations == 0) return;
  const double rate =
      static_cast<double>(violations) / static_cast<double>(std::max<uint64_t>(len, 1));
  const Severity sev =
      rate >= 0.1 ? Severity::kError : (rate >= 0.01 ? Severity::kWarning : Severity::kNotice);
  out.push_back(ValidationFinding::make(
      "E9014", sev,
      format("{} impossible values in `{}` ({:.2}% of rows)", violations, column, rate * 100.0),
      column, std::nullopt,
      {FindingEvidence::Count("violations", violations),
       FindingEvidence::Ratio("violation_rate", rate),
       FindingEvidence::Sample("sample", std::move(sample))},
      len, {"constraint defined by caller; Vetra does not infer constraints"},
      {"fix at source if possible", "decide whether to filter or impute these rows"}));
}

namespace {

using qev_data::Float;
using qev_data::Int;
using qev_data::Str;

struct Violations {
  uint64_t count = 0;
  std::string sample;  // up to three "row{}={}" texts joined by ","
  int samples = 0;
};

// Violations of `rule` in `column`, whose kind applies to it.
Violations evaluate(const ImpossibleValueRule& rule, const qev_data::Column& column) {
  // Expects the rule already checked by rule_applies; a column type the rule does not address
  // leaves the count at zero.
  const RuleTest test(rule);
  Violations v;
  if (const Float* fl = std::get_if<Float>(&column)) {
    for (size_t r = 0; r < fl->values.size(); ++r) {
      const double x = fl->values[r];
      if (!test.bad_float(x)) continue;
      ++v.count;
      append_row_sample(v.sample, v.samples, r, [x](std::string& s) { append_shortest(s, x); });
    }
  } else if (const Int* in = std::get_if<Int>(&column)) {
    for (size_t r = 0; r < in->values.size(); ++r) {
      const int64_t x = in->values[r];
      if (!test.bad_int(x)) continue;
      ++v.count;
      append_row_sample(v.sample, v.samples, r, [x](std::string& s) { append_i64(s, x); });
    }
  } else if (const Str* str = std::get_if<Str>(&column)) {
    for (size_t row = 0; row < str->size(); ++row) {
      checkpoint_at(row);
      const std::string_view x = (*str)[row];
      if (!test.bad_str(x)) continue;
      ++v.count;
      append_row_sample(v.sample, v.samples, row,
                        [x](std::string& s) { append_debug_quote(s, x); });
    }
  }
  return v;
}

}  // namespace

// Each rule is handled on its own, in the order given, so several rules on one column give
// separate findings. A missing column gives E9012, a type mismatch gives E9013, and otherwise the
// rows are evaluated for E9014.
void check_impossible_values(const DriverContext& ctx, Findings& out) {
  for (const ImpossibleValueRule& rule : ctx.rules) {
    checkpoint(ctx.n_rows);
    const std::string& name = rule_column(rule);
    const NamedColumn* target = nullptr;
    // The first column with the rule's name is taken; later columns of the same name are not
    // checked.
    for (const NamedColumn& nc : ctx.columns) {
      if (nc.name == name) {
        target = &nc;
        break;
      }
    }
    if (!target) {
      out.push_back(missing_rule_column_finding(name));
      continue;
    }
    const uint64_t len = qev_data::column_len(target->column);
    const std::string_view type = qev_data::type_name(target->column);
    if (!rule_applies(rule, type)) {
      out.push_back(rule_not_applicable_finding(rule, type, len));
      continue;
    }
    Violations v = evaluate(rule, target->column);
    emit_rule_violations(name, v.count, std::move(v.sample), len, out);
  }
}

}  // namespace qev::validation_detail
