// The session over a plain WebSocket (ws://), for local and test services.
#include "cloud/session.hpp"

#include <boost/asio/this_coro.hpp>

#include "cloud/session_loop.hpp"

namespace vemra::cloud {

boost::asio::awaitable<Status> run_plain_session(const CloudUrl& url, const CloudLinkHandles& handles,
                                                 const SessionEnv& env) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto conn = std::make_shared<Connection<PlainWs>>(ex, ex);
  co_return co_await run_on(conn, url, handles, env);
}

}  // namespace vemra::cloud
