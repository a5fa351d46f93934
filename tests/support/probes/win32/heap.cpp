// Windows: _msize.
#include "support/probes/heap.hpp"

#include <malloc.h>

namespace vemra::probes {

std::size_t allocation_size(void* block) { return ::_msize(block); }

// The process heap has no setting for this: large blocks always get their
// own virtual memory and go back to the system when freed.
void keep_freed_memory() {}

}  // namespace vemra::probes
