// The moves and destructors of the classes that own an operating-system
// handle; each system's file closes the handle in close() / release().
#include <utility>

#include "platform/files.hpp"
#include "platform/instance_lock.hpp"

namespace vemra::platform {

AppendFile::AppendFile(AppendFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

AppendFile::~AppendFile() { close(); }

InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), outcome_(other.outcome_) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = std::exchange(other.handle_, -1);
    outcome_ = other.outcome_;
  }
  return *this;
}

InstanceLock::~InstanceLock() { release(); }

}  // namespace vemra::platform
