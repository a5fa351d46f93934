// Connections over wss: the authentication and what each plan does with it.
#include "cloud-sim/server_impl.hpp"

namespace vemra::cloud_sim {

template awaitable<void> Server::converse(std::shared_ptr<TlsWs>, std::size_t, const std::string&);

}  // namespace vemra::cloud_sim
