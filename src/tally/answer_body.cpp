// An answer's storage while it arrives, and zlib's unpacking into it.
#include "tally/answer_body.hpp"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <new>
#include <utility>

namespace vemra::tally {
namespace {

// The smallest block: a read of the socket fills about this much.
constexpr std::uint64_t k_min_block = 64 * 1024;
// From this size on a block has pages of its own. The heap may keep freed
// blocks for later, and the join frees the blocks while the whole answer is
// being built beside them: heap blocks would then still hold their memory
// when the next answer's storage is taken, and each large answer would cost
// twice its size.
constexpr std::size_t k_pages_from = 256 * 1024;

}  // namespace

std::span<char> AnswerBuffer::room() {
  if (!blocks_.empty() && blocks_.back().used < blocks_.back().capacity) {
    Block& b = blocks_.back();
    return {b.data() + b.used, b.capacity - b.used};
  }
  std::uint64_t want = std::max(k_min_block, size_ / 32);
  if (expected_ && *expected_ > size_) want = std::min(want, *expected_ - size_);
  if (want > std::numeric_limits<std::size_t>::max() - size_) throw std::bad_alloc{};
  const auto n = static_cast<std::size_t>(want);
  blocks_.reserve(blocks_.size() + 1);
  // Not zero-filled: only what the peer sends is ever written or read.
  Block b;
  if (n >= k_pages_from) {
    b.pages = platform::Pages{n};
  } else {
    b.heap.reset(new char[n]);
  }
  b.capacity = n;
  blocks_.push_back(std::move(b));
  return {blocks_.back().data(), n};
}

void AnswerBuffer::commit(std::size_t n) {
  blocks_.back().used += n;
  size_ += n;
}

std::string AnswerBuffer::take() {
  std::string out;
  out.reserve(static_cast<std::size_t>(size_));
  for (Block& b : blocks_) {
    out.append(b.data(), b.used);
    b = Block{};
  }
  blocks_.clear();
  size_ = 0;
  return out;
}

std::optional<std::string> inflate_all(std::string_view in, bool gzip, unsigned long zlib_count_start) {
  if (in.empty()) return std::string{};
  z_stream z{};
  const int init = inflateInit2(&z, gzip ? 16 + MAX_WBITS : MAX_WBITS);
  if (init == Z_MEM_ERROR) throw std::bad_alloc{};
  if (init != Z_OK) return std::nullopt;
  struct End {
    z_stream& z;
    ~End() { inflateEnd(&z); }
  } end{z};
  z.total_out = zlib_count_start;

  AnswerBuffer out;
  const auto* next = reinterpret_cast<const Bytef*>(in.data());
  std::size_t in_left = in.size();
  int rc = Z_OK;
  while (rc == Z_OK) {
    const std::span<char> room = out.room();
    // zlib takes at most 4 GiB a step each way.
    const auto out_step = static_cast<uInt>(std::min<std::size_t>(room.size(), std::numeric_limits<uInt>::max()));
    const auto in_step = static_cast<uInt>(std::min<std::size_t>(in_left, std::numeric_limits<uInt>::max()));
    z.next_in = const_cast<Bytef*>(next);
    z.avail_in = in_step;
    z.next_out = reinterpret_cast<Bytef*>(room.data());
    z.avail_out = out_step;
    rc = inflate(&z, Z_NO_FLUSH);
    next += in_step - z.avail_in;
    in_left -= in_step - z.avail_in;
    out.commit(out_step - z.avail_out);
    // With the input used up before the stream's end, zlib can make no more
    // progress and says Z_BUF_ERROR: the stream is cut short.
  }
  if (rc == Z_MEM_ERROR) throw std::bad_alloc{};
  if (rc != Z_STREAM_END) return std::nullopt;
  return out.take();
}

}  // namespace vemra::tally
