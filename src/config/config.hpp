// The settings read once from config.toml by a line scanner (not a TOML
// parser): each key is looked up on its own; what cannot be understood falls
// back to that key's default.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/vendor.hpp"

namespace vemra {

struct Config {
  std::uint16_t tally_port = 9000;
  std::string cloud_url{DEFAULT_CLOUD_URL};
  std::uint64_t heartbeat_interval_secs = 30;
  std::uint64_t discovery_interval_secs = 300;
  std::string log_level = "info";
  bool legacy_https = true;
  // How the cloud link reaches the cloud service: empty for a direct
  // connection, "system" for the platform's proxy setting, or an
  // http://[user:password@]host:port proxy. Not part of the default text;
  // checked by the cloud link at each session.
  std::string cloud_proxy;
  // Whether the updater looks for signed updates (in a build that has one).
  // Not part of the default text.
  bool auto_update = true;

  friend bool operator==(const Config&, const Config&) = default;
};

// The 19-line text written when config.toml is missing.
std::string default_config_text();

// The raw value of the first line that assigns `key`, or nothing.
std::optional<std::string_view> find_raw_value(std::string_view text, std::string_view key);

// Builds a Config from the file's text (already known to be valid UTF-8).
Config parse_config(std::string_view text);

// How one key fared in a settings text: its raw value when a line assigns
// it, and whether that value converted (false: the default is used).
struct SettingReading {
  std::string_view key;
  std::optional<std::string> raw;
  bool understood = false;
};

// The keys in the order Config lists them, each as parse_config read it.
std::vector<SettingReading> read_settings(std::string_view text);

// Names assigned on a "name = value" line that is not a setting (a typo, a
// key of another program), in the order they appear, each once.
std::vector<std::string> unknown_keys(std::string_view text);

// The result of reading config.toml without changing anything on disk.
struct SettingsFile {
  enum class State { Missing, Unreadable, Read } state = State::Missing;
  std::string text;   // when Read
  std::string error;  // when Unreadable, or Missing because the query failed: why
};
SettingsFile read_settings_file(const std::filesystem::path& dir);

// Reads config.toml from `dir`; writes the default text when nothing exists
// there (ignoring a failed write). Never fails.
Config load_config_from(const std::filesystem::path& dir);

// load_config_from(data_dir()).
Config load_config();

}  // namespace vemra
