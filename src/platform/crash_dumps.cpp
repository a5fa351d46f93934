// The crashes folder at start: removing old dumps and picking the one to
// name in the log, through std::filesystem and the owner-only file helpers
// on every system.
#include "platform/crash_dumps.hpp"

#include <system_error>

#include "core/utf8_path.hpp"
#include "platform/files.hpp"

namespace vemra::platform {

CrashDumpReview review_crash_dumps(const std::filesystem::path& folder, std::size_t keep) {
  namespace fs = std::filesystem;
  CrashDumpReview review;
  std::error_code ec;
  if (!fs::exists(folder, ec)) return review;

  std::vector<std::string> names;
  for (fs::directory_iterator it{folder, ec}, end; !ec && it != end; it.increment(ec)) {
    names.push_back(utf8_of(it->path().filename()));
  }
  if (ec) {
    review.problems.push_back("cannot list " + utf8_of(folder) + ": " + ec.message());
    return review;
  }

  const fs::path reported_path = folder / crash_dumps::REPORTED_FILE;
  std::vector<std::string> reported;
  if (fs::exists(reported_path, ec)) {
    auto text = read_file(reported_path);
    if (!text) {
      // Without the list every dump would look new: name none rather than
      // one already named.
      review.problems.push_back("cannot read " + utf8_of(reported_path) + ": " + text.error().message());
      return review;
    }
    reported = crash_dumps::parse_reported(*text);
  }

  const crash_dumps::Plan plan = crash_dumps::plan(std::move(names), reported, keep);
  for (const std::string& name : plan.remove) {
    if (auto removed = remove_file(folder / path_from_utf8(name)); !removed) {
      review.problems.push_back("cannot remove " + utf8_of(folder / path_from_utf8(name)) + ": " +
                                removed.error().message());
    }
  }
  if (plan.report) {
    // Recorded before it is returned, so that a dump is named once even if
    // the log line never reaches the file. When it cannot be recorded the
    // dump is still named (support needs to hear of it), with the reason
    // it will be named again.
    if (auto written = write_private_file(reported_path, crash_dumps::reported_text(plan.reported)); !written) {
      review.problems.push_back("cannot record " + utf8_of(reported_path) + ": " + written.error().message());
    }
    review.unreported = folder / path_from_utf8(*plan.report);
  }
  return review;
}

}  // namespace vemra::platform
