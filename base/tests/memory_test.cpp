#include "base/memory.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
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

}  // namespace
