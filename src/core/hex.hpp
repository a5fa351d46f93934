// Bytes as hexadecimal digits, two per byte, most significant first.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vemra {

// Digests and random identifiers are written in lower case; certificate
// thumbprints in upper case, the form the uninstaller reads back.
enum class HexCase { Lower, Upper };

std::string hex_encode(std::span<const std::uint8_t> bytes, HexCase letters = HexCase::Lower);

// The bytes of an even number of hex digits in either case, or nothing.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);

}  // namespace vemra
