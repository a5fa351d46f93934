// The opening of a session as named steps, which the session runs and the
// doctor times through an observer: net's resolve, connect and (through a
// proxy) tunnel, then TLS (its set-up and handshake, wss only), the
// WebSocket upgrade, and authentication. Each kind of stream's steps are
// compiled once, in opening_plain.cpp and opening_tls.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>  // before Asio: its awaitable.hpp uses std::exchange

#include <boost/asio/awaitable.hpp>

#include "cloud/cloud_url.hpp"
#include "cloud/connection.hpp"
#include "cloud/session_env.hpp"
#include "core/result.hpp"
#include "identity/identity.hpp"
#include "net/connect.hpp"
#include "net/observer.hpp"
#include "net/proxy.hpp"

namespace vemra::cloud {

// The steps after net's, in their order.
inline constexpr std::string_view STEP_TLS_SETUP = "tls_setup";  // server name and host check
inline constexpr std::string_view STEP_TLS = "tls";              // the TLS handshake
inline constexpr std::string_view STEP_UPGRADE = "upgrade";      // the WebSocket handshake
inline constexpr std::string_view STEP_AUTHENTICATE = "authenticate";

struct OpeningOptions {
  // The session: one deadline for the whole opening, named in its errors.
  // The doctor: a limit for each step.
  net::Deadlines limits;
  // Set after connecting: how long written data may stay unacknowledged.
  std::optional<std::chrono::seconds> unacknowledged_limit;
  std::uint64_t read_message_limit = READ_MESSAGE_LIMIT;
  net::OpeningObserver* observer = nullptr;
};

template <typename Ws>
struct Opening {
  // Connects (directly or through `proxy`), secures (wss) and upgrades
  // `conn`, ready for authentication. The error is the one the session
  // reports; the observer sees each step's own code.
  static boost::asio::awaitable<Status> open(Connection<Ws>& conn, const CloudUrl& url,
                                             const std::optional<net::ProxyServer>& proxy,
                                             const OpeningOptions& options);

  // Authentication, strictly in order: who the connector is, the challenge,
  // the signed nonce, the verdict.
  static boost::asio::awaitable<Status> authenticate(Connection<Ws>& conn,
                                                     const identity::ConnectorIdentity& identity,
                                                     const OpeningOptions& options);

 private:
  static boost::asio::awaitable<Status> exchange(Connection<Ws>& conn, const identity::ConnectorIdentity& identity,
                                                 const OpeningOptions& options);
};

extern template struct Opening<PlainWs>;
extern template struct Opening<TlsWs>;

}  // namespace vemra::cloud
