// Strict single-pass reader of the report JSON. Every parse step returns
// false after setting the one error message; nothing is built on failure.
#include "record/json_read.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <optional>

#include "record/numtext.h"
#include "text/text.h"

namespace qev {
namespace {

// "U+" and four upper-case hex digits.
std::string u_plus(uint32_t v) {
  // Formats code points for error messages: 0xdc00 gives U+DC00. Only the low 16 bits are printed,
  // which is enough for the values hex4 can produce.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string s = "U+";
  for (int shift = 12; shift >= 0; shift -= 4) s.push_back(kHex[(v >> shift) & 0xf]);
  return s;
}

bool is_float_char(char c) {
  // Lists the characters a number may be scanned over. The set is wider than the grammar, so the
  // scan is followed by is_float_literal, which rejects a run such as 1-2 or 1e.
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}

// Rust-style decimal float literal: [+-]? (d+ | d+ . d* | d* . d+) ([eE] [+-]? d+)?
bool is_float_literal(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
  size_t int_digits = 0, frac_digits = 0;
  while (i < n && s[i] >= '0' && s[i] <= '9') ++i, ++int_digits;
  if (i < n && s[i] == '.') {
    ++i;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i, ++frac_digits;
  }
  // Requires at least one digit on either side of the point: 1., .5 and 1.5 pass, while a lone
  // point or an empty string does not.
  if (int_digits + frac_digits == 0) return false;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
    // An exponent marker must be followed by digits: 1e5 and 1e-5 pass, while 1e and 1e+ fail.
    if (exp_digits == 0) return false;
  }
  // Anything left over after the exponent, such as the second point in 1.2.3, rejects the literal.
  return i == n;
}

// Value of a validated literal, round to nearest; overflow gives an infinity
// and underflow a zero, both with the literal's sign.
double float_value(std::string_view s) {
  bool negative = false;
  // The sign is removed and put back afterwards because std::from_chars does not accept a leading
  // plus; handling minus the same way also keeps -0 as negative zero.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  double v = 0.0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // When the value is out of range, std::from_chars leaves v unchanged, so this branch chooses
  // between infinity and zero from the decimal magnitude alone.
  if (r.ec == std::errc::result_out_of_range) {
    // Decimal magnitude: digits before the point after the first non-zero
    // digit, plus the exponent (saturating).
    int64_t mag = 0;
    // Example: 0.001e-400 counts two zeros after the point before the 1, giving mag -2 and a total
    // of -402, so the result is zero. 12e400 gives 2 + 400, so the result is infinity. Zeros
    // before the first non-zero digit in front of the point are not counted.
    bool seen_nonzero = false, after_point = false;
    size_t i = 0;
    for (; i < s.size() && s[i] != 'e' && s[i] != 'E'; ++i) {
      if (s[i] == '.') {
        after_point = true;
      } else if (s[i] != '0' || seen_nonzero) {
        seen_nonzero = true;
        if (!after_point) ++mag;
      } else if (after_point) {
        --mag;
      }
    }
    int64_t exp = 0;
    if (i < s.size()) {
      ++i;
      bool exp_negative = false;
      // The literal has already passed is_float_literal, so at least one exponent digit follows
      // and s[i] is within the text here.
      if (s[i] == '+' || s[i] == '-') exp_negative = s[i++] == '-';
      // Saturating at one billion keeps exp * 10 from overflowing on an exponent with very many
      // digits.
      for (; i < s.size(); ++i) exp = std::min<int64_t>(exp * 10 + (s[i] - '0'), 1'000'000'000);
      if (exp_negative) exp = -exp;
    }
    v = mag + exp > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  }
  return negative ? -v : v;
}

// Holds a view of the text, not a copy, so the text must outlive the parser. pos_ only moves
// forward, and scratch_ is reused for every string whose value is not kept.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  const std::string& error() const { return error_; }

  bool report(std::optional<VetraReport>& out);

 private:
  bool at_end() const { return pos_ >= s_.size(); }
  // Every caller checks at_end first; peek reads s_ without a bounds check.
  char peek() const { return s_[pos_]; }

  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }

  // Consumes the next character, which must be `c`.
  bool expect(char c) {
    if (at_end()) return fail(format("expected '{}', got EOF", std::string_view(&c, 1)));
    if (peek() == c) {
      ++pos_;
      return true;
    }
    std::string found;
    append_utf8(found, utf8_next(s_, pos_));
    return fail(format("expected '{}', got '{}' at pos {}", std::string_view(&c, 1), found, pos_));
  }

