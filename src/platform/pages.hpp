// Memory in whole pages straight from the operating system, given back to it
// the moment it is freed: for large buffers that are built and dropped again
// and again. The C allocator may keep a freed block for later (glibc does,
// once it has seen blocks of that size freed), and the next buffer, built
// while the kept memory is still unused, then costs the process its size a
// second time. Pages not yet written cost nothing.
#pragma once

#include <cstddef>
#include <utility>

namespace vemra::platform {

class Pages {
 public:
  Pages() = default;
  explicit Pages(std::size_t size);  // throws std::bad_alloc
  ~Pages();
  Pages(Pages&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  Pages& operator=(Pages&& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    return *this;
  }
  Pages(const Pages&) = delete;
  Pages& operator=(const Pages&) = delete;

  char* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace vemra::platform
