/*
 * Tests `run_tasks`, the parallel task runner, and then checks that the engine gives
 * byte-identical results across thread counts. The first group covers how tasks are run: each
 * index exactly once, nested calls run inline, and exceptions and cancellation reach the caller.
 * It also checks that progress reported through `checkpoint` from worker threads reaches the
 * caller's installed `RunControl` on the caller's own thread. The second group builds randomized
 * frames with `varied_frame`. It then checks that `validate` and `compare` produce the same bytes
 * for every entry of `kThreadCounts`, and that a cancelled `validate` unwinds with `Cancelled`.
 */
#include "run/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "drift/drift.h"
#include "record/json_emit.h"
#include "run/control.h"
#include "validation/pipeline.h"

namespace qev {
namespace {

// 1 must stay first: `ValidateAndCompareGiveTheSameBytes` stores the one-thread output as the
// reference that later counts are compared against.
constexpr unsigned kThreadCounts[] = {1, 2, 3, 8};

TEST(RunTasks, EveryTaskRunsOnceWhateverTheThreadCount) {
  // 0 threads and more threads than tasks must still run every index, and n = 0 checks that an
  // empty run calls nothing.
  for (unsigned threads : {0u, 1u, 2u, 3u, 8u, 64u}) {
    for (size_t n : {0, 1, 2, 7, 100}) {
      // Counters are atomic because workers bump them concurrently; a count of 2 would expose an
      // index handed out twice.
      std::vector<std::atomic<int>> hits(n);
      run_tasks(n, threads, [&](size_t i) { hits[i].fetch_add(1); });
      for (size_t i = 0; i < n; ++i) EXPECT_EQ(hits[i].load(), 1) << threads << " " << n;
    }
  }
}

TEST(RunTasks, NestedFanOutRunsInline) {
  std::atomic<int> total{0};
  // With 4 outer tasks each running 5 inner tasks, every inner call must complete for `total` to
  // reach 20.
  run_tasks(4, 4, [&](size_t) {
    const std::thread::id outer = std::this_thread::get_id();
    run_tasks(5, 4, [&](size_t) {
      // The inner call asks for 4 threads, but it must run every inner task on the outer task's
      // own thread.
      EXPECT_EQ(std::this_thread::get_id(), outer);
      total.fetch_add(1);
    });
  });
  EXPECT_EQ(total.load(), 20);
}

// A task's exception reaches the caller as itself, after every worker stopped;
// tasks not yet started are skipped.
TEST(RunTasks, WorkerExceptionsReachTheCaller) {
  for (unsigned threads : kThreadCounts) {
    std::atomic<int> started{0};
    // Every other task takes a millisecond, so without the stop the 1000
    // tasks would take far longer than the throw needs to be seen.
    EXPECT_THROW(run_tasks(1000, threads,
                           [&](size_t i) {
                             started.fetch_add(1);
                             if (i == 3) throw std::bad_alloc();
                             std::this_thread::sleep_for(std::chrono::milliseconds(1));
                           }),
                 std::bad_alloc);
    // With one thread, task 3 throws after only 4 starts; with more threads, each surviving task
    // sleeps, so fewer than 500 starts shows the rest were skipped.
    EXPECT_LT(started.load(), 500);
    // `Cancelled` thrown inside a task must reach the caller as `Cancelled`, not as a wrapped or
    // different exception.
    EXPECT_THROW(run_tasks(8, threads,
                           [](size_t i) {
                             if (i == 5) throw Cancelled{};
                           }),
                 Cancelled);
    // Every task throws here, yet the caller still sees a single `std::runtime_error`.
    EXPECT_THROW(run_tasks(8, threads, [](size_t) { throw std::runtime_error("x"); }),
                 std::runtime_error);
  }
}

// Counts polls and the thread they arrive on; throws Cancelled once `stop_at`
// units have been reported.
class CountingControl final : public RunControl {
 public:
  // `caller_` is captured at construction, so the control must be built on the thread that later
  // calls `run_tasks`.
  explicit CountingControl(uint64_t stop_at) : stop_at_(stop_at) {}
  void poll(uint64_t units) override {
    // Any poll arriving from another thread sets this flag, and both worker-progress tests expect
    // it to stay false.
    if (std::this_thread::get_id() != caller_) off_thread = true;
    units_ += units;
    // Units accumulate across polls, so the throw happens on whichever poll pushes the running
    // total to `stop_at` or beyond.
    if (units_ >= stop_at_) throw Cancelled{};
  }
  uint64_t units() const { return units_; }
  bool off_thread = false;

