// A bounded multi-producer queue whose push never waits: when every slot is
// taken the push fails at once. Slots are claimed with one compare-and-swap
// (the sequence-number ring of D. Vyukov), so producers never take a lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace vemra {

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity), cells_(new Cell[capacity]) {
    for (std::size_t i = 0; i < capacity_; ++i) cells_[i].seq.store(i, std::memory_order_relaxed);
  }

  std::size_t capacity() const { return capacity_; }

  // Any thread. Returns false, without waiting, when the queue is full.
  bool try_push(T&& value) {
    std::size_t pos = head_.load(std::memory_order_relaxed);
    Cell* cell = nullptr;
    for (;;) {
      cell = &cells_[pos % capacity_];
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
    Cell& cell = cells_[tail_ % capacity_];
    if (cell.seq.load(std::memory_order_acquire) != tail_ + 1) return false;
    out = std::move(cell.value);
    cell.seq.store(tail_ + capacity_, std::memory_order_release);
    ++tail_;
    return true;
  }

  // Approximate; exact when producers are quiet.
  bool empty_hint() const {
    const Cell& cell = cells_[tail_ % capacity_];
    return cell.seq.load(std::memory_order_acquire) != tail_ + 1;
  }

 private:
  struct Cell {
    std::atomic<std::size_t> seq{0};
    T value{};
  };
  const std::size_t capacity_;
  std::unique_ptr<Cell[]> cells_;
  alignas(64) std::atomic<std::size_t> head_{0};
  alignas(64) std::size_t tail_ = 0;
};

}  // namespace vemra
