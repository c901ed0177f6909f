// One pass of preparation per numeric column for every family that reads it:
// the non-NaN values are turned into order-preserving 64-bit keys and sorted
// once. Runs of equal keys give the distinct count, the top frequency, the
// distinct Int values and the top modes; the sorted keys give the quartiles
// directly; the MAD is a selection on the deviations written over the keys.
// Results are identical to counting and to `quantile_f64` on each input.
#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

#include "record/numtext.h"
#include "run/page_allocator.h"
#include "run/pool.h"
#include "run/prefetch.h"
#include "text/text.h"
#include "validation/family_findings.h"

namespace qev::validation_detail {
namespace {

constexpr uint64_t kSignBit = 0x8000000000000000ULL;

// Int keys: flipping the sign bit orders signed values as unsigned keys.
inline uint64_t int_key(int64_t v) { return static_cast<uint64_t>(v) ^ kSignBit; }
inline int64_t int_of_key(uint64_t k) { return static_cast<int64_t>(k ^ kSignBit); }

// The order statistic at p over sorted keys, `value` mapping a key to f64.
template <typename Value>
double quantile_of_sorted(std::span<const uint64_t> keys, double p, Value value) {
  const size_t n = keys.size();
  if (n == 1) return value(keys[0]);
  const double h = p * static_cast<double>(n - 1);
  const double lo_f = std::floor(h);
  return interpolate_at(value(keys[static_cast<size_t>(lo_f)]),
                        value(keys[static_cast<size_t>(std::ceil(h))]), h, lo_f);
}

// The element of rank k (0-based) in the ascending merge of two ascending
// sequences a(0..na) and b(0..nb), found by binary search on how many
// elements of a come before it. k < na + nb.
template <typename A, typename B>
double merged_rank(size_t k, size_t na, A a, size_t nb, B b) {
  size_t lo = k + 1 > nb ? k + 1 - nb : 0;
  size_t hi = std::min(na, k + 1);
  while (lo < hi) {
    const size_t i = lo + (hi - lo) / 2;  // i < na and j = k + 1 - i >= 1
    if (a(i) < b(k - i)) {
      lo = i + 1;
    } else {
      hi = i;
    }
  }
  const size_t j = k + 1 - lo;
  if (lo == 0) return b(j - 1);
  if (j == 0) return a(lo - 1);
  return std::max(a(lo - 1), b(j - 1));
}

// Median of |x - median| over sorted keys, the deviations that are NaN
// (inf - inf) dropped; NaN when none is left. With a finite median the
// deviations left of it grow leftwards and those right of it grow rightwards
// (subtraction rounds monotonically), so the two ranks the median needs are
// ranks of the merge of those two runs, found by binary search. An infinite
// median falls back to a selection over the deviations, written over the keys.
template <typename Value>
double median_abs_deviation(std::span<uint64_t> keys, double median, Value value) {
  if (std::isfinite(median)) {
    const size_t n = keys.size();
    const double h = 0.5 * static_cast<double>(n - 1);
    const double lo_f = std::floor(h);
    const auto lo = static_cast<size_t>(lo_f);
    const auto hi = static_cast<size_t>(std::ceil(h));
    // First index whose value is >= median; left run is [0, split), read
    // downwards, right run is [split, n), read upwards.
    size_t split = 0;
    {
      size_t a = 0, b = n;
      while (a < b) {
        const size_t mid = a + (b - a) / 2;
        if (value(keys[mid]) < median) {
          a = mid + 1;
        } else {
          b = mid;
        }
      }
      split = a;
    }
    auto left = [&](size_t t) { return std::fabs(value(keys[split - 1 - t]) - median); };
    auto right = [&](size_t t) { return std::fabs(value(keys[split + t]) - median); };
    const double at_lo = merged_rank(lo, split, left, n - split, right);
    const double at_hi = hi == lo ? at_lo : merged_rank(hi, split, left, n - split, right);
    return interpolate_at(at_lo, at_hi, h, lo_f);
  }
  size_t m = 0;
  for (uint64_t k : keys) {
    const double d = std::fabs(value(k) - median);
    if (std::isnan(d)) continue;
    keys[m++] = total_order_key(d);
  }
  if (m == 0) return std::numeric_limits<double>::quiet_NaN();
  if (m == 1) return from_total_order_key(keys[0]);
  const double h = 0.5 * static_cast<double>(m - 1);
  const double lo_f = std::floor(h);
  const auto lo = static_cast<size_t>(lo_f);
  const auto hi = static_cast<size_t>(std::ceil(h));
  const auto end = keys.begin() + static_cast<std::ptrdiff_t>(m);
  std::nth_element(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(lo), end);
  if (hi != lo) {
    std::nth_element(keys.begin() + static_cast<std::ptrdiff_t>(lo) + 1,
                     keys.begin() + static_cast<std::ptrdiff_t>(hi), end);
  }
  return interpolate_at(from_total_order_key(keys[lo]), from_total_order_key(keys[hi]), h, lo_f);
}

template <bool kFloat>
std::string value_text(uint64_t key) {
  std::string s;
  if constexpr (kFloat) {
    append_shortest(s, from_total_order_key(key));
  } else {
    append_i64(s, int_of_key(key));
  }
  return s;
}

// Characters before the decimal point in the text of the value's magnitude
// (the whole text when it has no point); infinity after every finite value.
template <bool kFloat>
size_t magnitude_class(uint64_t key) {
  const std::string t = value_text<kFloat>(key);
  std::string_view body = t;
  if (!body.empty() && body.front() == '-') body.remove_prefix(1);
  if (body == "inf") return std::numeric_limits<size_t>::max();
  const size_t dot = body.find('.');
  return dot == std::string_view::npos ? body.size() : dot;
}

// Appends to `out` the keys of the runs of length `third` among `n` sorted
// keys of one sign, read through `at(t)` in order of growing magnitude, whose
// texts can be among the `need` smallest: the magnitude class never falls as
// the magnitude grows, and within one class the texts are in magnitude order
// (same number of integer digits, no leading or trailing zeros; the minus
// sign is common to the part). So the first `need` such runs of every class
// are enough, and each class boundary is found by binary search over all the
// keys, tied or not.
template <bool kFloat, typename At>
void tied_candidates(size_t n, At at, uint64_t third, size_t need, std::vector<uint64_t>& out) {
  size_t i = 0;
  while (i < n) {
    size_t p = i, taken = 0, first = n;
    while (p < n && taken < need) {
      size_t q = p + 1;
      while (q < n && at(q) == at(p)) ++q;
      if (q - p == third) {
        out.push_back(at(p));
        if (taken++ == 0) first = p;
      }
      p = q;
    }
    if (first == n) return;
    const size_t cls = magnitude_class<kFloat>(at(first));
    size_t lo = first + 1, hi = n;
    while (lo < hi) {
      const size_t mid = lo + (hi - lo) / 2;
      if (magnitude_class<kFloat>(at(mid)) > cls) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    i = std::max(lo, p);
  }
}

// "{quoted text}:{count}" of the three most frequent values of sorted keys,
// count descending and text ascending byte-wise, joined by ", ". Only the
// values tied at the third count need their texts compared, and of those
// only a few candidates are formatted.
// The three longest runs of equal keys seen so far, longest first; of equal
// lengths the earliest.
struct LongestRuns {
  uint64_t length[3] = {0, 0, 0};
  uint64_t key[3] = {0, 0, 0};
  void add(uint64_t run, uint64_t run_key) {
    for (size_t b = 0; b < 3; ++b) {
      if (run > length[b]) {
        std::swap(run, length[b]);
        std::swap(run_key, key[b]);
      }
    }
  }
};

template <bool kFloat>
std::string top_modes_of_sorted(std::span<const uint64_t> keys, const LongestRuns& longest,
                                uint64_t runs) {
  const uint64_t third = runs >= 3 ? longest.length[2] : 0;
  // The runs longer than `third`: at most two, both among the longest.
  std::vector<Mode> top;
  for (size_t b = 0; b < 2; ++b) {
    if (longest.length[b] > third) {
      top.push_back({value_text<kFloat>(longest.key[b]), longest.length[b]});
    }
  }
  const size_t need = top.size() < 3 ? 3 - top.size() : 0;
  if (need > 0 && third > 0) {
    // Negative keys come first, magnitudes descending: read them backwards.
    const size_t split =
        static_cast<size_t>(std::lower_bound(keys.begin(), keys.end(), kSignBit) - keys.begin());
    std::vector<uint64_t> candidates;
    tied_candidates<kFloat>(
        split, [&](size_t t) { return keys[split - 1 - t]; }, third, need, candidates);
    tied_candidates<kFloat>(
        keys.size() - split, [&](size_t t) { return keys[split + t]; }, third, need, candidates);
    std::vector<std::string> texts;
    texts.reserve(candidates.size());
    for (uint64_t k : candidates) texts.push_back(value_text<kFloat>(k));
    std::sort(texts.begin(), texts.end());
    for (size_t i = 0; i < texts.size() && i < need; ++i) top.push_back({texts[i], third});
  }
  return top_modes_text(std::move(top));
}

// Rows equal to (Int) or within 1e-12 of (Float) each numeric sentinel, by
// binary search. A Float within 1e-12 of s in floating point lies within
// 1e-9 of it in exact terms, so the predicate is applied exactly to the few
// values of that window only.
template <bool kFloat>
void count_sentinels(std::span<const uint64_t> keys, NumericSummary& s) {
  for (size_t i = 0; i < kNumericSentinels.size(); ++i) {
    const double target = kNumericSentinels[i];
    if constexpr (kFloat) {
      auto first = std::lower_bound(keys.begin(), keys.end(), total_order_key(target - 1e-9));
      auto last = std::upper_bound(first, keys.end(), total_order_key(target + 1e-9));
      uint64_t count = 0;
      for (auto it = first; it != last; ++it) {
        count += std::fabs(from_total_order_key(*it) - target) < 1e-12 ? 1 : 0;
      }
      s.sentinel_counts[i] = count;
    } else {
      const auto range =
          std::equal_range(keys.begin(), keys.end(), int_key(saturating_i64(target)));
      s.sentinel_counts[i] = static_cast<uint64_t>(range.second - range.first);
    }
  }
}

// The mild and extreme outliers among sorted keys. Left of the median a
// value's class can only rise as the value falls (its distance to the median
// grows and it moves past the lower fences), right of it only as the value
// rises; so on each side the values of a class or above form one run at the
// outer end, found by binary search.
template <typename Value>
void count_outliers(std::span<const uint64_t> keys, const OutlierFences& fences, Value value,
                    NumericSummary& s) {
  const auto split = std::partition_point(keys.begin(), keys.end(),
                                          [&](uint64_t k) { return value(k) < fences.median; });
  auto at_least = [&](OutlierClass c) {
    auto reaches = [&](uint64_t k) { return fences.classify(value(k)) >= c; };
    const auto left_end = std::partition_point(keys.begin(), split, reaches);
    const auto right_begin =
        std::partition_point(split, keys.end(), [&](uint64_t k) { return !reaches(k); });
    return static_cast<uint64_t>((left_end - keys.begin()) + (keys.end() - right_begin));
  };
  s.n_extreme = at_least(OutlierClass::kExtreme);
  s.n_mild = at_least(OutlierClass::kMild) - s.n_extreme;
}

template <typename T>
NumericSummary summarize(std::span<const T> values) {
  constexpr bool kFloat = std::is_same_v<T, double>;
  NumericSummary s;

  // Keys are written by index into one slot per row (not cleared first),
  // then cut to the values found; in blocks, each reported, as the first
  // touch of fresh pages is slow enough on a long column to need polls in
  // between. The same pass adds the values up, in row order, for the
  // moments, into a copy of the sum local to each block, which the compiler
  // keeps in registers (the outer one is passed on by reference below).
  PageBuffer<uint64_t> keys(values.size());
  uint64_t* const key_at = keys.data();
  size_t n_keys = 0;
  MomentSum sum;
  in_blocks(0, values.size(), [&](size_t b, size_t e) {
    MomentSum block_sum = sum;
    for (size_t i = b; i < e; ++i) {
      prefetch_ahead(values.data() + i);
      const T v = values[i];
      if constexpr (kFloat) {
        if (!std::isnan(v)) {
          key_at[n_keys++] = total_order_key(v);
          block_sum.add(v);
        }
      } else {
        key_at[n_keys++] = int_key(v);
        block_sum.add(static_cast<double>(v));
      }
    }
    sum = block_sum;
  });
  keys.resize(n_keys);
  const uint64_t n_nan = values.size() - n_keys;
  s.shape = shape_moments_after_sum(values, keys.size(), sum);
  sort_u64(keys);
  s.n = keys.size();

  // Runs of equal keys: each key is compared with the next, and a run is
  // settled where the key changes, without a branch on the comparison (which
  // is random where short runs mix). Only the rare runs that enter the three
  // longest, or are among the first distinct Int values, take a branch. All
  // NaNs are one more value.
  uint64_t distinct = 0;
  LongestRuns longest;
  {
    const size_t n = keys.size();
    uint64_t run = 0;
    in_blocks(0, n, [&](size_t b, size_t e) {
      for (size_t i = b; i < e; ++i) {
        ++run;
        const bool ends = i + 1 == n || keys[i + 1] != keys[i];
        distinct += ends;
        const bool listed = !kFloat && distinct <= kLabelMaxDistinct;
        if (ends & ((run > longest.length[2]) | listed)) {
          longest.add(run, keys[i]);
          if constexpr (!kFloat) {
            if (listed) s.few_distinct.push_back(int_of_key(keys[i]));
          }
        }
        run = ends ? 0 : run;
      }
    });
  }
  uint64_t top = longest.length[0];
  const uint64_t runs = distinct;
  if (n_nan > 0) {
    ++distinct;
    top = std::max(top, n_nan);
  }
  s.frequency = {distinct, top};
  if (distinct > kLabelMaxDistinct) s.few_distinct.clear();
  if (s.shape.reported) s.top_modes = top_modes_of_sorted<kFloat>(keys, longest, runs);
  count_sentinels<kFloat>(keys, s);

  if (s.n >= kOutlierMinValues) {
    checkpoint(keys.size());
    auto value = [](uint64_t k) {
      if constexpr (kFloat) {
        return from_total_order_key(k);
      } else {
        return static_cast<double>(int_of_key(k));
      }
    };
    s.q1 = quantile_of_sorted(keys, 0.25, value);
    s.median = quantile_of_sorted(keys, 0.5, value);
    s.q3 = quantile_of_sorted(keys, 0.75, value);
    // An infinite median's MAD is selected over the keys, overwriting them.
    const bool keys_kept = std::isfinite(s.median);
    s.mad = median_abs_deviation(keys, s.median, value);
    if (const auto fences = OutlierFences::of(s.q1, s.median, s.q3, s.mad); fences && keys_kept) {
      count_outliers(keys, *fences, value, s);
      s.outliers_counted = true;
    }
  }
  return s;
}

}  // namespace

NumericSummary summarize_numeric(std::span<const double> values) { return summarize(values); }
NumericSummary summarize_numeric(std::span<const int64_t> values) { return summarize(values); }

namespace {

// About the time the preparation of a column takes, in ns per row on this
// engine's benchmark frames: a sort of wide keys for a Float column, and for
// an Int column whose values spread beyond one radix digit (judged on 64
// evenly spaced values); a counted sort for other Int columns; a hash index
// for a Str column, longer with longer values; a pass at most for the rest.
double preparation_cost(const qev_data::Column& column) {
  const double rows = static_cast<double>(qev_data::column_len(column));
  if (std::holds_alternative<qev_data::Float>(column)) return 17.5 * rows;
  if (const auto* in = std::get_if<qev_data::Int>(&column)) {
    const auto& v = in->values;
    if (v.empty()) return 0.0;
    int64_t lo = v[0], hi = v[0];
    for (size_t k = 0; k < 64; ++k) {
      const int64_t x = v[k * v.size() / 64];
      lo = std::min(lo, x);
      hi = std::max(hi, x);
    }
    const bool wide = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo) >= 2048;
    return (wide ? 20.5 : 10.0) * rows;
  }
  if (const auto* str = std::get_if<qev_data::Str>(&column)) {
    return 1.3 * static_cast<double>(str->bytes().size()) + 0.5 * rows;
  }
  return rows;
}

}  // namespace

void prepare_context(DriverContext& ctx, std::vector<std::optional<StrIndex>>& str_indexes,
                     std::vector<const StrIndex*>& str_index_of, unsigned threads) {
  const size_t n = ctx.columns.size();
  ctx.numerics.assign(n, std::nullopt);
  ctx.frequencies.assign(n, ValueFrequency{});
  str_indexes.assign(n, std::nullopt);
  str_index_of.assign(n, nullptr);
  ctx.str_indexes = str_index_of;
  // Columns start costliest first, so the cheap ones fill the gaps at the end
  // (each result goes to its own column's slot whatever the order).
  std::vector<size_t> order(n);
  std::vector<double> cost(n);
  for (size_t i = 0; i < n; ++i) {
    order[i] = i;
    cost[i] = preparation_cost(ctx.columns[i].column);
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return cost[a] > cost[b]; });
  run_tasks(n, threads, [&](size_t k) {
    const size_t i = order[k];
    const qev_data::Column& column = ctx.columns[i].column;
    if (const auto* str = std::get_if<qev_data::Str>(&column)) {
      str_indexes[i] = index_str_column(*str);
      if (str_indexes[i]) str_index_of[i] = &*str_indexes[i];
    }
    if (const auto* fl = std::get_if<qev_data::Float>(&column)) {
      ctx.numerics[i] = summarize_numeric(std::span<const double>(fl->values));
      ctx.frequencies[i] = ctx.numerics[i]->frequency;
    } else if (const auto* in = std::get_if<qev_data::Int>(&column)) {
      ctx.numerics[i] = summarize_numeric(std::span<const int64_t>(in->values));
      ctx.frequencies[i] = ctx.numerics[i]->frequency;
    } else if (const StrIndex* index = ctx.str_index(i)) {
      uint64_t top = 0;
      for (uint64_t c : index->counts) top = std::max(top, c);
      ctx.frequencies[i] = ValueFrequency{index->values.size(), top};
    } else {
      ctx.frequencies[i] = value_frequency(column);
    }
  });
}

}  // namespace qev::validation_detail
