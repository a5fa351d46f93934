// A cap on the memory one thread may take through operator new, for tests of
// what code does when an allocation fails. The program's global operator new
// and delete are replaced: link memory_cap.cpp into the test program itself
// (never into a library others link), and only into programs that need it.
//
//   {
//     test::MemoryCap cap{32 << 20};   // this thread may hold 32 MiB more
//     run_the_code();                  // a larger allocation throws std::bad_alloc
//     EXPECT_LT(cap.peak(), 1 << 20);
//   }
#pragma once

#include <cstddef>

namespace vemra::test {

class MemoryCap {
 public:
  // From now on, allocations made on this thread that would take what it
  // holds under the cap past `bytes` throw std::bad_alloc. One cap at a time.
  explicit MemoryCap(std::size_t bytes);
  ~MemoryCap();
  MemoryCap(const MemoryCap&) = delete;
  MemoryCap& operator=(const MemoryCap&) = delete;

  // The most that allocations made under the cap held at once, and what
  // they hold now (freed blocks count off whichever thread frees them).
  std::size_t peak() const;
  std::size_t held() const;
  // Allocations refused so far.
  std::size_t refused() const;
};

}  // namespace vemra::test
