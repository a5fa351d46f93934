#include "cloud/auth_steps.hpp"

#include <utility>

#include <boost/beast/websocket/error.hpp>

#include "cloud/messages.hpp"
#include "core/base64.hpp"
#include "core/hex.hpp"
#include "core/text.hpp"

namespace vemra::cloud {

std::vector<std::uint8_t> challenge_bytes(std::string_view nonce) {
  if (auto bytes = hex_decode(nonce)) return std::move(*bytes);
  return {nonce.begin(), nonce.end()};
}

std::string base64_signature(const std::array<std::uint8_t, 64>& bytes) { return base64_encode(bytes); }

AuthStep on_auth_frame(AuthStage stage, const AuthFrame& frame) {
  if (frame.kind == FrameKind::Ended) return Error{ErrorKind::ClosedByPeer, "connection closed during auth"};
  // Every frame counts while authenticating: control and binary payloads are
  // read as text like any message.
  if (!is_valid_utf8(frame.payload)) {
    const std::string bad_payload =
        boost::beast::error_code{boost::beast::websocket::error::bad_frame_payload}.message();
    return Error{ErrorKind::Protocol, bad_payload};
  }
  auto decoded = decode_server_message(frame.payload);
  if (!decoded) return Error{ErrorKind::Protocol, decoded.error().message()};
  const ServerMessage& m = decoded.value();
  if (const auto* fail = std::get_if<AuthFail>(&m)) {
    return Error{ErrorKind::Refused,
                 (stage == AuthStage::AwaitingChallenge ? "auth rejected: " : "auth failed: ") + fail->reason};
  }
  if (stage == AuthStage::AwaitingChallenge) {
    if (auto* c = std::get_if<Challenge>(&decoded.value())) return SignNonce{std::move(c->nonce)};
  } else if (std::holds_alternative<AuthOk>(m)) {
    return Authenticated{};
  }
  return Error{ErrorKind::Protocol, "unexpected message during auth"};
}

}  // namespace vemra::cloud
