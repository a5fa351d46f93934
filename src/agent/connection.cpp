// The helpers every connection of the agent's server uses.
#include "agent/connection.hpp"

#include <exception>
#include <optional>
#include <string>

#include <boost/asio/post.hpp>

#include "platform/socket_owner.hpp"

namespace vemra::agent {

std::optional<bool> client_is_same_user(const boost::asio::ip::tcp::socket& socket) {
  boost::beast::error_code local_ec, remote_ec;
  const auto local = socket.local_endpoint(local_ec);
  const auto remote = socket.remote_endpoint(remote_ec);
  if (local_ec || remote_ec) return std::nullopt;
  return platform::peer_is_same_user(local, remote);
}

TallyCancel run_tally(const std::shared_ptr<const Shared>& shared, const boost::asio::any_io_executor& executor,
                      const RequestHead& head, TallyCall call, TallyDone done) {
  // The hook's answer carries the same CORS headers as every other answer.
  TallyDone answer = [shared, head, done = std::move(done)](Response r) {
    add_cors_headers(shared->state, head, r);
    done(std::move(r));
  };
  std::string failure;
  try {
    return shared->tally(executor, head, std::move(call), answer);
  } catch (const std::exception& e) {
    failure = std::string{"internal error: "} + e.what();
  } catch (...) {
    failure = "internal error: unknown failure";
  }
  boost::asio::post(executor, [answer = std::move(answer), r = tally_failed(500, failure)]() mutable {
    answer(std::move(r));
  });
  return {};
}

}  // namespace vemra::agent
