// The agent's routes, the token check in front of the protected ones, CORS
// and the JSON answers.
#include "agent/router.hpp"

#include <array>
#include <charconv>

#include <nlohmann/json.hpp>

#include "agent/auth.hpp"
#include "core/text.hpp"
#include "core/vendor.hpp"

namespace vemra::agent {
namespace {

// The local development servers' origins are in development builds only
// (VEMRA_DEV_ORIGINS), not even present in a release build: any program of
// any user on the machine can serve a page on those ports, and the user's
// own browser, visiting it, would let it pair.
#if VEMRA_DEV_ORIGINS
constexpr std::array<std::string_view, WEB_APP_ORIGINS.size() + 3> k_origins = {
    WEB_APP_ORIGINS[0],      WEB_APP_ORIGINS[1],      WEB_APP_ORIGINS[2], WEB_APP_ORIGINS[3],
    "http://localhost:3000", "http://localhost:5173", "http://127.0.0.1:3000",
};
#else
constexpr auto k_origins = WEB_APP_ORIGINS;
#endif

constexpr std::string_view k_vary = "origin, access-control-request-method, access-control-request-headers";

// Bytes that are not valid UTF-8 become U+FFFD in the output; with the default strict handler
// dump() would throw on them.
std::string json_text(const nlohmann::json& j) {
  // nlohmann's object keeps its keys sorted; dump() without indent is compact.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Response json_ok(nlohmann::json j) {
  return Response{200, {{"content-type", "application/json"}}, json_text(j)};
}

Response finished(const AgentState& state, const RequestHead& head, Response r) {
  add_cors_headers(state, head, r);
  return r;
}

Response preflight(const AgentState& state, const RequestHead& head) {
  Response r{200, {}, {}};
  add_cors_headers(state, head, r);
  r.headers.push_back({"access-control-allow-methods", "GET,POST"});
  r.headers.push_back({"access-control-allow-headers", "authorization,content-type"});
  r.headers.push_back({"access-control-max-age", "3600"});
  return r;
}

Response method_not_allowed(std::string_view allow) {
  return Response{405, {{"allow", std::string{allow}}}, {}};
}

bool is_get_or_head(std::string_view method) { return method == "GET" || method == "HEAD"; }

}  // namespace

// The view points into this head's own strings, so it must not outlive the head or a change to its
// headers.
std::optional<std::string_view> RequestHead::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (ascii_iequals(h.name, name)) return std::string_view{h.value};
  }
  return std::nullopt;
}

// Without a '?' find gives npos and substr keeps the whole target. "/tally?port=9001" gives
// "/tally", while "/tally/" stays as it is and matches no route.
std::string_view RequestHead::path() const {
  const std::string_view t{target};
  return t.substr(0, t.find('?'));
}

std::optional<std::string_view> RequestHead::query() const {
  const std::string_view t{target};
  const auto q = t.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  // A target ending in '?' gives an empty query, which is distinct from nullopt for no '?' at all.
  return t.substr(q + 1);
}

bool PeerUser::same_user() {
  // The outer optional records that the lookup has run, the inner one what it said. An unknown
  // owner is therefore remembered too and not looked up again.
  if (!answer_) answer_ = lookup_ ? lookup_() : std::nullopt;
  return answer_->value_or(false);
}

bool development_origins_allowed() { return k_origins.size() > WEB_APP_ORIGINS.size(); }

OriginList allowed_origins() { return k_origins; }

bool origin_allowed(std::string_view origin, OriginList allowed) {
  if (!visible_ascii_or_tab(origin)) return false;
  for (const auto o : allowed) {
    if (origin == o) return true;
  }
  return false;
}

void add_cors_headers(const AgentState& state, const RequestHead& head, Response& response) {
  if (auto origin = head.header("origin"); origin && origin_allowed(*origin, state.origins)) {
    response.headers.push_back({"access-control-allow-origin", std::string{*origin}});
  }
  response.headers.push_back({"vary", std::string{k_vary}});
}

Response json_error(unsigned status, std::string_view message) {
  return Response{status, {{"content-type", "application/json"}},
                  json_text({{"error", message}, {"ok", false}})};
}

