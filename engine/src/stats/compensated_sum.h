// Compensated (Kahan) summation, the one implementation the engine uses.
//
// Every sum adds its terms strictly in call order: the printed statistics
// depend on that order bit for bit, so callers must not reorder, split or
// vectorise a sum. Two policies tell the variants apart, and each caller
// names the one its output was defined with:
//
//   ZeroTerms::kAdded     an exact zero (0.0 or -0.0) term goes through the
//                         compensation step like any other term (it can then
//                         still move the total by the pending compensation).
//   ZeroTerms::kSkipped   an exact zero term leaves sum and compensation alone.
//
//   Infinity::kKahan      no special case: an infinite term or total makes the
//                         compensation NaN (inf - inf), and the total NaN from
//                         the next term on. Callers that reject non-finite
//                         results rely on this.
//   Infinity::kPlainAdd   once a term or the total is not finite, or a step
//                         would overflow, the compensation is dropped and the
//                         term added plainly, so an infinite total stays
//                         infinite (or becomes NaN only for inf + -inf).
#pragma once

#include <cmath>

namespace qev {

enum class ZeroTerms { kAdded, kSkipped };
enum class Infinity { kKahan, kPlainAdd };

// One compensated step on a (sum, compensation) pair held by the caller, for
// loops that keep several sums in arrays. Policies ZeroTerms::kAdded,
// Infinity::kKahan.
inline void kahan_add(double& sum, double& comp, double x) {
  const double y = x - comp;
  const double t = sum + y;
  comp = (t - sum) - y;
  sum = t;
}

template <ZeroTerms kZero, Infinity kInfinity>
class CompensatedSum {
 public:
  void add(double x) {
    if constexpr (kZero == ZeroTerms::kSkipped) {
      if (x == 0.0) return;
    }
    if constexpr (kInfinity == Infinity::kPlainAdd) {
      if (!std::isfinite(sum_) || !std::isfinite(x)) {
        sum_ += x;
        comp_ = 0.0;
        return;
      }
      const double y = x - comp_;
      const double t = sum_ + y;
      if (!std::isfinite(t)) {
        sum_ = t;
        comp_ = 0.0;
        return;
      }
      comp_ = (t - sum_) - y;
      sum_ = t;
    } else {
      kahan_add(sum_, comp_, x);
    }
  }
  double value() const { return sum_; }

 private:
  double sum_ = 0.0;
  double comp_ = 0.0;
};

}  // namespace qev
