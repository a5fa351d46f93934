// The way to the cloud service, hop by hop: the name, the proxy, TCP, TLS,
// the WebSocket upgrade and the real challenge-response, each its own check.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/proxy.hpp"
#include "cloud/cloud_url.hpp"
#include "core/vendor.hpp"
#include "doctor/check.hpp"
#include "identity/identity.hpp"
#include "platform/system_proxy.hpp"

namespace vemra::doctor {

struct CloudInputs {
  std::string cloud_url;
  std::string cloud_proxy;
  // Nothing when the identity could not be loaded: no authentication then.
  const identity::ConnectorIdentity* identity = nullptr;
  // Asked just before authenticating: true when no connector runs for this
  // user and none can start until the checks are over (the caller holds the
  // instance lock). A running connector has its own session, and the doctor
  // must not open a second one beside it.
  std::function<bool()> claim_session = [] { return true; };
  std::chrono::milliseconds step_limit{15000};
  std::function<platform::SystemProxySettings()> system = platform::system_proxy_settings;
};

// cloud_dns, proxy, cloud_tcp, cloud_tls, cloud_websocket, cloud_auth.
std::vector<Check> check_cloud(const CloudInputs& in);

// --- Shared by the probe's two stream types ---------------------------------

enum Step { DNS, PROXY, TCP, TLS, WEBSOCKET, AUTH, STEP_COUNT };
using CloudSteps = std::array<Check, STEP_COUNT>;

// Marks every step from `from` on as not tried, saying why.
void skip_from(CloudSteps& steps, Step from, const std::string& why);

struct ProbeInput {
  cloud::CloudUrl url;
  std::string cloud_url;  // as written in the settings
  std::optional<net::ProxyServer> proxy;
  std::string proxy_origin;  // "the cloud_proxy setting", "the system's setting"
  const identity::ConnectorIdentity* identity = nullptr;
  std::function<bool()> claim_session;
  std::chrono::milliseconds step_limit{15000};
};

// Run the steps from DNS on over a plain or a TLS WebSocket.
void run_plain_probe(const ProbeInput& in, CloudSteps& steps);
void run_tls_probe(const ProbeInput& in, CloudSteps& steps);

// The time an HTTP Date header names (IMF-fixdate, "Sun, 06 Nov 1994
// 08:49:37 GMT"), or nothing for anything else.
std::optional<std::chrono::system_clock::time_point> parse_http_date(std::string_view text);

// "the computer's clock is 3 s behind the server's" and the like.
std::string clock_offset_text(std::chrono::system_clock::time_point local, std::chrono::system_clock::time_point server);

// What to do when the cloud service refuses this connector: where it is
// registered.
std::string registration_hint(const std::string& cloud_url, const identity::ConnectorIdentity& identity);

}  // namespace vemra::doctor
