// The errors of network steps, with a kind taken from the error code, so
// that callers decide on the kind and never on the text.
#pragma once

#include <chrono>
#include <string>

#include <boost/system/error_code.hpp>

#include "core/result.hpp"

namespace vemra::net {

ErrorKind kind_of(const boost::system::error_code& ec);

// A failed step as an error: the code's own text with its kind.
Error error_of(const boost::system::error_code& ec);

// The peer ended the connection without a close frame.
bool is_end_of_stream(const boost::system::error_code& ec);

// A time limit as texts name it: whole seconds as "N s", anything else in ms.
std::string format_limit(std::chrono::steady_clock::duration d);

}  // namespace vemra::net
