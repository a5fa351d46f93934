// Windows: _msize and VirtualAlloc.
#include "support/probes/heap.hpp"

#include <windows.h>

#include <malloc.h>

#include <new>

namespace vemra::probes {

std::size_t allocation_size(void* block) { return ::_msize(block); }

// The process heap has no setting for this: large blocks always get their
// own virtual memory and go back to the system when freed.
void keep_freed_memory() {}

FreshPages::FreshPages(std::size_t size) : size_(size) {
  void* p = ::VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (p == nullptr) throw std::bad_alloc();
  data_ = static_cast<char*>(p);
}

FreshPages::~FreshPages() { ::VirtualFree(data_, 0, MEM_RELEASE); }

}  // namespace vemra::probes
