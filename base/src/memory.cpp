#include "base/memory.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>

namespace base {

void* allocate_written_block(std::size_t align, std::size_t size) {
  constexpr std::size_t kHugePage = std::size_t{2} << 20;
  void* p = nullptr;
  if (posix_memalign(&p, std::bit_ceil(std::max(align, sizeof(void*))), size) != 0) return nullptr;
  if (size >= kHugePage) {
    // The whole pages of the block. Pages the allocator had already given and kept are resident,
    // and cost nothing here; fresh ones are made so in one call, in 2 MB pages where the block
    // spans them. Advice only: where it is refused, the block fills page by page as it is written.
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t begin = (at + page - 1) & ~(page - 1);
    const std::uintptr_t end = (at + size) & ~(page - 1);
    madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
    // The 2 MB pages stay; once the block is freed, its range (kept by the allocator for smaller
    // blocks) is not gathered into new 2 MB pages around a few small ones in the background.
    madvise(reinterpret_cast<void*>(begin), end - begin, MADV_NOHUGEPAGE);
  }
  return p;
}

}  // namespace base
