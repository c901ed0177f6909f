/*
 * Turns numbers into text for messages and the report JSON, always appending to a caller's buffer.
 * append_shortest and append_json_float both start from the shortest digits std::to_chars gives,
 * then rearrange its layout; append_fixed prints to a fixed precision instead. append_non_finite
 * supplies the NaN and infinity spellings to append_shortest and append_fixed, while
 * append_json_float writes them as quoted strings. format_into walks a template and passes each
 * placeholder's argument to these appenders, so formatted messages use the same number forms.
 */
#include "record/numtext.h"

#include <charconv>
#include <cmath>

namespace qev {

void append_u64(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_i64(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

namespace {
// std::to_chars spells non-finite values "nan"/"inf"; our texts do not.
bool append_non_finite(std::string& out, double v) {
  if (std::isnan(v)) {
    out.append("NaN");
    return true;
  }
  if (std::isinf(v)) {
    out.append(v < 0 ? "-inf" : "inf");
    return true;
  }
  return false;
}
}  // namespace

void append_shortest(std::string& out, double v) {
  if (append_non_finite(out, v)) return;
  // The shortest round-trip digits laid out without exponent. (The fixed form
  // of std::to_chars prints the exact binary value of a large integer instead:
  // 99999999999999991611392 for 1e23, where the shortest text is 1 and zeros.)
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view s(buf, static_cast<size_t>(r.ptr - buf));  // "-d.ddde-XX"
  const size_t e = s.find('e');
  char digits[24];
  int n = 0;
  // Copies the mantissa digits without the point and writes a minus sign straight to out;
  // 1.2345e+02 gives the digits 12345.
  for (size_t k = 0; k < e; ++k) {
    if (s[k] == '-')
      out.push_back('-');
    else if (s[k] != '.')
      digits[n++] = s[k];
  }
  const char* exp_at = s.data() + e + 1;
  if (*exp_at == '+') ++exp_at;
  int exp = 0;
  std::from_chars(exp_at, s.data() + s.size(), exp);
  // Example: 1.2345e+02 has exp 2, so point is 3 and the output is 123.45. 1.5e-07 has point -6
  // and gives 0.00000015. 1e+23 has point 24 and gives 1 followed by 23 zeros. Zero gives point 1
  // and prints 0.
  const int point = exp + 1;  // digits before the decimal point
  if (point <= 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-point), '0');
    out.append(digits, static_cast<size_t>(n));
  } else if (point < n) {
    out.append(digits, static_cast<size_t>(point));
    out.push_back('.');
    out.append(digits + point, static_cast<size_t>(n - point));
  } else {
    out.append(digits, static_cast<size_t>(n));
    out.append(static_cast<size_t>(point - n), '0');
  }
}

void append_fixed(std::string& out, double v, int decimals) {
  if (append_non_finite(out, v)) return;
  char buf[400 + 64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  out.append(buf, r.ptr);
}

void append_json_float(std::string& out, double v) {
  if (std::isnan(v)) {
    out.append("\"NaN\"");
    return;
  }
  if (std::isinf(v)) {
    out.append(v < 0 ? "\"-Infinity\"" : "\"Infinity\"");
    return;
  }
  const double a = std::fabs(v);
  char buf[400];
  // Zero and magnitudes in [1e-4, 1e16) use fixed form with no precision, which std::to_chars
  // prints with the shortest round-trip digits; 3 becomes 3.0 and 0.5 stays 0.5.
  if (a == 0.0 || (a >= 1e-4 && a < 1e16)) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    std::string_view s(buf, r.ptr - buf);
    out.append(s);
    if (s.find('.') == std::string_view::npos) out.append(".0");
    return;
  }
  // Shortest scientific digits, then rewrite "1.5e-07" / "1e+16" as "1.5e-7" / "1e16".
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, r.ptr - buf);
  const size_t e = s.find('e');
  out.append(s.substr(0, e + 1));
  size_t i = e + 1;
  if (s[i] == '-') {
    out.push_back('-');
    ++i;
  } else if (s[i] == '+') {
    ++i;
  }
  while (i + 1 < s.size() && s[i] == '0') ++i;
  // The loop above skipped leading exponent zeros but never the last digit, so 07 is written as 7
  // and 16 is left unchanged.
  out.append(s.substr(i));
}

std::string shortest(double v) {
  std::string s;
  append_shortest(s, v);
  return s;
}

std::string fixed(double v, int decimals) {
  std::string s;
  append_fixed(s, v, decimals);
  return s;
}

namespace detail {

void format_into(std::string& out, std::string_view tmpl, const FmtArg* args, size_t n) {
  size_t next = 0;
  for (size_t i = 0; i < tmpl.size(); ++i) {
    const char c = tmpl[i];
    // A doubled brace is written as one literal brace; a single } outside a placeholder is copied
    // as it is.
    if (c == '{' && i + 1 < tmpl.size() && tmpl[i + 1] == '{') {
      out.push_back('{');
      ++i;
      continue;
    }
    if (c == '}' && i + 1 < tmpl.size() && tmpl[i + 1] == '}') {
      out.push_back('}');
      ++i;
      continue;
    }
    if (c != '{') {
      out.push_back(c);
      continue;
    }
    const size_t close = tmpl.find('}', i);
    // An unclosed brace, or a placeholder with no argument left, ends formatting: the rest of the
    // template is copied verbatim and any extra arguments are ignored.
    if (close == std::string_view::npos || next >= n) {
      out.append(tmpl.substr(i));
      return;
    }
    std::string_view spec = tmpl.substr(i + 1, close - i - 1);
    int precision = -1;
    // Only a spec starting with :. sets a precision; any other text between the braces still takes
    // the next argument in its default form. {:.2} with the int 1 gives 1.00 through append_fixed.
    if (spec.size() >= 3 && spec[0] == ':' && spec[1] == '.') {
      precision = 0;
      for (size_t k = 2; k < spec.size(); ++k) precision = precision * 10 + (spec[k] - '0');
    }
    const FmtArg& a = args[next++];
    switch (a.kind) {
      case FmtArg::kU64:
        if (precision >= 0)
          append_fixed(out, static_cast<double>(a.u), precision);
        else
          append_u64(out, a.u);
        break;
      case FmtArg::kI64:
        if (precision >= 0)
          append_fixed(out, static_cast<double>(a.i), precision);
        else
          append_i64(out, a.i);
        break;
      case FmtArg::kF64:
        if (precision >= 0)
          append_fixed(out, a.f, precision);
        else
          append_shortest(out, a.f);
        break;
      case FmtArg::kStr:
        out.append(a.s);
        break;
    }
    i = close;
  }
}

}  // namespace detail
}  // namespace qev
