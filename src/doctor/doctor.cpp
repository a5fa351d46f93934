// The doctor's order of checks, the instance lock that keeps it from opening
// a second cloud session beside a running connector, and the report.
#include "doctor/doctor.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "agent/cert.hpp"
#include "net/proxy.hpp"
#include "config/data_dir.hpp"
#include "core/text.hpp"
#include "core/utf8_path.hpp"
#include "doctor/agent_check.hpp"
#include "doctor/cloud_checks.hpp"
#include "platform/files.hpp"
#include "platform/instance_lock.hpp"
#include "platform/platform.hpp"
#include "platform/program_info.hpp"
#include "platform/system_proxy.hpp"

namespace vemra::doctor {
namespace {

using Clock = std::chrono::steady_clock;

// Turns a command line into a run of checks and an exit status. doctor_main parses the arguments;
// help and the trust step end the program before any check runs. Otherwise run_checks reads the
// settings and identity first, since the later checks depend on them, and hands each result to a
// callback that prints it. look_for_connector is asked once to note whether a connector runs, and
// again just before authentication, when the lock is kept. The report joins the results with the
// log's tail and loses its secrets before it is written.
template <typename F>
Check timed(F&& run) {
  const auto start = Clock::now();
  Check c = run();
  // Replaces any time the check set itself, and cuts to whole milliseconds: 1.9 ms is stored as 1.
  c.millis = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  return c;
}

// Whether a connector runs for this user: it holds connector.lock. The
// doctor takes the lock itself only for its own authentication, so that no
// connector starts a session beside the doctor's; one started in those few
// seconds stops at once, as a second copy does.
struct Instance {
  // Empty when a connector runs, and also when there was no directory of this user's to look in.
  std::optional<platform::InstanceLock> held;
  bool running = false;
};

// Tries the lock rather than reading a state, so a successful look holds the lock for as long as
// the returned Instance lives. Callers that only want the answer must let it go.
Instance look_for_connector(const std::filesystem::path& dir) {
  Instance r;
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec) || platform::owned_by_current_user(dir) == false) return r;
  auto lock = platform::InstanceLock::try_acquire(dir / INSTANCE_LOCK_FILE);
  // A lock that cannot even be tried is taken as held: better no
  // authentication than a second session.
  if (!lock || lock->outcome() != platform::InstanceLock::Outcome::Acquired) {
    r.running = true;
    return r;
  }
  r.held = std::move(lock).value();
  return r;
}

}  // namespace

// The order matters: the Tally, cloud and agent checks use the settings, and the cloud check uses
// the identity. A failed check does not stop the ones after it.
std::vector<Check> run_checks(const DoctorEnv& env, const std::function<void(const Check&)>& on_check) {
  const std::filesystem::path dir = env.dir.empty() ? data_dir() : env.dir;
  std::vector<Check> out;
  auto add = [&](Check c) {
    // The callback comes first because the check is moved from on the next line.
    on_check(c);
    out.push_back(std::move(c));
  };
  add(timed([&] { return check_data_dir(dir); }));
  std::optional<SettingsOutcome> settings;
  add(timed([&] {
    settings = check_settings(dir);
    return settings->check;
  }));
  // timed() has already run the lambda, so `settings` holds a value here.
  const Config& config = settings->config;
  std::optional<IdentityOutcome> identity;
  add(timed([&] {
    identity = check_identity(dir);
    return identity->check;
  }));
  add(timed([&] { return check_tally(config.tally_port, env.tally); }));

  // The temporary Instance ends with this statement, so a lock it took is not kept through the
  // slow cloud steps. The answer is saved for the agent check.
  const bool running = look_for_connector(dir).running;
  Instance claimed;
  CloudInputs cloud;
  cloud.cloud_url = config.cloud_url;
  cloud.cloud_proxy = config.cloud_proxy;
  // Points into `identity` above, which outlives the cloud check. Null makes the probe skip
  // authentication.
  cloud.identity = identity->identity ? &*identity->identity : nullptr;
  cloud.claim_session = [&] {
    // Stored outside the lambda so that the lock lasts through the authentication that follows the
    // call. Looking again catches a connector started since the first look.
    claimed = look_for_connector(dir);
    return !claimed.running;
  };
  cloud.step_limit = env.cloud_step;
  // check_cloud returns its results together, so on_check hears of the cloud steps only after the
  // last has ended.
  for (Check& c : check_cloud(cloud)) add(std::move(c));
  // Lets a connector start again without waiting for the agent check.
  claimed.held.reset();

  add(timed([&] { return check_agent(AgentInputs{dir, config.legacy_https, running, env.agent_port}); }));
  return out;
}

