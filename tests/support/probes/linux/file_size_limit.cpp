// Linux: RLIMIT_FSIZE, with SIGXFSZ ignored so that a write beyond it fails
// with EFBIG instead of ending the process.
#include "support/probes/file_size_limit.hpp"

#include <csignal>
#include <cstring>
#include <sys/resource.h>

namespace vemra::probes {

struct FileSizeLimit::Saved {
  rlimit limit{};
  void (*handler)(int) = nullptr;
};

Result<std::unique_ptr<FileSizeLimit>> FileSizeLimit::apply(std::uint64_t bytes) {
  auto saved = std::make_unique<Saved>();
  if (getrlimit(RLIMIT_FSIZE, &saved->limit) != 0) return Error{std::strerror(errno)};
  rlimit capped = saved->limit;
  capped.rlim_cur = static_cast<rlim_t>(bytes);
  saved->handler = std::signal(SIGXFSZ, SIG_IGN);
  if (setrlimit(RLIMIT_FSIZE, &capped) != 0) {
    const int err = errno;
    std::signal(SIGXFSZ, saved->handler);
    return Error{std::strerror(err)};
  }
  return std::unique_ptr<FileSizeLimit>{new FileSizeLimit{std::move(saved)}};
}

FileSizeLimit::FileSizeLimit(std::unique_ptr<Saved> saved) : saved_(std::move(saved)) {}

FileSizeLimit::~FileSizeLimit() {
  setrlimit(RLIMIT_FSIZE, &saved_->limit);
  std::signal(SIGXFSZ, saved_->handler);
}

}  // namespace vemra::probes
