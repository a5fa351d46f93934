// What the benchmarks that run the real connector share: the Tally simulator
// started as a process, the connector's settings and environment, and a
// cloud peer that lets the connector in and exchanges commands with it.
// Header only; included by path from each benchmark's folder.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "support/test_support.hpp"

namespace vemra::bench {

// The port tally-sim (started with --log) listens on, or nothing when it did
// not say within the usual wait.
inline std::optional<std::uint16_t> tally_port_of(const test::Process& tally) {
  std::uint16_t port = 0;
  const std::regex ready{"listening on 127\\.0\\.0\\.1:([0-9]+)"};
  if (!test::wait_until([&] {
        std::smatch m;
        const std::string out = tally.out();
        if (!std::regex_search(out, m, ready)) return false;
        port = static_cast<std::uint16_t>(std::stoi(m[1]));
        return true;
      })) {
    std::fprintf(stderr, "tally-sim did not start\n");
    return std::nullopt;
  }
  return port;
}

// Settings for a connector under `root` (its LOCALAPPDATA) that talks to
// the simulator and the cloud peer on loopback, logs at info, sends no
// heartbeat during a run and runs no agent.
inline void write_connector_config(const std::filesystem::path& root, std::uint16_t tally_port,
                                   std::uint16_t cloud_port) {
  const auto data = root / "VemraAI" / "VuvuzAzidizaro";
  std::filesystem::create_directories(data);
  test::write_file(data / "config.toml", "tally_port = " + std::to_string(tally_port) +
                                             "\ncloud_url = \"ws://127.0.0.1:" + std::to_string(cloud_port) +
                                             "/ws\"\nheartbeat_interval_secs = 3600\nlog_level = \"info\"\n"
                                             "legacy_https = false\n");
}

// The connector's environment: its data under `root`, headless, no colour.
inline test::Process::Env connector_env(const std::filesystem::path& root) {
  return {{"LOCALAPPDATA", root.string()}, {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt},
          {"NO_COLOR", "1"}};
}

// The cloud side of one session at a time: accepts the connector, lets it in
// (the signature is not what is measured) and exchanges messages.
class CloudPeer {
 public:
  CloudPeer() : acceptor_(ioc_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {}
  unsigned short port() const { return acceptor_.local_endpoint().port(); }

  void accept() {
    boost::asio::ip::tcp::socket s{ioc_};
    acceptor_.accept(s);
    s.set_option(boost::asio::ip::tcp::no_delay(true));
    ws_.emplace(std::move(s));
    ws_->accept();
    read();  // auth
    send(R"({"type":"challenge","nonce":"00112233445566778899aabbccddeeff"})");
    read();  // challenge_response
    send(R"({"type":"auth_ok"})");
  }

  // Ends the session with a closing handshake.
  void close() {
    ws_->close(boost::beast::websocket::close_code::normal);
    ws_.reset();
  }

  void send(const std::string& text) { ws_->write(boost::asio::buffer(text)); }

  // The next command_result (heartbeats are skipped).
  nlohmann::json result() {
    for (;;) {
      nlohmann::json j = nlohmann::json::parse(read(), nullptr, false);
      if (j.is_object() && j.value("type", "") == "command_result") return j;
    }
  }

 private:
  std::string read() {
    boost::beast::flat_buffer buf;
    ws_->read(buf);
    return boost::beast::buffers_to_string(buf.data());
  }
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::optional<boost::beast::websocket::stream<boost::asio::ip::tcp::socket>> ws_;
};

// A tally_command as the cloud service sends it.
inline std::string tally_command(const std::string& id, const std::string& action, const std::string& xml,
                                 const std::optional<std::string>& key) {
  nlohmann::json j{{"type", "tally_command"}, {"command_id", id}, {"action", action}, {"company", "Alpha"},
                   {"xml", xml}};
  j["idempotency_key"] = key ? nlohmann::json(*key) : nlohmann::json(nullptr);
  return j.dump();
}

}  // namespace vemra::bench
