#include "stats/bucket_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "stats/stats.h"

namespace qev {
namespace {

// The order the drift sort gives equals the plain sort by the total-order
// key, whatever the spread of the keys: one bucket or many, repeats, signed
// zeros, infinities, bucket sizes on both sides of the comparison-sort cut.
TEST(BucketSort, SortsLikeTheTotalOrder) {
  std::mt19937_64 rng(3);
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<std::vector<double>> inputs;
  for (size_t n : {0, 1, 2, 300, 70000, 300000}) {
    std::normal_distribution<double> normal(0.0, 1.0);
    std::vector<double> spread(n), few(n), narrow(n), mixed(n);
    for (size_t i = 0; i < n; ++i) {
      spread[i] = normal(rng) * 1e3;
      few[i] = static_cast<double>(rng() % 5) - 2.0;
      narrow[i] = 1.0 + static_cast<double>(rng() % 1000) * 1e-15;  // one top bucket
      const double specials[] = {0.0, -0.0, inf, -inf, 5e-324, -5e-324, 1e308};
      mixed[i] = rng() % 3 == 0 ? specials[rng() % 7] : normal(rng);
    }
    inputs.push_back(spread);
    inputs.push_back(few);
    inputs.push_back(narrow);
    inputs.push_back(mixed);
    inputs.push_back(std::vector<double>(n, 7.5));
  }
  for (const std::vector<double>& in : inputs) {
    std::vector<double> got = in;
    bucket_sort(got.data(), got.size(), [](double v) { return total_order_key(v); });
    std::vector<uint64_t> want_keys, got_keys;
    for (double v : in) want_keys.push_back(total_order_key(v));
    std::sort(want_keys.begin(), want_keys.end());
    for (double v : got) got_keys.push_back(total_order_key(v));
    EXPECT_EQ(got_keys, want_keys) << in.size();
  }
  std::vector<uint64_t> keys(100000);
  for (uint64_t& k : keys) k = rng() >> (rng() % 64);
  std::vector<uint64_t> want = keys;
  std::sort(want.begin(), want.end());
  bucket_sort(keys.data(), keys.size(), [](uint64_t k) { return k; });
  EXPECT_EQ(keys, want);
}

}  // namespace
}  // namespace qev
