// The table of system-worded advice.
#include "doctor/fixes.hpp"

#include <array>

#include <fmt/format.h>

namespace vemra::doctor {
namespace {

// Holds advice as one row for each fix with a wording for each system, and fix_text picks the row,
// then the wording, then puts the subject in. The texts are format strings, so a literal brace in
// one must be doubled.
struct FixWords {
  Fix fix;
  std::string_view linux_text;
  std::string_view windows_text;
};

// "{0}" is the subject. Windows users find things in Explorer, the Start
// menu and a command prompt; Linux users in a shell.
constexpr std::array<FixWords, 4> k_fixes{{
    {Fix::StartConnector, "start the connector once",
     "start the connector once from the Start menu (Vemra AI Tally Connector)"},
    {Fix::OwnerOnlyAccess, "chmod 700 the directory, chmod 600 its files",
     "in Explorer, right-click the folder {0} → Properties → Security → Advanced → Disable inheritance → "
     "\"Remove all inherited permissions\", then add your own account with Full control and tick \"Replace all "
     "child object permission entries\"; or in a command prompt: icacls \"{0}\" /inheritance:r /grant:r "
     "\"%USERNAME%:(OI)(CI)F\" /T"},
    {Fix::TrustedRoots, "the system's trusted store",
     "Windows' trusted root certificates (certmgr.msc → Trusted Root Certification Authorities)"},
    {Fix::FindPortHolder, "ss -ltnp 'sport = :{0}' shows which program it is",
     "in a command prompt, netstat -ano | findstr :{0} shows its process id, which Task Manager's Details tab "
     "names"},
}};

}  // namespace

std::string fix_text(Fix fix, platform::System system, std::string_view subject) {
  for (const FixWords& f : k_fixes) {
    if (f.fix != fix) continue;
    const std::string_view text = system == platform::System::Windows ? f.windows_text : f.linux_text;
    // The format is known only at run time, so a malformed text throws here instead of failing to
    // compile. On Linux, FindPortHolder with "9100" gives "ss -ltnp 'sport = :9100' shows which
    // program it is"; texts without {0} ignore the subject.
    return fmt::format(fmt::runtime(text), subject);
  }
  // Reached only by a Fix that has no row in the table.
  return {};
}

std::string fix_text(Fix fix, std::string_view subject) { return fix_text(fix, platform::this_system(), subject); }

}  // namespace vemra::doctor
