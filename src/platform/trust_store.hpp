// The current user's store of trusted certificates, which browsers consult.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/result.hpp"
#include "platform/process.hpp"

namespace vemra::platform {

// How the store is named to the user, e.g. "Windows user trust store".
std::string_view user_trust_store_name();

// Adds `cert` to the user's trust store as a trusted root for TLS servers by
// running the platform's certutil through `run`. Returns the output of the
// last tool run (a non-zero exit code means the certificate was not added),
// or the error of a tool that could not be started.
Result<CommandOutput> add_to_user_trust_store(const std::filesystem::path& cert, const CommandRunner& run);

}  // namespace vemra::platform
