// config.toml: the default text, the line scanner and the conversions.
#include "config/config.hpp"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <limits>
#include <system_error>

#include "config/data_dir.hpp"
#include "platform/files.hpp"
#include "core/text.hpp"

namespace vemra {

// Turns the text of config.toml into a Config and, over the same table of keys, into a report on
// how each key fared. k_rules pairs a key with its conversion; parse_config and read_settings both
// walk it and ask find_raw_value for each key, so a rule added there reaches both and also stops
// unknown_keys from naming that key. load_config_from ties this to the disk: it reads the file,
// writes the default text when the file counts as missing, and falls back to a default Config
// unless the text was read.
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

// The first assignment wins even when its value later fails to convert: no further line is tried.
// The result is a view into `text`, which must outlive it, and any quotes are still on it.
std::optional<std::string_view> find_raw_value(std::string_view text, std::string_view key) {
  std::size_t pos = 0;
  // `<=` is in range: after a final line feed `pos` equals the size, substr gives an empty line,
  // and the missing next line feed ends the loop.
  while (pos <= text.size()) {
    const std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // A carriage return before the line feed belongs to the line break; any
    // other is white space that trimming removes anyway.
    line = trim_unicode(line);
    if (!line.empty() && line.front() != '#' && line.substr(0, key.size()) == key) {
      std::string_view rest = trim_unicode(line.substr(key.size()));
      // Requiring `=` right after the key rejects longer names: for `tally_port`, the line
      // `tally_port_2 = 1` leaves `_2 = 1`, so the scan moves on.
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
  // from_chars does not accept a leading plus, so it is taken off here; a second one fails the
  // digit check below.
  if (!raw.empty() && raw.front() == '+') raw.remove_prefix(1);
  if (raw.empty()) return std::nullopt;
  for (char c : raw) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), value);
  // Two limits apply: a number too big for 64 bits sets `ec`, and one that fits but exceeds `max`
  // is refused before the cast could cut it. With a max of 65535, 70000 gives nothing.
  if (ec != std::errc{} || ptr != raw.data() + raw.size() || value > max) return std::nullopt;
  return static_cast<T>(value);
}

// Takes off every quote at either end, paired or not: `""info"` becomes `info`, and a value
// without quotes passes unchanged.
std::string strip_quotes(std::string_view raw) {
  while (!raw.empty() && raw.front() == '"') raw.remove_prefix(1);
  while (!raw.empty() && raw.back() == '"') raw.remove_suffix(1);
  return std::string{raw};
}

}  // namespace

namespace {

// Each key's conversion: applied to `c` when the raw value converts.
struct KeyRule {
  std::string_view key;
  // Returns whether the value was understood. A rule that returns false must leave its field at
  // the default, because parse_config ignores the result.
  bool (*apply)(Config& c, std::string_view raw);
};

constexpr std::uint64_t k_u64_max = std::numeric_limits<std::uint64_t>::max();

// The order here is the order of read_settings' output.
const KeyRule k_rules[] = {
    {"tally_port",
     [](Config& c, std::string_view raw) {
       const auto p = parse_unsigned<std::uint16_t>(raw, 65535);
       if (p) c.tally_port = *p;
       return p.has_value();
     }},
    {"cloud_url",
     [](Config& c, std::string_view raw) {
       c.cloud_url = strip_quotes(raw);
       return true;
     }},
    {"heartbeat_interval_secs",
     [](Config& c, std::string_view raw) {
       // A period of zero cannot drive the heartbeat timer: keep the default.
       const auto p = parse_unsigned<std::uint64_t>(raw, k_u64_max);
       if (p && *p != 0) c.heartbeat_interval_secs = *p;
       return p && *p != 0;
     }},
    {"discovery_interval_secs",
     [](Config& c, std::string_view raw) {
       // Unlike the heartbeat, zero is accepted here and stored.
       const auto p = parse_unsigned<std::uint64_t>(raw, k_u64_max);
       if (p) c.discovery_interval_secs = *p;
       return p.has_value();
     }},
    {"log_level",
     [](Config& c, std::string_view raw) {
       c.log_level = strip_quotes(raw);
       return true;
     }},
    {"legacy_https",
     [](Config& c, std::string_view raw) {
       // Only the exact text `false` turns this off. Any other value, `False` or `0` included,
       // gives true, which is also the default; the return value tells a real `true` from such a
       // fallback.
       c.legacy_https = raw != "false";
       return raw == "true" || raw == "false";
     }},
    {"cloud_proxy",
     [](Config& c, std::string_view raw) {
       c.cloud_proxy = strip_quotes(raw);
       return true;
     }},
    {"auto_update",
     [](Config& c, std::string_view raw) {
       c.auto_update = raw != "false";
       return raw == "true" || raw == "false";
     }},
};

}  // namespace

