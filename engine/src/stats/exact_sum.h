// Exactly rounded summation that does not depend on the order of the terms.
//
// Every finite double is an integer multiple of 2^-1074, so a sum of finite
// doubles is held exactly as one long two's-complement integer in units of
// 2^-1074 (36 limbs of 64 bits: the largest double times 2^64 copies, summed
// 2^140 times, still fits). `add(x, count)` adds `count` copies of x with one
// exact 53 x 64-bit product. `result()` rounds the exact total once, to
// nearest with ties to even, so any permutation or grouping of the same
// terms (and any merge of partial sums) gives the same bits.
//
// Non-finite terms follow the policies of the row-order sum (see
// compensated_sum.h), made independent of order:
//   Infinity::kKahan     any infinite or NaN term makes the result NaN (the
//                        row-order sum turns NaN after such a term unless it
//                        is the last one; its callers reject every
//                        non-finite result).
//   Infinity::kPlainAdd  infinite terms add like plain doubles: +inf and
//                        -inf together, or a NaN term, give NaN.
// Under both, a finite total beyond the largest double rounds to +-inf
// (only the total counts: terms may overflow on the way and cancel). Zero
// terms, 0.0 or -0.0, never change the sum; a zero total is +0.0.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "stats/compensated_sum.h"

namespace qev {

template <Infinity kInfinity>
class ExactSum {
 public:
  void add(double x) { add(x, 1); }

  // Adds `count` copies of x.
  void add(double x, uint64_t count) {
    if (count == 0) return;
    const uint64_t bits = std::bit_cast<uint64_t>(x);
    const bool negative = (bits >> 63) != 0;
    const auto exponent = static_cast<unsigned>((bits >> 52) & 0x7FF);
    uint64_t mantissa = bits & ((uint64_t{1} << 52) - 1);
    if (exponent == 0x7FF) {
      if (mantissa != 0) {
        nan_ = true;
      } else if (negative) {
        neg_inf_ = true;
      } else {
        pos_inf_ = true;
      }
      return;
    }
    unsigned shift = 0;  // bit position of the mantissa's unit, in units of 2^-1074
    if (exponent != 0) {
      mantissa |= uint64_t{1} << 52;
      shift = exponent - 1;
    }
    if (mantissa == 0) return;
    const unsigned __int128 product = static_cast<unsigned __int128>(mantissa) * count;
    add_shifted(static_cast<uint64_t>(product), static_cast<uint64_t>(product >> 64), shift,
                negative);
  }

  // Adds every term of `other`.
  void add(const ExactSum& other) {
    unsigned __int128 carry = 0;
    for (int i = 0; i < kLimbs; ++i) {
      carry += static_cast<unsigned __int128>(limbs_[i]) + other.limbs_[i];
      limbs_[i] = static_cast<uint64_t>(carry);
      carry >>= 64;
    }
    nan_ = nan_ || other.nan_;
    pos_inf_ = pos_inf_ || other.pos_inf_;
    neg_inf_ = neg_inf_ || other.neg_inf_;
  }

  // The exact total rounded to nearest, ties to even.
  double result() const {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    constexpr double kInf = std::numeric_limits<double>::infinity();
    if constexpr (kInfinity == Infinity::kKahan) {
      if (nan_ || pos_inf_ || neg_inf_) return kNaN;
    } else {
      if (nan_ || (pos_inf_ && neg_inf_)) return kNaN;
      if (pos_inf_) return kInf;
      if (neg_inf_) return -kInf;
    }
    uint64_t mag[kLimbs];
    const bool negative = (limbs_[kLimbs - 1] >> 63) != 0;
    uint64_t borrow = 1;  // two's complement negation: invert, add one
    for (int i = 0; i < kLimbs; ++i) {
      if (negative) {
        const uint64_t v = ~limbs_[i] + borrow;
        borrow = (borrow != 0 && v == 0) ? 1 : 0;
        mag[i] = v;
      } else {
        mag[i] = limbs_[i];
      }
    }
    int top_limb = kLimbs - 1;
    while (top_limb >= 0 && mag[top_limb] == 0) --top_limb;
    if (top_limb < 0) return 0.0;
    const int top = top_limb * 64 + 63 - std::countl_zero(mag[top_limb]);  // highest set bit
    auto bit_at = [&mag](int pos) { return (mag[pos / 64] >> (pos % 64)) & 1; };
    double out;
    if (top < 53) {
      // Below 2^53 units: exact as it stands (subnormal or lowest binade).
      out = std::ldexp(static_cast<double>(mag[0]), -1074);
    } else {
      const int low = top - 52;  // lowest bit kept in the 53-bit mantissa
      uint64_t m = 0;
      for (int pos = top; pos >= low; --pos) m = (m << 1) | bit_at(pos);
      const bool round = bit_at(low - 1) != 0;
      bool sticky = false;
      for (int i = 0; i < (low - 1) / 64 && !sticky; ++i) sticky = mag[i] != 0;
      for (int pos = ((low - 1) / 64) * 64; pos < low - 1 && !sticky; ++pos) {
        sticky = bit_at(pos) != 0;
      }
      if (round && (sticky || (m & 1))) ++m;  // may carry to 2^53: still exact in a double
      const int scale = low - 1074;
      if (scale > 1023 - 52 + 1) return negative ? -kInf : kInf;
      out = std::ldexp(static_cast<double>(m), scale);  // overflows to inf past the range
    }
    return negative ? -out : out;
  }

 private:
  static constexpr int kLimbs = 36;

  // Adds (or subtracts) the 128-bit magnitude hi:lo shifted left by `shift`.
  void add_shifted(uint64_t lo, uint64_t hi, unsigned shift, bool negative) {
    const unsigned limb = shift / 64, offset = shift % 64;
    uint64_t parts[3];
    if (offset == 0) {
      parts[0] = lo;
      parts[1] = hi;
      parts[2] = 0;
    } else {
      parts[0] = lo << offset;
      parts[1] = (lo >> (64 - offset)) | (hi << offset);
      parts[2] = hi >> (64 - offset);
    }
    if (!negative) {
      uint64_t carry = 0;
      for (unsigned i = limb; i < kLimbs; ++i) {
        const uint64_t add = i - limb < 3 ? parts[i - limb] : 0;
        if (add == 0 && carry == 0 && i - limb >= 3) break;
        const uint64_t s = limbs_[i] + add;
        const uint64_t c1 = s < add ? 1 : 0;
        const uint64_t t = s + carry;
        const uint64_t c2 = t < s ? 1 : 0;
        limbs_[i] = t;
        carry = c1 | c2;
      }
    } else {
      uint64_t borrow = 0;
      for (unsigned i = limb; i < kLimbs; ++i) {
        const uint64_t sub = i - limb < 3 ? parts[i - limb] : 0;
        if (sub == 0 && borrow == 0 && i - limb >= 3) break;
        const uint64_t v = limbs_[i];
        const uint64_t d = v - sub;
        const uint64_t b1 = v < sub ? 1 : 0;
        const uint64_t e = d - borrow;
        const uint64_t b2 = d < borrow ? 1 : 0;
        limbs_[i] = e;
        borrow = b1 | b2;
      }
    }
  }

  uint64_t limbs_[kLimbs] = {};
  bool nan_ = false;
  bool pos_inf_ = false;
  bool neg_inf_ = false;
};

}  // namespace qev
