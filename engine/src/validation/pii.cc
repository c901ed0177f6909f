/*
 * Recognises personal-data shapes in string values and turns their row shares into findings.
 * check_pii gathers each Str column's distinct values with their row counts, taken from the
 * column's value index when the context has one and otherwise by counting rows. It hands them to
 * pii_findings, which runs each recogniser once per distinct value, weights hits by row count, and
 * emits one finding per kind that reaches the minimum share. detect_all_pii wraps the same path
 * with default settings for callers outside the driver. The recognisers are byte-level shape tests
 * with ASCII character classes.
 */
#include "validation/pii.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "record/numtext.h"
#include "run/control.h"
#include "stats/compensated_sum.h"
#include "stats/value_counts.h"
#include "text/text.h"
#include "validation/categorical.h"
#include "validation/validation_internal.h"

namespace qev {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_alnum(char c) { return is_digit(c) || is_letter(c); }

}  // namespace

bool is_email_like(std::string_view v) {
  const size_t at = v.find('@');
  if (at == std::string_view::npos || v.find('@', at + 1) != std::string_view::npos) return false;
  const std::string_view local = v.substr(0, at), domain = v.substr(at + 1);
  if (local.empty() || domain.empty()) return false;
  for (char c : local) {
    if (!(is_alnum(c) || c == '.' || c == '_' || c == '+' || c == '-')) return false;
  }
  size_t labels = 0, start = 0;
  while (true) {
    const size_t dot = domain.find('.', start);
    const std::string_view label =
        domain.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Rejects a leading, trailing or doubled dot in the domain.
    if (label.empty()) return false;
    for (char c : label) {
      if (!(is_alnum(c) || c == '-')) return false;
    }
    ++labels;
    if (dot == std::string_view::npos) {
      return labels >= 2 && label.size() >= 2 && std::all_of(label.begin(), label.end(), is_letter);
    }
    start = dot + 1;
  }
}

// Example: "(555) 123-4567" has 10 digits and 4 separators and passes; "+1 555 123 4567" has 11
// digits and 3 separators and passes the international branch.
bool is_phone_like(std::string_view v) {
  const std::string_view t = trim_white_space(v);
  if (t.empty()) return false;
  const bool international = t.front() == '+';
  uint64_t digits = 0, separators = 0;
  for (size_t i = international ? 1 : 0; i < t.size(); ++i) {
    const char c = t[i];
    if (is_digit(c)) {
      ++digits;
    } else if (c == ' ' || c == '(' || c == ')' || c == '-' || c == '.') {
      ++separators;
    } else {
      return false;  // includes a '+' past the first character
    }
  }
  if (international) return digits >= 8 && digits <= 15 && separators <= 5;
  return digits == 10 && separators <= 4;
}

// Byte-exact: positions 3 and 6 must be '-' and the other nine must be digits, e.g. "123-45-6789".
bool is_ssn_like(std::string_view v) {
  if (v.size() != 11) return false;
  for (size_t i = 0; i < 11; ++i) {
    if (i == 3 || i == 6 ? v[i] != '-' : !is_digit(v[i])) return false;
  }
  return true;
}

// Probabilities are counts over the number of code points decoded by utf8_next. ASCII code points
// are tallied in a fixed table and the others are sorted so equal ones sit together, which gives
// the ascending-order summation. Example: "aabb" gives two terms of 0.5, for 1 bit; "abcd" gives 2
// bits.
double shannon_entropy_bits(std::string_view v) {
  // Counts per distinct character, visited in ascending code-point order.
  std::array<uint64_t, 128> ascii{};
  std::vector<char32_t> other;
  uint64_t n = 0;
  size_t pos = 0;
  while (pos < v.size()) {
    const char32_t cp = utf8_next(v, pos);
    ++n;
    if (cp < 128) {
      ++ascii[cp];
    } else {
      other.push_back(cp);
    }
  }
  // An empty value has entropy 0, which also avoids dividing by n = 0.
  if (n == 0) return 0.0;
  std::sort(other.begin(), other.end());
  // Terms are finite and positive but for p = 1 (a zero term, skipped).
  CompensatedSum<ZeroTerms::kSkipped, Infinity::kKahan> sum;
  auto add = [&](uint64_t count) {
    const double p = static_cast<double>(count) / static_cast<double>(n);
    sum.add(-p * std::log2(p));
  };
  for (uint64_t count : ascii) {
    if (count) add(count);
  }
  for (size_t i = 0; i < other.size();) {
    size_t j = i;
    while (j < other.size() && other[j] == other[i]) ++j;
    add(j - i);
    i = j;
  }
  return sum.value();
}

