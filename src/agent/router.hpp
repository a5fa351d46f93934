// The agent's routes as plain functions: a request head in, then either an
// answer or a request to read the body; a body in, then either an answer or
// a Tally call. Both HTTP/1.1 and HTTP/2 connections drive these, so every
// route, header and limit is the same on both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vemra::agent {

inline constexpr std::string_view AGENT_VERSION = "0.2.0";
inline constexpr std::string_view SERVICE_NAME = "vemra_tally_proxy";
inline constexpr std::size_t BODY_LIMIT = 10 * 1024 * 1024;

// Exact origins whose pages may read the agent's answers.
using OriginList = std::span<const std::string_view>;

// This build's origins: the web app's four (WEB_APP_ORIGINS), followed in a
// development build configured with VEMRA_DEV_ORIGINS by the local
// development servers' three (http://localhost:3000, http://localhost:5173,
// http://127.0.0.1:3000). Release builds, and so the packages, have only the
// web app's.
OriginList allowed_origins();
bool development_origins_allowed();

// What the handlers, the token check and CORS read; never changes once built.
struct AgentState {
  std::shared_ptr<const std::string> token;
  std::uint16_t tally_port = 9000;
  OriginList origins = allowed_origins();
};

struct Header {
  std::string name;
  std::string value;
};

struct RequestHead {
  std::string method;
  std::string target;  // path and query exactly as received
  std::vector<Header> headers;
  std::optional<std::uint64_t> content_length;

  // The first header with that name (ASCII case-insensitive).
  std::optional<std::string_view> header(std::string_view name) const;
  std::string_view path() const;
  // The raw query string after the first '?', if there is one.
  std::optional<std::string_view> query() const;
};

struct Response {
  unsigned status = 200;
  std::vector<Header> headers;
  std::string body;
};

// Whether the client's end of the connection belongs to the operating-system
// user who runs the agent. The server asks once, when it accepts the
// connection (and closes another user's connections there); the lookup runs
// at most once, when a route needs its answer. An owner that cannot be told
// counts as another user.
class PeerUser {
 public:
  using Lookup = std::function<std::optional<bool>()>;
  explicit PeerUser(Lookup lookup) : lookup_(std::move(lookup)) {}
  bool same_user();

 private:
  Lookup lookup_;
  std::optional<std::optional<bool>> answer_;
};

inline constexpr std::string_view OTHER_USER_MESSAGE =
    "forbidden: the client does not belong to the user running the connector";

// The body must be read (at most BODY_LIMIT bytes) and handed to on_body.
struct ReadBody {};

// Tally must be asked; the answer comes from tally_answer().
struct TallyCall {
  std::string xml;
  std::uint16_t port = 0;
};

// Whether `origin` is, byte for byte, one of `allowed`.
bool origin_allowed(std::string_view origin, OriginList allowed);

// Everything decided from the headers alone: preflights, the public routes,
// the owner of the client's socket (/pair and /tally: 403 for another user),
// the token check, the declared body length, 404 and 405. Every Response
// returned by these functions already carries its CORS headers.
std::variant<Response, ReadBody> on_head(const AgentState& state, const RequestHead& head, PeerUser& peer);

// The /tally checks once the whole body is in.
std::variant<Response, TallyCall> on_body(const AgentState& state, const RequestHead& head, std::string body);

// The body could not be read: too long (413) or broken (400).
Response body_rejected(const AgentState& state, const RequestHead& head, bool too_large, std::string_view reason);

// The request head itself could not be read: too large (431) or malformed
// (400). There is no usable head, so no CORS header but Vary.
Response head_rejected(bool too_large, std::string_view reason);

// A finished Tally call, or a failed one, as the /tally answer; the
// connection adds the CORS headers (add_cors_headers) before it is sent.
Response tally_ok(std::string text);
Response tally_failed(unsigned status, std::string_view message);

// The JSON error answer {"error":message,"ok":false}.
Response json_error(unsigned status, std::string_view message);

// The port named by the first valid "port=" parameter, else `fallback`.
std::uint16_t query_port(std::optional<std::string_view> query, std::uint16_t fallback);

// The values of every `name` field (ASCII case-insensitive) of a raw
// HTTP/1.1 request head, in order, exactly as they arrived: from after the
// colon and the blanks that follow it to the end of the line, trailing blanks
// included (a value folded over several lines keeps its line breaks). `head`
// is the request line and the fields of a head the parser has accepted.
std::vector<std::string_view> raw_field_values(std::string_view head, std::string_view name);

// Adds the Vary header and, for an Origin among state.origins,
// Access-Control-Allow-Origin.
void add_cors_headers(const AgentState& state, const RequestHead& head, Response& response);

}  // namespace vemra::agent