std::vector<std::string> report_secrets(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  // Trimmed because secrets are matched as exact text: with the file's line end left on, the token
  // would be missed in the middle of a line.
  if (auto token = platform::read_file(dir / "token.txt")) out.emplace_back(trim_unicode(*token));
  const SettingsFile file = read_settings_file(dir);
  const Config config = file.state == SettingsFile::State::Read ? parse_config(file.text) : Config{};
  auto add = [&](std::string_view value) {
    for (std::string& s : net::proxy_secrets(value)) out.push_back(std::move(s));
  };
  add(config.cloud_proxy);
  // The system's proxies too, whichever one a connection would take.
  const platform::SystemProxySettings system = platform::system_proxy_settings();
  if (const auto* env = std::get_if<platform::ProxyEnvironment>(&system)) {
    for (const auto& [name, value] : env->variables) add(value);
  } else {
    // "http=host:port;https=host:port": each address on its own.
    const std::string& servers = std::get<platform::InternetSettings>(system).proxy_server;
    add(servers);
    // Using <= gives an empty setting one harmless pass with an empty entry. When no further ';'
    // is found, `end` is the length and the step past it ends the loop.
    for (std::size_t from = 0; from <= servers.size();) {
      const auto end = std::min(servers.find(';', from), servers.size());
      std::string_view entry = std::string_view{servers}.substr(from, end - from);
      // An '=' is a scheme prefix only if it comes before the first ':'. "http=host:8080" becomes
      // "host:8080", while "user:a=b@host:8080" keeps its password whole.
      if (const auto eq = entry.find('='); eq != std::string_view::npos && eq < entry.find(':')) entry.remove_prefix(eq + 1);
      add(trim_ascii_whitespace(entry));
      from = end + 1;
    }
  }
  return out;
}

