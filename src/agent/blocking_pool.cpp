// The on-demand pool for blocking calls.
#include "agent/blocking_pool.hpp"

#include <thread>

namespace vemra::agent {

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive)
    : max_threads_(max_threads), keep_alive_(keep_alive) {}

BlockingPool::~BlockingPool() {
  std::unique_lock lock{mu_};
  stopping_ = true;
  work_cv_.notify_all();
  done_cv_.wait(lock, [&] { return threads_ == 0; });
}

void BlockingPool::post(std::function<void()> task) {
  std::unique_lock lock{mu_};
  tasks_.push_back(std::move(task));
  if (idle_ >= tasks_.size() || threads_ >= max_threads_) {
    work_cv_.notify_one();
    return;
  }
  ++threads_;
  try {
    // Threads are detached; the destructor waits for their count to reach 0.
    std::thread{[this] { worker(); }}.detach();
  } catch (...) {
    --threads_;
    if (threads_ == 0) {
      tasks_.pop_back();
      throw;
    }
    work_cv_.notify_one();  // an existing thread will get to it
  }
}

void BlockingPool::worker() {
  std::unique_lock lock{mu_};
  for (;;) {
    ++idle_;
    const bool woke = work_cv_.wait_for(lock, keep_alive_, [&] { return !tasks_.empty() || stopping_; });
    --idle_;
    if (tasks_.empty() && (stopping_ || !woke)) break;
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // release what the task holds before taking the lock
    lock.lock();
  }
  --threads_;
  done_cv_.notify_all();
}

}  // namespace vemra::agent
