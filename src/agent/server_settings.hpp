// What an AgentServer is given besides its sockets and TLS: the deadlines
// and sizes of its network steps, and the hook that runs a Tally call.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

#include <boost/asio/any_io_executor.hpp>

#include "agent/router.hpp"

namespace vemra::agent {

// Deadlines and sizes of every network step; the defaults are the product's.
struct ServerLimits {
  std::chrono::milliseconds handshake{10000};  // the whole TLS handshake
  std::chrono::milliseconds idle{30000};       // waiting for (the whole head of) the next request
  std::chrono::milliseconds body{60000};       // receiving one request body
  std::chrono::milliseconds write{60000};      // sending one answer
  std::size_t h2_max_streams = 100;            // concurrent HTTP/2 streams per connection
  // Tally calls running at once for one HTTP/2 connection; the streams
  // beyond them wait, in arrival order, until a call ends.
  std::size_t h2_max_calls = 8;
  // After an HTTP/1.1 connection's last answer the client may still be
  // sending a body it wrote without waiting; that much is read and dropped
  // (a whole refused body, with room to spare) for at most that long, so the
  // client gets to read the answer before the connection closes.
  std::chrono::milliseconds drain_time{5000};
  std::size_t drain_bytes = BODY_LIMIT + 4 * 1024 * 1024;
  // Connections open at once; further clients wait in the listen queue.
  std::size_t max_connections = 512;
};

// Receives the final answer of a Tally call.
using TallyDone = std::function<void(Response)>;

// Ends a Tally call whose client has gone: the call stops at once and its
// `done` is never called. Only on the connection's thread; empty when there
// is nothing to stop.
using TallyCancel = std::function<void()>;

// Starts a Tally call without holding up the network thread it is called on
// and hands the answer (tally_ok, tally_failed; the connection adds the CORS
// headers) to `done` through `executor` (the connection's), once, never
// before the hook has returned, unless the returned TallyCancel is called
// first. An exception thrown by the hook is answered 500
// "internal error: ...".
using TallyHook = std::function<TallyCancel(const boost::asio::any_io_executor& executor, const RequestHead& head,
                                            TallyCall call, TallyDone done)>;

}  // namespace vemra::agent
