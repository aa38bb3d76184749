#include "base/memory.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

struct Block {
  std::size_t align;
  std::size_t size;
};

TEST(AllocateWrittenBlock, GivesAlignedBlocksOfEverySizeThatFreeGivesBack) {
  // Below one huge page, at it, and between two (its tail in ordinary pages); odd alignments are
  // raised to a power of two.
  const Block blocks[] = {{1, 1},          {32, 4096},          {64, 2 << 20},
                          {32, 4'704'000}, {3, (4 << 20) + 17}, {4096, 100}};
  for (const auto& b : blocks) {
    SCOPED_TRACE(testing::Message() << b.align << " " << b.size);
    auto* p = static_cast<unsigned char*>(base::allocate_written_block(b.align, b.size));
    ASSERT_NE(p, nullptr);
    std::size_t align = 1;
    while (align < b.align) align <<= 1;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % align, 0u);
    std::memset(p, 0xA5, b.size);  // all of it is the caller's
    EXPECT_EQ(p[0], 0xA5);
    EXPECT_EQ(p[b.size - 1], 0xA5);
    std::free(p);
  }
}

TEST(AllocateWrittenBlock, ALargeBlockIsResidentBeforeItIsWritten) {
  // Only where the kernel populates on request (Linux 5.14 and later).
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  void* probe = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(probe, MAP_FAILED);
  const bool populates = madvise(probe, page, MADV_POPULATE_WRITE) == 0;
  munmap(probe, page);
  if (!populates) GTEST_SKIP() << "no MADV_POPULATE_WRITE here";

  const std::size_t size = (6 << 20) + 12345;
  void* p = base::allocate_written_block(32, size);
  ASSERT_NE(p, nullptr);
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t begin = (at + page - 1) & ~(page - 1);
  const std::uintptr_t end = (at + size) & ~(page - 1);
  std::vector<unsigned char> resident((end - begin) / page);
  ASSERT_EQ(mincore(reinterpret_cast<void*>(begin), end - begin, resident.data()), 0);
  std::size_t count = 0;
  for (const unsigned char r : resident) count += r & 1;
  EXPECT_EQ(count, resident.size());
  std::free(p);
}

// Whether `p`'s page is still mapped.
bool mapped_at(const void* p) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  unsigned char resident = 0;
  void* at = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(p) & ~(page - 1));
  return mincore(at, page, &resident) == 0;
}

// How many of the whole pages in [begin, end) are resident.
std::size_t resident_pages(std::uintptr_t begin, std::uintptr_t end) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  begin = (begin + page - 1) & ~(page - 1);
  end &= ~(page - 1);
  std::vector<unsigned char> resident((end - begin) / page);
  if (mincore(reinterpret_cast<void*>(begin), end - begin, resident.data()) != 0) return 0;
  std::size_t count = 0;
  for (const unsigned char r : resident) count += r & 1;
  return count;
}

TEST(ReleaseFreeMemory, GivesBackThePagesOfBlocksFreedBelowOneStillInUse) {
#if !defined(__GLIBC__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "only the C library's own allocator keeps freed pages";
#else
  // Blocks under the mapping threshold come from the heap; the one allocated last keeps the top
  // of the heap in use, so the pages below it stay with the allocator once the others are freed.
  constexpr std::size_t kBlock = 64 << 10;
  std::vector<char*> blocks;
  for (int i = 0; i < 200; ++i) {
    blocks.push_back(static_cast<char*>(std::malloc(kBlock)));
    ASSERT_NE(blocks.back(), nullptr);
    std::memset(blocks.back(), 1, kBlock);
  }
  char* above = static_cast<char*>(std::malloc(kBlock));
  ASSERT_NE(above, nullptr);
  std::memset(above, 1, kBlock);
  std::vector<std::uintptr_t> freed;
  for (char* p : blocks) {
    freed.push_back(reinterpret_cast<std::uintptr_t>(p));
    std::free(p);
  }
  auto resident = [&] {
    std::size_t count = 0;
    for (const std::uintptr_t at : freed) count += resident_pages(at, at + kBlock);
    return count;
  };
  const std::size_t kept = resident();
  EXPECT_GT(kept, std::size_t{2000}) << "the freed blocks went back by themselves";
  base::release_free_memory();
  EXPECT_LT(resident(), kept / 10);
  std::free(above);
#endif
}

