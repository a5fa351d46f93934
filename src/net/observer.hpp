// Watching a connection's opening step by step: each step is announced when
// it starts and when it ends, with what it found or how it failed. The
// doctor times and judges the steps this way; the product passes no observer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/system/error_code.hpp>

#include "core/result.hpp"

namespace vemra::net {

// The steps of net's connect_transport, in their order; a caller that goes
// on with its own steps names them beside these.
inline constexpr std::string_view STEP_RESOLVE = "resolve";  // the host's name, or the proxy's
inline constexpr std::string_view STEP_CONNECT = "connect";  // TCP to the host, or to the proxy
inline constexpr std::string_view STEP_TUNNEL = "tunnel";    // the proxy's CONNECT, through a proxy only

struct StepEnd {
  // The failure's code when the step failed on one (a name with no address
  // has none), and the error as the caller reports it; both empty on success.
  boost::system::error_code ec;
  const Error* error = nullptr;
  // What the step found, where it has something to say.
  std::vector<std::string> addresses;  // resolve: the addresses of the name
  std::string reached;                 // connect: "address:port" connected to
  std::string answer;                  // tunnel: the proxy's status line
  unsigned status = 0;                 // an HTTP answer's status (0: none came)
  std::string reason;                  // and its reason phrase
  std::string date;                    // and its Date header
  bool failed() const { return error != nullptr; }
};

class OpeningObserver {
 public:
  virtual ~OpeningObserver() = default;
  virtual void on_step_start(std::string_view step) = 0;
  virtual void on_step_end(std::string_view step, const StepEnd& end) = 0;
};

// For the steps' code: an observer may be absent.
inline void step_started(OpeningObserver* observer, std::string_view step) {
  if (observer != nullptr) observer->on_step_start(step);
}
inline void step_ended(OpeningObserver* observer, std::string_view step, const StepEnd& end) {
  if (observer != nullptr) observer->on_step_end(step, end);
}

}  // namespace vemra::net
