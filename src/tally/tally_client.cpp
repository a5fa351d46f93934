// Tally's XML/HTTP gateway: a connect probe on localhost, then one POST
// through libcurl, then UTF-8 repair and XML clean-up of the answer.
#include "tally/tally_client.hpp"

#include <curl/curl.h>

#include <memory>
#include <string>

#include "platform/tcp_probe.hpp"
#include "tally/sanitize.hpp"

namespace vemra::tally {

TallyError TallyError::not_reachable(std::uint16_t port) {
  TallyError e;
  e.kind_ = Kind::NotReachable;
  e.port_ = port;
  return e;
}

TallyError TallyError::http_status(const std::string& url, long status) {
  TallyError e = http(url + ": status code " + std::to_string(status));
  e.status_ = status;
  return e;
}

TallyError TallyError::http(std::string description) {
  TallyError e;
  e.kind_ = Kind::Http;
  e.description_ = std::move(description);
  return e;
}

std::string TallyError::message() const {
  if (kind_ == Kind::NotReachable) {
    return "Tally is not reachable on port " + std::to_string(port_) + ". Is Tally Prime running?";
  }
  return "HTTP call to Tally failed: " + description_;
}

namespace {

// libcurl's global state must be set up once before any easy handle is made,
// and not concurrently with other libcurl calls; a function-local static gives
// both.
void ensure_curl_initialised() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)rc;
}

// An announced length above this is not reserved up front: the answer then
// grows as it arrives, so a wrong header cannot claim memory by itself.
constexpr curl_off_t MAX_RESERVE = curl_off_t{1} << 30;

// The answer as it arrives. Its storage is sized once from the announced
// length, when there is one, rather than grown by doubling: doubling holds
// the old and the new storage at once, up to three times a large answer.
// A gzip answer announces its compressed length, which only starts it off.
struct Body {
  CURL* handle = nullptr;
  std::string text;
  bool sized = false;
};

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& body = *static_cast<Body*>(user);
  if (!body.sized) {
    body.sized = true;
    curl_off_t length = -1;
    if (curl_easy_getinfo(body.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0 &&
        length <= MAX_RESERVE) {
      body.text.reserve(static_cast<std::size_t>(length));
    }
  }
  body.text.append(data, size * count);
  return size * count;
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

Result<std::string, TallyError> TallyClient::post_xml(std::string_view xml, std::uint16_t port) const {
  if (!platform::accepts_connections("localhost", port, limits_.probe_connect)) return TallyError::not_reachable(port);

  ensure_curl_initialised();
  const std::unique_ptr<CURL, CurlDeleter> curl{curl_easy_init()};
  if (!curl) return TallyError::http("could not create an HTTP client");

  // The URL as curl normalises it; the status-code text quotes it.
  const std::string url = "http://localhost:" + std::to_string(port) + "/";

  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: text/xml");
  // Without this curl waits up to a second for "100 Continue" before sending
  // bodies over 1 MiB; Tally never sends one.
  headers = curl_slist_append(headers, "Expect:");
  const std::unique_ptr<curl_slist, SlistDeleter> header_guard{headers};

  Body body;
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* h = curl.get();
  body.handle = h;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Tally is local: an http_proxy from the environment must not divert it.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, xml.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(xml.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits_.exchange.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits_.connect.count()));
  // Error statuses end the transfer before their body is read.
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  // Timeouts must not rely on SIGALRM: several threads call this at once.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &append_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);

  const CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_HTTP_RETURNED_ERROR) {
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    return TallyError::http_status(url, status);
  }
  if (rc != CURLE_OK) {
    std::string description = curl_easy_strerror(rc);
    if (errbuf[0] != '\0') description += std::string{" ("} + errbuf + ")";
    return TallyError::http(std::move(description));
  }
  // Repairing takes the answer over without a copy when it is well-formed,
  // and the clean-up works in place on the answer it then owns.
  return sanitize_xml_owned(repair_utf8(std::move(body.text)));
}

}  // namespace vemra::tally
