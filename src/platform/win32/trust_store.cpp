// Windows: the current user's "Root" certificate store, which Edge, Chrome
// and the system's own TLS trust, managed with the system's certutil.
#include "platform/trust_store.hpp"

#include <windows.h>

#include <string>

#include "core/utf8_path.hpp"
#include "platform/win32/utf.hpp"

namespace vemra::platform {
namespace {

// The system's own certutil.exe by its full path, never found through PATH:
// a folder earlier on PATH (or the working directory) could hold another
// program of that name, which would then run with the user's rights and
// decide what goes into the trust store.
Result<std::string> certutil() {
  std::wstring dir(MAX_PATH, L'\0');
  UINT n = ::GetSystemDirectoryW(dir.data(), static_cast<UINT>(dir.size()));
  if (n >= dir.size()) {
    dir.resize(n);
    n = ::GetSystemDirectoryW(dir.data(), static_cast<UINT>(dir.size()));
  }
  if (n == 0 || n >= dir.size()) return Error{"the system folder is unknown: " + win32::last_error_text()};
  dir.resize(n);
  return win32::narrow(dir) + "\\certutil.exe";
}

}  // namespace

std::string_view user_trust_store_name() { return "Windows user trust store"; }

Result<CommandOutput> add_to_user_trust_store(const std::filesystem::path& cert, const CommandRunner& run) {
  // -f replaces an earlier copy of the same certificate instead of failing.
  // Windows asks the user to confirm a new root, so this may wait for them.
  // A self-signed end-entity certificate in Root is trusted for itself only.
  auto tool = certutil();
  if (!tool) return std::move(tool).error();
  return run(Command{*tool, {"-user", "-f", "-addstore", "Root", utf8_of(cert)}});
}

Result<CommandOutput> remove_from_user_trust_store(std::string_view thumbprint, const CommandRunner& run) {
  // -store only lists (no prompt) and fails when no certificate has the
  // thumbprint, say the user removed it already: then nothing is left to do.
  auto tool = certutil();
  if (!tool) return std::move(tool).error();
  auto listed = run(Command{*tool, {"-user", "-store", "Root", std::string{thumbprint}}});
  if (!listed) return listed;
  if (listed->exit_code != 0) return CommandOutput{0, "", ""};
  // Windows asks the user to confirm the removal too.
  return run(Command{*tool, {"-user", "-delstore", "Root", std::string{thumbprint}}});
}

}  // namespace vemra::platform
