/*
 * Sixteen random bytes have two fields fixed and then become 36 characters of text; a failed draw
 * ends before any formatting.
 */
#include "core/uuid.hpp"

#include <array>

#include <openssl/rand.h>

namespace vemra {

Result<std::string> new_uuid_v4() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) return Error{"random source failed"};
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char k_hex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(k_hex[b[i] >> 4]);
    s.push_back(k_hex[b[i] & 0x0F]);
  }
  return s;
}

}  // namespace vemra
