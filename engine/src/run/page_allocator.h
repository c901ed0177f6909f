// An allocator for the large scratch arrays of one run (sort keys, row
// hashes, hash tables): blocks of 1 MiB and more are mapped from the kernel
// and unmapped when freed, so the scratch of one phase of a run (or of one
// thread) never stays resident in a malloc arena while the next phase
// allocates its own. Smaller blocks go through operator new.
#pragma once

#include <cstddef>
#include <limits>
#include <new>
#include <vector>

#if defined(__unix__) || defined(__APPLE__)
#include <sys/mman.h>
#define QEV_PAGE_ALLOCATOR_MMAP 1
#endif

namespace qev {

namespace page_detail {

inline constexpr size_t kMapFrom = size_t{1} << 20;

inline void* allocate(size_t bytes) {
#ifdef QEV_PAGE_ALLOCATOR_MMAP
  if (bytes >= kMapFrom) {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return p;
  }
#endif
  return ::operator new(bytes);
}

inline void deallocate(void* p, size_t bytes) noexcept {
#ifdef QEV_PAGE_ALLOCATOR_MMAP
  if (bytes >= kMapFrom) {
    munmap(p, bytes);
    return;
  }
#endif
  ::operator delete(p, bytes);
}

}  // namespace page_detail

template <typename T>
struct PageAllocator {
  using value_type = T;

  PageAllocator() noexcept = default;
  template <typename U>
  PageAllocator(const PageAllocator<U>&) noexcept {}  // NOLINT: rebinding is implicit

  T* allocate(size_t n) {
    if (n > std::numeric_limits<size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(page_detail::allocate(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) noexcept { page_detail::deallocate(p, n * sizeof(T)); }

  template <typename U>
  bool operator==(const PageAllocator<U>&) const noexcept {
    return true;
  }
};

// A vector whose large buffers come from PageAllocator.
template <typename T>
using PageVector = std::vector<T, PageAllocator<T>>;

}  // namespace qev