std::string log_tail(const std::filesystem::path& dir) {
  // Far more than 200 lines of any sensible length.
  constexpr std::streamoff k_window = 1 << 20;
  std::ifstream in{dir / "connector.log", std::ios::binary};
  if (!in) return "(no connector.log in the data directory)\n";
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  // A log of 3,000,000 bytes is read from 1,951,424 on, a smaller one than the window from its
  // start.
  const std::streamoff from = size > k_window ? size - k_window : 0;
  in.seekg(from);
  std::string text(static_cast<std::size_t>(size - from), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // Keeps only what was really read, so no zero bytes are left at the end if the read came up
  // short.
  text.resize(static_cast<std::size_t>(in.gcount()));
  // A window that starts inside a line drops that partial line.
  if (from > 0) {
    const auto nl = text.find('\n');
    text.erase(0, nl == std::string::npos ? text.size() : nl + 1);
  }
  return last_lines(text, REPORT_LOG_LINES);
}

Status write_report(const std::filesystem::path& file, const std::filesystem::path& dir,
                    const std::vector<Check>& checks) {
  const std::string heading =
      fmt::format("Last {} lines of {} (secrets removed):", REPORT_LOG_LINES, utf8_of(dir / "connector.log"));
  const auto now = std::chrono::system_clock::now();
  // Secrets are removed from the whole text, check details and heading included, and before
  // report_file_text changes the line ends.
  const std::string text = remove_secrets(
      report_text(checks, report_time_lines(now, platform::utc_offset(now)), heading, log_tail(dir)),
      report_secrets(dir));
  return platform::write_private_file(file, report_file_text(text, platform::this_system()));
}

Status save_tally_answer(const std::filesystem::path& file, const std::optional<std::string>& answer) {
  if (!answer) return Error{"Tally gave no answer to save (its check above says why)"};
  return platform::write_private_file(file, *answer);
}

int ask_trust_again(const std::filesystem::path& dir, const platform::CommandRunner& run, std::ostream& out,
                    std::ostream& err) {
  const auto cert = dir / "cert.pem";
  std::error_code ec;
  // With the error code form, a path that cannot be examined counts as absent instead of throwing.
  if (!std::filesystem::exists(cert, ec)) {
    err << "vemra-tally-doctor: the local agent has made no certificate in " << utf8_of(dir)
        << " yet; it makes one when the connector starts with legacy_https = true\n";
    return 1;
  }
  if (std::filesystem::exists(dir / "cert_trusted.flag", ec)) {
    out << "the local agent's certificate is trusted already\n";
    return 0;
  }
  if (auto removed = platform::remove_file(dir / agent::TRUST_REFUSED_FILE); !removed) {
    err << "vemra-tally-doctor: cannot remove " << utf8_of(dir / agent::TRUST_REFUSED_FILE) << ": "
        << removed.error().message() << "\n";
    return 1;
  }
  // A result that tests true means the certificate was not trusted, hence 1.
  return agent::trust_agent_certificate(dir, cert, run, out, err) ? 1 : 0;
}

int doctor_main(const std::vector<std::string>& args) {
  auto options = parse_arguments(args);
  if (!options) {
    std::fprintf(stderr, "vemra-tally-doctor: %s\n\n%s", options.error().message().c_str(), usage_text().c_str());
    return EXIT_USAGE;
  }
  if (options->help) {
    std::fputs(usage_text().c_str(), stdout);
    return 0;
  }
  platform::ignore_broken_pipes();
  platform::use_utf8_console();
  if (options->trust_agent_certificate) {
    return ask_trust_again(data_dir(), platform::CommandRunner{platform::run_command}, std::cout, std::cerr);
  }
  DoctorEnv env;
  // Tally's answer as it came, for --save-tally-answer.
  std::optional<std::string> tally_answer;
  if (options->save_tally_answer) {
    // Copies head and body into one string that outlives the check. It stays empty if Tally never
    // answers, and saving then fails with status 1.
    env.tally.on_answer = [&](const tally::RawAnswer& a) { tally_answer = std::string{a.head}.append(a.body); };
  }
  const bool json = options->json;
  const std::vector<Check> checks = run_checks(env, [&](const Check& c) {
    // JSON mode prints one document at the end, so nothing else may reach stdout; the success
    // messages below are held back for the same reason.
    if (json) return;
    std::fputs((format_line(c) + "\n").c_str(), stdout);
    // Shows each line before the next check starts, even when stdout is a pipe and buffered in
    // blocks.
    std::fflush(stdout);
  });
  if (json) std::fputs((format_json(checks) + "\n").c_str(), stdout);
  // From here the status can only rise to 1: a written file does not make up for a failed check.
  int status = exit_status(checks);
  if (options->report) {
    // env.dir was left empty, so the checks used data_dir() as well and the report takes its log
    // from the same place.
    if (auto written = write_report(*options->report, data_dir(), checks); !written) {
      std::fprintf(stderr, "vemra-tally-doctor: cannot write the report to %s: %s\n",
                   utf8_of(*options->report).c_str(), written.error().message().c_str());
      status = 1;
    } else if (!json) {
      std::printf("report written to %s\n", utf8_of(*options->report).c_str());
    }
  }
  if (options->save_tally_answer) {
    if (auto saved = save_tally_answer(*options->save_tally_answer, tally_answer); !saved) {
      std::fprintf(stderr, "vemra-tally-doctor: nothing written to %s: %s\n",
                   utf8_of(*options->save_tally_answer).c_str(), saved.error().message().c_str());
      status = 1;
    } else if (!json) {
      std::printf("Tally's answer (%zu bytes) written to %s\n", tally_answer->size(),
                  utf8_of(*options->save_tally_answer).c_str());
    }
  }
  return status;
}

}  // namespace vemra::doctor
