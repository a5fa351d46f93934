// A bounded multi-producer, single-consumer queue whose push never waits:
// when the queue holds its capacity the push fails at once. Each value lives
// in a node of its own, linked in with one atomic exchange (the intrusive
// queue of D. Vyukov), so producers never take a lock. Its memory follows
// what it holds: a node is freed as soon as its value is taken out, so a
// large queue that stays short costs the memory of the few values in it, for
// however long the program runs, and a taken value leaves nothing behind.
#pragma once

#include <atomic>
#include <cstddef>
#include <new>
#include <utility>

namespace vemra {

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity), head_(new Node{}), tail_(head_.load()) {}
  ~BoundedQueue() {
    for (Node* n = tail_; n != nullptr;) delete std::exchange(n, n->next.load(std::memory_order_relaxed));
  }
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  std::size_t capacity() const { return capacity_; }

  // Any thread. Returns false, without waiting, when the queue is full, or
  // when the memory for the value's node cannot be had.
  bool try_push(T&& value) {
    // A place is claimed first; a push that finds none gives it back.
    if (count_.fetch_add(1, std::memory_order_relaxed) >= capacity_) {
      count_.fetch_sub(1, std::memory_order_relaxed);
      return false;
    }
    Node* node = new (std::nothrow) Node{};
    if (node == nullptr) {
      count_.fetch_sub(1, std::memory_order_relaxed);
      return false;
    }
    node->value = std::move(value);
    // The node becomes the newest; the one before it is linked to it. Until
    // that link is stored the consumer sees the queue end before this node.
    Node* prev = head_.exchange(node, std::memory_order_acq_rel);
    prev->next.store(node, std::memory_order_release);
    return true;
  }

  // One consumer thread only. The oldest value, in the order the pushes
  // linked their nodes.
  bool try_pop(T& out) {
    Node* next = tail_->next.load(std::memory_order_acquire);
    if (next == nullptr) return false;
    // Moved out through a fresh object: assigning straight into `out` could
    // hand `out`'s old storage to the node (std::string does), kept there.
    out = T(std::move(next->value));
    // `next` is the new front marker, its value taken; the old marker goes.
    delete std::exchange(tail_, next);
    count_.fetch_sub(1, std::memory_order_relaxed);
    return true;
  }

  // Approximate; exact when producers are quiet.
  bool empty_hint() const { return tail_->next.load(std::memory_order_acquire) == nullptr; }

 private:
  struct Node {
    std::atomic<Node*> next{nullptr};
    T value{};
  };

  const std::size_t capacity_;
  alignas(64) std::atomic<std::size_t> count_{0};
  // The newest node, where producers link theirs.
  alignas(64) std::atomic<Node*> head_;
  // The consumer's marker: the node before the oldest value.
  alignas(64) Node* tail_;
};

}  // namespace vemra
