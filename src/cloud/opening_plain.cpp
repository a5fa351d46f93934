// The opening's steps over a plain WebSocket (ws://), compiled here once.
#include "cloud/opening_steps.hpp"

namespace vemra::cloud {

boost::asio::awaitable<Status> open_connection(Connection<PlainWs>& conn, const CloudUrl& url,
                                               const std::optional<net::ProxyServer>& proxy,
                                               const OpeningOptions& options) {
  co_return co_await open_steps(conn, url, proxy, options);
}

boost::asio::awaitable<Status> authenticate(Connection<PlainWs>& conn, const identity::ConnectorIdentity& identity,
                                            const OpeningOptions& options) {
  co_return co_await authenticate_step(conn, identity, options);
}

}  // namespace vemra::cloud
