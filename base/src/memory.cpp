#include "base/memory.hpp"

#include <sys/mman.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

namespace base {

namespace {
constexpr std::size_t kHugePage = std::size_t{2} << 20;
}  // namespace

void limit_malloc_arenas(int arenas) {
#if defined(__GLIBC__)
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, arenas);
#else
  (void)arenas;
#endif
}

void release_free_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

void make_resident(void* block, std::size_t size) {
  if (block == nullptr || size < kHugePage) return;
  // Pages the allocator had already given and kept are resident, and cost nothing here.
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto at = reinterpret_cast<std::uintptr_t>(block);
  const std::uintptr_t begin = (at + page - 1) & ~(page - 1);
  const std::uintptr_t end = (at + size) & ~(page - 1);
  madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
  // The 2 MB pages stay; once the block is freed, its range (kept by the allocator for smaller
  // blocks) is not gathered into new 2 MB pages around a few small ones in the background.
  madvise(reinterpret_cast<void*>(begin), end - begin, MADV_NOHUGEPAGE);
}

void* allocate_written_block(std::size_t align, std::size_t size) {
  void* p = nullptr;
  if (posix_memalign(&p, std::bit_ceil(std::max(align, sizeof(void*))), size) != 0) return nullptr;
  make_resident(p, size);
  return p;
}

// ---- page arenas

namespace {

// Every arena not yet unmapped, open or closed (a few at a time: one per live encoder).
struct Arenas {
  std::mutex mutex;
  std::vector<PageArena*> all;
};
Arenas& arenas() {
  static auto* a = new Arenas;  // never destroyed: blocks may be released during static teardown
  return *a;
}

}  // namespace

PageArena* PageArena::open(std::size_t bytes) {
  // Rounded to whole 2 MB pages, and placed on a 2 MB boundary so that every one of them can be
  // a large page.
  const std::size_t size = std::max<std::size_t>((bytes + kHugePage - 1) & ~(kHugePage - 1), 1);
  void* raw = mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto at = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t begin = (at + kHugePage - 1) & ~(kHugePage - 1);
  if (begin > at) munmap(raw, begin - at);
  if (const std::uintptr_t end = at + size + kHugePage; end > begin + size)
    munmap(reinterpret_cast<void*>(begin + size), end - (begin + size));
  madvise(reinterpret_cast<void*>(begin), size, MADV_HUGEPAGE);  // advice: 4 KB pages otherwise
  auto* arena = new (std::nothrow) PageArena(reinterpret_cast<char*>(begin), size);
  if (arena == nullptr) {
    munmap(reinterpret_cast<void*>(begin), size);
    return nullptr;
  }
  auto& a = arenas();
  std::lock_guard lock(a.mutex);
  a.all.push_back(arena);
  return arena;
}

void* PageArena::allocate(std::size_t align, std::size_t size) {
  align = std::bit_ceil(std::max<std::size_t>(align, 16));
  if (align > 4096) return nullptr;
  std::lock_guard lock(arenas().mutex);
  const std::size_t at = (used_ + align - 1) & ~(align - 1);
  size = std::max<std::size_t>(size, 1);  // a block of its own, inside the arena
  if (closed_ || at >= size_ || size > size_ - at) return nullptr;
  // Never handed out before, so still the zeros of a fresh mapping.
  used_ = at + size;
  ++live_;
  return begin_ + at;
}

void PageArena::close() {
  auto& a = arenas();
  std::unique_lock lock(a.mutex);
  closed_ = true;
  if (live_ != 0) return;
  std::erase(a.all, this);
  lock.unlock();
  munmap(begin_, size_);
  delete this;
}

bool PageArena::release(void* p) {
  if (p == nullptr) return false;
  auto& a = arenas();
  std::unique_lock lock(a.mutex);
  const auto* c = static_cast<const char*>(p);
  const auto it = std::ranges::find_if(
      a.all, [c](const PageArena* r) { return c >= r->begin_ && c < r->begin_ + r->size_; });
  if (it == a.all.end()) return false;
  PageArena* arena = *it;
  if (--arena->live_ != 0 || !arena->closed_) return true;
  a.all.erase(it);
  lock.unlock();
  munmap(arena->begin_, arena->size_);
  delete arena;
  return true;
}

std::size_t PageArena::mapped() {
  auto& a = arenas();
  std::lock_guard lock(a.mutex);
  return a.all.size();
}

}  // namespace base
