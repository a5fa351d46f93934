// Pairing token on disk and the bearer-token check.
#include "agent/auth.hpp"

#include <array>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <iterator>
#include <system_error>

#include <openssl/rand.h>

#include "config/data_dir.hpp"
#include "core/utf8_path.hpp"
#include "log/fatal.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "platform/files.hpp"

namespace vemra::agent {
namespace {

Result<std::string> read_text(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return Error{"Is a directory (" + utf8_of(path) + ")"};
  auto bytes = platform::read_file(path);
  if (!bytes) return Error{"could not read " + utf8_of(path) + ": " + bytes.error().message()};
  if (!is_valid_utf8(*bytes)) return Error{"stream did not contain valid UTF-8"};
  return bytes;
}

}  // namespace

Result<std::string> load_or_create_token(const std::filesystem::path& dir, std::ostream& out) {
  const auto path = dir / "token.txt";
  std::error_code ec;
  // Metadata that cannot be read counts as an absent file.
  if (std::filesystem::exists(path, ec) && !ec) {
    auto text = read_text(path);
    if (!text) return std::move(text).error();
    const std::string_view token = trim_unicode(*text);
    if (!token.empty()) {
      out << "[OK]   reusing pairing token from " << utf8_of(path) << "\n" << std::flush;
      return std::string{token};
    }
  }
  if (auto made = create_data_dir(dir); !made) return std::move(made).error();
  auto fresh = new_uuid_v4();
  // Without a working random source there can be no secret token at all.
  if (!fresh) fatal("pairing token", fresh.error().message());
  std::string token = std::move(*fresh);
  // The token is a secret: the file is readable by its owner only.
  if (auto written = platform::write_private_file(path, token); !written) return std::move(written).error();
  out << "[OK]   generated new pairing token at " << utf8_of(path) << "\n" << std::flush;
  return token;
}

Result<std::string> load_or_create_token() {
  return load_or_create_token(data_dir(), std::cout);
}

bool authorization_accepted(std::optional<std::string_view> header, std::string_view token) {
  if (!header || !visible_ascii_or_tab(*header)) return false;
  constexpr std::string_view k_prefix = "Bearer ";
  if (header->size() < k_prefix.size() || header->substr(0, k_prefix.size()) != k_prefix) return false;
  const std::string_view rest = header->substr(k_prefix.size());
  if (rest.size() != token.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    diff |= static_cast<unsigned char>(rest[i] ^ token[i]);
  }
  // Keep the loop from being turned into an early-exit comparison.
  volatile unsigned char sink = diff;
  return sink == 0;
}

}  // namespace vemra::agent
