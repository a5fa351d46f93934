// Windows has no per-process cap on file sizes.
#include "support/probes/file_size_limit.hpp"

namespace vemra::probes {

struct FileSizeLimit::Saved {};

Result<std::unique_ptr<FileSizeLimit>> FileSizeLimit::apply(std::uint64_t) {
  return Error{"Windows has no per-process file size limit"};
}

FileSizeLimit::FileSizeLimit(std::unique_ptr<Saved> saved) : saved_(std::move(saved)) {}

FileSizeLimit::~FileSizeLimit() = default;

}  // namespace vemra::probes
