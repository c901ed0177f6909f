// Drift between two collected states: the report `compare` gives for the
// frames of all their rows, from streaming walks over the value tables (KS
// and Wasserstein-1 by walking both sides' values in order; category
// shares, cardinalities and entropies by walking both sides' texts). Only
// the mean and variance differ in how they are summed: exactly rounded
// sums, which do not depend on the order of rows or merges, instead of the
// row-order compensated sum.
#pragma once

#include "drift/drift.h"
#include "partial/state.h"

namespace qev::partial {

// Only reads the states (spilled runs are read from their files). The
// shared columns are compared as tasks over `threads` threads.
InductionRiskReport compare_drift(const State& train, const State& test, const DriftConfig& config,
                                  unsigned threads = 1);

}  // namespace qev::partial
