// Memory blocks that are written whole as soon as they are had.
#pragma once

#include <cstddef>

namespace base {

// Keeps the C library's allocator to `arenas` arenas, unless MALLOC_ARENA_MAX in the environment
// sets the limit. glibc gives each thread that allocates an arena of its own (up to eight per
// core) and keeps each one's free memory for it: a program with a runtime's and a pool's threads
// then holds a peak of every one of them. Called first in main, before any other thread starts.
void limit_malloc_arenas(int arenas);

// Gives the free pages the allocator keeps back to the system: after a peak (a page record of
// 100 MB parsed and sent), glibc keeps the memory it freed until the program exits. It locks
// each arena while it walks it, about a millisecond per MB given back (a fraction of that when
// there is nothing to give): for the end of a large piece of work, on a blocking pool, never on a
// path that waits for it nor while other work allocates.
void release_free_memory();

// An aligned block, freed with std::free, for a caller that writes all of it at once (an encoder
// zero-filling a new picture buffer). A large one is made resident in one call, in 2 MB pages where
// the system has them: page by page, each first touch of a fresh page costs a fault (about 17 us on
// this kind of machine), and a 1080p encoder's picture buffers are some 8,000 pages. Null when no
// memory is left.
void* allocate_written_block(std::size_t align, std::size_t size);

// Makes the whole pages of a block about to be written whole (a fresh frame buffer) resident in
// one call, in 2 MB pages where it spans them, as allocate_written_block does. Advice only: where
// it is refused, the block fills page by page as it is written. Blocks under 2 MB are left alone.
void make_resident(void* block, std::size_t size);

// Blocks carved in order from one reservation advised into 2 MB pages, for the burst of
// allocations a library makes as it starts (a 1080p VP9 encoder: some 30,000 small blocks and
// its picture buffers): from the ordinary heap each fresh 4 KB page they touch costs a fault,
// here each 2 MB does. Pages are made only where blocks are written. Freed space is not reused;
// the reservation goes back to the system once the arena is closed and its last block released.
// Thread-safe.
class PageArena {
 public:
  // An arena of at most `bytes`; null when the address space cannot be had.
  static PageArena* open(std::size_t bytes);
  // A block of zeros aligned to `align` (a power of two, at most 4096), or null when it does not
  // fit or the arena is closed: the caller then takes it from elsewhere.
  void* allocate(std::size_t align, std::size_t size);
  // No block is carved from here on; the memory goes once every block is released (now, when
  // none is left).
  void close();
  // Gives `p` back to its arena: false when no arena carved it (null included).
  static bool release(void* p);
  // Arenas still mapped: open ones, and closed ones with blocks not yet released.
  static std::size_t mapped();

  PageArena(const PageArena&) = delete;
  PageArena& operator=(const PageArena&) = delete;

 private:
  PageArena(char* begin, std::size_t size) : begin_(begin), size_(size) {}
  ~PageArena() = default;
  char* begin_;
  std::size_t size_;
  std::size_t used_ = 0;
  std::size_t live_ = 0;
  bool closed_ = false;
};

}  // namespace base
