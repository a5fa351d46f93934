// Linux: no elevated tokens (see platform.hpp).
#include "platform/platform.hpp"

namespace vemra::platform {

bool running_elevated() { return false; }

}  // namespace vemra::platform
