// Connections over ws: the authentication and what each plan does with it.
#include "cloud-sim/server_impl.hpp"

namespace vemra::cloud_sim {

template awaitable<void> Server::converse(std::shared_ptr<PlainWs>, std::size_t, const std::string&);

}  // namespace vemra::cloud_sim
