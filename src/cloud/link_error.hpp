// The errors of the cloud connection's steps that are the cloud session's
// own: its opening's deadline and its read limit. The kinds and texts of
// failed network steps are net's.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <boost/system/error_code.hpp>

#include "core/result.hpp"
#include "net/errors.hpp"

namespace vemra::cloud {

using net::format_limit;
using net::is_end_of_stream;
using net::kind_of;

// A failed step as an error: the code's own text with its kind.
inline Error link_error(const boost::system::error_code& ec) { return net::error_of(ec); }

// A failed step before authentication. The one deadline that covers those
// steps (connecting, TLS and WebSocket handshakes, authentication) is named
// for what it limits rather than reported as a bare timeout.
Error opening_error(const boost::system::error_code& ec, std::chrono::steady_clock::duration time_limit);

// The WebSocket layer refuses a message once its declared length passes the
// limit, before reading it, so only the limit itself is known.
Error message_too_big(std::uint64_t limit);

}  // namespace vemra::cloud
