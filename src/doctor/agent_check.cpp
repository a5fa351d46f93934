// The agent check: a connect probe, then /health through libcurl with the
// connector's cert.pem as the only trusted certificate.
#include "doctor/agent_check.hpp"

#include <curl/curl.h>

#include <memory>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/router.hpp"
#include "core/utf8_path.hpp"
#include "platform/tcp_probe.hpp"

namespace vemra::doctor {
namespace {

struct CurlFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto& body = *static_cast<std::string*>(user);
  // /health is a few bytes; a holder that streams without end is cut off.
  if (body.size() > 65536) return 0;
  body.append(data, size * count);
  return size * count;
}

HealthAnswer ask_health(const AgentInputs& in, const std::filesystem::path& cert) {
  static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)init;
  const std::unique_ptr<CURL, CurlFree> curl{curl_easy_init()};
  if (!curl) return {HealthAnswer::Kind::Failed, "could not create an HTTP client"};
  CURL* h = curl.get();
  const std::string url = fmt::format("https://127.0.0.1:{}/health", in.port);
  const std::string ca = utf8_of(cert);
  std::string body;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROXY, "");  // the agent is local: no proxy from the environment
  curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(in.limit.count()));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  const CURLcode rc = curl_easy_perform(h);
  const std::string why = errbuf[0] != '\0' ? std::string{errbuf} : std::string{curl_easy_strerror(rc)};
  if (rc == CURLE_PEER_FAILED_VERIFICATION) return {HealthAnswer::Kind::Untrusted, why};
  if (rc != CURLE_OK) return {HealthAnswer::Kind::Failed, why};
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return judge_health(status, body);
}

bool file_exists(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

}  // namespace

HealthAnswer judge_health(long status, const std::string& body) {
  if (status == 200) {
    const auto j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_object() && j.value("ok", false) == true && j.value("service", "") == agent::SERVICE_NAME) {
      return {HealthAnswer::Kind::Agent, j.value("version", "?")};
    }
  }
  return {HealthAnswer::Kind::OtherAnswer, fmt::format("/health answered HTTP {}", status)};
}

Check check_agent(const AgentInputs& in) {
  Check c{"agent", Outcome::Skip, {}, {}};
  if (!in.legacy_https) {
    c.detail = "legacy_https = false: the connector runs no local agent";
    return c;
  }
  const std::string address = fmt::format("127.0.0.1:{}", in.port);
  const auto cert = in.dir / "cert.pem";
  const bool have_cert = file_exists(cert) && file_exists(in.dir / "key.pem");
  const bool trusted = file_exists(in.dir / "cert_trusted.flag");
  const std::string files =
      have_cert ? fmt::format("cert.pem and key.pem present, {}",
                              trusted ? "trusted (cert_trusted.flag)"
                                      : "not trusted yet (browsers warn; the connector tries again at its next start)")
                : "no cert.pem and key.pem yet (the agent makes them at its first start)";

  if (!platform::accepts_connections("127.0.0.1", in.port, in.limit)) {
    if (in.connector_running) {
      c.outcome = Outcome::Fail;
      c.detail = fmt::format("the connector runs, but nothing listens on {}: its agent did not start; the ERROR "
                             "line of vemra_tally::agent in connector.log says why; {}",
                             address, files);
    } else {
      c.outcome = Outcome::Pass;
      c.detail = fmt::format("{} is free for the agent, which starts with the connector; {}", address, files);
    }
    return c;
  }
  const HealthAnswer health = have_cert ? ask_health(in, cert) : HealthAnswer{HealthAnswer::Kind::Failed, "no cert.pem to check it against"};
  if (health.kind == HealthAnswer::Kind::Agent && in.connector_running) {
    c.outcome = Outcome::Pass;
    c.detail = fmt::format("{} is held by the running connector: /health over HTTPS ok (agent {}); {}", address,
                           health.detail, files);
    return c;
  }
  c.outcome = Outcome::Fail;
  if (health.kind == HealthAnswer::Kind::Agent) {
    c.detail = fmt::format("a connector's agent holds {}, but no connector runs for this user (another user's "
                           "connector?): only one agent can serve the port; set legacy_https = false for one of "
                           "them; {}",
                           address, files);
  } else {
    const std::string what = health.kind == HealthAnswer::Kind::Untrusted
                                 ? "its certificate is not this connector's cert.pem: " + health.detail
                                 : health.detail;
    c.detail = fmt::format("another program holds {} ({}): the connector's agent cannot start while it does; stop "
                           "that program, or set legacy_https = false; {}",
                           address, what, files);
  }
  return c;
}

}  // namespace vemra::doctor
