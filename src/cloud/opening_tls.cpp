// The opening's steps over WebSocket in TLS (wss://), compiled here once.
#include "cloud/opening_steps.hpp"

namespace vemra::cloud {

template struct Opening<TlsWs>;

}  // namespace vemra::cloud
