// Windows: handing unused heap memory back to the system.
#include "platform/platform.hpp"

#include <windows.h>

namespace vemra::platform {

void release_free_memory() {
  // The C runtime allocates from the process heap; compacting it coalesces
  // free blocks and decommits the free pages at their end.
  ::HeapCompact(::GetProcessHeap(), 0);
}

}  // namespace vemra::platform
