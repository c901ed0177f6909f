// Caller-declared impossible-value rules: E9012 (no such column), E9013 (rule
// kind does not fit the column type), E9014 (values break the rule).
#include <algorithm>
#include <cmath>

#include "record/numtext.h"
#include "stats/cell_bytes.h"
#include "text/text.h"
#include "validation/validation_internal.h"

namespace qev::validation_detail {
namespace {

using qev_data::Float;
using qev_data::Int;
using qev_data::Str;

struct Violations {
  uint64_t count = 0;
  std::string sample;  // up to three "row{}={}" texts joined by ","
  int samples = 0;
};

template <typename AppendValue>
void note(Violations& v, size_t row, AppendValue&& append_value) {
  ++v.count;
  if (v.samples == 3) return;
  if (v.samples++) v.sample.push_back(',');
  v.sample.append("row");
  append_u64(v.sample, row);
  v.sample.push_back('=');
  append_value(v.sample);
}

// Float rows violating `bad`; NaN never violates.
template <typename Bad>
Violations scan_floats(const Float& c, Bad&& bad) {
  Violations v;
  for (size_t r = 0; r < c.values.size(); ++r) {
    const double x = c.values[r];
    if (std::isnan(x) || !bad(x)) continue;
    note(v, r, [x](std::string& s) { append_shortest(s, x); });
  }
  return v;
}

template <typename Bad>
Violations scan_ints(const Int& c, Bad&& bad) {
  Violations v;
  for (size_t r = 0; r < c.values.size(); ++r) {
    const int64_t x = c.values[r];
    if (!bad(x)) continue;
    note(v, r, [x](std::string& s) { append_i64(s, x); });
  }
  return v;
}

// Violations of `rule` in `column`, or nothing when the kind does not apply.
std::optional<Violations> evaluate(const ImpossibleValueRule& rule,
                                   const qev_data::Column& column) {
  const Int* in = std::get_if<Int>(&column);
  const Float* fl = std::get_if<Float>(&column);
  const Str* str = std::get_if<Str>(&column);
  return std::visit(
      [&](const auto& r) -> std::optional<Violations> {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, rule::Range>) {
          auto bad = [&r](double x) { return x < r.min || x > r.max; };
          if (fl) return scan_floats(*fl, bad);
          if (in) return scan_ints(*in, [&](int64_t x) { return bad(static_cast<double>(x)); });
        } else if constexpr (std::is_same_v<R, rule::AllowedFloats>) {
          std::vector<uint64_t> allowed;
          for (double a : r.values) allowed.push_back(canonical_float_bits(a));
          std::sort(allowed.begin(), allowed.end());
          if (fl) {
            return scan_floats(*fl, [&](double x) {
              return !std::binary_search(allowed.begin(), allowed.end(), canonical_float_bits(x));
            });
          }
        } else if constexpr (std::is_same_v<R, rule::AllowedInts>) {
          std::vector<int64_t> allowed(r.values.begin(), r.values.end());
          std::sort(allowed.begin(), allowed.end());
          if (in) {
            return scan_ints(*in, [&](int64_t x) {
              return !std::binary_search(allowed.begin(), allowed.end(), x);
            });
          }
        } else if constexpr (std::is_same_v<R, rule::AllowedStrings>) {
          if (str) {
            // The set is ordered byte-wise, so its views are sorted too.
            const std::vector<std::string_view> allowed(r.values.begin(), r.values.end());
            Violations v;
            for (size_t row = 0; row < str->size(); ++row) {
              checkpoint_at(row);
              const std::string_view x = (*str)[row];
              if (std::binary_search(allowed.begin(), allowed.end(), x)) continue;
              note(v, row, [x](std::string& s) { append_debug_quote(s, x); });
            }
            return v;
          }
        } else if constexpr (std::is_same_v<R, rule::NonNegative>) {
          if (fl) return scan_floats(*fl, [](double x) { return x < 0; });
          if (in) return scan_ints(*in, [](int64_t x) { return x < 0; });
        } else {
          static_assert(std::is_same_v<R, rule::Positive>);
          if (fl) return scan_floats(*fl, [](double x) { return x <= 0; });
          if (in) return scan_ints(*in, [](int64_t x) { return x < 1; });
        }
        return std::nullopt;
      },
      rule);
}

const std::string& rule_column(const ImpossibleValueRule& rule) {
  return std::visit([](const auto& r) -> const std::string& { return r.column; }, rule);
}

}  // namespace

void check_impossible_values(const DriverContext& ctx, Findings& out) {
  for (const ImpossibleValueRule& rule : ctx.rules) {
    checkpoint(ctx.n_rows);
    const std::string& name = rule_column(rule);
    const NamedColumn* target = nullptr;
    for (const NamedColumn& nc : ctx.columns) {
      if (nc.name == name) {
        target = &nc;
        break;
      }
    }
    if (!target) {
      out.push_back(ValidationFinding::make(
          "E9012", Severity::kError,
          format("impossible-value rule references missing column `{}`", name), name, std::nullopt,
          {}, 0, {}, {"correct the rule or the schema"}));
      continue;
    }
    const uint64_t len = qev_data::column_len(target->column);
    std::optional<Violations> v = evaluate(rule, target->column);
    if (!v) {
      out.push_back(ValidationFinding::make(
          "E9013", Severity::kWarning,
          format("rule `Discriminant({})` is not applicable to column `{}` of type `{}` (skipped)",
                 rule.index(), name, qev_data::type_name(target->column)),
          name, std::nullopt, {}, len, {"rule-column type mismatch"},
          {"choose a rule appropriate for the column type"}));
      continue;
    }
    if (v->count == 0) continue;
    const double rate =
        static_cast<double>(v->count) / static_cast<double>(std::max<uint64_t>(len, 1));
    const Severity sev =
        rate >= 0.1 ? Severity::kError : (rate >= 0.01 ? Severity::kWarning : Severity::kNotice);
    out.push_back(ValidationFinding::make(
        "E9014", sev,
        format("{} impossible values in `{}` ({:.2}% of rows)", v->count, name, rate * 100.0), name,
        std::nullopt,
        {FindingEvidence::Count("violations", v->count),
         FindingEvidence::Ratio("violation_rate", rate),
         FindingEvidence::Sample("sample", std::move(v->sample))},
        len, {"constraint defined by caller; Vetra does not infer constraints"},
        {"fix at source if possible", "decide whether to filter or impute these rows"}));
  }
}

}  // namespace qev::validation_detail