TEST(PageArena, CarvesAlignedZeroedBlocksUntilFullOrClosed) {
  const std::size_t before = base::PageArena::mapped();
  base::PageArena* arena = base::PageArena::open(3 << 20);  // rounded up to 4 MB
  ASSERT_NE(arena, nullptr);
  EXPECT_EQ(base::PageArena::mapped(), before + 1);
  // Odd alignments are raised to a power of two; a zero-size block is a block of its own.
  const Block blocks[] = {{1, 1}, {32, 4096}, {3, 100}, {4096, 1 << 20}, {16, 0}, {64, 333}};
  std::vector<unsigned char*> got;
  for (const auto& b : blocks) {
    SCOPED_TRACE(testing::Message() << b.align << " " << b.size);
    auto* p = static_cast<unsigned char*>(arena->allocate(b.align, b.size));
    ASSERT_NE(p, nullptr);
    std::size_t align = 16;
    while (align < b.align) align <<= 1;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % align, 0u);
    for (std::size_t i = 0; i < b.size; ++i) ASSERT_EQ(p[i], 0) << i;  // a calloc's zeros
    std::memset(p, 0xA5, b.size);
    for (const auto* other : got) EXPECT_NE(other, p);
    got.push_back(p);
  }
  EXPECT_EQ(arena->allocate(8192, 16), nullptr);     // beyond a page's alignment
  EXPECT_EQ(arena->allocate(16, 4 << 20), nullptr);  // no longer fits
  void* heap = std::malloc(64);
  EXPECT_FALSE(base::PageArena::release(heap));  // the heap's, not an arena's
  std::free(heap);
  EXPECT_FALSE(base::PageArena::release(nullptr));
  ASSERT_TRUE(base::PageArena::release(got.back()));
  got.pop_back();
  arena->close();
  EXPECT_EQ(arena->allocate(16, 16), nullptr);
  // Closed with blocks out: they stay usable until the last is given back, which unmaps it all.
  EXPECT_EQ(base::PageArena::mapped(), before + 1);
  for (auto* p : got) {
    EXPECT_TRUE(mapped_at(p));
    p[0] = 1;
    EXPECT_TRUE(base::PageArena::release(p));
  }
  EXPECT_EQ(base::PageArena::mapped(), before);
  EXPECT_FALSE(mapped_at(got.front()));
}

TEST(PageArena, AnArenaClosedWithNoBlockOutIsUnmappedAtOnce) {
  const std::size_t before = base::PageArena::mapped();
  base::PageArena* arena = base::PageArena::open(1);
  ASSERT_NE(arena, nullptr);
  void* p = arena->allocate(16, 64);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(base::PageArena::release(p));
  EXPECT_EQ(base::PageArena::mapped(), before + 1);  // open: more may come
  arena->close();
  EXPECT_EQ(base::PageArena::mapped(), before);
  EXPECT_FALSE(mapped_at(p));
}

TEST(PageArena, ThreadsCarveAndReleaseAtOnce) {
  const std::size_t before = base::PageArena::mapped();
  base::PageArena* arena = base::PageArena::open(8 << 20);
  ASSERT_NE(arena, nullptr);
  constexpr int kThreads = 4, kBlocks = 2000;
  std::vector<std::vector<unsigned char*>> got(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kBlocks; ++i) {
          auto* p = static_cast<unsigned char*>(arena->allocate(32, 200));
          if (p == nullptr) return;
          std::memset(p, t + 1, 200);
          got[t].push_back(p);
        }
      });
    }
  }
  arena->close();
  // No block was handed out twice: each still holds what its thread wrote.
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(got[t].size(), std::size_t{kBlocks});
    for (auto* p : got[t]) {
      ASSERT_EQ(p[0], t + 1);
      ASSERT_EQ(p[199], t + 1);
    }
  }
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (auto* p : got[t]) base::PageArena::release(p);
      });
    }
  }
  EXPECT_EQ(base::PageArena::mapped(), before);
}

}  // namespace
