// Judging the signed manifest: signature first, then syntax and versions.
#include "update/manifest.hpp"

#include <algorithm>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/hex.hpp"
#include "net/url.hpp"
#include "core/text.hpp"
#include "identity/identity.hpp"

namespace vemra::update {
namespace {

using json = nlohmann::json;

// The span points into the caller's text without copying it, so that text must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The length test also guards the copy: `out` holds exactly 32 bytes, so a longer decoding would
// be written past its end. 62 digits decode to 31 bytes and give nullopt.
std::optional<Sha256> parse_sha256(std::string_view hex) {
  const auto bytes = hex_decode(hex);
  if (!bytes || bytes->size() != Sha256{}.size()) return std::nullopt;
  Sha256 out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

Result<Package> parse_package(std::string_view platform, const json& entry) {
  auto bad = [&](std::string_view what) { return Error{fmt::format("manifest: {} for {}", what, platform)}; };
  if (!entry.is_object()) return bad("not an object");
  const auto url = entry.find("url");
  const auto size = entry.find("size");
  const auto sha = entry.find("sha256");
  if (url == entry.end() || !url->is_string()) return bad("no url");
  // The parser stores only non-negative integers as unsigned, so -1, 1.5 and "10" are all refused
  // here, before `get` could convert a negative or fractional number silently.
  if (size == entry.end() || !size->is_number_unsigned()) return bad("no size");
  if (sha == entry.end() || !sha->is_string()) return bad("no sha256");
  Package p;
  p.url = url->get<std::string>();
  p.size = size->get<std::uint64_t>();
  // The limit itself is allowed: 1073741824 bytes pass, 1073741825 do not.
  if (p.size == 0 || p.size > PACKAGE_LIMIT) return bad(fmt::format("size {} out of range", p.size));
  auto digest = parse_sha256(sha->get<std::string>());
  if (!digest) return bad("sha256 is not 64 hexadecimal digits");
  p.sha256 = *digest;
  return p;
}

bool loopback_host(std::string_view host) {
  if (ascii_iequals(host, "localhost")) return true;
  boost::system::error_code ec;
  const auto addr = boost::asio::ip::make_address(std::string{host}, ec);
  return !ec && addr.is_loopback();
}

}  // namespace

Result<Manifest> parse_manifest(std::string_view text) {
  // With exceptions off, a syntax error comes back as a discarded value, which has to be ruled out
  // before anything is looked up in `doc`.
  const json doc = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Error{"manifest: not JSON"};
  if (!doc.is_object()) return Error{"manifest: not a JSON object"};
  const auto version = doc.find("version");
  if (version == doc.end() || !version->is_string()) return Error{"manifest: no version"};
  auto parsed = parse_version(version->get<std::string>());
  if (!parsed) return Error{fmt::format("manifest: version {} is not a semantic version", version->dump())};
  Manifest m;
  m.version = std::move(*parsed);
  const auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object()) return Error{"manifest: no platforms"};
  // One malformed entry fails the whole manifest, even when it belongs to a platform other than
  // the one being updated.
  for (const auto& [name, entry] : platforms->items()) {
    auto package = parse_package(name, entry);
    if (!package) return package.error();
    m.packages.emplace(name, std::move(package).value());
  }
  return m;
}

Status check_fetch_url(std::string_view url) {
  const auto sep = url.find("://");
  const std::string scheme = ascii_lowercase(url.substr(0, sep == std::string_view::npos ? 0 : sep));
  if (sep == std::string_view::npos || (scheme != "https" && scheme != "http")) {
    return Error{fmt::format("{} is not an https:// address", url)};
  }
  // The same address rules as the cloud link's own URL.
  auto parsed = net::parse_url(url, "http", "https");
  if (!parsed) return Error{fmt::format("{}: {}", url, parsed.error().message())};
  // The host comes from the parsed URL, not from a search in the text, so "localhost" in a path or
  // query does not permit plain http.
  if (scheme == "http" && !loopback_host(parsed->host)) {
    return Error{fmt::format("{} is not an https:// address (plain http is refused)", url)};
  }
  return Unit{};
}

Verdict judge_feed(const FeedInputs& in) {
  if (auto usable = check_public_key(in.key); !usable) return Refused{usable.error().message()};
  if (in.manifest.size() > MANIFEST_LIMIT) {
    return Refused{fmt::format("manifest is larger than {} bytes", MANIFEST_LIMIT)};
  }
  // The size is tested first, so verification only ever receives 64 signature bytes. It covers the
  // manifest exactly as served; even changed whitespace in the JSON would break it.
  if (in.signature.size() != SIGNATURE_SIZE ||
      !identity::verify_signature(in.key, bytes_of(in.manifest), bytes_of(in.signature))) {
    return Refused{"manifest signature does not verify with the update key"};
  }
  auto parsed = parse_manifest(in.manifest);
  if (!parsed) return Refused{parsed.error().message()};
  Manifest m = std::move(parsed).value();
  // Equality passes on purpose: check_for_update records the version before downloading, so an
  // interrupted download must be offered again. With 1.2.0 running and 1.3.0 accepted, 1.3.0 is
  // still offered, but 1.2.5 is refused.
  if (in.accepted && compare(m.version, *in.accepted) < 0) {
    return Refused{fmt::format("manifest for {} is older than the {} one accepted before (a replayed manifest)",
                               m.version.text, in.accepted->text)};
  }
  // Precedence decides, not the text: against a running 1.2.0, 1.2.0-rc.1 is a downgrade and
  // 1.2.0+5 is equal.
  const auto order = compare(m.version, in.running);
  if (order < 0) {
    return Refused{fmt::format("manifest offers {}, older than the running {}: no downgrade", m.version.text,
                               in.running.text)};
  }
  // Returning before the lookup means a manifest for the running version needs no package for this
  // platform.
  if (order == 0) return NothingNew{};
  const auto package = m.packages.find(in.platform);
  if (package == m.packages.end()) {
    return Refused{fmt::format("manifest for {} has no package for {}", m.version.text, in.platform)};
  }
  // Only the chosen package's address is checked; an unacceptable one for another platform does
  // not block this offer.
  if (auto ok = check_fetch_url(package->second.url); !ok) {
    return Refused{fmt::format("manifest for {}: {}", m.version.text, ok.error().message())};
  }
  return Offer{std::move(m.version), package->second};
}

}  // namespace vemra::update
