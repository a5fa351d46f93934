// The errors of the cloud connection's steps, with a kind taken from the
// error code, so that callers decide on the kind and never on the text.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <boost/system/error_code.hpp>

#include "core/result.hpp"

namespace vemra::cloud {

ErrorKind kind_of(const boost::system::error_code& ec);

// A failed step as an error: the code's own text with its kind.
Error link_error(const boost::system::error_code& ec);

// A failed step before authentication. The one deadline that covers those
// steps (connecting, TLS and WebSocket handshakes, authentication) is named
// for what it limits rather than reported as a bare timeout.
Error opening_error(const boost::system::error_code& ec, std::chrono::steady_clock::duration time_limit);

// The peer ended the connection without a close frame.
bool is_end_of_stream(const boost::system::error_code& ec);

// A limit for messages: whole seconds as "N s", anything else in ms.
std::string format_limit(std::chrono::steady_clock::duration d);

// The WebSocket layer refuses a message once its declared length passes the
// limit, before reading it, so only the limit itself is known.
Error message_too_big(std::uint64_t limit);

}  // namespace vemra::cloud
