// Asking the kernel to back a large buffer with 2 MiB pages. A buffer that a
// run fills once, front to back (a column copied in, a scratch of sort keys),
// otherwise takes one page fault and one page clear per 4 KiB, which costs as
// much as the copy itself; with huge pages it takes one per 2 MiB. Only the
// whole 2 MiB ranges inside the buffer are marked, so no page outside it is
// touched. A hint: where the system has no such pages (or ignores the hint),
// nothing changes.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace qev_data {

inline void advise_huge_pages(const void* p, size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<uintptr_t>(p);
  const uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t last = (begin + bytes) & ~(kHuge - 1);
  if (p != nullptr && last > first) {
    madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
#else
  (void)p;
  (void)bytes;
#endif
}

}  // namespace qev_data
