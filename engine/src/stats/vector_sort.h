// Sorting 64-bit keys with 512-bit vectors, on processors that have them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qev {

// Whether this processor and its operating system run `vector_sort_u64`
// (AVX-512 Foundation, checked once) and it has not been turned off.
bool vector_sort_available();

// Turns the vector sort off (or back on where the processor has it), so the
// radix sorts can be run and compared on any machine. For tests and tools.
void enable_vector_sort(bool enabled);

// Sorts a[0 .. n) ascending in place, without scratch memory: a quicksort
// whose partitions and runs of at most 128 keys go through 512-bit vectors.
// Pivots are medians of evenly spaced samples; a range that recurses too deep
// falls back to std::sort, so the time stays O(n log n). Polls `checkpoint`
// once per partition. Call only where `vector_sort_available()`.
void vector_sort_u64(uint64_t* a, size_t n);

namespace vector_sort_detail {
// vector_sort_u64 with the given budget of partition levels before std::sort
// takes over (tests reach that fallback with a small budget).
void sort_with_depth(uint64_t* a, size_t n, int depth);
}  // namespace vector_sort_detail

}  // namespace qev
