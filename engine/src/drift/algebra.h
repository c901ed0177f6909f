// The belief score algebra: vectors of eight component scores in [0, 1]
// (1 = no reason for doubt) plus their mean. Pure.
#pragma once

#include <array>
#include <cstddef>

namespace qev {

// Component positions, in the fixed order every step follows.
enum BeliefComponent : size_t {
  kSchema = 0,
  kMissingness,
  kDrift,
  kLeakage,
  kLineage,
  kSample,
  kDuplication,
  kConstraint,
  kBeliefComponents
};

struct BeliefVector {
  double overall = 1.0;
  std::array<double, kBeliefComponents> components{1, 1, 1, 1, 1, 1, 1, 1};

  // `value` at `position`, 1.0 everywhere else (overall is not meaningful).
  static BeliefVector single(BeliefComponent position, double value);
};

// min(1, max(0, v)); a non-finite result becomes 0.
double clamp_score(double v);

// Component-wise minimum of the clamped inputs (a NaN side yields the other);
// `overall` is recomputed as the left-to-right sum times 0.125 and the inputs'
// own `overall` values are ignored.
BeliefVector compose(const BeliefVector& a, const BeliefVector& b);

}  // namespace qev
