// The session over WebSocket in TLS (wss://), which the product uses.
#include "cloud/session.hpp"

#include <boost/asio/this_coro.hpp>

#include "cloud/session_loop.hpp"
#include "net/tls.hpp"

namespace vemra::cloud {

boost::asio::awaitable<Status> run_tls_session(const CloudUrl& url, const CloudLinkHandles& handles,
                                               const SessionEnv& env) {
  auto tls = net::make_tls_context();
  if (!tls) co_return tls.error();
  auto ex = co_await boost::asio::this_coro::executor;
  auto conn = std::make_shared<Connection<TlsWs>>(ex, ex, *tls.value());
  // The context must outlive the stream that refers to it.
  auto keep = tls.value();
  Status outcome = co_await run_on(conn, url, handles, env);
  co_return outcome;
}

}  // namespace vemra::cloud
