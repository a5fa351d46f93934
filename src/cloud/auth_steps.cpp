#include "cloud/auth_steps.hpp"

#include <utility>

#include <boost/beast/websocket/error.hpp>
#include <openssl/evp.h>

#include "cloud/messages.hpp"
#include "core/text.hpp"

namespace vemra::cloud {

std::vector<std::uint8_t> challenge_bytes(std::string_view nonce) {
  std::vector<std::uint8_t> out;
  if (nonce.size() % 2 == 0) {
    out.reserve(nonce.size() / 2);
    bool all_hex = true;
    for (std::size_t i = 0; i < nonce.size(); i += 2) {
      const int hi = hex_digit_value(nonce[i]);
      const int lo = hex_digit_value(nonce[i + 1]);
      if (hi < 0 || lo < 0) {
        all_hex = false;
        break;
      }
      out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    if (all_hex) return out;
  }
  return {nonce.begin(), nonce.end()};
}

std::string base64_signature(const std::array<std::uint8_t, 64>& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  return out;
}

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