Config parse_config(std::string_view text) {
  Config c;
  for (const KeyRule& rule : k_rules) {
    if (auto v = find_raw_value(text, rule.key)) rule.apply(c, *v);
  }
  return c;
}

// Gives one entry per rule, also for keys the text never assigns; those keep an empty `raw` and
// `understood` false.
std::vector<SettingReading> read_settings(std::string_view text) {
  std::vector<SettingReading> out;
  for (const KeyRule& rule : k_rules) {
    SettingReading r{rule.key, std::nullopt, false};
    if (auto v = find_raw_value(text, rule.key)) {
      // The rule needs a Config to write to; this one is thrown away, as only the returned verdict
      // matters.
      Config scratch;
      r.raw = std::string{*v};
      r.understood = rule.apply(scratch, *v);
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<std::string> unknown_keys(std::string_view text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const std::size_t nl = text.find('\n', pos);
    const std::string_view line =
        trim_unicode(text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    const std::size_t eq = line.find('=');
    // A line opening with `[` is passed over as a table header, even if it contains `=`.
    if (!line.empty() && line.front() != '#' && line.front() != '[' && eq != std::string_view::npos) {
      const std::string name{trim_unicode(line.substr(0, eq))};
      const bool known = std::any_of(std::begin(k_rules), std::end(k_rules),
                                     [&](const KeyRule& r) { return r.key == name; });
      // The search through `out` keeps each name once at its first position: `b=1`, `a=2`, `b=3`
      // gives b, a. A line such as `= 5` has no name and is dropped.
      if (!name.empty() && !known && std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

SettingsFile read_settings_file(const std::filesystem::path& dir) {
  const auto path = dir / "config.toml";
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  SettingsFile out;
  // Must come before the test of `ec`, which may also be set for a file that is not there; plain
  // absence is to carry no error text.
  if (status.type() == std::filesystem::file_type::not_found) return out;
  // A failed query counts as no file (the connector then tries to write the
  // default text), but the doctor names why.
  if (ec) {
    out.error = ec.message();
    return out;
  }
  auto text = platform::read_file(path);
  if (!text) {
    out.state = SettingsFile::State::Unreadable;
    out.error = text.error().message();
  } else if (!is_valid_utf8(*text)) {
    out.state = SettingsFile::State::Unreadable;
    out.error = "the file is not valid UTF-8 text";
  } else {
    out.state = SettingsFile::State::Read;
    out.text = std::move(text).value();
  }
  return out;
}

// Only the Missing state leads to a write; an unreadable file is left as it is and defaults are
// used for this run.
Config load_config_from(const std::filesystem::path& dir) {
  const SettingsFile file = read_settings_file(dir);
  if (file.state == SettingsFile::State::Missing) {
    // Best effort: a file that cannot be written is simply not there next time.
    (void)platform::write_new_private_file(dir / "config.toml", default_config_text());
  }
  if (file.state != SettingsFile::State::Read) return Config{};
  return parse_config(file.text);
}

Config load_config() { return load_config_from(data_dir()); }

}  // namespace vemra
