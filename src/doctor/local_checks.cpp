// The data directory, settings, identity and Tally checks.
#include "doctor/local_checks.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "net/proxy.hpp"
#include "config/data_dir.hpp"
#include "core/text.hpp"
#include "core/utf8_path.hpp"
#include "doctor/fixes.hpp"
#include "log/log.hpp"
#include "platform/files.hpp"
#include "platform/listener_owner.hpp"
#include "tally/discovery.hpp"

namespace vemra::doctor {
namespace {

using Clock = std::chrono::steady_clock;

// Leaves the fourth member of Check empty; the checks here put any time they measure into the
// detail text instead.
Check made(std::string name, Outcome outcome, std::string detail) {
  return Check{std::move(name), outcome, std::move(detail), {}};
}

// Whole megabytes are cut off, not rounded, and the unit is 1024 based: 1.5 * 1024^3 bytes read
// "1.5 GB", one byte less than 1024^3 reads "1023 MB", and anything under 1024 * 1024 bytes reads
// "0 MB".
std::string size_text(std::uintmax_t bytes) {
  if (bytes >= 1024ull * 1024 * 1024) return fmt::format("{:.1f} GB", static_cast<double>(bytes) / (1024.0 * 1024 * 1024));
  return fmt::format("{} MB", bytes / (1024 * 1024));
}

// Whether config.toml holds proxy credentials, which make it a secret.
bool settings_hold_secret(const std::filesystem::path& dir) {
  const SettingsFile file = read_settings_file(dir);
  // The text is parsed only when it was really read; a missing or unreadable file counts as
  // holding no credentials.
  return file.state == SettingsFile::State::Read &&
         !net::proxy_secrets(parse_config(file.text).cloud_proxy).empty();
}

}  // namespace

// Runs its tests from the most basic to the finest and returns at the first that fails, so each
// later one may rely on the earlier: the directory exists, is a directory, belongs to this user,
// is closed to others, and has at least `low_disk` bytes available.
Check check_data_dir(const std::filesystem::path& dir, std::uintmax_t low_disk) {
  const std::string name = "data_dir";
  const std::string where = utf8_of(dir);
  std::error_code ec;
  const auto st = std::filesystem::status(dir, ec);
  // The type is tested before `ec`, because status() may set an error code for a missing path as
  // well. The other order could report a connector that was never started as a directory that
  // cannot be looked at.
  if (st.type() == std::filesystem::file_type::not_found) {
    return made(name, Outcome::Fail,
                fmt::format("{} does not exist: the connector has never started for this user (it creates the "
                            "directory at its first start); {}",
                            where, fix_text(Fix::StartConnector)));
  }
  if (ec) return made(name, Outcome::Fail, fmt::format("cannot look at {}: {}", where, ec.message()));
  // status() follows symbolic links, so a link to a directory passes here.
  if (st.type() != std::filesystem::file_type::directory) {
    return made(name, Outcome::Fail,
                fmt::format("{} is not a directory: move that file away so the connector can create its "
                            "directory there",
                            where));
  }
  // Ownership comes before access rights because the remedy differs: narrowing the rights does not
  // help when the files are another user's.
  if (platform::owned_by_current_user(dir) == false) {
    return made(name, Outcome::Fail,
                fmt::format("{} belongs to another user: run the connector as the user who owns it, or have "
                            "that user's files moved away so that this user's connector can create its own",
                            where));
  }
  // What the connector made owner-only must still be; config.toml, which
  // people write with their editors, only when it holds a password.
  std::vector<std::string> open_to_others;
  if (!platform::only_current_user_may_access(dir)) open_to_others.push_back(where);
  // Read once, before the loop, since it opens and parses config.toml.
  const bool config_secret = settings_hold_secret(dir);
  // Looks at the directory's direct entries only and does not descend. Offenders are gathered
  // rather than returned one at a time, so a single run names them all: the directory by its full
  // path, the entries by file name.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string file = utf8_of(entry.path().filename());
    if (file == "config.toml" && !config_secret) continue;
    if (!platform::only_current_user_may_access(entry.path())) open_to_others.push_back(file);
  }
  // If the directory could not be opened, the iterator starts at its end and the loop body never
  // runs; without this test an unlistable directory could pass as one with nothing open to others.
  if (ec) return made(name, Outcome::Fail, fmt::format("cannot list {}: {}", where, ec.message()));
  if (!open_to_others.empty()) {
    return made(name, Outcome::Fail,
                fmt::format("{}: other users may read {}; the connector makes the directory and its files "
                            "readable by their owner only (they hold the company's data and the connector's "
                            "keys): take the others' access away: {}",
                            where, fmt::join(open_to_others, ", "), fix_text(Fix::OwnerOnlyAccess, where)));
  }
  const auto space = std::filesystem::space(dir, ec);
  if (ec) return made(name, Outcome::Fail, fmt::format("{}: cannot tell the free disk space: {}", where, ec.message()));
  // `available` is what an ordinary process may use, which can be less than the disk's free total.
  // Exactly `low_disk` bytes still pass; with the default of 100 MB, 99.5 MB fail and are shown as
  // "99 MB".
  if (space.available < low_disk) {
    return made(name, Outcome::Fail,
                fmt::format("{}: only {} free on its disk: the cache and the log need room to grow; free some "
                            "space",
                            where, size_text(space.available)));
  }
  return made(name, Outcome::Pass,
              fmt::format("{}: yours, readable by you only, {} free", where, size_text(space.available)));
}

