// The cloud session: one WebSocket connection to the cloud service, from the
// opening (opening.hpp) through authentication to the message loop that
// runs commands and forwards heartbeats. Here: the loop's pure decisions and
// the session's entry point.
#pragma once

#include <string>
#include <string_view>
#include <utility>  // before Asio: its awaitable.hpp uses std::exchange
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "cloud/messages.hpp"
#include "cloud/session_env.hpp"
#include "core/result.hpp"

namespace vemra::cloud {

// What a text frame means once authenticated.
struct RunCommand {
  TallyCommand command;
};
struct IgnoreMessage {};  // a challenge or verdict after authentication
struct SkipFrame {
  std::string error;  // the decode error
};
using LoopAction = std::variant<RunCommand, IgnoreMessage, SkipFrame>;
LoopAction on_text_frame(std::string_view text);

// Which ready source the message loop serves next; `coin` breaks the tie so
// neither source can starve the other.
enum class Source { None, Connection, Heartbeat };
Source pick_source(bool frame_ready, bool heartbeat_ready, bool coin);

// One session on the calling coroutine's executor, which must be driven by
// a single thread. Completes with a value when the server closed the
// connection, or with the error that ended it.
boost::asio::awaitable<Status> run_session(const CloudLinkHandles& handles, const SessionEnv& env);

}  // namespace vemra::cloud
