// A hint to load memory a stretch ahead of a sequential pass.
//
// The processor's own prefetcher follows a stream only within a 4 KiB page
// and waits for a few misses in each new page before it starts, so a pass
// that reads a long array once, doing little per element, spends much of its
// time waiting for memory. Asking for the line some way ahead of the element
// in use keeps the loads in flight.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qev {

// Bytes ahead of the element in use: far enough to cover the memory latency
// at a few nanoseconds per element, near enough that the line is still in
// the first-level cache when the pass reaches it.
inline constexpr size_t kPrefetchAhead = 2048;

// Hints a load of the line kPrefetchAhead bytes past `p`. The address may lie
// past the end of the array: a prefetch never faults, and the address is
// formed as an integer, not as a pointer into the array.
template <typename T>
inline void prefetch_ahead(const T* p) {
#if defined(__GNUC__) || defined(__clang__)
  __builtin_prefetch(
      reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(p) + kPrefetchAhead));
#else
  (void)p;
#endif
}

}  // namespace qev