// Returns a usable Config whatever the outcome: the default one when the file cannot be looked at
// or read, otherwise what parse_config makes of the text, even if the check fails. The same text
// goes through parse_config for the values in force and read_settings for where each came from.
SettingsOutcome check_settings(const std::filesystem::path& dir) {
  const std::string name = "settings";
  const SettingsFile file = read_settings_file(dir);
  SettingsOutcome out{Config{}, {}};
  // Missing with an error text means the look at the file itself failed. Missing without one is
  // simply an absent file, which goes on below and is not a failure by itself.
  if (file.state == SettingsFile::State::Missing && !file.error.empty()) {
    out.check = made(name, Outcome::Fail,
                     fmt::format("cannot look at config.toml: {}; the connector uses every default", file.error));
    return out;
  }
  if (file.state == SettingsFile::State::Unreadable) {
    out.check = made(name, Outcome::Fail,
                     fmt::format("config.toml cannot be read ({}): the connector uses every default; correct the "
                                 "file, or delete it to get the default text at the next start",
                                 file.error));
    return out;
  }
  // An absent file is treated as empty text, so it takes the same path as a real one and each
  // setting is still listed with its value.
  const std::string text = file.state == SettingsFile::State::Read ? file.text : std::string{};
  out.config = parse_config(text);
  const Config& c = out.config;
  std::vector<std::string> shown;
  std::vector<std::string> problems;
  for (const SettingReading& r : read_settings(text)) {
    // The value shown is the one in force, taken from the parsed Config and not from the file's
    // raw text. The last branch takes every key not named before it and prints the redacted proxy,
    // so a new setting needs a branch of its own or it would be shown with the proxy's value.
    std::string value;
    if (r.key == "tally_port") value = std::to_string(c.tally_port);
    else if (r.key == "cloud_url") value = fmt::format("\"{}\"", c.cloud_url);
    else if (r.key == "heartbeat_interval_secs") value = std::to_string(c.heartbeat_interval_secs);
    else if (r.key == "discovery_interval_secs") value = std::to_string(c.discovery_interval_secs);
    else if (r.key == "log_level") value = fmt::format("\"{}\"", c.log_level);
    else if (r.key == "legacy_https") value = c.legacy_https ? "true" : "false";
    else if (r.key == "auto_update") value = c.auto_update ? "true" : "false";
    else value = fmt::format("\"{}\"", net::redact_proxy(c.cloud_proxy));
    // "file" needs both a raw text and one that was understood. A tally_port that is present but
    // not understood is listed as "default" here and gets an entry in `problems` as well.
    shown.push_back(fmt::format("{} = {} ({})", r.key, value, r.raw && r.understood ? "file" : "default"));
    if (r.raw && !r.understood) {
      // A proxy setting that could not be understood may still contain a password, so its raw text
      // is redacted too before it reaches the report.
      const std::string raw = r.key == "cloud_proxy" ? net::redact_proxy(*r.raw) : *r.raw;
      problems.push_back(fmt::format("{} = {} is not understood, so the default is used", r.key, raw));
    }
  }
  // A log_level can be understood as a setting and still not parse as a filter; then it is listed
  // as coming from the file and also named as a problem.
  if (!log::Filter::parse(c.log_level)) {
    problems.push_back(fmt::format("log_level \"{}\" is not a filter, so \"info\" is used", c.log_level));
  }
  for (const std::string& key : unknown_keys(text)) problems.push_back(fmt::format("{} is not a setting", key));
  std::string detail = file.state == SettingsFile::State::Missing
                           ? "no config.toml (the connector writes the default text at its next start); "
                           : "config.toml: ";
  detail += fmt::format("{}", fmt::join(shown, ", "));
  if (problems.empty()) {
    out.check = made(name, Outcome::Pass, std::move(detail));
  } else {
    // The full list of settings stays in front of the problems, so a failed check still shows what
    // is in force.
    out.check = made(name, Outcome::Fail,
                     fmt::format("{}; {}: correct these lines of config.toml (see the README's table of settings)",
                                 detail, fmt::join(problems, "; ")));
  }
  return out;
}

