// Windows: the current user's "Root" certificate store, which Edge, Chrome
// and the system's own TLS trust, managed with the system's certutil.
#include "platform/trust_store.hpp"

#include "core/utf8_path.hpp"

namespace vemra::platform {

std::string_view user_trust_store_name() { return "Windows user trust store"; }

Result<CommandOutput> add_to_user_trust_store(const std::filesystem::path& cert, const CommandRunner& run) {
  // -f replaces an earlier copy of the same certificate instead of failing.
  // Windows asks the user to confirm a new root, so this may wait for them.
  return run(Command{"certutil", {"-user", "-f", "-addstore", "Root", utf8_of(cert)}});
}

}  // namespace vemra::platform
