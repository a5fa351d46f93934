// The connection over WebSocket in TLS, compiled here once.
#include "cloud/connection.hpp"

namespace vemra::cloud {

template class Connection<TlsWs>;

}  // namespace vemra::cloud
