// Whether a cloud command is running against Tally right now. The cloud
// link marks each command for as long as it runs; the updater reads the mark
// so that it neither checks nor installs in the middle of one.
#pragma once

#include <atomic>

namespace vemra {

class CommandActivity {
 public:
  // Marks one command as running for the life of the object.
  class Running {
   public:
    explicit Running(CommandActivity* activity) : activity_(activity) {
      if (activity_) activity_->count_.fetch_add(1, std::memory_order_acq_rel);
    }
    ~Running() {
      if (activity_) activity_->count_.fetch_sub(1, std::memory_order_acq_rel);
    }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

   private:
    CommandActivity* activity_;
  };

  bool running() const { return count_.load(std::memory_order_acquire) > 0; }

 private:
  std::atomic<int> count_{0};
};

}  // namespace vemra
