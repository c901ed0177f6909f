/*
 * Builds and combines belief vectors. single sets one component, clamp_score maps scores into [0,
 * 1] with NaN as 0, and compose takes the component-wise minimum and recomputes overall.
 */
#include "drift/algebra.h"

#include <cmath>

namespace qev {

BeliefVector BeliefVector::single(BeliefComponent position, double value) {
  BeliefVector v;
  v.components[position] = value;
  return v;
}

double clamp_score(double v) {
  if (std::isnan(v)) return 0.0;
  return std::fmin(1.0, std::fmax(0.0, v));
}

BeliefVector compose(const BeliefVector& a, const BeliefVector& b) {
  BeliefVector out;
  double sum = 0.0;
  for (size_t i = 0; i < kBeliefComponents; ++i) {
    // fmax/fmin return the other operand when one is NaN.
    const double x = std::fmin(1.0, std::fmax(0.0, a.components[i]));
    const double y = std::fmin(1.0, std::fmax(0.0, b.components[i]));
    const double z = clamp_score(std::fmin(x, y));
    out.components[i] = z;
    sum += z;
  }
  // 0.125 is one over the eight components, so overall is their mean.
  out.overall = sum * 0.125;
  return out;
}

}  // namespace qev
