// Tally's XML/HTTP gateway, blocking: the asynchronous exchange (the probe,
// the POST, the clean-up) run on an event loop of the caller's own.
#include "tally/tally_client.hpp"

#include <new>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/io_context.hpp>

#include "tally/tally_errors.hpp"
#include "tally/tally_exchange.hpp"

namespace vemra::tally {

TallyError TallyError::not_reachable(std::uint16_t port, std::optional<platform::ListenerOwner> refused) {
  TallyError e;
  e.kind_ = Kind::NotReachable;
  e.port_ = port;
  e.refused_ = refused;
  return e;
}

TallyError TallyError::http_status(const std::string& url, long status) {
  TallyError e = http(failure_text(Failure::ErrorStatus, {url, std::to_string(status)}));
  e.status_ = status;
  return e;
}

TallyError TallyError::http(std::string description) {
  TallyError e;
  e.kind_ = Kind::Http;
  e.description_ = std::move(description);
  return e;
}

std::string TallyError::message() const {
  if (kind_ == Kind::NotReachable) {
    return failure_text(Failure::NotReachable, {std::to_string(port_)});
  }
  return failure_text(Failure::HttpFailed, {description_});
}

Result<std::string, TallyError> TallyClient::post_xml(std::string_view xml, std::uint16_t port) const {
  // The exchange on an event loop of this call's own, run to its end here:
  // calls share nothing, and nothing is left open afterwards.
  boost::asio::io_context loop{1};
  std::optional<TallyOutcome> outcome;
  try {
    async_post_xml(loop.get_executor(), std::string{xml}, port, limits_, ExchangeOptions{.local = local_},
                   [&outcome](boost::system::error_code, TallyOutcome o) { outcome.emplace(std::move(o)); });
    loop.run();
  } catch (const std::bad_alloc&) {
    // The exchange turns its own large allocations into errors; this is for
    // the small ones of the sockets and the parser, which end it at once.
    return TallyError::http(failure_text(Failure::OutOfMemory, {"the exchange could not go on"}));
  }
  if (!outcome) return TallyError::http("the exchange ended without an outcome");
  return std::move(*outcome);
}

}  // namespace vemra::tally
