// Memory blocks that are written whole as soon as they are had.
#pragma once

#include <cstddef>

namespace base {

// An aligned block, freed with std::free, for a caller that writes all of it at once (an encoder
// zero-filling a new picture buffer). A large one is made resident in one call, in 2 MB pages where
// the system has them: page by page, each first touch of a fresh page costs a fault (about 17 us on
// this kind of machine), and a 1080p encoder's picture buffers are some 8,000 pages. Null when no
// memory is left.
void* allocate_written_block(std::size_t align, std::size_t size);

}  // namespace base