// Goes through load_existing and not load_or_create, which would move unusable files aside and
// write a new identity; a check must leave the files as they are.
IdentityOutcome check_identity(const std::filesystem::path& dir) {
  const std::string name = "identity";
  IdentityOutcome out;
  // exists() asks only for the two names, so a directory or dangling link called like the key file
  // gets past this test and is reported by the load below.
  if (!identity::exists(dir)) {
    out.check = made(name, Outcome::Fail,
                     fmt::format("no identity ({} and {} are not both there): {}, it creates one; if you had "
                                 "one, put back the files kept as .old",
                                 identity::ID_FILE_NAME, identity::KEY_FILE_NAME, fix_text(Fix::StartConnector)));
    return out;
  }
  auto loaded = identity::load_existing(dir);
  // Reached when a file cannot be read, the id is not UTF-8 or the key is not 32 bytes long. In
  // these cases load_or_create renames the files and generates new ones, which is what the message
  // announces.
  if (!loaded) {
    out.check = made(name, Outcome::Fail,
                     fmt::format("{}: the connector will set the files aside as .old and make a new identity, "
                                 "which must then be registered again",
                                 loaded.error().message()));
    return out;
  }
  const identity::ConnectorIdentity& id = loaded.value();
  // The load trims the id but accepts an empty result, so a file holding nothing but white space
  // ends here.
  if (id.id().empty()) {
    out.check = made(name, Outcome::Fail, fmt::format("{} is empty: put back the right file", identity::ID_FILE_NAME));
    return out;
  }
  // load_existing never opens the public key file: it derives the public key from the private
  // seed. Comparing the file's raw bytes with that derived key shows whether the two files belong
  // together.
  const auto pub = platform::read_file(dir / identity::PUB_FILE_NAME);
  const std::string_view expected{reinterpret_cast<const char*>(id.public_key().data()), id.public_key().size()};
  if (!pub) {
    out.check = made(name, Outcome::Fail,
                     fmt::format("connector id {}: {} cannot be read ({}): the key pair is incomplete; put back "
                                 "the file that belongs to this {}",
                                 id.id(), identity::PUB_FILE_NAME, pub.error().message(), identity::KEY_FILE_NAME));
  } else if (*pub != expected) {
    out.check = made(name, Outcome::Fail,
                     fmt::format("connector id {}: {} does not match {} (the files come from different "
                                 "identities): put back the pair that was registered",
                                 id.id(), identity::PUB_FILE_NAME, identity::KEY_FILE_NAME));
  } else {
    out.check = made(name, Outcome::Pass,
                     fmt::format("connector id {}, public key {} ({} matches {})", id.id(), id.public_key_base64(),
                                 identity::PUB_FILE_NAME, identity::KEY_FILE_NAME));
  }
  // The identity is handed out even when the public key file is unreadable or does not match, so
  // callers must test the optional and not the check's outcome. The move comes last because `id`
  // and `expected` refer to what `loaded` holds.
  out.identity = std::move(loaded).value();
  return out;
}