  bool hex4(uint32_t& v) {
    v = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) return fail(format("EOF mid \\u escape after {} hex digits", i));
      const char c = peek();
      uint32_t d;
      if (c >= '0' && c <= '9')
        d = c - '0';
      else if (c >= 'a' && c <= 'f')
        d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        d = c - 'A' + 10;
      else {
        std::string found;
        append_utf8(found, utf8_next(s_, pos_));
        return fail(format("non-hex char '{}' in \\u escape at pos {}", found, pos_));
      }
      ++pos_;
      // Both letter cases are accepted; the digits 00e9 accumulate to 0xe9.
      v = v * 16 + d;
    }
    return true;
  }

  bool unicode_escape(std::string& out) {
    uint32_t v;
    if (!hex4(v)) return false;
    // A low surrogate is valid only as the second half of a pair, so it cannot open an escape.
    if (v >= 0xdc00 && v <= 0xdfff) {
      return fail(format("unexpected lone low surrogate {} at pos {}", u_plus(v), pos_));
    }
    if (v >= 0xd800 && v <= 0xdbff) {
      // The second escape must follow immediately; any other byte, or the end of the text, fails
      // here rather than producing half a pair.
      if (s_.substr(pos_, 2) != "\\u") {
        return fail(format("high surrogate {} not followed by \\u low surrogate at pos {}",
                           u_plus(v), pos_));
      }
      pos_ += 2;
      uint32_t lo;
      if (!hex4(lo)) return false;
      if (lo < 0xdc00 || lo > 0xdfff) {
        return fail(
            format("expected low surrogate (U+DC00..U+DFFF), got {} at pos {}", u_plus(lo), pos_));
      }
      v = 0x10000 + (v - 0xd800) * 0x400 + (lo - 0xdc00);
    }
    append_utf8(out, v);
    return true;
  }

  bool string(std::string& out) {
    if (!expect('"')) return false;
    out.clear();
    for (;;) {
      // Bytes other than the quote and the backslash are copied in runs.
      size_t run = pos_;
      while (run < s_.size() && s_[run] != '"' && s_[run] != '\\') ++run;
      out.append(s_.substr(pos_, run - pos_));
      pos_ = run;
      if (at_end()) return fail("unexpected EOF in string");
      // Moves pos_ past the quote or backslash just found. A quote ends the string; a backslash
      // falls through to read the escape letter.
      if (s_[pos_++] == '"') return true;
      if (at_end()) return fail("unexpected EOF after \\");
      const char e = peek();
      switch (e) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u':
          ++pos_;
          if (!unicode_escape(out)) return false;
          // unicode_escape has already moved past the hex digits, so the shared increment below is
          // skipped.
          continue;
        default: {
          std::string found;
          append_utf8(found, utf8_next(s_, pos_));
          return fail(format("bad escape \\{}", found));
        }
      }
      ++pos_;
    }
  }

  bool key(std::string_view expected) {
    // Keys are matched exactly and in order, so a reordered or renamed field fails even when the
    // text is valid JSON.
    if (!string(scratch_)) return false;
    if (scratch_ != expected)
      return fail(format("expected key `{}`, got `{}`", expected, scratch_));
    return expect(':');
  }

  bool u64(uint64_t& v) {
    if (!at_end() && peek() == '-') {
      return fail(format("expected unsigned integer, got leading `-` at pos {}", pos_));
    }
    const size_t start = pos_;
    v = 0;
    bool overflow = false;
    while (!at_end() && peek() >= '0' && peek() <= '9') {
      const uint64_t d = static_cast<uint64_t>(peek() - '0');
      // True exactly when v * 10 + d would exceed the maximum. The loop still consumes the
      // remaining digits so the message quotes the whole number, as in 18446744073709551616.
      if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) overflow = true;
      v = v * 10 + d;
      ++pos_;
    }
    if (pos_ == start) return fail(format("expected unsigned integer at pos {}", pos_));
    if (overflow) {
      return fail(format("bad u64 `{}`: number too large to fit in target type",
                         s_.substr(start, pos_ - start)));
    }
    return true;
  }

  bool float_value_at(double& v) {
    // A leading quote means one of the three non-finite spellings that append_json_float writes;
    // any other quoted text fails.
    if (!at_end() && peek() == '"') {
      if (!string(scratch_)) return false;
      if (scratch_ == "NaN")
        v = std::numeric_limits<double>::quiet_NaN();
      else if (scratch_ == "Infinity")
        v = std::numeric_limits<double>::infinity();
      else if (scratch_ == "-Infinity")
        v = -std::numeric_limits<double>::infinity();
      else
        return fail(format("bad float string: {}", scratch_));
      return true;
    }
    const size_t start = pos_;
    if (!at_end() && peek() == '-') ++pos_;
    while (!at_end() && is_float_char(peek())) ++pos_;
    // The scan above is greedy over is_float_char, so the literal ends at the first comma, bracket
    // or brace after the number.
    const std::string_view lit = s_.substr(start, pos_ - start);
    if (lit.empty()) return fail("bad float ``: cannot parse float from empty string");
    if (!is_float_literal(lit)) return fail(format("bad float `{}`: invalid float literal", lit));
    v = float_value(lit);
    return true;
  }

  // `null` where a value may be absent; true in `is_null` when it was there.
  bool null_or(bool& is_null) {
    // Only the first byte decides: an n must begin null, and anything else is left for the caller
    // to read as a value.
    is_null = !at_end() && peek() == 'n';
    if (!is_null) return true;
    if (s_.substr(pos_, 4) != "null")
      return fail(format("expected literal `null` at pos {}", pos_));
    pos_ += 4;
    return true;
  }

  // `[` items separated by `,` `]`, each read by `item`.
  template <typename F>
  bool array(F&& item) {
    if (!expect('[')) return false;
    // An empty array is accepted without calling item.
    if (!at_end() && peek() == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      if (!item()) return false;
      // After a comma another item is required, so a trailing comma as in [1,] fails inside item.
      if (!at_end() && peek() == ',') {
        ++pos_;
        continue;
      }
      return expect(']');
    }
  }

  bool string_array(std::vector<std::string>& out) {
    return array([&] {
      out.emplace_back();
      return string(out.back());
    });
  }

  bool string_map(std::map<std::string, std::string>& out) {
    if (!expect('{')) return false;
    if (!at_end() && peek() == '}') {
      ++pos_;
      return true;
    }
    std::string k, v;
    for (;;) {
      if (!string(k) || !expect(':') || !string(v)) return false;
      // A repeated key keeps the last value seen.
      out.insert_or_assign(k, v);
      if (!at_end() && peek() == ',') {
        ++pos_;
        continue;
      }
      return expect('}');
    }
  }

  bool evidence(std::vector<FindingEvidence>& out) {
    std::string kind, label;
    // Every evidence object begins with kind and then label; the keys after them depend on the
    // kind.
    if (!expect('{') || !key("kind") || !string(kind) || !expect(',') || !key("label") ||
        !string(label) || !expect(',')) {
      return false;
    }
    if (kind == "count") {
      uint64_t v;
      if (!key("value") || !u64(v)) return false;
      out.push_back(FindingEvidence::Count(std::move(label), v));
    } else if (kind == "ratio" || kind == "metric") {
      double v;
      if (!key("value") || !float_value_at(v)) return false;
      out.push_back(kind == "ratio" ? FindingEvidence::Ratio(std::move(label), v)
                                    : FindingEvidence::Metric(std::move(label), v));
    } else if (kind == "range") {
      double lo, hi;
      if (!key("min") || !float_value_at(lo) || !expect(',') || !key("max") ||
          !float_value_at(hi)) {
        return false;
      }
      out.push_back(FindingEvidence::Range(std::move(label), lo, hi));
    } else if (kind == "sample") {
      std::string v;
      if (!key("value") || !string(v)) return false;
      out.push_back(FindingEvidence::Sample(std::move(label), std::move(v)));
    } else {
      return fail(format("unknown evidence kind: {}", kind));
    }
    return expect('}');
  }

  bool finding(std::vector<ValidationFinding>& out) {
    std::string code, severity_text, message;
    // The id text is read into scratch_ and dropped; ValidationFinding::make builds the finding
    // without it.
    if (!expect('{') || !key("id") || !string(scratch_) || !expect(',') || !key("code") ||
        !string(code) || !expect(',') || !key("severity") || !string(severity_text)) {
      return false;
    }
    Severity severity;
    // The severity text must be one of these four lower-case names exactly.
    if (severity_text == "info")
      severity = Severity::kInfo;
    else if (severity_text == "notice")
      severity = Severity::kNotice;
    else if (severity_text == "warning")
      severity = Severity::kWarning;
    else if (severity_text == "error")
      severity = Severity::kError;
    else
      return fail(format("unknown severity: {}", severity_text));

    if (!expect(',') || !key("message") || !string(message) || !expect(',') || !key("column")) {
      return false;
    }
    std::optional<std::string> column;
    bool is_null;
    // column is either null or a string; a string leaves it engaged even when the string is empty.
    if (!null_or(is_null)) return false;
    if (!is_null) {
      column.emplace();
      if (!string(*column)) return false;
    }
    if (!expect(',') || !key("row_range") || !null_or(is_null)) return false;
    std::optional<RowRange> row_range;
    if (!is_null) {
      uint64_t a, b;
      // A row range is exactly two unsigned integers in brackets, kept in the order they were
      // read.
      if (!expect('[') || !u64(a) || !expect(',') || !u64(b) || !expect(']')) return false;
      row_range = RowRange{a, b};
    }
    uint64_t sample_size;
    std::vector<FindingEvidence> ev;
    std::vector<std::string> assumptions, next_checks;
    // The remaining fields must appear in this order and end with the closing brace of the
    // finding.
    if (!expect(',') || !key("sample_size") || !u64(sample_size) || !expect(',') ||
        !key("evidence") || !array([&] { return evidence(ev); }) || !expect(',') ||
        !key("assumptions") || !string_array(assumptions) || !expect(',') ||
        !key("suggested_next_checks") || !string_array(next_checks) || !expect('}')) {
      return false;
    }
    out.push_back(ValidationFinding::make(std::move(code), severity, std::move(message),
                                          std::move(column), row_range, std::move(ev), sample_size,
                                          std::move(assumptions), std::move(next_checks)));
    return true;
  }

  std::string_view s_;
  // Byte offset of the next unread character; error messages quote it.
  size_t pos_ = 0;
  std::string error_;
  std::string scratch_;  // keys and ignored strings
};

