// The pairing token that local callers present as a bearer token, and the
// check of the Authorization header against it.
#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace vemra::agent {

// Reads token.txt from `dir` (trimmed of Unicode white space), or creates it
// with a new random version 4 UUID when it is absent or blank. Prints one
// "[OK]   " line naming the file (never the token) to `out`. An unreadable or
// non-UTF-8 file is an error and is left alone.
Result<std::string> load_or_create_token(const std::filesystem::path& dir, std::ostream& out);
// The same in the connector's data directory, printing to standard output.
Result<std::string> load_or_create_token();


// True when `header` (the first Authorization header, if any) is made of
// visible ASCII and tab only and is exactly "Bearer " followed by `token`.
// The comparison takes the same time for every candidate of the token's length.
bool authorization_accepted(std::optional<std::string_view> header, std::string_view token);

}  // namespace vemra::agent
