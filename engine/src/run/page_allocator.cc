#include "run/page_allocator.h"

#include <mutex>

#include "huge_pages.h"

#ifdef QEV_PAGE_ALLOCATOR_MMAP
#include <unistd.h>
#endif

namespace qev {
namespace page_detail {

#ifdef QEV_PAGE_ALLOCATOR_MMAP
namespace {

// The kept blocks stay below this many bytes in all; a block freed past it
// is unmapped.
constexpr size_t kKeepAtMost = size_t{256} << 20;

size_t page_size() {
  static const size_t size = [] {
    const long s = sysconf(_SC_PAGESIZE);
    return s > 0 ? static_cast<size_t>(s) : size_t{4096};
  }();
  return size;
}

size_t whole_pages(size_t bytes) {
  const size_t page = page_size();
  return (bytes + page - 1) / page * page;
}

struct Kept {
  void* p;
  size_t bytes;  // whole pages
};

class Keeper {
 public:
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++scopes_;
  }
  void close() noexcept {
    std::vector<Kept> drop;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (--scopes_ > 0) return;
      drop.swap(kept_);
      held_ = 0;
    }
    for (const Kept& k : drop) munmap(k.p, k.bytes);
  }

  // A kept block cut or grown to `bytes` (whole pages), or null.
  void* take(size_t bytes) {
    Kept k{nullptr, 0};
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (kept_.empty()) return nullptr;
      // The smallest block that holds the request, else the largest one.
      auto best = kept_.end();
      for (auto it = kept_.begin(); it != kept_.end(); ++it) {
        if (it->bytes >= bytes && (best == kept_.end() || it->bytes < best->bytes)) best = it;
      }
      if (best == kept_.end()) {
        best = kept_.begin();
        for (auto it = kept_.begin(); it != kept_.end(); ++it) {
          if (it->bytes > best->bytes) best = it;
        }
      }
      k = *best;
      kept_.erase(best);
      held_ -= k.bytes;
    }
    if (k.bytes > bytes) {
      munmap(static_cast<char*>(k.p) + bytes, k.bytes - bytes);
      return k.p;
    }
    if (k.bytes == bytes) return k.p;
#ifdef __linux__
    void* grown = mremap(k.p, k.bytes, bytes, MREMAP_MAYMOVE);
    if (grown != MAP_FAILED) return grown;
#endif
    munmap(k.p, k.bytes);
    return nullptr;
  }

  // Whether the block was kept.
  bool keep(void* p, size_t bytes) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    if (scopes_ == 0 || held_ + bytes > kKeepAtMost) return false;
    try {
      kept_.push_back({p, bytes});
    } catch (...) {
      return false;
    }
    held_ += bytes;
    return true;
  }

  size_t held() {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_;
  }

 private:
  std::mutex mutex_;
  int scopes_ = 0;
  size_t held_ = 0;
  std::vector<Kept> kept_;
};

Keeper& keeper() {
  static Keeper* k = new Keeper;  // never destroyed: blocks may be freed during exit
  return *k;
}

}  // namespace

void* map_block(size_t bytes) {
  const size_t whole = whole_pages(bytes);
  if (void* p = keeper().take(whole)) return p;
  void* p = mmap(nullptr, whole, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  qev_data::advise_huge_pages(p, whole);
  return p;
}

void unmap_block(void* p, size_t bytes) noexcept {
  const size_t whole = whole_pages(bytes);
  if (!keeper().keep(p, whole)) munmap(p, whole);
}

size_t kept_bytes() { return keeper().held(); }

}  // namespace page_detail

PageReuse::PageReuse() { page_detail::keeper().open(); }
PageReuse::~PageReuse() { page_detail::keeper().close(); }

#else

size_t kept_bytes() { return 0; }

}  // namespace page_detail

PageReuse::PageReuse() = default;
PageReuse::~PageReuse() = default;

#endif

}  // namespace qev
