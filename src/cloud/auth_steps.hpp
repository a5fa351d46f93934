// Authentication's pure steps: the bytes a nonce stands for, the signature
// as sent, and what each frame read while authenticating leads to.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.hpp"

namespace vemra::cloud {

// The bytes signed for a nonce: an even number of hex digits (either case, no
// prefix) gives the bytes they spell, first digit high; anything else gives
// the nonce's own UTF-8 bytes.
std::vector<std::uint8_t> challenge_bytes(std::string_view nonce);

// Standard padded base64 of a signature, as the challenge_response carries it.
std::string base64_signature(const std::array<std::uint8_t, 64>& bytes);

// One frame as read during authentication.
enum class FrameKind { Text, Binary, Ping, Pong, Close, Ended };
struct AuthFrame {
  FrameKind kind = FrameKind::Text;
  std::string payload;  // the data, the control payload or the close reason
};

enum class AuthStage { AwaitingChallenge, AwaitingVerdict };

// What the frame read at a stage of authentication leads to: the nonce to
// sign (a challenge while awaiting one), authenticated (auth_ok while
// awaiting the verdict), or the error that ends the session.
struct SignNonce {
  std::string nonce;
};
struct Authenticated {};
using AuthStep = std::variant<SignNonce, Authenticated, Error>;
AuthStep on_auth_frame(AuthStage stage, const AuthFrame& frame);

}  // namespace vemra::cloud
