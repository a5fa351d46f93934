// Linux: the user's NSS database ($HOME/.pki/nssdb), which Chromium and
// Firefox read, managed with NSS's certutil.
#include "platform/trust_store.hpp"

#include <cstdlib>
#include <system_error>

namespace vemra::platform {
namespace {

constexpr std::string_view k_nickname = "Vemra AI Tally Connector local agent";

std::filesystem::path nss_db_dir() {
  const char* home = std::getenv("HOME");
  const std::filesystem::path base = (home != nullptr && *home != '\0') ? home : ".";
  return base / ".pki" / "nssdb";
}

}  // namespace

std::string_view user_trust_store_name() { return "user NSS trust store"; }

Result<CommandOutput> add_to_user_trust_store(const std::filesystem::path& cert, const CommandRunner& run) {
  const auto db = nss_db_dir();
  const std::string db_arg = "sql:" + db.string();
  if (!std::filesystem::exists(db / "cert9.db")) {
    std::error_code ec;
    std::filesystem::create_directories(db, ec);
    if (ec) return Error{ec.message()};
    auto created = run(Command{"certutil", {"-N", "--empty-password", "-d", db_arg}});
    if (!created || created->exit_code != 0) return created;
  }
  // "C,," trusts the certificate as an issuer of TLS server certificates,
  // which is what a self-signed server certificate needs.
  return run(Command{"certutil", {"-A", "-d", db_arg, "-t", "C,,", "-n", std::string{k_nickname}, "-i", cert.string()}});
}

}  // namespace vemra::platform