bool is_api_key_like(std::string_view v, uint64_t min_len, double min_entropy) {
  if (char_count(v) < min_len) return false;
  for (char c : v) {
    if (!(is_alnum(c) || c == '_' || c == '-')) return false;
  }
  return shannon_entropy_bits(v) >= min_entropy;
}

ValidationFinding emit_pii_finding(std::string code, Severity severity, std::string_view kind,
                                   const std::string& column, uint64_t hits, uint64_t n_rows,
                                   const std::map<std::string_view, uint64_t>& matches,
                                   std::vector<std::string> assumptions,
                                   std::vector<std::string> suggested_next_checks) {
  // n_rows is clamped to 1 for the division, and the share evidence is further capped at 1.
  const double share =
      static_cast<double>(hits) / static_cast<double>(std::max<uint64_t>(n_rows, 1));
  std::string sample;
  size_t shown = 0;
  // matches is ordered by value bytes, so the sample shows the three smallest values, each quoted
  // with its row count and joined by "; ".
  for (const auto& [value, count] : matches) {
    if (shown == 3) break;
    if (shown++) sample.append("; ");
    sample += format("{}:{}", debug_quote(value), count);
  }
  return ValidationFinding::make(std::move(code), severity,
                                 format("column `{}` has {} {}-like value(s) ({:.1}% of rows)",
                                        column, hits, kind, share * 100.0),
                                 column, std::nullopt,
                                 {FindingEvidence::Count("n_pii_hits", hits),
                                  FindingEvidence::Ratio("pii_share", std::min(1.0, share)),
                                  FindingEvidence::Sample("sample", std::move(sample)),
                                  FindingEvidence::Sample("pii_kind", std::string(kind))},
                                 n_rows, std::move(assumptions), std::move(suggested_next_checks));
}

