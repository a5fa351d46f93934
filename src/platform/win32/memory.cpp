// Windows: handing unused heap memory back to the system, and pages of its
// own for large buffers.
#include "platform/pages.hpp"
#include "platform/platform.hpp"

#include <windows.h>

#include <new>

namespace vemra::platform {

void release_free_memory() {
  // The C runtime allocates from the process heap; compacting it coalesces
  // free blocks and decommits the free pages at their end.
  ::HeapCompact(::GetProcessHeap(), 0);
}

Pages::Pages(std::size_t size) {
  void* p = ::VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (p == nullptr) throw std::bad_alloc{};
  data_ = static_cast<char*>(p);
  size_ = size;
}

Pages::~Pages() {
  if (data_ != nullptr) ::VirtualFree(data_, 0, MEM_RELEASE);
}

}  // namespace vemra::platform
