// Linux (glibc): handing unused heap pages back to the system, and pages
// of its own for large buffers.
#include "platform/pages.hpp"
#include "platform/platform.hpp"

#include <malloc.h>
#include <sys/mman.h>

#include <new>

namespace vemra::platform {

void release_free_memory() {
  // Walks every arena, not only the main heap's top, and returns whole free
  // pages inside them as well.
  ::malloc_trim(0);
}

Pages::Pages(std::size_t size) {
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc{};
  data_ = static_cast<char*>(p);
  size_ = size;
}

Pages::~Pages() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

}  // namespace vemra::platform
