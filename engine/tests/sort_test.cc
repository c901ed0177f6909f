// The sorts against std::sort: the radix sorts alone and from several threads
// at once (a sort that finds the shared scratch lent out sorts in place), and
// the vector quicksort on key patterns that stress its pivots and runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "run/control.h"
#include "run/pool.h"
#include "stats/stats.h"
#include "stats/vector_sort.h"

namespace qev {
namespace {

// Key sets that exercise different digit layouts: few varying bits, many,
// equal runs, a single varying high byte, and sizes on both sides of the
// scratch threshold.
std::vector<uint64_t> keys_for(size_t kind, size_t n) {
  std::mt19937_64 rng(kind * 7919 + n);
  std::vector<uint64_t> v(n);
  for (uint64_t& k : v) {
    switch (kind % 6) {
      case 0:
        k = rng();
        break;
      case 1:
        k = 0x8000000000000000ULL ^ (rng() % 12);  // a small Int range
        break;
      case 2:
        k = (rng() % 3) << 61;  // only the top bits vary
        break;
      case 3:
        k = 0x4000000000000000ULL + (rng() % 1000000);
        break;
      case 4:
        k = rng() % 2 ? 42 : rng() >> 20;
        break;
      default:  // bits 0 and 5 vary, the ones between are set in every key
        k = 0x7000000000000000ULL | 0b011110 | (rng() & 1) | ((rng() & 1) << 5);
        break;
    }
  }
  return v;
}

// Radix sorts only while in scope.
struct RadixOnly {
  RadixOnly() { enable_vector_sort(false); }
  ~RadixOnly() { enable_vector_sort(true); }
};

TEST(Sort, U64MatchesStdSortAloneAndConcurrently) {
  const size_t sizes[] = {0, 1, 63, 64, 4095, 4096, 70000, 300000};
  std::vector<std::vector<uint64_t>> inputs;
  for (size_t kind = 0; kind < 6; ++kind) {
    for (size_t n : sizes) inputs.push_back(keys_for(kind, n));
  }
  for (unsigned threads : {1u, 4u}) for (bool radix_only : {false, true}) {
    SCOPED_TRACE(threads);
    SCOPED_TRACE(radix_only);
    std::optional<RadixOnly> radix;
    if (radix_only) radix.emplace();
    std::vector<std::vector<uint64_t>> sorted = inputs;
    run_tasks(sorted.size() * 3, threads, [&](size_t i) {
      std::vector<uint64_t> copy = inputs[i % inputs.size()];
      sort_u64(copy);
      if (i < sorted.size()) sorted[i] = std::move(copy);
    });
    for (size_t i = 0; i < inputs.size(); ++i) {
      std::vector<uint64_t> want = inputs[i];
      std::sort(want.begin(), want.end());
      EXPECT_EQ(sorted[i], want) << "input " << i;
    }
  }
  release_sort_scratch();
}

TEST(Sort, TotalOrderOfDoublesConcurrently) {
  std::mt19937_64 rng(3);
  std::normal_distribution<double> normal(50.0, 10.0);
  std::vector<std::vector<double>> inputs(6);
  for (size_t i = 0; i < inputs.size(); ++i) {
    for (size_t r = 0; r < 50000; ++r) {
      const double v = normal(rng);
      inputs[i].push_back(r % 97 == 0   ? -0.0
                          : r % 89 == 0 ? std::numeric_limits<double>::infinity()
                                        : v * (i % 2 ? -1.0 : 1.0));
    }
  }
  std::vector<std::vector<double>> sorted = inputs;
  run_tasks(sorted.size(), 4, [&](size_t i) { sort_total_order(sorted[i]); });
  for (size_t i = 0; i < inputs.size(); ++i) {
    std::vector<double> want = inputs[i];
    std::sort(want.begin(), want.end(), [](double a, double b) {
      return std::signbit(a) != std::signbit(b) && a == b ? std::signbit(a) : a < b;
    });
    ASSERT_EQ(sorted[i].size(), want.size());
    for (size_t r = 0; r < want.size(); ++r) {
      ASSERT_EQ(std::signbit(sorted[i][r]), std::signbit(want[r])) << i << " " << r;
      ASSERT_EQ(sorted[i][r], want[r]) << i << " " << r;
    }
  }
  release_sort_scratch();
}

// The scratch outlives a sort until released; a release asked for while a
// sort holds it (here from the sort's own polls) frees it when that sort ends.
TEST(Sort, ScratchIsFreedOnReleaseEvenWhileASortHoldsIt) {
  const RadixOnly radix;
  std::vector<uint64_t> keys = keys_for(0, 300000);
  sort_u64(keys);
  EXPECT_TRUE(sort_scratch_held());
  release_sort_scratch();
  EXPECT_FALSE(sort_scratch_held());

  struct ReleaseOnPoll final : RunControl {
    int polls = 0;
    bool held_after_release = false;
    void poll(uint64_t) override {
      ++polls;
      release_sort_scratch();
      held_after_release = held_after_release || sort_scratch_held();
    }
  } control;
  keys = keys_for(0, 300000);
  {
    ScopedRunControl scope(&control);
    sort_u64(keys);
  }
  EXPECT_GT(control.polls, 0);
  EXPECT_TRUE(control.held_after_release);  // not pulled from under the sort
  EXPECT_FALSE(sort_scratch_held());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
}

// Patterns that defeat naive pivots or partitions: runs, reversals, all keys
// equal, two values, the largest key (the runs' padding), a sawtooth; sizes
// around the register (8), the network run (128) and the pivot sample (1024),
// and budgets of partition levels down to none, where std::sort takes over.
TEST(VectorSort, MatchesStdSortOnHardPatterns) {
  if (!vector_sort_available()) GTEST_SKIP() << "no 512-bit vectors on this processor";
  const size_t sizes[] = {0,   1,   2,    7,    8,    9,    15,   16,    17,    63,
                          64,  65,  127,  128,  129,  130,  200,  1023,  1024,  1025,
                          4096, 70001, 300000};
  constexpr uint64_t kTop = ~uint64_t{0};
  for (size_t pattern = 0; pattern < 10; ++pattern) {
    for (size_t n : sizes) {
      std::mt19937_64 rng(pattern * 131 + n);
      std::vector<uint64_t> keys(n);
      for (size_t i = 0; i < n; ++i) {
        switch (pattern) {
          case 0: keys[i] = rng(); break;
          case 1: keys[i] = i; break;
          case 2: keys[i] = n - i; break;
          case 3: keys[i] = 7; break;
          case 4: keys[i] = rng() % 2 ? kTop : 0; break;
          case 5: keys[i] = kTop - rng() % 3; break;
          case 6: keys[i] = i % 100; break;
          case 7: keys[i] = i < n / 2 ? i : n - i; break;
          case 8: keys[i] = rng() % 5 == 0 ? rng() : 42; break;
          default: keys[i] = total_order_key(static_cast<double>(rng() % 1000) - 500.5); break;
        }
      }
      std::vector<uint64_t> want = keys;
      std::sort(want.begin(), want.end());
      for (int depth : {0, 1, 3, 100}) {
        std::vector<uint64_t> got = keys;
        vector_sort_detail::sort_with_depth(got.data(), got.size(), depth);
        ASSERT_EQ(got, want) << "pattern " << pattern << " n " << n << " depth " << depth;
      }
      std::vector<uint64_t> got = keys;
      vector_sort_u64(got.data(), got.size());
      ASSERT_EQ(got, want) << "pattern " << pattern << " n " << n;
    }
  }
}

// A long sort polls between partitions, so it can be stopped.
TEST(VectorSort, APollThatThrowsStopsIt) {
  if (!vector_sort_available()) GTEST_SKIP() << "no 512-bit vectors on this processor";
  struct StopAtOnce final : RunControl {
    void poll(uint64_t) override { throw Cancelled{}; }
  } control;
  std::vector<uint64_t> keys = keys_for(0, 1 << 20);
  ScopedRunControl scope(&control);
  EXPECT_THROW(vector_sort_u64(keys.data(), keys.size()), Cancelled);
}

}  // namespace
}  // namespace qev
