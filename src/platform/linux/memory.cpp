// Linux (glibc): handing unused heap pages back to the system.
#include "platform/platform.hpp"

#include <malloc.h>

namespace vemra::platform {

void release_free_memory() {
  // Walks every arena, not only the main heap's top, and returns whole free
  // pages inside them as well.
  ::malloc_trim(0);
}

}  // namespace vemra::platform
