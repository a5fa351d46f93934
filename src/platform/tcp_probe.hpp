// Whether something accepts TCP connections at a local address, asked with
// a plain connect that is closed at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace vemra::platform {

// Looks `host` up with the system resolver and tries each of its addresses
// in turn, each limited to `limit`; true as soon as one accepts. Nothing is
// sent, and the socket is closed straight away.
bool accepts_connections(const std::string& host, std::uint16_t port, std::chrono::milliseconds limit);

}  // namespace vemra::platform
