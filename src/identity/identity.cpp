// Loading, generating and using the connector's Ed25519 identity (OpenSSL 3).
#include "identity/identity.hpp"

#include <cstring>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "config/data_dir.hpp"
#include "core/utf8_path.hpp"
#include "log/fatal.hpp"
#include "platform/files.hpp"
#include "log/log.hpp"
#include "core/base64.hpp"
#include "core/result.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"

namespace vemra::identity {
namespace {

constexpr const char* ID_FILE = ID_FILE_NAME;
constexpr const char* KEY_FILE = KEY_FILE_NAME;
constexpr const char* PUB_FILE = PUB_FILE_NAME;

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

std::string openssl_error() {
  const unsigned long code = ERR_get_error();
  if (code == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

// Failures of OpenSSL with well-formed 32-byte input mean the library itself
// is broken; nothing sensible can go on without the key.
Pkey private_key(const std::array<std::uint8_t, 32>& seed) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) fatal("load Ed25519 key", openssl_error());
  return key;
}

void random_bytes(unsigned char* out, std::size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) != 1) fatal("random source", openssl_error());
}

Result<ConnectorIdentity> try_load(const std::filesystem::path& id_path, const std::filesystem::path& key_path) {
  const auto id = platform::read_file(id_path);
  if (!id) return Error{fmt::format("{}: {}", ID_FILE, id.error().message())};
  if (!is_valid_utf8(*id)) return Error{fmt::format("{}: not valid UTF-8 text", ID_FILE)};
  const auto key = platform::read_file(key_path);
  if (!key) return Error{fmt::format("{}: {}", KEY_FILE, key.error().message())};
  if (key->size() != 32) {
    return Error{fmt::format("{}: invalid key length ({} bytes, not 32)", KEY_FILE, key->size())};
  }
  std::array<std::uint8_t, 32> seed{};
  std::memcpy(seed.data(), key->data(), seed.size());
  return ConnectorIdentity::from_seed(std::string(trim_unicode(*id)), seed);
}

// Moves each regular file of `paths` to the same name with ".old" added,
// replacing an earlier one, and makes it owner-only. Anything else of that
// name (a directory, say) is left where it is. A file that cannot be moved is
// reported and then replaced like the others.
void keep_previous_identity(std::initializer_list<std::filesystem::path> paths) {
  std::vector<std::string> kept;
  for (const auto& path : paths) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec))) continue;
    auto old = path;
    old += ".old";
    if (auto moved = platform::replace_file(path, old); !moved) {
      log::warn(log::TARGET_IDENTITY, "could not keep {} as {}: {}", utf8_of(path.filename()),
                utf8_of(old.filename()), moved.error().message());
      continue;
    }
    (void)platform::restrict_to_owner(old);
    kept.push_back(utf8_of(old.filename()));
  }
  if (!kept.empty()) log::info(log::TARGET_IDENTITY, "kept the previous identity files as {}", fmt::join(kept, ", "));
}

}  // namespace

ConnectorIdentity ConnectorIdentity::from_seed(std::string id, const std::array<std::uint8_t, 32>& seed) {
  ConnectorIdentity identity;
  identity.id_ = std::move(id);
  identity.seed_ = seed;
  const Pkey key = private_key(seed);
  std::size_t len = identity.public_key_.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), identity.public_key_.data(), &len) != 1 || len != 32) {
    fatal("derive Ed25519 public key", openssl_error());
  }
  return identity;
}

ConnectorIdentity ConnectorIdentity::load_or_create(const std::filesystem::path& dir) {
  const auto id_path = dir / ID_FILE;
  const auto key_path = dir / KEY_FILE;
  const auto pub_path = dir / PUB_FILE;

  if (identity::exists(dir)) {
    if (auto loaded = try_load(id_path, key_path)) {
      log::info(log::TARGET_IDENTITY, "loaded existing identity: {}", loaded->id());
      return std::move(loaded).value();
    }
  }

  // The files that could not be used may only have been unreadable this once
  // (a read error, a backup tool holding them): keep them so the pairing can
  // be restored by hand.
  keep_previous_identity({id_path, key_path, pub_path});

  std::array<std::uint8_t, 32> seed{};
  auto fresh_id = new_uuid_v4();
  if (!fresh_id) fatal("random source", fresh_id.error().message());
  std::string id = std::move(*fresh_id);
  random_bytes(seed.data(), seed.size());
  ConnectorIdentity identity = from_seed(std::move(id), seed);

  if (auto made = create_data_dir(dir); !made) fatal("create data dir", made.error().message());

  auto bytes = [](const auto& a) { return std::string_view(reinterpret_cast<const char*>(a.data()), a.size()); };
  if (auto r = platform::write_private_file(id_path, identity.id()); !r) fatal("write connector.id", r.error().message());
  if (auto r = platform::write_private_file(key_path, bytes(identity.seed_)); !r) fatal("write connector.key", r.error().message());
  if (auto r = platform::write_private_file(pub_path, bytes(identity.public_key_)); !r) {
    fatal("write connector.pub", r.error().message());
  }
  log::info(log::TARGET_IDENTITY, "generated new identity: {}", identity.id());
  return identity;
}

std::string ConnectorIdentity::public_key_base64() const { return base64_encode(public_key_); }

std::array<std::uint8_t, 64> ConnectorIdentity::sign(std::span<const std::uint8_t> message) const {
  const Pkey key = private_key(seed_);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  std::array<std::uint8_t, 64> signature{};
  std::size_t len = signature.size();
  // Pure Ed25519 hashes internally: no digest is named.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature.data(), &len, message.data(), message.size()) != 1 || len != 64) {
    fatal("Ed25519 sign", openssl_error());
  }
  return signature;
}

Result<ConnectorIdentity> load_existing(const std::filesystem::path& dir) {
  return try_load(dir / ID_FILE, dir / KEY_FILE);
}

bool exists(const std::filesystem::path& dir) {
  // Anything of that name counts, even a dangling link or a directory.
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(dir / ID_FILE, ec)) &&
         std::filesystem::exists(std::filesystem::symlink_status(dir / KEY_FILE, ec));
}

bool verify_signature(const std::array<std::uint8_t, 32>& public_key, std::span<const std::uint8_t> message,
                      std::span<const std::uint8_t> signature) {
  if (signature.size() != 64) return false;
  const Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // A key that is not a curve point or a context that cannot be made verifies
  // nothing; the queued OpenSSL errors say nothing more to the caller.
  const bool ok = key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
                  EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
  ERR_clear_error();
  return ok;
}

}  // namespace vemra::identity
