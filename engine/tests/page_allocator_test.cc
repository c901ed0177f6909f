/*
 * Tests PageVector storage from page_detail and the PageReuse scopes that govern it. While any
 * PageReuse is alive, freed blocks are kept for later requests instead of being unmapped;
 * kept_bytes reports how much is held. A kept block serves a smaller request by giving back its
 * tail, and a larger one by adding fresh pages. Scopes nest: kept blocks survive until the last
 * scope closes.
 */
#include "run/page_allocator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace qev {
namespace {

constexpr size_t kMiB = size_t{1} << 20;

TEST(PageReuse, FreedBlocksAreUnmappedOutsideAScope) {
  { PageVector<uint64_t> v(4 * kMiB / 8, 7); }
  EXPECT_EQ(page_detail::kept_bytes(), 0u);
}

// The sequence depends on order. Freeing 4 MiB keeps 4 MiB. A 2 MiB request reuses those pages and
// returns the other 2 MiB. Freeing it keeps 2 MiB again. A 6 MiB request grows that block, and
// freeing it keeps 6 MiB.
TEST(PageReuse, AKeptBlockIsCutOrGrownToTheNextRequestAndDroppedWithTheLastScope) {
  const PageReuse outer;
  void* first = nullptr;
  {
    const PageReuse inner;
    {
      PageVector<uint64_t> v(4 * kMiB / 8, 7);
      first = v.data();
    }
    EXPECT_EQ(page_detail::kept_bytes(), 4 * kMiB);
    {
      // Cut: the same pages, the tail given back.
      PageVector<uint32_t> w(2 * kMiB / 4, 9);
      EXPECT_EQ(static_cast<void*>(w.data()), first);
      EXPECT_EQ(page_detail::kept_bytes(), 0u);
      for (uint32_t x : w) ASSERT_EQ(x, 9u);
    }
    {
      // Grown: the kept 2 MiB plus fresh pages, all of it usable.
      PageVector<uint64_t> g(6 * kMiB / 8, 0);
      EXPECT_EQ(page_detail::kept_bytes(), 0u);
      for (size_t i = 0; i < g.size(); ++i) g[i] = i;
      for (size_t i = 0; i < g.size(); ++i) ASSERT_EQ(g[i], i);
    }
    EXPECT_EQ(page_detail::kept_bytes(), 6 * kMiB);
  }
  // The outer scope still keeps what the inner one freed.
  EXPECT_EQ(page_detail::kept_bytes(), 6 * kMiB);
}

TEST(PageReuse, NothingIsKeptOnceTheScopeCloses) {
  {
    const PageReuse scope;
    PageVector<char> a(3 * kMiB), b(kMiB + 1);
  }
  EXPECT_EQ(page_detail::kept_bytes(), 0u);
}

TEST(PageReuse, KeptBytesStayUnderTheCap) {
  const PageReuse scope;
  // Mapped but never touched: no resident memory.
  const size_t big = 200 * kMiB;
  // Freeing two 200 MiB blocks leaves only one of them kept.
  void* a = page_detail::allocate(big);
  void* b = page_detail::allocate(big);
  page_detail::deallocate(a, big);
  page_detail::deallocate(b, big);
  EXPECT_EQ(page_detail::kept_bytes(), big);
}

TEST(PageReuse, ThreadsSharingTheKeptBlocksNeverSeeEachOthersData) {
  const PageReuse scope;
  std::vector<std::thread> threads;
  std::vector<int> bad(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &bad] {
      const PageReuse mine;
      for (int round = 0; round < 20; ++round) {
        // Sizes cycle through 1 to 3 MiB plus 17 elements, so blocks are cut and grown across
        // rounds. The tag mixes thread and round, so any element left by another writer counts as
        // bad.
        const size_t n = (1 + (t + round) % 3) * kMiB / 8 + 17;
        PageVector<uint64_t> v(n);
        const uint64_t tag = (uint64_t(t) << 32) | uint64_t(round);
        for (uint64_t& x : v) x = tag;
        std::this_thread::yield();
        for (uint64_t x : v) bad[t] += x != tag;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(bad, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace qev