void pii_findings(const std::string& column,
                  std::span<const std::pair<std::string_view, uint64_t>> distinct, uint64_t n_rows,
                  std::vector<ValidationFinding>& out) {
  // Each kind's share is hits over n_rows, which this guard keeps non-zero.
  if (n_rows < kPiiMinRows) return;
  // The recognisers are pure functions of the value, so each distinct value
  // is tested once and weighs its row count.
  enum { kEmail, kPhone, kSsn, kApiKey, kKinds };
  std::array<uint64_t, kKinds> hits{};
  std::array<std::map<std::string_view, uint64_t>, kKinds> matches;
  for (const auto& [value, count] : distinct) {
    checkpoint(1);
    auto hit = [&, v = value, n = count](int kind) {
      hits[kind] += n;
      matches[kind].emplace(v, n);
    };
    if (is_email_like(value)) hit(kEmail);
    const bool phone = is_phone_like(value);
    if (phone) hit(kPhone);
    // A value already counted as a phone is not tested as an SSN, so a value counts toward at most
    // one of the two.
    if (!phone && is_ssn_like(value)) hit(kSsn);
    if (is_api_key_like(value)) hit(kApiKey);
  }
  // A kind is reported when its weighted hits reach kPiiMinShare of the rows: with 200 rows, 20
  // matching rows are reported and 19 are not.
  auto reported = [&](int kind) {
    return hits[kind] > 0 &&
           static_cast<double>(hits[kind]) / static_cast<double>(n_rows) >= kPiiMinShare;
  };
  if (reported(kEmail)) {
    out.push_back(emit_pii_finding(
        "E9090", Severity::kWarning, "email", column, hits[kEmail], n_rows, matches[kEmail],
        {"email pattern: `user@example.com` with conservative char set",
         "false-positive rate is low; false-negative on intentionally-malformed addresses"},
        {"if this column should not contain emails, redact at ingest",
         "if it should, document the column as PII for downstream compliance"}));
  }
  if (reported(kPhone)) {
    out.push_back(emit_pii_finding(
        "E9091", Severity::kNotice, "phone", column, hits[kPhone], n_rows, matches[kPhone],
        {"phone heuristic matches E.164 (+...) and NA (NNN-NNN-NNNN or (NNN) NNN-NNNN) shapes",
         "Notice severity because phone-shaped values legitimately appear in many columns "
         "(ZIP+4 numbers, product codes)"},
        {"if intentional, document the column as PII; if not, redact at ingest"}));
  }
  if (reported(kSsn)) {
    out.push_back(emit_pii_finding(
        "E9092", Severity::kError, "ssn", column, hits[kSsn], n_rows, matches[kSsn],
        {"SSN pattern: exactly `NNN-NN-NNNN`; we deliberately reject raw 9-digit runs to "
         "avoid false positives",
         "Error severity because US-SSN exposure is almost always a compliance violation"},
        {"redact at ingest immediately; SSNs should never reach a training set",
         "consider a hashing or tokenisation scheme upstream of Vetra"}));
  }
  if (reported(kApiKey)) {
    out.push_back(emit_pii_finding(
        "E9093", Severity::kWarning, "api_key", column, hits[kApiKey], n_rows, matches[kApiKey],
        {format("API-key heuristic: \xe2\x89\xa5 {} chars, alphanumeric+_-, Shannon entropy "
                "\xe2\x89\xa5 {} bits/char",
                kApiKeyMinLen, kApiKeyMinEntropy),
         "false-positives possible on UUIDs / hashes / random IDs without `-`"},
        {"if this column carries secrets, revoke and rotate immediately",
         "redact at ingest; secrets should not appear in any analytic store"}));
  }
}

std::vector<ValidationFinding> detect_all_pii(std::span<const qev_data::NamedColumn> columns,
                                              std::span<const StrIndex* const> str_indexes) {
  // Defaults are built once. n_rows comes from the first column, so an empty frame gives 0 and
  // check_pii returns nothing.
  static const ValidationConfig kDefaults;
  validation_detail::DriverContext ctx{
      columns, kDefaults, columns.empty() ? 0 : qev_data::column_len(columns.front().column)};
  ctx.str_indexes = str_indexes;
  std::vector<ValidationFinding> out;
  validation_detail::check_pii(ctx, out);
  return out;
}

namespace validation_detail {

void check_pii(const DriverContext& ctx, Findings& out) {
  const uint64_t n_rows = ctx.n_rows;
  if (n_rows < kPiiMinRows) return;
  for (size_t c = 0; c < ctx.columns.size(); ++c) {
    const qev_data::NamedColumn& col = ctx.columns[c];
    const auto* str = std::get_if<qev_data::Str>(&col.column);
    if (!str) continue;
    std::vector<std::pair<std::string_view, uint64_t>> distinct;
    // Either source yields each distinct value once with its row count, which is all pii_findings
    // needs.
    if (const StrIndex* index = ctx.str_index(c)) {
      distinct.reserve(index->values.size());
      for (size_t k = 0; k < index->values.size(); ++k) {
        distinct.emplace_back(index->values[k], index->counts[k]);
      }
    } else {
      distinct = count_str_values(*str);
    }
    pii_findings(col.name, distinct, n_rows, out);
  }
}

}  // namespace validation_detail
}  // namespace qev
