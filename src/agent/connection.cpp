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

void run_tally(const std::shared_ptr<const Shared>& shared, const boost::asio::any_io_executor& executor,
               const RequestHead& head, TallyCall call, TallyDone done) {
  std::string failure;
  try {
    return shared->tally(executor, head, std::move(call), done);
  } catch (const std::exception& e) {
    failure = std::string{"internal error: "} + e.what();
  } catch (...) {
    failure = "internal error: unknown failure";
  }
  boost::asio::post(executor, [done = std::move(done), r = tally_failed(head, 500, failure)]() mutable {
    done(std::move(r));
  });
}

}  // namespace vemra::agent
