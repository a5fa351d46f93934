// Windows: the current user's "Root" certificate store, which Edge, Chrome
// and the system's own TLS trust, managed with the system's certutil.
#include "platform/trust_store.hpp"

#include "core/utf8_path.hpp"

namespace vemra::platform {

std::string_view user_trust_store_name() { return "Windows user trust store"; }

Result<CommandOutput> add_to_user_trust_store(const std::filesystem::path& cert, const CommandRunner& run) {
  // -f replaces an earlier copy of the same certificate instead of failing.
  // Windows asks the user to confirm a new root, so this may wait for them.
  // A self-signed end-entity certificate in Root is trusted for itself only.
  return run(Command{"certutil", {"-user", "-f", "-addstore", "Root", utf8_of(cert)}});
}

Result<CommandOutput> remove_from_user_trust_store(std::string_view thumbprint, const CommandRunner& run) {
  // -store only lists (no prompt) and fails when no certificate has the
  // thumbprint, say the user removed it already: then nothing is left to do.
  auto listed = run(Command{"certutil", {"-user", "-store", "Root", std::string{thumbprint}}});
  if (!listed) return listed;
  if (listed->exit_code != 0) return CommandOutput{0, "", ""};
  // Windows asks the user to confirm the removal too.
  return run(Command{"certutil", {"-user", "-delstore", "Root", std::string{thumbprint}}});
}

}  // namespace vemra::platform
