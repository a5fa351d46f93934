// The signed update feed: manifest.json and its detached Ed25519 signature,
// judged as bytes in, verdict out. Nothing in the manifest is read before
// its signature has been checked against the key built into the program.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/result.hpp"
#include "update/update_key.hpp"
#include "update/version.hpp"

namespace vemra::update {

// The largest manifest taken from the feed, and the exact size of its
// signature file (the raw 64 bytes of an Ed25519 signature).
inline constexpr std::size_t MANIFEST_LIMIT = 64 * 1024;
inline constexpr std::size_t SIGNATURE_SIZE = 64;
// The largest package a manifest may announce; what a download may put on disk.
inline constexpr std::uint64_t PACKAGE_LIMIT = 1024ull * 1024 * 1024;

// The platforms a manifest names packages for.
inline constexpr std::string_view PLATFORM_WINDOWS = "windows-x64";
inline constexpr std::string_view PLATFORM_LINUX_DEB = "linux-amd64-deb";

using Sha256 = std::array<std::uint8_t, 32>;

struct Package {
  std::string url;
  std::uint64_t size = 0;
  Sha256 sha256{};
};

struct Manifest {
  Version version;
  std::map<std::string, Package, std::less<>> packages;  // by platform name
};

// {"version": "X.Y.Z", "platforms": {"<platform>": {"url": ..., "size": ...,
// "sha256": "<64 hex digits>"}, ...}}. Unknown keys are ignored; a platform
// entry that is present must be complete and well-formed.
Result<Manifest> parse_manifest(std::string_view text);

// Only https:// addresses are fetched, and http:// to a loopback host
// (127.0.0.0/8, ::1, localhost), which only tests use.
Status check_fetch_url(std::string_view url);

// What a check of the feed comes to.
struct NothingNew {};
struct Offer {
  Version version;
  Package package;
};
struct Refused {
  std::string reason;
};
using Verdict = std::variant<NothingNew, Offer, Refused>;

struct FeedInputs {
  std::string_view manifest;   // the exact bytes served
  std::string_view signature;  // the exact bytes of manifest.json.sig
  const PublicKey& key;
  const Version& running;                 // this program's version
  const std::optional<Version>& accepted;  // the newest manifest accepted before
  std::string_view platform;
};

// The key (a degenerate one verifies nothing), size, signature, syntax,
// then the versions: a manifest older than the
// newest one accepted before is a replay, one older than the running
// program a downgrade; both are refused. The same version as the running one
// is nothing new. An offer needs a package for `platform` whose address
// passes check_fetch_url.
Verdict judge_feed(const FeedInputs& in);

}  // namespace vemra::update
