// Connections over ws: reading and sending one whole message.
#include "cloud-sim/server_impl.hpp"

namespace vemra::cloud_sim {

template awaitable<std::string> Server::read_text(PlainWs&);
template awaitable<void> Server::send(PlainWs&, std::string, bool);

}  // namespace vemra::cloud_sim
