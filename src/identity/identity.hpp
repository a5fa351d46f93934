// The connector's permanent identity: an id and an Ed25519 key pair kept in
// connector.id, connector.key and connector.pub in the data directory.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "core/result.hpp"

namespace vemra::identity {

class ConnectorIdentity {
 public:
  // Loads the identity from `dir`, or generates and writes a new one when
  // either file is missing or unusable. Stops the process (fatal) when the
  // files cannot be written or the random source fails.
  static ConnectorIdentity load_or_create(const std::filesystem::path& dir);

  // Builds an identity from a 32-byte seed (tests, RFC 8032 vectors).
  static ConnectorIdentity from_seed(std::string id, const std::array<std::uint8_t, 32>& seed);

  const std::string& id() const { return id_; }
  const std::array<std::uint8_t, 32>& public_key() const { return public_key_; }
  // Standard padded base64 of the public key: 44 characters.
  std::string public_key_base64() const;
  // Pure Ed25519 over exactly these bytes.
  std::array<std::uint8_t, 64> sign(std::span<const std::uint8_t> message) const;

 private:
  std::string id_;
  std::array<std::uint8_t, 32> seed_{};
  std::array<std::uint8_t, 32> public_key_{};
};

// Loads the identity from `dir` without creating or moving anything; the
// error names the file that could not be used and why.
Result<ConnectorIdentity> load_existing(const std::filesystem::path& dir);

// The files of the identity, as named in the data directory.
inline constexpr const char* ID_FILE_NAME = "connector.id";
inline constexpr const char* KEY_FILE_NAME = "connector.key";
inline constexpr const char* PUB_FILE_NAME = "connector.pub";

// True when both connector.id and connector.key exist in `dir`.
bool exists(const std::filesystem::path& dir);

// Whether `signature` is a valid pure Ed25519 signature by `public_key` over
// exactly the bytes of `message`. Anything that is not 64 bytes is not one.
bool verify_signature(const std::array<std::uint8_t, 32>& public_key, std::span<const std::uint8_t> message,
                      std::span<const std::uint8_t> signature);

}  // namespace vemra::identity
