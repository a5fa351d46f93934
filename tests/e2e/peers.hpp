// The peers of the end-to-end tests: tally-sim and cloud-sim as child
// processes on free loopback ports, and the connector binary with its own
// data directory and settings.
#pragma once

#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/test_pki.hpp"
#include "support/test_support.hpp"

namespace vemra::test {

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in{text};
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// tally-sim on a free port, logging its requests to a file.
class TallySim {
 public:
  explicit TallySim(const std::filesystem::path& dir, std::vector<std::string> extra = {})
      : log_(dir / "tally-requests.log") {
    std::vector<std::string> argv{TALLY_SIM_BINARY, "--log", log_.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    proc_ = std::make_unique<Process>(argv);
    EXPECT_TRUE(wait_until([&] {
      const std::string out = proc_->out();
      const std::string ready = "listening on 127.0.0.1:";
      const auto at = out.find(ready);
      if (at == std::string::npos || out.find('\n', at) == std::string::npos) return false;
      port_ = static_cast<std::uint16_t>(std::stoi(out.substr(at + ready.size())));
      return true;
    }));
  }
  std::uint16_t port() const { return port_; }
  // The log lines of requests that were not the company-list probe.
  std::vector<std::string> command_lines() const {
    std::vector<std::string> out;
    for (auto& l : lines_of(read_file(log_)))
      if (l.find("company-list") == std::string::npos && l.find("request") == 0) out.push_back(std::move(l));
    return out;
  }
  std::size_t command_requests() const { return command_lines().size(); }

 private:
  std::filesystem::path log_;
  std::unique_ptr<Process> proc_;
  std::uint16_t port_ = 0;
};

// cloud-sim on a free port, fed through a file it follows as it grows, its
// JSON lines parsed.
class CloudSim {
 public:
  using json = nlohmann::json;

  CloudSim(const std::filesystem::path& dir, std::vector<std::string> extra = {}) {
    const std::filesystem::path commands = dir / "cloud-commands";
    commands_.open(commands, std::ios::binary | std::ios::trunc);
    std::vector<std::string> argv{CLOUD_SIM_BINARY, "--commands", commands.string(), "--follow"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    proc_ = std::make_unique<Process>(argv);
    EXPECT_TRUE(wait_until([&] {
      for (const auto& j : events("listening")) {
        port_ = j["port"];
        return true;
      }
      return false;
    }));
  }
  std::uint16_t port() const { return port_; }
  void send(const std::string& line) {
    commands_ << line << '\n' << std::flush;
    ASSERT_TRUE(commands_.good());
  }
  std::vector<json> all() const {
    std::vector<json> out;
    for (const auto& l : lines_of(proc_->out())) {
      json j = json::parse(l, nullptr, false);
      if (j.is_object()) out.push_back(std::move(j));
    }
    return out;
  }
  // Messages of one type, or events of one name.
  std::vector<json> messages(const std::string& type) const {
    std::vector<json> out;
    for (auto& j : all())
      if (j.value("type", "") == type) out.push_back(j);
    return out;
  }
  std::vector<json> events(const std::string& name) const {
    std::vector<json> out;
    for (auto& j : all())
      if (j.value("event", "") == name) out.push_back(j);
    return out;
  }

 private:
  std::unique_ptr<Process> proc_;
  std::ofstream commands_;
  std::uint16_t port_ = 0;
};

// The connector with its own data directory and settings.
class Connector {
 public:
  // `binary`: the connector, or a test program built from its libraries.
  Connector(const std::filesystem::path& base, const std::string& config, Process::Env env = {},
            const std::string& binary = VEMRA_BINARY)
      : dir_(base / "VemraAI" / "VuvuzAzidizaro") {
    std::filesystem::create_directories(dir_);
    write_file(dir_ / "config.toml", config);
    env["LOCALAPPDATA"] = base.string();
    env["DISPLAY"] = std::nullopt;
    env["WAYLAND_DISPLAY"] = std::nullopt;
    env["NO_COLOR"] = "1";
    proc_ = std::make_unique<Process>(std::vector<std::string>{binary}, env);
  }
  ~Connector() {
    if (!proc_->running()) return;  // killed, or ended by itself
    proc_->request(probes::StopRequest::terminate);
    proc_->wait(std::chrono::seconds{5});
  }
  // Ends the process at once, as a crash or a power cut would.
  void kill() {
    proc_->request(probes::StopRequest::kill);
    proc_->wait(std::chrono::seconds{10});
  }
  const std::filesystem::path& dir() const { return dir_; }
  bool running() const { return proc_->running(); }
  std::string log() const { return read_file(dir_ / "connector.log"); }
  // Its standard output and error so far.
  std::string out() const { return proc_->out(); }
  bool logged(const std::string& text) const { return log().find(text) != std::string::npos; }
  bool wait_log(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds{10}) const {
    return wait_until([&] { return logged(text); }, timeout);
  }
  // The numbers of the "reconnecting in Ns" lines so far.
  std::vector<int> delays() const {
    std::vector<int> out;
    const std::string marker = "reconnecting in ";
    for (const auto& l : lines_of(log())) {
      const auto at = l.find(marker);
      if (at != std::string::npos) out.push_back(std::stoi(l.substr(at + marker.size())));
    }
    return out;
  }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<Process> proc_;
};

inline std::string config_text(std::uint16_t tally_port, const std::string& cloud_url,
                               const std::string& level = "info") {
  return "tally_port = " + std::to_string(tally_port) + "\ncloud_url = \"" + cloud_url +
         "\"\nheartbeat_interval_secs = 1\nlog_level = \"" + level + "\"\nlegacy_https = false\n";
}

// A company-list export and a voucher import, as the cloud sends them.
inline constexpr const char* k_company_list =
    "<ENVELOPE><HEADER><TALLYREQUEST>Export</TALLYREQUEST><TYPE>Collection</TYPE><ID>ListOfCompanies</ID></HEADER>"
    "<BODY><DESC><TDL><TDLMESSAGE><COLLECTION NAME=\"ListOfCompanies\"><TYPE>Company</TYPE></COLLECTION>"
    "</TDLMESSAGE></TDL></DESC></BODY></ENVELOPE>";
inline constexpr const char* k_voucher =
    "<ENVELOPE><HEADER><TALLYREQUEST>Import</TALLYREQUEST></HEADER><BODY/></ENVELOPE>";

inline std::string ws_url(std::uint16_t port) { return "ws://127.0.0.1:" + std::to_string(port) + "/ws/connector"; }

inline std::string command(const std::string& id, const std::string& xml, const std::optional<std::string>& key) {
  nlohmann::json j{{"type", "tally_command"}, {"command_id", id}, {"action", "test"}, {"company", "Alpha"}, {"xml", xml}};
  if (key) j["idempotency_key"] = *key;
  return j.dump();
}

}  // namespace vemra::test
