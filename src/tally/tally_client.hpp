// The one place that talks to Tally Prime's XML/HTTP gateway on localhost.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.hpp"
#include "platform/listener_owner.hpp"
#include "tally/local_tally.hpp"

namespace vemra::tally {

class TallyError {
 public:
  enum class Kind { NotReachable, Http };

  // `refused`: the owner of a listener on the port that was not used
  // because it is another user's or another session's.
  static TallyError not_reachable(std::uint16_t port,
                                  std::optional<platform::ListenerOwner> refused = std::nullopt);
  static TallyError http(std::string description);
  // Tally answered, with an error status: the request reached it whole.
  static TallyError http_status(const std::string& url, long status);

  Kind kind() const { return kind_; }
  std::uint16_t port() const { return port_; }
  // NotReachable: whose listener was refused on the port, if one was (the
  // display text stays the same).
  std::optional<platform::ListenerOwner> refused_owner() const { return refused_; }
  const std::string& description() const { return description_; }
  // True when Tally gave an answer (an error status); false for failures of
  // the exchange itself (a timeout, a reset, an answer cut off), after which
  // Tally may or may not have run the request.
  bool tally_answered() const { return status_ != 0; }
  // "Tally is not reachable on port 9000. Is Tally Prime running?" or
  // "HTTP call to Tally failed: <description>".
  std::string message() const;

 private:
  Kind kind_ = Kind::Http;
  std::uint16_t port_ = 0;
  std::string description_;
  long status_ = 0;
  std::optional<platform::ListenerOwner> refused_;
};

// Time limits of one call; the defaults are the product's.
struct TallyLimits {
  std::chrono::milliseconds probe_connect{5000};
  std::chrono::milliseconds exchange{900000};
  std::chrono::milliseconds connect{30000};
};

class TallyClient {
 public:
  explicit TallyClient(TallyLimits limits = {}, LocalTally local = {}) : limits_(limits), local_(std::move(local)) {}

  // Probes localhost:port, posts `xml` as text/xml, and returns the cleaned
  // response text. Blocking (the asynchronous exchange of tally_exchange.hpp
  // on an event loop of the call's own); calls share nothing. For the doctor
  // and the tools; the connector's own paths await the exchange.
  Result<std::string, TallyError> post_xml(std::string_view xml, std::uint16_t port) const;

  const TallyLimits& limits() const { return limits_; }
  const LocalTally& local() const { return local_; }

 private:
  TallyLimits limits_;
  LocalTally local_;
};

}  // namespace vemra::tally
