// A bounded multi-producer queue whose push never waits: when every slot is
// taken the push fails at once. Slots are claimed with one compare-and-swap
// (the sequence-number ring of D. Vyukov), so producers never take a lock.
// The slots come into being in blocks as the queue first reaches them, so a
// large queue that stays short costs the memory of the slots it used.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

namespace vemra {

template <typename T>
class BoundedQueue {
 public:
  // Slots per block: a few pages of slots for a string queue.
  static constexpr std::size_t DEFAULT_BLOCK_SLOTS = 1024;

  explicit BoundedQueue(std::size_t capacity, std::size_t block_slots = DEFAULT_BLOCK_SLOTS)
      : capacity_(capacity),
        block_slots_(block_slots),
        block_count_((capacity + block_slots - 1) / block_slots),
        blocks_(new std::atomic<Cell*>[block_count_]) {
    for (std::size_t b = 0; b < block_count_; ++b) blocks_[b].store(nullptr, std::memory_order_relaxed);
  }
  ~BoundedQueue() {
    for (std::size_t b = 0; b < block_count_; ++b) delete[] blocks_[b].load(std::memory_order_relaxed);
  }
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  std::size_t capacity() const { return capacity_; }

  // Blocks of slots allocated so far (for tests and benchmarks).
  std::size_t blocks_in_use() const {
    std::size_t n = 0;
    for (std::size_t b = 0; b < block_count_; ++b) n += blocks_[b].load(std::memory_order_relaxed) != nullptr;
    return n;
  }

  // Any thread. Returns false, without waiting, when the queue is full, or
  // when the memory for a new block of slots cannot be had.
  bool try_push(T&& value) {
    std::size_t pos = head_.load(std::memory_order_relaxed);
    Cell* cell = nullptr;
    for (;;) {
      cell = slot(pos);
      if (cell == nullptr) return false;
      const std::size_t seq = cell->seq.load(std::memory_order_acquire);
      const auto diff = static_cast<std::intptr_t>(seq) - static_cast<std::intptr_t>(pos);
      if (diff == 0) {
        if (head_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
      } else if (diff < 0) {
        return false;
      } else {
        pos = head_.load(std::memory_order_relaxed);
      }
    }
    cell->value = std::move(value);
    cell->seq.store(pos + 1, std::memory_order_release);
    return true;
  }

  // One consumer thread only.
  bool try_pop(T& out) {
    Cell* cell = existing_slot(tail_);
    if (cell == nullptr || cell->seq.load(std::memory_order_acquire) != tail_ + 1) return false;
    out = std::move(cell->value);
    cell->seq.store(tail_ + capacity_, std::memory_order_release);
    ++tail_;
    return true;
  }

  // Approximate; exact when producers are quiet.
  bool empty_hint() const {
    const Cell* cell = existing_slot(tail_);
    return cell == nullptr || cell->seq.load(std::memory_order_acquire) != tail_ + 1;
  }

 private:
  struct Cell {
    std::atomic<std::size_t> seq{0};
    T value{};
  };

  // The slot of position `pos` if its block exists. A block that does not
  // exist yet has never been pushed into, so its slots are all empty.
  Cell* existing_slot(std::size_t pos) const {
    const std::size_t index = pos % capacity_;
    Cell* block = blocks_[index / block_slots_].load(std::memory_order_acquire);
    return block == nullptr ? nullptr : &block[index % block_slots_];
  }

  // The slot of position `pos`, making its block when it is the first use.
  // A new block's slots start as an untouched ring's would: slot i with
  // sequence number i. Producers racing to make the same block keep the
  // first one published.
  Cell* slot(std::size_t pos) {
    if (Cell* cell = existing_slot(pos)) return cell;
    const std::size_t index = pos % capacity_;
    const std::size_t b = index / block_slots_;
    const std::size_t first = b * block_slots_;
    const std::size_t size = std::min(block_slots_, capacity_ - first);
    Cell* fresh = new (std::nothrow) Cell[size];
    if (fresh == nullptr) return nullptr;
    for (std::size_t i = 0; i < size; ++i) fresh[i].seq.store(first + i, std::memory_order_relaxed);
    Cell* expected = nullptr;
    if (!blocks_[b].compare_exchange_strong(expected, fresh, std::memory_order_acq_rel, std::memory_order_acquire)) {
      delete[] fresh;
      return &expected[index % block_slots_];
    }
    return &fresh[index % block_slots_];
  }

  const std::size_t capacity_;
  const std::size_t block_slots_;
  const std::size_t block_count_;
  std::unique_ptr<std::atomic<Cell*>[]> blocks_;
  alignas(64) std::atomic<std::size_t> head_{0};
  alignas(64) std::size_t tail_ = 0;
};

}  // namespace vemra
