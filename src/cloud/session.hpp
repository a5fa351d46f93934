// A whole session on one kind of stream: plain WebSocket or WebSocket over
// TLS. Each is compiled in a file of its own.
#pragma once

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange

#include <boost/asio/awaitable.hpp>

#include "cloud/cloud_url.hpp"
#include "cloud/session_env.hpp"
#include "core/result.hpp"

namespace vemra::cloud {

boost::asio::awaitable<Status> run_plain_session(const CloudUrl& url, const CloudLinkHandles& handles,
                                                 const SessionEnv& env);
boost::asio::awaitable<Status> run_tls_session(const CloudUrl& url, const CloudLinkHandles& handles,
                                               const SessionEnv& env);

}  // namespace vemra::cloud
