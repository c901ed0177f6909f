#include "stats/vector_sort.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <utility>

#include "run/control.h"

// The vector code is built where the compiler can target AVX-512 per
// function (GCC and Clang on x86-64); elsewhere the sort is never available.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QEV_VECTOR_SORT 1
// GCC 12's own AVX-512 headers start some results from an undefined register
// on purpose, which its -Wuninitialized reports at every inlined use.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#endif

// Every function that touches a 512-bit register carries the target; the rest
// of the program is built for the baseline processor and calls in here only
// after `vector_sort_available()`. No lambdas below: they would not inherit it.
#define QEV_AVX512 __attribute__((target("avx512f")))

namespace qev {

#ifdef QEV_VECTOR_SORT
namespace {

constexpr size_t kLanes = 8;
constexpr size_t kLeafMax = 16 * kLanes;  // the largest run sorted by one network

// Bitonic sorting network over the 8R keys of R registers (R a power of two),
// key i being lane i % 8 of register i / 8: for each block size K and distance
// J, key i is compared with key i ^ J and keeps the smaller one when it is the
// lower of the two in a block sorted ascending (i & K == 0), or the higher in
// one sorted descending. Every stage is a template, so every lane mask and
// direction is a constant.

// Lanes of register `r` that keep the larger key at stage (K, J), J < 8.
constexpr unsigned take_max_lanes(size_t r, size_t k, size_t j) {
  unsigned mask = 0;
  for (size_t l = 0; l < kLanes; ++l) {
    const size_t i = r * kLanes + l;
    if (((i & j) == 0) != ((i & k) == 0)) mask |= 1u << l;
  }
  return mask;
}

// Compare-exchange of each lane with the lane J away (J = 1, 2, 4).
template <size_t J, unsigned kTakeMax>
QEV_AVX512 inline __m512i exchange_in_lanes(__m512i v) {
  const __m512i partner = J == 1   ? _mm512_set_epi64(6, 7, 4, 5, 2, 3, 0, 1)
                          : J == 2 ? _mm512_set_epi64(5, 4, 7, 6, 1, 0, 3, 2)
                                   : _mm512_set_epi64(3, 2, 1, 0, 7, 6, 5, 4);
  const __m512i p = _mm512_permutexvar_epi64(partner, v);
  return _mm512_mask_blend_epi64(static_cast<__mmask8>(kTakeMax), _mm512_min_epu64(v, p),
                                 _mm512_max_epu64(v, p));
}

// Compare-exchange of register r with register r + J / 8, once per pair.
template <size_t K, size_t J, size_t R, size_t r>
QEV_AVX512 inline void exchange_registers(__m512i (&v)[R]) {
  constexpr size_t rj = J / kLanes;
  if constexpr ((r & rj) == 0) {
    const __m512i lo = _mm512_min_epu64(v[r], v[r + rj]);
    const __m512i hi = _mm512_max_epu64(v[r], v[r + rj]);
    constexpr bool ascending = ((r * kLanes) & K) == 0;
    v[r] = ascending ? lo : hi;
    v[r + rj] = ascending ? hi : lo;
  }
}

template <size_t K, size_t J, size_t R, size_t... rs>
QEV_AVX512 inline void network_stage(__m512i (&v)[R], std::index_sequence<rs...>) {
  if constexpr (J >= kLanes) {
    (exchange_registers<K, J, R, rs>(v), ...);
  } else {
    ((v[rs] = exchange_in_lanes<J, take_max_lanes(rs, K, J)>(v[rs])), ...);
  }
}

template <size_t K, size_t J, size_t R>
QEV_AVX512 inline void network_from(__m512i (&v)[R]) {
  network_stage<K, J>(v, std::make_index_sequence<R>());
  if constexpr (J > 1) {
    network_from<K, J / 2>(v);
  } else if constexpr (K < R * kLanes) {
    network_from<K * 2, K>(v);
  }
}

template <size_t R>
QEV_AVX512 inline void sort_network(__m512i (&v)[R]) {
  network_from<2, 1>(v);
}

QEV_AVX512 inline __mmask8 first_lanes(size_t n) {
  return n >= kLanes ? static_cast<__mmask8>(0xFF) : static_cast<__mmask8>((1u << n) - 1);
}

// Sorts a[0 .. n) for n <= 8R: loaded into R registers padded with the
// largest key, sorted by the network, and the first n stored back.
template <size_t R>
QEV_AVX512 void sort_run(uint64_t* a, size_t n) {
  __m512i v[R];
  const __m512i pad = _mm512_set1_epi64(-1);
#pragma GCC unroll 16
  for (size_t r = 0; r < R; ++r) {
    const size_t at = r * kLanes;
    v[r] = at < n ? _mm512_mask_loadu_epi64(pad, first_lanes(n - at), a + at) : pad;
  }
  sort_network(v);
#pragma GCC unroll 16
  for (size_t r = 0; r < R; ++r) {
    const size_t at = r * kLanes;
    if (at < n) _mm512_mask_storeu_epi64(a + at, first_lanes(n - at), v[r]);
  }
}

// n <= kLeafMax.
QEV_AVX512 void sort_leaf(uint64_t* a, size_t n) {
  if (n < 2) return;
  const size_t regs = std::bit_ceil((n + kLanes - 1) / kLanes);
  switch (regs) {
    case 1:
      return sort_run<1>(a, n);
    case 2:
      return sort_run<2>(a, n);
    case 4:
      return sort_run<4>(a, n);
    case 8:
      return sort_run<8>(a, n);
    default:
      return sort_run<16>(a, n);
  }
}

// The median of R * 8 keys taken at even steps across a[0 .. n), n > 8R.
template <size_t R>
QEV_AVX512 uint64_t sample_median(const uint64_t* a, size_t n) {
  constexpr size_t kSamples = R * kLanes;
  const size_t step = n / kSamples;
  __m512i v[R];
  const auto s = static_cast<int64_t>(step);
  const __m512i lane = _mm512_set_epi64(7 * s, 6 * s, 5 * s, 4 * s, 3 * s, 2 * s, s, 0);
#pragma GCC unroll 16
  for (size_t r = 0; r < R; ++r) {
    const __m512i index =
        _mm512_add_epi64(lane, _mm512_set1_epi64(static_cast<int64_t>(r * kLanes * step)));
    v[r] = _mm512_i64gather_epi64(index, a + step / 2, 8);
  }
  sort_network(v);
  alignas(64) uint64_t mid[kLanes];
  _mm512_store_si512(mid, v[R / 2]);
  return mid[0];
}

// For each mask of lanes: a lane order with the masked lanes first and the
// others after them, each group in lane order.
struct SplitOrders {
  uint64_t order[256];
  constexpr SplitOrders() : order() {
    for (unsigned m = 0; m < 256; ++m) {
      uint64_t packed = 0;
      unsigned at = 0;
      for (unsigned pass = 0; pass < 2; ++pass) {
        for (unsigned lane = 0; lane < kLanes; ++lane) {
          if (((m >> lane) & 1) != (pass == 0 ? 1u : 0u)) continue;
          packed |= uint64_t{lane} << (8 * at++);
        }
      }
      order[m] = packed;
    }
  }
};
constexpr SplitOrders kSplitOrders;

// Splits one register's keys: those in `lower` to the front run at `*l`, the
// rest to the back run ending at `*r`. One permutation puts the lower keys
// first; the whole register is stored at *l (the caller has 8 free slots
// there) and its upper lanes, masked, end at *r.
QEV_AVX512 inline void split_store(uint64_t* a, __m512i v, __mmask8 lower, size_t* l,
                                   size_t* r) {
  const unsigned n_lower = static_cast<unsigned>(std::popcount(static_cast<unsigned>(lower)));
  const __m512i order =
      _mm512_cvtepu8_epi64(_mm_cvtsi64_si128(static_cast<int64_t>(kSplitOrders.order[lower])));
  const __m512i split = _mm512_permutexvar_epi64(order, v);
  _mm512_storeu_si512(a + *l, split);
  *l += n_lower;
  *r -= kLanes - n_lower;
  _mm512_mask_storeu_epi64(a + *r - n_lower, static_cast<__mmask8>(0xFF00u >> (kLanes - n_lower)),
                           split);
}

// As split_store for the `valid` lanes of v only, storing exactly their keys.
QEV_AVX512 inline void split_store_exact(uint64_t* a, __m512i v, __mmask8 lower, __mmask8 valid,
                                         size_t* l, size_t* r) {
  lower &= valid;
  const auto upper = static_cast<__mmask8>(valid & ~lower);
  const unsigned n_lower = static_cast<unsigned>(std::popcount(static_cast<unsigned>(lower)));
  const unsigned n_upper = static_cast<unsigned>(std::popcount(static_cast<unsigned>(upper)));
  _mm512_mask_storeu_epi64(a + *l, first_lanes(n_lower), _mm512_maskz_compress_epi64(lower, v));
  *l += n_lower;
  *r -= n_upper;
  _mm512_mask_storeu_epi64(a + *r, first_lanes(n_upper), _mm512_maskz_compress_epi64(upper, v));
}

template <bool kOrEqual>
QEV_AVX512 inline __mmask8 goes_first(__m512i v, __m512i pivot) {
  return kOrEqual ? _mm512_cmple_epu64_mask(v, pivot) : _mm512_cmplt_epu64_mask(v, pivot);
}

// Reorders a[0 .. n), n >= 64, so that the keys below `pivot` (with
// kOrEqual: not above it) come first; returns how many they are. In place:
// the first and last four registers are held aside, which leaves 64 free
// slots between the two runs being written. Each step reads four registers
// from the side with less free room, so no write reaches a key not yet read
// (a front store of 8 lanes needs 8 free slots past the run, which a side just
// read always has); the rest is read one register at a time by the same rule.
template <bool kOrEqual>
QEV_AVX512 size_t partition(uint64_t* a, size_t n, uint64_t pivot) {
  constexpr size_t kBatch = 4 * kLanes;
  const __m512i p = _mm512_set1_epi64(static_cast<int64_t>(pivot));
  __m512i held[8];
  for (size_t h = 0; h < 4; ++h) {
    held[h] = _mm512_loadu_si512(a + h * kLanes);
    held[4 + h] = _mm512_loadu_si512(a + n - kBatch + h * kLanes);
  }
  size_t l = 0, r = n;                          // written: [0, l) first, [r, n) after
  size_t read_l = kBatch, read_r = n - kBatch;  // not yet read: [read_l, read_r)
  while (read_r - read_l >= kBatch) {
    const uint64_t* from;
    if (read_l - l <= r - read_r) {
      from = a + read_l;
      read_l += kBatch;
    } else {
      read_r -= kBatch;
      from = a + read_r;
    }
    const __m512i v0 = _mm512_loadu_si512(from);
    const __m512i v1 = _mm512_loadu_si512(from + kLanes);
    const __m512i v2 = _mm512_loadu_si512(from + 2 * kLanes);
    const __m512i v3 = _mm512_loadu_si512(from + 3 * kLanes);
    split_store(a, v0, goes_first<kOrEqual>(v0, p), &l, &r);
    split_store(a, v1, goes_first<kOrEqual>(v1, p), &l, &r);
    split_store(a, v2, goes_first<kOrEqual>(v2, p), &l, &r);
    split_store(a, v3, goes_first<kOrEqual>(v3, p), &l, &r);
  }
  while (read_r - read_l >= kLanes) {
    __m512i v;
    if (read_l - l <= r - read_r) {
      v = _mm512_loadu_si512(a + read_l);
      read_l += kLanes;
    } else {
      read_r -= kLanes;
      v = _mm512_loadu_si512(a + read_r);
    }
    split_store(a, v, goes_first<kOrEqual>(v, p), &l, &r);
  }
  // All of [l, r) is free from here on: exact stores only.
  const size_t rest = read_r - read_l;
  if (rest > 0) {
    const __mmask8 valid = first_lanes(rest);
    const __m512i v = _mm512_maskz_loadu_epi64(valid, a + read_l);
    split_store_exact(a, v, goes_first<kOrEqual>(v, p), valid, &l, &r);
  }
  for (const __m512i& v : held) split_store_exact(a, v, goes_first<kOrEqual>(v, p), 0xFF, &l, &r);
  return l;
}

QEV_AVX512 uint64_t choose_pivot(const uint64_t* a, size_t n) {
  return n >= 1024 ? sample_median<8>(a, n) : sample_median<2>(a, n);
}

QEV_AVX512 void quicksort(uint64_t* a, size_t n, int depth) {
  while (n > kLeafMax) {
    checkpoint(n);
    if (depth-- == 0) {
      std::sort(a, a + n);
      return;
    }
    const uint64_t pivot = choose_pivot(a, n);
    const size_t below = partition<false>(a, n, pivot);
    if (below == 0) {
      // The pivot is the least key here: its copies are done.
      const size_t equal = partition<true>(a, n, pivot);
      a += equal;
      n -= equal;
      continue;
    }
    // Recursing into the smaller side bounds the stack by log2(n) frames.
    if (below < n - below) {
      quicksort(a, below, depth);
      a += below;
      n -= below;
    } else {
      quicksort(a + below, n - below, depth);
      n = below;
    }
  }
  sort_leaf(a, n);
}

}  // namespace
#endif

namespace {
std::atomic<bool> g_enabled{true};
}  // namespace

bool vector_sort_available() {
#ifdef QEV_VECTOR_SORT
  static const bool supported = __builtin_cpu_supports("avx512f");
  return supported && g_enabled.load(std::memory_order_relaxed);
#else
  return false;
#endif
}

void enable_vector_sort(bool enabled) { g_enabled.store(enabled, std::memory_order_relaxed); }

#ifdef QEV_VECTOR_SORT
void vector_sort_u64(uint64_t* a, size_t n) {
  quicksort(a, n, 2 * static_cast<int>(std::bit_width(n)) + 8);
}

namespace vector_sort_detail {
void sort_with_depth(uint64_t* a, size_t n, int depth) { quicksort(a, n, depth); }
}  // namespace vector_sort_detail
#else
void vector_sort_u64(uint64_t* a, size_t n) { std::sort(a, a + n); }

namespace vector_sort_detail {
void sort_with_depth(uint64_t* a, size_t n, int) { std::sort(a, a + n); }
}  // namespace vector_sort_detail
#endif

}  // namespace qev
