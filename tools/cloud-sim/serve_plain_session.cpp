// Authenticated sessions over ws: what the connector sends and what is
// sent to it.
#include "cloud-sim/server_impl.hpp"

namespace vemra::cloud_sim {

template awaitable<void> Server::run_authenticated(std::shared_ptr<PlainWs>, std::size_t, std::string);

}  // namespace vemra::cloud_sim
