// Linux: the user's NSS database ($HOME/.pki/nssdb), which Chromium and
// Firefox read, managed with NSS's certutil.
#include "platform/trust_store.hpp"

#include <cstdlib>
#include <system_error>

namespace vemra::platform {
namespace {

constexpr std::string_view k_nickname = "Vemra AI Tally Connector local agent";

// Each certutil -D takes one certificate; earlier versions could leave a few
// under the nickname. More than this means the deletions do not take.
constexpr int k_max_removals = 16;

std::filesystem::path nss_db_dir() {
  const char* home = std::getenv("HOME");
  const std::filesystem::path base = (home != nullptr && *home != '\0') ? home : ".";
  return base / ".pki" / "nssdb";
}

std::string db_argument(const std::filesystem::path& db) { return "sql:" + db.string(); }

}  // namespace

std::string_view user_trust_store_name() { return "user NSS trust store"; }

Result<CommandOutput> add_to_user_trust_store(const std::filesystem::path& cert, const CommandRunner& run) {
  const auto db = nss_db_dir();
  const std::string db_arg = db_argument(db);
  if (!std::filesystem::exists(db / "cert9.db")) {
    std::error_code ec;
    std::filesystem::create_directories(db, ec);
    if (ec) return Error{ec.message()};
    auto created = run(Command{"certutil", {"-N", "--empty-password", "-d", db_arg}});
    if (!created || created->exit_code != 0) return created;
  }
  // "P,," trusts the certificate as the TLS server it names and as nothing
  // else: it is no issuer, so its key cannot vouch for other sites.
  return run(
      Command{"certutil", {"-A", "-d", db_arg, "-t", "P,,", "-n", std::string{k_nickname}, "-i", cert.string()}});
}

Result<CommandOutput> remove_from_user_trust_store(std::string_view /*thumbprint*/, const CommandRunner& run) {
  const auto db = nss_db_dir();
  if (!std::filesystem::exists(db / "cert9.db")) return CommandOutput{0, "", ""};
  const std::string db_arg = db_argument(db);
  for (int i = 0; i < k_max_removals; ++i) {
    // -L exits non-zero when no certificate has the nickname.
    auto listed = run(Command{"certutil", {"-L", "-d", db_arg, "-n", std::string{k_nickname}}});
    if (!listed) return listed;
    if (listed->exit_code != 0) return CommandOutput{0, "", ""};
    auto deleted = run(Command{"certutil", {"-D", "-d", db_arg, "-n", std::string{k_nickname}}});
    if (!deleted || deleted->exit_code != 0) return deleted;
  }
  return CommandOutput{1, "", "the certificate is still listed after " + std::to_string(k_max_removals) + " removals"};
}

}  // namespace vemra::platform
