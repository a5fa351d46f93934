// Connections over wss: reading and sending one whole message.
#include "cloud-sim/server_impl.hpp"

namespace vemra::cloud_sim {

template awaitable<std::string> Server::read_text(TlsWs&);
template awaitable<void> Server::send(TlsWs&, std::string, bool);

}  // namespace vemra::cloud_sim
