// Base64 with the standard alphabet and "=" padding (RFC 4648 section 4):
// the form the connector's public key, its signatures, proxy credentials and
// the update key travel in.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vemra {

std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);

// The bytes of padded base64, or nothing. Only the one canonical text of
// each byte string is taken: its length a multiple of four, "=" only as the
// padding of the last group, no white space, and the bits the last digit
// holds past the final byte zero. A key or signature that could be written
// two ways would let two texts stand for the same value.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace vemra