std::variant<Response, ReadBody> on_head(const AgentState& state, const RequestHead& head, PeerUser& peer) {
  // Preflights are answered before any route or token check.
  if (head.method == "OPTIONS") return preflight(state, head);

  const std::string_view path = head.path();
  // The token, and everything it unlocks, is for the user's own programs
  // only: another account on the machine must not pair, nor post to Tally
  // even with a token it has learnt some other way.
  if ((path == "/pair" || path == "/tally") && !peer.same_user()) {
    return finished(state, head, json_error(403, OTHER_USER_MESSAGE));
  }
  if (path == "/health" || path == "/pair") {
    if (!is_get_or_head(head.method)) return finished(state, head, method_not_allowed("GET,HEAD"));
    if (path == "/health") {
      return finished(state, head, json_ok({{"ok", true}, {"service", SERVICE_NAME}, {"version", AGENT_VERSION}}));
    }
    return finished(state, head, json_ok({{"ok", true}, {"token", *state.token}, {"version", AGENT_VERSION}}));
  }

  // Everything else, unknown paths included, needs the token first.
  if (!authorization_accepted(head.header("authorization"), *state.token)) {
    return finished(state, head, json_error(401, "missing or invalid Authorization: Bearer <token> header"));
  }
  if (head.content_length && *head.content_length > BODY_LIMIT) {
    return body_rejected(state, head, true, "length limit exceeded");
  }
  if (path == "/tally") {
    if (head.method == "POST") return ReadBody{};
    return finished(state, head, method_not_allowed("POST"));
  }
  return finished(state, head, Response{404, {}, {}});
}

std::variant<Response, TallyCall> on_body(const AgentState& state, const RequestHead& head, std::string body) {
  const auto content_type = head.header("content-type");
  if (!content_type || !visible_ascii_or_tab(*content_type) ||
      !(content_type->starts_with("text/xml") || content_type->starts_with("application/xml"))) {
    return finished(state, head, json_error(415, "Content-Type must be text/xml or application/xml"));
  }
  if (body.empty()) return finished(state, head, json_error(400, "request body must not be empty"));
  if (!is_valid_utf8(body)) return finished(state, head, json_error(400, "request body must be valid UTF-8 XML"));
  return TallyCall{std::move(body), query_port(head.query(), state.tally_port)};
}

Response body_rejected(const AgentState& state, const RequestHead& head, bool too_large, std::string_view reason) {
  return finished(state, head,
                  Response{too_large ? 413u : 400u,
                           {{"content-type", "text/plain; charset=utf-8"}},
                           "Failed to buffer the request body: " + std::string{reason}});
}

Response head_rejected(bool too_large, std::string_view reason) {
  Response r = too_large ? json_error(431, "request head too large")
                         : json_error(400, "malformed request: " + std::string{reason});
  r.headers.push_back({"vary", std::string{k_vary}});
  return r;
}

Response tally_ok(std::string text) {
  return Response{200, {{"content-type", "text/xml; charset=utf-8"}}, std::move(text)};
}

Response tally_failed(unsigned status, std::string_view message) { return json_error(status, message); }

// The returned views point into `head`, whose buffer must outlive them.
std::vector<std::string_view> raw_field_values(std::string_view head, std::string_view name) {
  constexpr std::string_view k_crlf = "\r\n";
  std::vector<std::string_view> values;
  // The first line is the request line; the fields end at an empty line.
  std::size_t pos = head.find(k_crlf);
  while (pos != std::string_view::npos) {
    pos += k_crlf.size();
    if (pos >= head.size() || head.substr(pos).starts_with(k_crlf)) break;
    // A line break followed by a blank continues the same field.
    std::size_t end = pos;
    for (;;) {
      end = head.find(k_crlf, end);
      // Looks at the character after the line break: in "A: x\r\n y\r\nB: z" the first break is
      // followed by a blank, so the value of A is "x\r\n y". The size test comes first to keep the
      // index in range.
      if (end == std::string_view::npos || end + 2 >= head.size() || (head[end + 2] != ' ' && head[end + 2] != '\t')) {
        break;
      }
      end += k_crlf.size();
    }
    const std::string_view line = head.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (const auto colon = line.find(':'); colon != std::string_view::npos && ascii_iequals(line.substr(0, colon), name)) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      values.push_back(value);
    }
    // Leaves pos on the line break that ended the field, or at npos after an unterminated last
    // line, which ends the loop.
    pos = end;
  }
  return values;
}

// An invalid value does not end the search: "port=70000&port=9001" gives 9001. Nothing is
// percent-decoded, and names must match "port" exactly.
std::uint16_t query_port(std::optional<std::string_view> query, std::uint16_t fallback) {
  if (!query) return fallback;
  std::string_view rest = *query;
  for (;;) {
    const auto amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    const auto eq = piece.find('=');
    if (eq != std::string_view::npos && piece.substr(0, eq) == "port") {
      std::string_view value = piece.substr(eq + 1);
      if (value.starts_with('+')) value.remove_prefix(1);
      // from_chars accepts no sign of its own, so "++1" and "+-1" fail here.
      unsigned long parsed = 0;
      const auto* end = value.data() + value.size();
      const auto [ptr, ec] = std::from_chars(value.data(), end, parsed);
      // ptr == end refuses trailing characters such as "80x", and the range test keeps the cast
      // from cutting off high bits. Zero is accepted.
      if (!value.empty() && ec == std::errc{} && ptr == end && parsed <= 65535 && value.front() != '-') {
        return static_cast<std::uint16_t>(parsed);
      }
    }
    if (amp == std::string_view::npos) return fallback;
    rest.remove_prefix(amp + 1);
  }
}

}  // namespace vemra::agent
