// The helpers every connection of the agent's server uses.
#include "agent/connection.hpp"

#include <exception>
#include <optional>
#include <string>

#include "agent/blocking_pool.hpp"
#include "platform/socket_owner.hpp"

namespace vemra::agent {

PeerUser peer_user_of(TlsStream& stream) {
  return PeerUser{[&stream]() -> std::optional<bool> {
    boost::beast::error_code local_ec, remote_ec;
    const auto& socket = boost::beast::get_lowest_layer(stream).socket();
    const auto local = socket.local_endpoint(local_ec);
    const auto remote = socket.remote_endpoint(remote_ec);
    if (local_ec || remote_ec) return std::nullopt;
    return platform::peer_is_same_user(local, remote);
  }};
}

void run_tally(const std::shared_ptr<const Shared>& shared, RequestHead head, TallyCall call,
               std::function<void(Response)> done) {
  auto task = [shared, head, call = std::move(call), done]() mutable {
    Response r;
    try {
      r = shared->tally(head, std::move(call));
    } catch (const std::exception& e) {
      r = tally_failed(head, 500, std::string{"internal error: "} + e.what());
    } catch (...) {
      r = tally_failed(head, 500, "internal error: unknown failure");
    }
    done(std::move(r));
  };
  try {
    shared->pool->post(std::move(task));
  } catch (const std::exception& e) {
    done(tally_failed(head, 500, std::string{"internal error: "} + e.what()));
  }
}

}  // namespace vemra::agent
