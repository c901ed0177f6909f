// Number texts and the message formatter shared by every module.
//   `{}` of a double   shortest round-trip digits, never exponent form;
//                      NaN, inf, -inf for the non-finite values.
//   `{:.N}`            exact binary value rounded half-to-even to N decimals.
//   JSON float         shortest digits; plain with ".0" when |v| is 0 or in
//                      [1e-4, 1e16), else exponent form ("1e16", "1.5e-7");
//                      non-finite values as the strings "NaN", "Infinity",
//                      "-Infinity" (quotes included).
// Everything appends to a caller's buffer; nothing here can fail.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace qev {

void append_u64(std::string& out, uint64_t v);
void append_i64(std::string& out, int64_t v);
void append_shortest(std::string& out, double v);
void append_fixed(std::string& out, double v, int decimals);
void append_json_float(std::string& out, double v);

std::string shortest(double v);
std::string fixed(double v, int decimals);

namespace detail {

// One formatting argument, typed so the template decides nothing at run time
// beyond the `{:.N}` precision.
struct FmtArg {
  enum Kind { kU64, kI64, kF64, kStr } kind = kStr;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;
  std::string_view s;
};

template <typename T>
FmtArg make_arg(const T& v) {
  using D = std::decay_t<T>;
  FmtArg a{};
  if constexpr (std::is_same_v<D, bool>) {
    a.kind = FmtArg::kStr;
    a.s = v ? "true" : "false";
  } else if constexpr (std::is_floating_point_v<D>) {
    a.kind = FmtArg::kF64;
    a.f = static_cast<double>(v);
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    a.kind = FmtArg::kI64;
    a.i = static_cast<int64_t>(v);
  } else if constexpr (std::is_integral_v<D>) {
    a.kind = FmtArg::kU64;
    a.u = static_cast<uint64_t>(v);
  } else {
    a.kind = FmtArg::kStr;
    a.s = std::string_view(v);
  }
  return a;
}

void format_into(std::string& out, std::string_view tmpl, const FmtArg* args, size_t n);

}  // namespace detail

// Fills `{}` / `{:.N}` placeholders in order ("{{" and "}}" are literal braces).
// Integers print in decimal, doubles per `{}` or `{:.N}`, strings verbatim.
template <typename... Args>
std::string format(std::string_view tmpl, const Args&... args) {
  std::string out;
  out.reserve(tmpl.size() + 16 * sizeof...(Args));
  if constexpr (sizeof...(Args) == 0) {
    detail::format_into(out, tmpl, nullptr, 0);
  } else {
    const detail::FmtArg arr[] = {detail::make_arg(args)...};
    detail::format_into(out, tmpl, arr, sizeof...(Args));
  }
  return out;
}

}  // namespace qev
