// Linux (glibc): malloc_usable_size, mallopt and anonymous mappings.
#include "support/probes/heap.hpp"

#include <malloc.h>
#include <sys/mman.h>

#include <new>

namespace vemra::probes {

std::size_t allocation_size(void* block) { return ::malloc_usable_size(block); }

void keep_freed_memory() {
  // Large blocks come from the heap instead of their own mappings, and the
  // heap's top is not trimmed.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 30);
  ::mallopt(M_TRIM_THRESHOLD, 1 << 30);
}

FreshPages::FreshPages(std::size_t size) : size_(size) {
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<char*>(p);
}

FreshPages::~FreshPages() { ::munmap(data_, size_); }

}  // namespace vemra::probes
