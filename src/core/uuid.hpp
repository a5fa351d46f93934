// Random identifiers for things the connector names itself: its id and the
// local agent's pairing token.
#pragma once

#include <string>

#include "core/result.hpp"

namespace vemra {

// A random version 4 UUID in lower-case hyphenated form, drawn from
// OpenSSL's generator; an error when that has no working random source.
Result<std::string> new_uuid_v4();

}  // namespace vemra
