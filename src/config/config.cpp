// config.toml: the default text, the line scanner and the conversions.
#include "config/config.hpp"

#include <charconv>
#include <limits>
#include <system_error>

#include "config/data_dir.hpp"
#include "platform/files.hpp"
#include "core/text.hpp"

namespace vemra {

std::string default_config_text() {
  std::string t;
  t += "# Vemra AI Tally Connector \u2014 configuration\n";
  t += "\n";
  t += "# Tally Prime's XML/HTTP gateway port (default: 9000).\n";
  t += "tally_port = 9000\n";
  t += "\n";
  t += "# Cloud WSS endpoint\n";
  t += "cloud_url = \"";
  t += DEFAULT_CLOUD_URL;
  t += "\"\n";
  t += "\n";
  t += "# Heartbeat frequency (seconds)\n";
  t += "heartbeat_interval_secs = 30\n";
  t += "\n";
  t += "# Company re-discovery frequency (seconds)\n";
  t += "discovery_interval_secs = 300\n";
  t += "\n";
  t += "# Log level: debug, info, warn, error\n";
  t += "log_level = \"info\"\n";
  t += "\n";
  t += "# Enable legacy HTTPS server (v1 compatibility)\n";
  t += "legacy_https = true\n";
  return t;
}

std::optional<std::string_view> find_raw_value(std::string_view text, std::string_view key) {
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // A carriage return before the line feed belongs to the line break; any
    // other is white space that trimming removes anyway.
    line = trim_unicode(line);
    if (!line.empty() && line.front() != '#' && line.substr(0, key.size()) == key) {
      std::string_view rest = trim_unicode(line.substr(key.size()));
      if (!rest.empty() && rest.front() == '=') return trim_unicode(rest.substr(1));
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return std::nullopt;
}

namespace {

// An optional single "+", then one or more ASCII digits and nothing else.
template <typename T>
std::optional<T> parse_unsigned(std::string_view raw, T max) {
  if (!raw.empty() && raw.front() == '+') raw.remove_prefix(1);
  if (raw.empty()) return std::nullopt;
  for (char c : raw) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), value);
  if (ec != std::errc{} || ptr != raw.data() + raw.size() || value > max) return std::nullopt;
  return static_cast<T>(value);
}

std::string strip_quotes(std::string_view raw) {
  while (!raw.empty() && raw.front() == '"') raw.remove_prefix(1);
  while (!raw.empty() && raw.back() == '"') raw.remove_suffix(1);
  return std::string{raw};
}

}  // namespace

Config parse_config(std::string_view text) {
  Config c;
  if (auto v = find_raw_value(text, "tally_port")) {
    if (auto p = parse_unsigned<std::uint16_t>(*v, 65535)) c.tally_port = *p;
  }
  if (auto v = find_raw_value(text, "cloud_url")) c.cloud_url = strip_quotes(*v);
  if (auto v = find_raw_value(text, "heartbeat_interval_secs")) {
    // A period of zero cannot drive the heartbeat timer: keep the default.
    if (auto p = parse_unsigned<std::uint64_t>(*v, std::numeric_limits<std::uint64_t>::max()); p && *p != 0) {
      c.heartbeat_interval_secs = *p;
    }
  }
  if (auto v = find_raw_value(text, "discovery_interval_secs")) {
    if (auto p = parse_unsigned<std::uint64_t>(*v, std::numeric_limits<std::uint64_t>::max())) {
      c.discovery_interval_secs = *p;
    }
  }
  if (auto v = find_raw_value(text, "log_level")) c.log_level = strip_quotes(*v);
  if (auto v = find_raw_value(text, "cloud_proxy")) c.cloud_proxy = strip_quotes(*v);
  if (auto v = find_raw_value(text, "auto_update")) c.auto_update = *v != "false";
  if (auto v = find_raw_value(text, "legacy_https")) {
    if (*v == "false") c.legacy_https = false;
    else c.legacy_https = true;
  }
  return c;
}

Config load_config_from(const std::filesystem::path& dir) {
  const auto path = dir / "config.toml";
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec || status.type() == std::filesystem::file_type::not_found) {
    // Best effort: a file that cannot be written is simply not there next time.
    (void)platform::write_new_private_file(path, default_config_text());
    return Config{};
  }
  const auto text = platform::read_file(path);
  if (!text || !is_valid_utf8(*text)) return Config{};
  return parse_config(*text);
}

Config load_config() { return load_config_from(data_dir()); }

}  // namespace vemra
