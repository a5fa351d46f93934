#include "core/uuid.hpp"

#include "core/hex.hpp"

#include <array>
#include <span>

#include <openssl/rand.h>

namespace vemra {

Result<std::string> new_uuid_v4() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) return Error{"random source failed"};
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  const std::span<const std::uint8_t> bytes(b);
  return hex_encode(bytes.subspan(0, 4)) + '-' + hex_encode(bytes.subspan(4, 2)) + '-' + hex_encode(bytes.subspan(6, 2)) +
         '-' + hex_encode(bytes.subspan(8, 2)) + '-' + hex_encode(bytes.subspan(10));
}

}  // namespace vemra
