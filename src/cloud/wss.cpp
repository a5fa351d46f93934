// The cloud session's loop decisions, its outside world in the product, and
// the choice of stream for a session (the steps over a connection are in
// session_loop.hpp).
#include "cloud/wss.hpp"

#include <utility>

#include <fmt/format.h>

#include "cloud/cloud_url.hpp"
#include "cloud/execute.hpp"
#include "cloud/session.hpp"
#include "tally/discovery.hpp"

namespace vemra::cloud {

namespace asio = boost::asio;
using asio::awaitable;

LoopAction on_text_frame(std::string_view text) {
  auto decoded = decode_server_message(text);
  // Unlike during authentication, an undecodable message is not turned into an Error but into a
  // value that carries the reason.
  if (!decoded) return SkipFrame{decoded.error().message()};
  if (auto* cmd = std::get_if<TallyCommand>(&decoded.value())) return RunCommand{std::move(*cmd)};
  return IgnoreMessage{};
}

Source pick_source(bool frame_ready, bool heartbeat_ready, bool coin) {
  if (frame_ready && heartbeat_ready) return coin ? Source::Connection : Source::Heartbeat;
  if (frame_ready) return Source::Connection;
  if (heartbeat_ready) return Source::Heartbeat;
  return Source::None;
}

std::string silence_text(std::chrono::seconds silent) {
  return fmt::format("nothing heard from the cloud service for {} s, not even an answer to a ping: "
                     "the connection is taken for lost",
                     silent.count());
}

SessionEnv product_env(asio::any_io_executor workers) {
  SessionEnv env;
  env.workers = std::move(workers);
  env.discover = [](std::uint16_t port) { return tally::async_discover_companies(port); };
  env.execute = [](const TallyCommand& cmd, std::uint16_t port, const store::StoreHandle& store) {
    return execute_command(cmd, port, store);
  };
  return env;
}

awaitable<Status> run_session(const CloudLinkHandles& handles, const SessionEnv& env) {
  auto parsed = parse_cloud_url(handles.config->cloud_url);
  if (!parsed) co_return parsed.error();
  const CloudUrl url = std::move(parsed).value();
  // Both sessions take url by reference; it lives in this coroutine's frame, which stays until the
  // awaited session has finished.
  if (!url.tls) co_return co_await run_plain_session(url, handles, env);
  co_return co_await run_tls_session(url, handles, env);
}

}  // namespace vemra::cloud
