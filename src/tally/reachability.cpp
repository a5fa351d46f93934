// The change-only record of whether Tally answers.
#include "tally/reachability.hpp"

#include <fmt/format.h>

namespace vemra::tally {
namespace {

std::string reason_of(const TallyError& e) {
  if (e.kind() == TallyError::Kind::NotReachable) return "not reachable; is Tally Prime running?";
  return "HTTP call failed: " + e.description();
}

}  // namespace

std::optional<ReachabilityLine> ReachabilityTracker::observe(
    std::uint16_t port, const Result<std::vector<CompanyInfo>, TallyError>& outcome) {
  const bool answering = outcome.ok();
  const std::optional<bool> before = answering_;
  answering_ = answering;
  if (before == answering) return std::nullopt;
  if (answering) {
    return ReachabilityLine{false, fmt::format("Tally answers on port {} ({} companies)", port, outcome.value().size())};
  }
  // Before any answer was seen, Tally did not stop: it was never there.
  const bool stopped = before.has_value();
  return ReachabilityLine{stopped, fmt::format("Tally {} on port {}: {}", stopped ? "stopped answering" : "does not answer",
                                               port, reason_of(outcome.error()))};
}

}  // namespace vemra::tally
