// Engine-only timings (no interpreter, no conversion), printed as ratios
// measured in this one run. Built as the `qev_bench` target with the tests;
// bench/bench_speed.py runs it and prints its lines too.
//
//   qev_bench [--rows N] [--repeat R] [--scaling] [--no-drift]
//
// - validate on N rows x (4 float64, 2 int64, 2 str, 1 bool) with threads=1
//   and threads=2, against one plain pass over the same buffers (the sum of
//   every numeric column and a hash of every string);
// - compare on N rows x (10 float64 + 2 str) per side: ms per numeric column
//   with threads=1, and threads=2 against threads=1;
// - the engine time of validate on a 10 x 3 frame;
// - with --scaling: time per row and peak memory growth of validate from 100k
//   to 10M rows, against the frame's own buffers.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "drift/drift.h"
#include "stats/value_counts.h"
#include "validation/pipeline.h"

namespace {

using qev_data::NamedColumn;

// Returns the fastest of `repeat` runs of fn in seconds; the first run replaces the 1e300 start,
// and with repeat <= 0 the 1e300 itself comes back.
double best_of(int repeat, const std::function<void()>& fn) {
  double best = 1e300;
  for (int r = 0; r < repeat; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    best = std::min(best,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

// Builds the nine validate columns from one seeded generator, so the same n and seed always give
// the same frame: four float64, two int64, two string and one bool column, in that order.
std::vector<NamedColumn> validate_frame(size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<NamedColumn> cols;
  for (int c = 0; c < 4; ++c) {
    qev_data::Float f;
    f.values.resize(n);
    for (double& v : f.values) {
      // Column c centres on 50*(c+1) with spread 10, so f0 sits near 50 and f3 near 200. Columns 0
      // and 2 get about 2% NaN, and every column about 0.1% rows scaled to v*40+1000, so a 50
      // becomes 3000.
      v = 50.0 * (c + 1) + 10.0 * normal(rng);
      if (c % 2 == 0 && unit(rng) < 0.02) v = NAN;
      if (unit(rng) < 0.001) v = v * 40.0 + 1000.0;
    }
    cols.push_back({"f" + std::to_string(c), std::move(f)});
  }
  qev_data::Int i0, i1;
  for (size_t r = 0; r < n; ++r) {
    // i0 spreads over [0, 1000000), while i1 holds only 12 distinct values.
    i0.values.push_back(static_cast<int64_t>(rng() % 1000000));
    i1.values.push_back(static_cast<int64_t>(rng() % 12));
  }
  cols.push_back({"i0", std::move(i0)});
  cols.push_back({"i1", std::move(i1)});
  const char* cities[] = {"Berlin", "Paris", "Lisboa", "Oslo", "Roma", "Wien", "Praha", "NA"};
  qev_data::Str s0, s1;
  for (size_t r = 0; r < n; ++r) {
    // s0 draws from eight fixed labels, s1 from up to 40 distinct labels.
    s0.push_back(cities[rng() % 8]);
    s1.push_back("grade_" + std::to_string(rng() % 40));
  }
  cols.push_back({"s0", std::move(s0)});
  cols.push_back({"s1", std::move(s1)});
  qev_data::Bool b;
  // About 30% of rows are true.
  for (size_t r = 0; r < n; ++r) b.values.push_back(unit(rng) < 0.3);
  cols.push_back({"b0", std::move(b)});
  return cols;
}

// Builds one side of the compare input: ten float64 columns x0..x9, then two string columns s0 and
// s1. The test side uses another seed, a normal with mean 0.3 and spread 1.2 instead of 0 and 1,
// and levels 10..69 instead of 0..59, so numeric and string columns both differ between sides.
qev_data::DataFrame drift_frame(size_t n, bool test_side) {
  std::mt19937_64 rng(test_side ? 8 : 7);
  std::normal_distribution<double> normal(test_side ? 0.3 : 0.0, test_side ? 1.2 : 1.0);
  std::vector<NamedColumn> cols;
  for (int c = 0; c < 10; ++c) {
    qev_data::Float f;
    f.values.resize(n);
    for (double& v : f.values) v = normal(rng);
    cols.push_back({"x" + std::to_string(c), std::move(f)});
  }
  for (int c = 0; c < 2; ++c) {
    qev_data::Str s;
    for (size_t r = 0; r < n; ++r) {
      const uint64_t k = (test_side ? 10 : 0) + rng() % 60;
      char buf[16];
      // Levels are printed with three digits, so k = 7 gives level_007.
      std::snprintf(buf, sizeof buf, "level_%03d", static_cast<int>(k));
      s.push_back(buf);
    }
    cols.push_back({"s" + std::to_string(c), std::move(s)});
  }
  // std::get throws std::bad_variant_access if from_columns returns its other alternative instead
  // of a frame.
  return std::get<qev_data::DataFrame>(qev_data::DataFrame::from_columns(std::move(cols)));
}

// Bytes held by the frame's own buffers: Str reports held_bytes, fixed-width columns count
// elements times element size, and other column kinds add nothing. At 1M rows the six float64 and
// int64 columns alone give 6 x 8,000,000 bytes.
size_t frame_bytes(const std::vector<NamedColumn>& cols) {
  size_t total = 0;
  for (const NamedColumn& nc : cols) {
    std::visit(
        [&](const auto& c) {
          using T = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<T, qev_data::Str>) {
            total += c.held_bytes();
          } else if constexpr (std::is_same_v<T, qev_data::Float> ||
                               std::is_same_v<T, qev_data::Int> ||
                               std::is_same_v<T, qev_data::Bool>) {
            total += c.values.size() * sizeof(c.values[0]);
          }
        },
        nc.column);
  }
  return total;
}

// One plain pass: the sum of each numeric column, a hash of each string.
double plain_pass(const std::vector<NamedColumn>& cols) {
  double acc = 0.0;
  uint64_t h = 0;
  for (const NamedColumn& nc : cols) {
    if (const auto* f = std::get_if<qev_data::Float>(&nc.column)) {
      double s = 0.0;
      for (double v : f->values) s += v;
      acc += s;
    } else if (const auto* i = std::get_if<qev_data::Int>(&nc.column)) {
      int64_t s = 0;
      for (int64_t v : i->values) s += v;
      acc += static_cast<double>(s);
    } else if (const auto* s = std::get_if<qev_data::Str>(&nc.column)) {
      for (size_t r = 0; r < s->size(); ++r) h ^= qev::hash_bytes((*s)[r]);
    } else if (const auto* b = std::get_if<qev_data::Bool>(&nc.column)) {
      uint64_t n = 0;
      for (uint8_t v : b->values) n += v;
      h += n;
    }
  }
  // Folding the hash's low bit into the result makes the string loop feed the returned value.
  return acc + static_cast<double>(h & 1);
}

// Reads a kB field such as VmRSS from /proc/self/status; std::stol skips the spaces after the
// colon and stops at the unit. Returns -1 when the key is absent or the file cannot be read.
long status_kb(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  const size_t len = std::strlen(key);
  while (std::getline(f, line)) {
    if (line.compare(0, len, key) == 0 && line.size() > len && line[len] == ':') {
      return std::stol(line.substr(len + 1));
    }
  }
  return -1;
}

// Peak resident growth of fn() in bytes (VmHWM reset through clear_refs).
long peak_growth(const std::function<void()>& fn) {
  {
    // The stream closes at the end of this block, so the reset is written before the baseline is
    // read.
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";
  }
  const long before = status_kb("VmRSS");
  fn();
  // Both readings are in kB, hence the factor 1024; the result is the peak above the resident size
  // at the start.
  return (status_kb("VmHWM") - before) * 1024;
}

}  // namespace

int main(int argc, char** argv) {
  size_t rows = 1000000;
  int repeat = 5;
  bool scaling = false;
  bool drift = true;
  // Unknown arguments are ignored, and --rows or --repeat given last without a value leaves the
  // default.
  for (int a = 1; a < argc; ++a) {
    const std::string arg = argv[a];
    if (arg == "--rows" && a + 1 < argc) rows = std::stoul(argv[++a]);
    if (arg == "--repeat" && a + 1 < argc) repeat = std::stoi(argv[++a]);
    if (arg == "--scaling") scaling = true;
    if (arg == "--no-drift") drift = false;
  }
  // Each timed lambda adds its result into this volatile, so the timed work cannot be dropped as
  // unused.
  volatile double sink = 0;

  const auto frame = validate_frame(rows, 5);
  qev::ValidateOptions one, two;
  one.threads = 1;
  two.threads = 2;
  // The plain pass is the baseline that the validate ratios divide by.
  const double t_plain = best_of(repeat, [&] { sink = sink + plain_pass(frame); });
  const double t_v1 =
      best_of(repeat, [&] { sink = sink + qev::validate(frame, one).findings().size(); });
  const double t_v2 =
      best_of(repeat, [&] { sink = sink + qev::validate(frame, two).findings().size(); });
  // t_v1 / t_v2 is the speed-up: 100 ms at threads=1 and 60 ms at threads=2 print 1.67x.
  std::printf(
      "engine validate, %zu rows x 9: threads=1 %.1f ms, threads=2 %.1f ms "
      "(threads=2 speed-up %.2fx, target >= 1.6)\n",
      rows, t_v1 * 1e3, t_v2 * 1e3, t_v1 / t_v2);
  std::printf(
      "engine validate vs one plain pass (%.1f ms): threads=1 %.1fx, threads=2 %.1fx "
      "slower (target <= 6 with all cores)\n",
      t_plain * 1e3, t_v1 / t_plain, t_v2 / t_plain);

  if (drift) {
    const auto train = drift_frame(rows, false);
    const auto test = drift_frame(rows, true);
    const double t_d1 =
        best_of(repeat, [&] { sink = sink + qev::compare(train, test, {}, 1).findings.size(); });
    const double t_d2 =
        best_of(repeat, [&] { sink = sink + qev::compare(train, test, {}, 2).findings.size(); });
    // Numeric columns alone, for the per-column figure.
    std::vector<NamedColumn> num_a(train.columns().begin(), train.columns().begin() + 10);
    std::vector<NamedColumn> num_b(test.columns().begin(), test.columns().begin() + 10);
    const auto na = std::get<qev_data::DataFrame>(qev_data::DataFrame::from_columns(num_a));
    const auto nb = std::get<qev_data::DataFrame>(qev_data::DataFrame::from_columns(num_b));
    const double t_num =
        best_of(repeat, [&] { sink = sink + qev::compare(na, nb, {}, 1).findings.size(); });
    std::printf(
        "engine compare, %zu rows x (10 numeric + 2 str) per side: threads=1 %.1f ms, "
        "threads=2 %.1f ms (speed-up %.2fx)\n",
        rows, t_d1 * 1e3, t_d2 * 1e3, t_d1 / t_d2);
    // The single-threaded numeric-only time is divided by 10 to give ms per column.
    std::printf(
        "engine compare, numeric column single-threaded: %.1f ms per column (target <= 40)\n",
        t_num * 1e3 / 10);
  }

  const auto small = validate_frame(10, 1);
  // Keeps f0, f1 and f2 only; repeat*200 runs give a steadier minimum for a call this short.
  std::vector<NamedColumn> small3(small.begin(), small.begin() + 3);
  const double t_small =
      best_of(repeat * 200, [&] { sink = sink + qev::validate(small3, one).findings().size(); });
  std::printf("engine validate, 10 x 3 frame: %.1f us\n", t_small * 1e6);

  if (scaling) {
    std::printf(
        "scaling (validate, threads=1 and 2): rows, ns/row, ns/row threads=2, peak growth / frame "
        "bytes\n");
    for (size_t n : {100000, 300000, 1000000, 3000000, 10000000}) {
      const auto f = validate_frame(n, 11);
      // Frames of 3M and 10M rows are timed once each to bound the run time.
      const int rep = n >= 3000000 ? 1 : repeat;
      const double t1 =
          best_of(rep, [&] { sink = sink + qev::validate(f, one).findings().size(); });
      const double t2 =
          best_of(rep, [&] { sink = sink + qev::validate(f, two).findings().size(); });
      const long peak = peak_growth([&] { sink = sink + qev::validate(f, one).findings().size(); });
      const long peak2 =
          peak_growth([&] { sink = sink + qev::validate(f, two).findings().size(); });
      // Prints the row count, ns per row at threads=1 and threads=2, peak growth over frame bytes
      // for each thread count, and the frame size in MiB.
      std::printf("  %9zu  %6.1f  %6.1f  %.2f  %.2f (frame %.0f MiB)\n", n, t1 * 1e9 / n,
                  t2 * 1e9 / n, static_cast<double>(peak) / frame_bytes(f),
                  static_cast<double>(peak2) / frame_bytes(f), frame_bytes(f) / 1048576.0);
    }
  }
  // Tying the exit code to sink keeps every timed result observable; the program returns 0 unless
  // sink equals this exact value.
  return sink == 12345.678 ? 1 : 0;
}
