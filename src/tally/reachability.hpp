// Whether Tally answers, as the connector last saw it, and the one log line
// each change of that deserves. Fed with every company discovery, whoever ran
// it, so the log tells when Tally came and went and never repeats itself at
// each heartbeat.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/shared_status.hpp"
#include "tally/tally_client.hpp"

namespace vemra::tally {

struct ReachabilityLine {
  bool warning = false;  // Tally stopped answering; the other lines are info
  std::string text;
};

class ReachabilityTracker {
 public:
  // One discovery's outcome on `port`. Returns the line to log when it
  // changes whether Tally answers; the first outcome is a change too, so the
  // log says at start-up whether Tally answers (a Tally not started yet is
  // no warning: it never stopped).
  std::optional<ReachabilityLine> observe(std::uint16_t port,
                                          const Result<std::vector<CompanyInfo>, TallyError>& outcome);

 private:
  std::optional<bool> answering_;
};

}  // namespace vemra::tally