// `at` counts bytes of the answer, not of the quoted text, so the limit applies before escaping
// and the result can be longer than `limit`.
std::string quoted_start(std::string_view answer, std::size_t limit) {
  std::string out = "\"";
  std::size_t at = 0;
  while (at < answer.size()) {
    const auto c = static_cast<unsigned char>(answer[at]);
    // A result of zero or less still advances by one byte, so the loop always ends; a negative one
    // marks a byte to be written in hex.
    const int n = c < 0x80 ? 1 : utf8_sequence(reinterpret_cast<const unsigned char*>(answer.data()) + at, answer.size() - at);
    const std::size_t len = n > 0 ? static_cast<std::size_t>(n) : 1;
    // Stops before a character that would cross the limit instead of cutting it: with a limit of
    // 200, a three-byte character starting at 199 is left out and the text says "its first 199 of"
    // the total.
    if (at + len > limit) break;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f || n < 0) {
      // Control bytes without a short form and bytes that are not valid UTF-8 become two hex
      // digits: byte 1 is written as \x01.
      out += fmt::format("\\x{:02x}", c);
    } else {
      out.append(answer.substr(at, len));
    }
    at += len;
  }
  out += '"';
  // The loop reached the end, so nothing was left out. An empty answer also comes here and reads
  // as the whole answer, 0 bytes.
  if (at == answer.size()) return fmt::format("the whole answer, {} bytes: {}", answer.size(), out);
  return fmt::format("its first {} of {} bytes: {}", at, answer.size(), out);
}

// The order of the tests decides the verdict: readable companies win over everything, then an HTML
// page, then a company element that gave no name, then a bare envelope. check_tally also uses the
// outcome to recognise a Tally on other ports.
Check judge_company_answer(std::uint16_t port, const std::string& answer) {
  const auto companies = tally::parse_companies(answer);
  if (!companies.empty()) {
    std::vector<std::string> names;
    for (const auto& c : companies) names.push_back(c.name);
    return made("tally", Outcome::Pass,
                fmt::format("127.0.0.1:{} is Tally; {} compan{}: {}", port, companies.size(),
                            companies.size() == 1 ? "y" : "ies", fmt::join(names, ", ")));
  }
  // Only the first 4096 bytes are lowercased, so the HTML and envelope markers count only there,
  // in either case.
  const std::string lower = ascii_lowercase(std::string_view{answer}.substr(0, 4096));
  const std::string start = quoted_start(answer);
  // What a support person needs to see how this Tally writes its list.
  constexpr std::string_view send = "vemra-tally-doctor --save-tally-answer FILE saves the answer to FILE: send it to support";
  if (lower.find("<html") != std::string::npos || lower.find("<!doctype") != std::string::npos) {
    return made("tally", Outcome::Fail,
                fmt::format("127.0.0.1:{} answers, but not as Tally (an HTML page; {}): another program uses port {}; "
                            "set tally_port in config.toml to the port of Tally's XML/HTTP gateway",
                            port, start, port));
  }
  // Searched in the whole answer and in capitals only. A company element is there but the parser
  // got nothing from it, which is a failure, unlike an envelope without one.
  if (answer.find("<COMPANY") != std::string::npos) {
    return made("tally", Outcome::Fail,
                fmt::format("127.0.0.1:{} is Tally, but no company could be read from its answer ({}): the "
                            "connector reports no companies; {}",
                            port, start, send));
  }
  // An envelope with no company element is taken as Tally with no company open, so the connection
  // itself passes.
  if (lower.find("<envelope") != std::string::npos) {
    return made("tally", Outcome::Pass,
                fmt::format("127.0.0.1:{} is Tally, but no company could be read from its answer ({}): open a "
                            "company in Tally for commands to run; if one is open, {}",
                            port, start, send));
  }
  return made("tally", Outcome::Fail,
              fmt::format("127.0.0.1:{} answers, but no company could be read from the answer, which is not Tally's "
                          "XML ({}): if another program uses port {}, set tally_port in config.toml to the port of "
                          "Tally's XML/HTTP gateway; if it is Tally, {}",
                          port, start, port, send));
}

