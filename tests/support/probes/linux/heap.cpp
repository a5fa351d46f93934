// Linux (glibc): malloc_usable_size and mallopt.
#include "support/probes/heap.hpp"

#include <malloc.h>

namespace vemra::probes {

std::size_t allocation_size(void* block) { return ::malloc_usable_size(block); }

void keep_freed_memory() {
  // Large blocks come from the heap instead of their own mappings, and the
  // heap's top is not trimmed.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 30);
  ::mallopt(M_TRIM_THRESHOLD, 1 << 30);
}

}  // namespace vemra::probes
