// The opening's steps over a plain WebSocket (ws://), compiled here once.
#include "cloud/opening_steps.hpp"

namespace vemra::cloud {

template struct Opening<PlainWs>;

}  // namespace vemra::cloud
