// An allocator for the large scratch arrays of one run (sort keys, row
// hashes, hash tables): blocks of 1 MiB and more are mapped from the kernel
// and given back to it when freed, so the scratch of one phase of a run (or
// of one thread) never stays resident in a malloc arena while the next phase
// allocates its own. Smaller blocks go through operator new.
//
// While a `PageReuse` scope is open, freed mapped blocks are kept (up to a
// cap) and handed to the next large allocation instead: column after column
// asks for blocks of the same sizes, and a kept block's pages are already
// mapped, where fresh ones would each cost a page fault and a kernel clear.
// A kept block larger than the request is cut to it, a smaller one grown, so
// what is kept never exceeds what was in use. When the last scope closes,
// every kept block is unmapped.
#pragma once

#include <cstddef>
#include <limits>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__unix__) || defined(__APPLE__)
#include <sys/mman.h>
#define QEV_PAGE_ALLOCATOR_MMAP 1
#endif

namespace qev {

namespace page_detail {

inline constexpr size_t kMapFrom = size_t{1} << 20;

#ifdef QEV_PAGE_ALLOCATOR_MMAP
// A mapped block of `bytes` (a reused one while a scope is open).
void* map_block(size_t bytes);
// Keeps the block for reuse while a scope is open, else unmaps it.
void unmap_block(void* p, size_t bytes) noexcept;
#endif

inline void* allocate(size_t bytes) {
#ifdef QEV_PAGE_ALLOCATOR_MMAP
  if (bytes >= kMapFrom) return map_block(bytes);
#endif
  return ::operator new(bytes);
}

inline void deallocate(void* p, size_t bytes) noexcept {
#ifdef QEV_PAGE_ALLOCATOR_MMAP
  if (bytes >= kMapFrom) {
    unmap_block(p, bytes);
    return;
  }
#endif
  ::operator delete(p, bytes);
}

// Bytes of freed blocks kept for reuse now (for tests).
size_t kept_bytes();

}  // namespace page_detail

// Keeps freed large blocks for reuse until the last open scope closes.
// Scopes nest and may be open on several threads at once.
class PageReuse {
 public:
  PageReuse();
  ~PageReuse();
  PageReuse(const PageReuse&) = delete;
  PageReuse& operator=(const PageReuse&) = delete;
};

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

// PageAllocator whose construction without a value leaves the element
// default-initialised (uninitialised, for the trivial types it is meant for),
// so sizing a buffer that is about to be overwritten costs no pass over it.
template <typename T>
struct UninitPageAllocator : PageAllocator<T> {
  template <typename U>
  struct rebind {
    using other = UninitPageAllocator<U>;
  };
  UninitPageAllocator() noexcept = default;
  template <typename U>
  UninitPageAllocator(const UninitPageAllocator<U>&) noexcept {}  // NOLINT: implicit rebinding
  template <typename U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// A PageVector for buffers written in full after they are sized: resize()
// and the size constructor leave new elements uninitialised.
template <typename T>
using PageBuffer = std::vector<T, UninitPageAllocator<T>>;

}  // namespace qev