bool Parser::report(std::optional<VetraReport>& out) {
  uint64_t version;
  if (!expect('{') || !key("schema_version") || !u64(version)) return false;
  // Only version 1 is read; any other value stops parsing before the rest of the text.
  if (version != 1) return fail(format("schema_version mismatch: got {}, expected {}", version, 1));

  VetraInputSummary input;
  uint64_t ignored;
  // The run id and the four severity counts are parsed for form only, into scratch_ and ignored,
  // and never reach the rebuilt report.
  if (!expect(',') || !key("run_id") || !string(scratch_) || !expect(',') || !key("input") ||
      !expect('{') || !key("dataset_label") || !string(input.dataset_label) || !expect(',') ||
      !key("n_rows") || !u64(input.n_rows) || !expect(',') || !key("n_cols") ||
      !u64(input.n_cols) || !expect(',') || !key("column_types") ||
      !string_map(input.column_types) || !expect('}') || !expect(',') || !key("severity_counts") ||
      !expect('{') || !key("info") || !u64(ignored) || !expect(',') || !key("notice") ||
      !u64(ignored) || !expect(',') || !key("warning") || !u64(ignored) || !expect(',') ||
      !key("error") || !u64(ignored) || !expect('}') || !expect(',') || !key("findings")) {
    return false;
  }
  std::vector<ValidationFinding> findings;
  std::vector<std::string> assumptions;
  if (!array([&] { return finding(findings); }) || !expect(',') || !key("assumptions") ||
      !string_array(assumptions) || !expect('}')) {
    return false;
  }
  // out is filled only after the closing brace has been read, so on any failure it stays empty.
  out.emplace(VetraReport::make(std::move(input), std::move(findings), {}, std::move(assumptions)));
  return true;
}

}  // namespace

Result<VetraReport> parse_vetra_report_json(std::string_view text) {
  Parser p(text);
  std::optional<VetraReport> report;
  // A false return leaves report empty and the error set; a true return always fills report, so
  // the dereference below holds.
  if (!p.report(report)) return Error{p.error()};
  return std::move(*report);
}

}  // namespace qev