// Asks tally_port first; the lambda lets each way of failing return its own text while all of them
// still reach the search of the other ports below.
Check check_tally(std::uint16_t port, TallyCheckLimits limits, const tally::LocalTally& local) {
  Check c = [&] {
    // The callback is set on a copy, so the scan further down, which uses `local` itself, does not
    // pass other ports' answers to it.
    tally::LocalTally watched = local;
    watched.on_raw_answer = limits.on_answer;
    const tally::TallyClient client{tally::TallyLimits{limits.connect, limits.exchange, limits.connect}, watched};
    const auto started = Clock::now();
    auto answer = client.post_xml(tally::COMPANY_LIST_REQUEST, port);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    // Two cases share this kind: a listener that was refused because of its owner, and no listener
    // at all. Other errors mean that the connection was made and the exchange failed.
    if (!answer && answer.error().kind() == tally::TallyError::Kind::NotReachable) {
      if (const auto owner = answer.error().refused_owner()) {
        return made("tally", Outcome::Fail,
                    fmt::format("port {} (tally_port) belongs to {}: the connector does not use it, so that "
                                "nothing is sent to someone else's Tally. Start your own Tally Prime with its "
                                "XML/HTTP gateway on a port of its own and set tally_port in config.toml to it",
                                port,
                                *owner == platform::ListenerOwner::other_session
                                    ? "a program in another session of this computer"
                                    : "another user of this computer"));
      }
      return made("tally", Outcome::Fail,
                  fmt::format("nothing accepts connections on 127.0.0.1:{} (tally_port): start Tally Prime with "
                              "its XML/HTTP gateway enabled on port {}, or set tally_port in config.toml to the "
                              "port Tally uses",
                              port, port));
    }
    if (!answer) {
      return made("tally", Outcome::Fail,
                  fmt::format("127.0.0.1:{} accepts connections, but the company list request failed after {} ms: "
                              "{}; restart Tally, or check that port {} is Tally's XML/HTTP gateway",
                              port, took.count(), answer.error().message(), port));
    }
    Check judged = judge_company_answer(port, answer.value());
    // Only a pass gets the time appended; it covers the connection and the exchange together.
    if (judged.outcome == Outcome::Pass) judged.detail += fmt::format(" (answered in {} ms)", took.count());
    return judged;
  }();
  // A Tally without an open company is a pass, so it ends here and no other port is asked.
  if (c.outcome != Outcome::Fail) return c;
  // A Tally of this user on one of the usual ports: the one to set.
  const tally::TallyClient scan{tally::TallyLimits{limits.connect, limits.scan_exchange, limits.connect}, local};
  // The ports are asked one after another. With the default list and tally_port 9000, ten remain,
  // and if each used its full 2000 ms exchange limit the scan would take about 20 seconds.
  for (const std::uint16_t other : limits.scan_ports) {
    if (other == port) continue;
    const auto answer = scan.post_xml(tally::COMPANY_LIST_REQUEST, other);
    if (answer && judge_company_answer(other, answer.value()).outcome == Outcome::Pass) {
      // The outcome stays Fail, since the configured port is still wrong; only the remedy is
      // added, for the first port that answers as Tally.
      c.detail += fmt::format("; a Tally of this user answers on port {}: set tally_port = {} in config.toml",
                              other, other);
      break;
    }
  }
  return c;
}

}  // namespace vemra::doctor