 private:
  std::thread::id caller_ = std::this_thread::get_id();
  uint64_t stop_at_;
  uint64_t units_ = 0;
};

TEST(RunTasks, WorkerProgressReachesTheCallersControlOnItsThread) {
  for (unsigned threads : kThreadCounts) {
    // A `stop_at` of all ones is never reached, so this control only counts and never cancels.
    CountingControl control(~uint64_t{0});
    {
      ScopedRunControl scope(&control);
      run_tasks(16, threads, [](size_t) {
        for (int k = 0; k < 100000; ++k) checkpoint();
      });
      // The caller holds back units below one batch; adding `kPollEvery` forces them out so the
      // total can be checked exactly.
      checkpoint(run_detail::kPollEvery);  // flush what the caller holds back
    }
    EXPECT_FALSE(control.off_thread) << threads;
    // For example, 16 tasks × 100000 checkpoints = 1600000 units, plus the `kPollEvery` flush; any
    // lost worker unit would make the total fall short.
    EXPECT_EQ(control.units(), 16 * 100000 + run_detail::kPollEvery) << threads;
  }
}

TEST(RunTasks, CancellingThePollStopsEveryWorker) {
  for (unsigned threads : kThreadCounts) {
    // This stops at 2^20 units, while 64 tasks × 2^24 checkpoints would report 2^30.
    CountingControl control(1 << 20);
    std::atomic<uint64_t> done{0};
    ScopedRunControl scope(&control);
    // Without the stop, the tasks would report 2^30 units.
    EXPECT_THROW(run_tasks(64, threads,
                           [&](size_t) {
                             for (int k = 0; k < (1 << 24); ++k) {
                               checkpoint();
                               done.fetch_add(1, std::memory_order_relaxed);
                             }
                           }),
                 Cancelled);
    // Fewer than 2^29 completed checkpoints, half the full run, shows every worker stopped soon
    // after the cancel.
    EXPECT_LT(done.load(), uint64_t{1} << 29) << threads;  // of 2^30
    EXPECT_FALSE(control.off_thread);
  }
}

// ---- thread-count invariance of the engine's entry points -----------------

std::vector<qev_data::NamedColumn> varied_frame(unsigned seed, size_t n) {
  // Seeding per call makes each frame reproducible, so every thread count sees identical input.
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal(10.0, 3.0);
  // The words mix case and trailing-space variants, placeholder-like tokens, an empty string, a
  // non-ASCII word and contact-shaped strings.
  const std::vector<std::string> words = {"red",  "Red",  "red ",    "NA",           "",
                                          "grün", "blue", "a@b.com", "555-123-4567", "unknown"};
  std::vector<qev_data::NamedColumn> cols;
  qev_data::Float f1, f2;
  qev_data::Int i1, i2;
  qev_data::Str s1;
  qev_data::Bool b1;
  qev_data::Categorical c1;
  c1.levels = {"lo", "mid", "hi"};
  for (size_t r = 0; r < n; ++r) {
    const uint64_t u = rng();
    double x = normal(rng);
    // The later checks override the earlier ones: for example, a `u` divisible by both 37 and 101
    // yields −999, not NaN.
    if (u % 37 == 0) x = std::nan("");
    if (u % 101 == 0) x = -999.0;
    if (u % 997 == 0) x = (u & 1) ? INFINITY : -0.0;
    f1.values.push_back(x);
    // Odd seeds get the square of `x`, so NaN and infinity carry over; even seeds get small
    // integers from `u % 5`.
    f2.values.push_back(seed % 2 ? x * x : static_cast<double>(u % 5));
    i1.values.push_back(static_cast<int64_t>(u % 13));
    // `u >> 3` always fits in `int64_t`, and `INT64_MIN` appears about once in 50 rows.
    i2.values.push_back(u % 50 == 0 ? INT64_MIN : static_cast<int64_t>(u >> 3));
    s1.push_back(words[(u >> 8) % words.size()]);
    b1.values.push_back((u >> 20) & 1);
    // `(u >> 30) % 4` yields codes 0 to 3 against the three levels.
    c1.codes.push_back(static_cast<uint32_t>((u >> 30) % 4));
  }
  // Only the numeric columns of the last row are copied from row 0.
  if (n > 10) {  // duplicate rows
    for (auto* v : {&f1.values, &f2.values}) (*v)[n - 1] = (*v)[0];
    for (auto* v : {&i1.values, &i2.values}) (*v)[n - 1] = (*v)[0];
  }
  cols.push_back({"f1", f1});
  cols.push_back({"f2", f2});
  cols.push_back({"i1", i1});
  cols.push_back({"i2", i2});
  cols.push_back({"s1", s1});
  cols.push_back({"b1", b1});
  cols.push_back({"c1", c1});
  return cols;
}

TEST(ThreadCount, ValidateAndCompareGiveTheSameBytes) {
  for (unsigned seed = 0; seed < 6; ++seed) {
    // Seeds 0–2 give 20, 60 and 100 rows; seeds 3–5 give 15000, 20000 and 25000 rows.
    const size_t n = seed < 3 ? 20 + seed * 40 : 5000 * seed;
    const auto train = varied_frame(seed, n);
    const auto test = varied_frame(seed + 100, n / 2 + 1);
    ValidateOptions options;
    options.key_column = "i2";
    options.impossible_value_rules.push_back(rule::NonNegative{"f1"});
    options.impossible_value_rules.push_back(rule::AllowedStrings{"s1", {"red", "blue"}});
    options.null_masks["i1"] = NullMask::from_indices({0, 3, 5});
    options.config.record_per_value_lineage = true;
    auto a = qev_data::DataFrame::from_columns(train);
    auto b = qev_data::DataFrame::from_columns(test);
    // `from_columns` returns a variant, and index 0 is the `DataFrame` alternative the `std::get`
    // calls below rely on.
    ASSERT_EQ(a.index(), 0u);
    ASSERT_EQ(b.index(), 0u);
    std::string want_report, want_drift;
    for (unsigned threads : kThreadCounts) {
      SCOPED_TRACE("seed " + std::to_string(seed) + " threads " + std::to_string(threads));
      options.threads = threads;
      const VetraReport report = validate(train, options);
      std::string got_report = emit_vetra_report_json(report);
      // The per-column belief values are appended so that they are compared across thread counts
      // as well.
      for (const auto& [name, belief] : report.column_beliefs()) {
        got_report += name + std::to_string(belief.distinct_count) +
                      std::to_string(belief.missing_rate) + std::to_string(belief.findings.size());
      }
      const InductionRiskReport drift =
          compare(std::get<qev_data::DataFrame>(a), std::get<qev_data::DataFrame>(b), {}, threads);
      // The drift findings are also passed through a report, so they are emitted in the report's
      // sorted order and compared that way.
      const std::string got_drift =
          emit_drift_json(drift) +
          emit_vetra_report_json(VetraReport::make({}, drift.findings, {}, {}));
      if (threads == 1) {
        want_report = got_report;
        want_drift = got_drift;
        // Requiring findings at one thread keeps the later equality checks from passing trivially
        // on empty output.
        EXPECT_FALSE(report.findings().empty());
        EXPECT_FALSE(drift.findings.empty());
      } else {
        EXPECT_EQ(got_report, want_report);
        EXPECT_EQ(got_drift, want_drift);
      }
    }
  }
}

// A cancelled multi-threaded validate leaves with Cancelled, like a
// sequential one.
TEST(ThreadCount, CancelledValidateUnwindsOnEveryThreadCount) {
  // With 300000 rows, `validate` reaches a poll, and a `stop_at` of 1 cancels at that first poll.
  const auto frame = varied_frame(9, 300000);
  for (unsigned threads : kThreadCounts) {
    CountingControl control(1);
    ScopedRunControl scope(&control);
    ValidateOptions options;
    options.threads = threads;
    EXPECT_THROW(validate(frame, options), Cancelled) << threads;
  }
}

}  // namespace
}  // namespace qev
