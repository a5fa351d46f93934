// The public key that signs the update feed: decoded from the base64 the
// build carries, and refused when it is one with which signatures verify
// for messages its holder never signed. The build checks the key it is
// given with this code (update_key_check.cpp), and the program checks it
// again when it reads it. This unit needs nothing but the standard library,
// so that configuring can compile it for the build machine.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "core/result.hpp"

namespace vemra::update {

using PublicKey = std::array<std::uint8_t, 32>;

// Unit when `key` can be a signing key; an error naming why not otherwise.
// Refused are the encodings of the eight points of small order (the
// identity, the point of order 2, the two of order 4 and the four of order
// 8), with either sign bit and in their non-canonical forms (y + p), and any
// encoding whose y is not below the field's prime. OpenSSL's verification
// rejects none of them, and with a point of small order a signature with
// S = 0 and R a small-order point verifies for a share of all messages (for
// the identity, for every message).
Status check_public_key(const PublicKey& key);

// Standard padded base64 of the raw 32-byte Ed25519 public key, which must
// pass check_public_key.
Result<PublicKey> decode_public_key(std::string_view base64);

}  // namespace vemra::update
