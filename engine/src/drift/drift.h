// Train/test drift comparison. `compare` reads two frames and reports schema
// differences, a too-small test set, numeric shifts (mean, spread, range,
// missingness, KS D with Wasserstein-1) and categorical shifts (TVD,
// cardinality jump, entropy change) as findings in report order. Pure and
// infallible: every pair of frames yields a report; the inputs are not touched.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frame.h"
#include "record/report.h"

namespace qev {

// Thresholds; every comparison is `>=` (a value equal to a threshold fires).
struct DriftConfig {
  double mean_shift_warn = 0.1;
  double mean_shift_error = 0.3;
  double std_shift_warn = 0.25;
  double ks_d_warn = 0.1;
  double ks_d_error = 0.2;
  double category_tvd_warn = 0.1;
  double category_tvd_error = 0.25;
  double missingness_shift_warn = 0.05;
  uint64_t small_sample_threshold = 30;
  double cardinality_explosion_ratio = 2.0;
  double entropy_shift_warn = 0.2;
  uint64_t entropy_min_distinct = 3;
  double mean_shift_near_zero_threshold = 1e-9;
};

// Int and Float columns only. The five statistics are present together, and
// only when at least one value entered them; Float NaN counts as missing.
// `variance` is the population variance (divided by n_valid).
struct NumericSummary {
  std::optional<double> min, max, mean, variance, std;
  uint64_t n_total = 0;
  uint64_t n_valid = 0;
  uint64_t n_missing = 0;
};

// None for a column that is not numeric.
std::optional<NumericSummary> numeric_summary(const qev_data::Column& column);

// Two samples' exact two-sample Kolmogorov-Smirnov D, where points are equal
// only when equal in total order (-0.0 differs from +0.0), and the exact
// integral of |F_a - F_b| (Wasserstein-1). Both 0 when either side is empty.
struct SampleDistance {
  double ks_d = 0.0;
  double wasserstein_1 = 0.0;
};

// The distance of two NaN-free samples given as `total_order_key`s, each
// sorted ascending.
SampleDistance sample_distance(std::span<const uint64_t> a, std::span<const uint64_t> b);

// (value text, count) pairs in ascending byte order of the text.
using CategoryCounts = std::vector<std::pair<std::string_view, uint64_t>>;

// E9019 when both sides have at least `entropy_min_distinct` values and the
// entropies (nats) differ by `entropy_shift_warn` or more.
std::optional<ValidationFinding> category_entropy_shift_finding(std::string_view column,
                                                                const CategoryCounts& train,
                                                                const CategoryCounts& test,
                                                                uint64_t sample_size,
                                                                const DriftConfig& config);

struct InductionRiskReport {
  std::vector<ValidationFinding> findings;  // report order
  std::vector<std::string> shared_columns;  // each list ascending by bytes
  std::vector<std::string> train_only_columns;
  std::vector<std::string> test_only_columns;
  uint64_t n_train = 0;
  uint64_t n_test = 0;
};

// The shared columns are compared as independent tasks over `threads`
// threads (0: every core; 1: the calling thread only); the report does not
// depend on `threads`.
InductionRiskReport compare(const qev_data::DataFrame& train, const qev_data::DataFrame& test,
                            const DriftConfig& config, unsigned threads = 1);

// {"n_train":N,"n_test":N,"shared_columns":[...],"n_findings":N}
std::string emit_drift_json(const InductionRiskReport& report);

}  // namespace qev
