// The current user's store of trusted certificates, which browsers consult.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/result.hpp"
#include "platform/process.hpp"

namespace vemra::platform {

// How the store is named to the user, e.g. "Windows user trust store".
std::string_view user_trust_store_name();

// Adds `cert`, a self-signed server certificate, to the user's trust store
// as trusted for that server by running the platform's certutil (on
// Windows the system folder's certutil.exe by its full path) through
// `run`. Returns the output of the last tool run (a non-zero exit code means
// the certificate was not added), or the error of a tool that could not be
// started.
Result<CommandOutput> add_to_user_trust_store(const std::filesystem::path& cert, const CommandRunner& run);

// Takes a certificate that add_to_user_trust_store put in out of the store
// again: on Windows the one with the SHA-1 `thumbprint` (40 hexadecimal
// digits); in the NSS database every entry under the agent's nickname, all of
// them added by this program, so it is called before a successor is added.
// Returns the output of the last tool run, with exit code 0 once no such
// entry is left (also when there was none), or the error of a tool that
// could not be started.
Result<CommandOutput> remove_from_user_trust_store(std::string_view thumbprint, const CommandRunner& run);

}  // namespace vemra::platform
