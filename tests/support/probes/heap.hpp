// The allocator and fresh pages, for the benchmarks that measure memory:
// what a block really occupies, keeping freed memory for reuse, and pages
// that have never been touched.
#pragma once

#include <cstddef>

#include "platform/pages.hpp"

namespace vemra::probes {

// The usable size of a block from std::malloc (at least what was asked for),
// which is what it costs the heap.
std::size_t allocation_size(void* block);

// Makes the allocator keep freed blocks, however large, for reuse instead of
// handing their pages back to the system, so that repeated rounds reuse
// memory that is already mapped. Does nothing where the allocator has no
// such setting.
void keep_freed_memory();

// `size` bytes of pages straight from the system, never touched before: the
// first write to each page costs a page fault. Given back on destruction.
using FreshPages = platform::Pages;

}  // namespace vemra::probes
