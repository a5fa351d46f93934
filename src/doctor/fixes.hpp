// The doctor's advice where what to do differs between systems: one table,
// a text for each system, chosen for the system the doctor runs on. The
// check details put these texts into their own sentences.
#pragma once

#include <string>
#include <string_view>

#include "platform/program_info.hpp"

namespace vemra::doctor {

enum class Fix {
  StartConnector,   // how to start the connector once
  OwnerOnlyAccess,  // how to take other users' access to the data directory (the subject) away
  TrustedRoots,     // where a root certificate must be for the system to trust it
  FindPortHolder,   // how to see which program listens on a port (the subject)
};

// The text of `fix` for `system`, with `subject` (a path, a port) put where
// the text names it.
std::string fix_text(Fix fix, platform::System system, std::string_view subject = {});

// The same for the system the doctor runs on.
std::string fix_text(Fix fix, std::string_view subject = {});

}  // namespace vemra::doctor
