// Where an answer's bytes go as they arrive, and the unpacking of a gzip or
// deflate answer: storage that grows only with what has come, never from what
// the peer announces, and whose growth costs each byte one copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/pages.hpp"

namespace vemra::tally {

// Bytes received piece by piece, kept in blocks, then joined into one string.
// A block is never copied while bytes arrive, so growing is not quadratic and
// does not hold an old and a new copy at once. Each new block is a 32nd of
// what has arrived (at least 64 KiB), but no more than an announced length
// still lacks: the storage runs ahead of the bytes by at most that 32nd, and
// with an announced length that proves true, not at all. Joining the blocks
// then needs the answer once more and one block: large blocks have pages of
// their own, which go back to the system as each is copied.
//
// Allocations that fail throw std::bad_alloc; the caller turns that into an
// error of its own.
class AnswerBuffer {
 public:
  // `expected`, when the peer announced a length: a hint for the block sizes,
  // never reserved ahead of the bytes.
  explicit AnswerBuffer(std::optional<std::uint64_t> expected = std::nullopt) : expected_(expected) {}

  // Free space at the end, at least one byte; what is written there counts
  // once commit() says how much it was.
  std::span<char> room();
  void commit(std::size_t n);

  std::uint64_t size() const { return size_; }

  // All bytes as one string; the buffer is empty afterwards. Each block is
  // given back as soon as it is copied, so the join holds little more than
  // the answer itself at any time.
  std::string take();

 private:
  struct Block {
    std::unique_ptr<char[]> heap;  // a small block
    platform::Pages pages;         // a large one
    std::size_t capacity = 0;
    std::size_t used = 0;
    char* data() const { return heap ? heap.get() : pages.data(); }
  };

  std::optional<std::uint64_t> expected_;
  std::vector<Block> blocks_;
  std::uint64_t size_ = 0;
};

// Unpacks a whole gzip (or, for `gzip` false, zlib-wrapped deflate) stream;
// nothing when it is broken or ends early. An empty input is an empty text:
// an answer without a body needs no unpacking.
//
// The size of the output is counted here in 64 bits, never taken from zlib,
// whose own count is 32 bits on Windows. `zlib_count_start` starts zlib's
// count elsewhere than 0, so a test can show that nothing depends on it.
std::optional<std::string> inflate_all(std::string_view in, bool gzip, unsigned long zlib_count_start = 0);

}  // namespace vemra::tally
