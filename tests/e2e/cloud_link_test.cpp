// End-to-end: the real connector binary against the development cloud
// service (cloud-sim) and the Tally simulator (tally-sim), all on loopback.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cloud/messages.hpp"
#include "identity/identity.hpp"
#include "support/test_support.hpp"

namespace vemra {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using test::Process;
using test::TempDir;
using test::wait_until;
namespace fs = std::filesystem;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in{text};
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// tally-sim on a free port, logging its requests to a file.
class TallySim {
 public:
  explicit TallySim(const fs::path& dir, std::vector<std::string> extra = {}) : log_(dir / "tally-requests.log") {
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
  // Requests that were not the company-list probe.
  std::size_t command_requests() const {
    std::size_t n = 0;
    for (const auto& l : lines_of(test::read_file(log_)))
      if (l.find("company-list") == std::string::npos && l.find("request") == 0) ++n;
    return n;
  }

 private:
  fs::path log_;
  std::unique_ptr<Process> proc_;
  std::uint16_t port_ = 0;
};

// cloud-sim on a free port, fed through a FIFO, its JSON lines parsed.
class CloudSim {
 public:
  CloudSim(const fs::path& dir, std::vector<std::string> extra = {}) {
    const fs::path fifo = dir / "cloud-commands";
    ::mkfifo(fifo.c_str(), 0600);
    // Read-write so that opening does not wait for the reader.
    fd_ = ::open(fifo.c_str(), O_RDWR);
    std::vector<std::string> argv{CLOUD_SIM_BINARY, "--commands", fifo.string()};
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
  ~CloudSim() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  void send(const std::string& line) const {
    const std::string l = line + "\n";
    ASSERT_EQ(::write(fd_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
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
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// The connector with its own data directory and settings.
class Connector {
 public:
  Connector(const fs::path& base, const std::string& config, Process::Env env = {}) : dir_(base / "VemraAI" / "VuvuzAzidizaro") {
    fs::create_directories(dir_);
    test::write_file(dir_ / "config.toml", config);
    env["LOCALAPPDATA"] = base.string();
    env["DISPLAY"] = std::nullopt;
    env["WAYLAND_DISPLAY"] = std::nullopt;
    env["NO_COLOR"] = "1";
    proc_ = std::make_unique<Process>(std::vector<std::string>{VEMRA_BINARY}, env);
  }
  ~Connector() {
    proc_->signal(SIGTERM);
    proc_->wait(5s);
  }
  const fs::path& dir() const { return dir_; }
  std::string log() const { return test::read_file(dir_ / "connector.log"); }
  bool logged(const std::string& text) const { return log().find(text) != std::string::npos; }
  bool wait_log(const std::string& text, std::chrono::milliseconds timeout = 10s) const {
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
  fs::path dir_;
  std::unique_ptr<Process> proc_;
};

std::string config_text(std::uint16_t tally_port, const std::string& cloud_url, const std::string& level = "info") {
  return "tally_port = " + std::to_string(tally_port) + "\ncloud_url = \"" + cloud_url +
         "\"\nheartbeat_interval_secs = 1\nlog_level = \"" + level + "\"\nlegacy_https = false\n";
}

std::string ws_url(std::uint16_t port) { return "ws://127.0.0.1:" + std::to_string(port) + "/ws/connector"; }

std::string command(const std::string& id, const std::string& xml, const std::optional<std::string>& key) {
  json j{{"type", "tally_command"}, {"command_id", id}, {"action", "test"}, {"company", "Alpha"}, {"xml", xml}};
  if (key) j["idempotency_key"] = *key;
  return j.dump();
}

const char* k_company_list =
    "<ENVELOPE><HEADER><TALLYREQUEST>Export</TALLYREQUEST><TYPE>Collection</TYPE><ID>ListOfCompanies</ID></HEADER>"
    "<BODY><DESC><TDL><TDLMESSAGE><COLLECTION NAME=\"ListOfCompanies\"><TYPE>Company</TYPE></COLLECTION>"
    "</TDLMESSAGE></TDL></DESC></BODY></ENVELOPE>";
const char* k_voucher = "<ENVELOPE><HEADER><TALLYREQUEST>Import</TALLYREQUEST></HEADER><BODY/></ENVELOPE>";

// --- the main job ------------------------------------------------------------

TEST(CloudLinkE2E, AuthenticatesSendsHeartbeatsAndAnswersCommandsInOrder) {
  TempDir tmp;
  TallySim tally{tmp.path()};
  CloudSim cloud{tmp.path()};
  Connector conn{tmp.path(), config_text(tally.port(), ws_url(cloud.port()), "debug")};

  ASSERT_TRUE(wait_until([&] { return !cloud.events("authenticated").empty(); }));
  ASSERT_TRUE(conn.wait_log("vemra_tally::wss: authenticated successfully"));
  const std::string id = test::read_file(conn.dir() / "connector.id");
  EXPECT_EQ(cloud.events("authenticated")[0]["connector_id"], id);

  // Two heartbeats right away (after auth and the loop's first tick), then one
  // a period later.
  std::vector<std::chrono::steady_clock::time_point> seen;
  ASSERT_TRUE(wait_until(
      [&] {
        while (seen.size() < cloud.messages("heartbeat").size()) seen.push_back(std::chrono::steady_clock::now());
        return seen.size() >= 3;
      },
      5s));
  EXPECT_LT(seen[1] - seen[0], 600ms);
  EXPECT_GT(seen[2] - seen[1], 500ms);
  const json hb = cloud.messages("heartbeat")[0];
  EXPECT_EQ(hb["connector_id"], id);
  EXPECT_EQ(hb["tally_online"], true);
  EXPECT_EQ(hb["queue_depth"], 0);
  ASSERT_FALSE(hb["companies"].empty());
  EXPECT_FALSE(hb["companies"][0]["name"].get<std::string>().empty());

  // A burst: answered in order; the repeated key reaches Tally once.
  const std::size_t before = tally.command_requests();
  cloud.send(command("c1", k_company_list, std::nullopt));
  cloud.send(command("c2", k_voucher, std::string{"key-1"}));
  cloud.send(command("c3", k_voucher, std::string{"key-1"}));
  ASSERT_TRUE(wait_until([&] { return cloud.messages("command_result").size() == 3; }));
  const auto results = cloud.messages("command_result");
  EXPECT_EQ(results[0]["command_id"], "c1");
  EXPECT_EQ(results[1]["command_id"], "c2");
  EXPECT_EQ(results[2]["command_id"], "c3");
  for (const auto& r : results) {
    EXPECT_EQ(r["status"], "success");
    EXPECT_TRUE(r["error"].is_null());
  }
  EXPECT_NE(results[0]["result"]["raw_response"].get<std::string>().find("<COMPANY"), std::string::npos);
  EXPECT_EQ(results[2]["result"], results[1]["result"]);
  EXPECT_TRUE(conn.wait_log("returning cached result for key-1"));
  // c1 is a company list, which the count leaves out; c2 reached Tally, c3 did not.
  EXPECT_EQ(tally.command_requests() - before, 1u);

  // A ping is answered with its payload; garbage, binary frames and a second
  // challenge are passed over and the connection stays up.
  cloud.send(R"({"sim":"ping","payload":"are-you-there"})");
  cloud.send("this is not json");
  cloud.send(R"({"sim":"binary","payload":"\u0001\u0002"})");
  cloud.send(R"({"sim":"challenge"})");
  cloud.send(command("c4", k_voucher, std::nullopt));
  ASSERT_TRUE(wait_until([&] { return cloud.messages("command_result").size() == 4; }));
  ASSERT_EQ(cloud.events("pong").size(), 1u);
  EXPECT_EQ(cloud.events("pong")[0]["payload"], "are-you-there");
  EXPECT_TRUE(conn.logged("WARN vemra_tally::wss: failed to parse server message: "));
  EXPECT_TRUE(conn.logged("DEBUG vemra_tally::wss: ignoring non-command message"));
  EXPECT_EQ(cloud.events("disconnected").size(), 0u);

  // The server closes: a clean end, and the next attempt after one second.
  cloud.send(R"({"sim":"close","reason":"maintenance"})");
  ASSERT_TRUE(conn.wait_log("WSS connection closed cleanly, reconnecting"));
  EXPECT_TRUE(conn.logged("INFO vemra_tally::wss: WSS connection closed by server"));
  EXPECT_TRUE(wait_until([&] { return cloud.events("authenticated").size() == 2; }, 5s));
  EXPECT_EQ(conn.delays(), std::vector<int>{1});
}

// --- authentication outcomes -------------------------------------------------

struct AuthCase {
  const char* name;
  std::vector<std::string> sim_args;
  std::string expect;  // the log line's text after "WSS connection failed: ", or "" for success
};

std::string decode_error(std::string_view text) { return cloud::decode_server_message(text).error().message(); }

class AuthE2E : public testing::TestWithParam<AuthCase> {};

TEST_P(AuthE2E, EndsWithItsText) {
  const auto& c = GetParam();
  TempDir tmp;
  // A known identity, so the registered-connector file can name it.
  const fs::path data = tmp.path() / "VemraAI" / "VuvuzAzidizaro";
  fs::create_directories(data);
  std::array<std::uint8_t, 32> seed{};
  seed[0] = 7;
  test::write_file(data / "connector.id", "conn-e2e");
  test::write_file(data / "connector.key", std::string(seed.begin(), seed.end()));
  const std::string pub = identity::ConnectorIdentity::from_seed("conn-e2e", seed).public_key_base64();
  std::vector<std::string> args = c.sim_args;
  for (auto& a : args) {
    if (a == "REGISTERED_OK" || a == "REGISTERED_OTHER") {
      const fs::path f = tmp.path() / "registered.txt";
      test::write_file(f, a == "REGISTERED_OK" ? "conn-e2e " + pub + "\n" : "conn-e2e AAAA" + pub.substr(4) + "\n");
      a = f.string();
    }
  }
  TallySim tally{tmp.path()};
  CloudSim cloud{tmp.path(), args};
  Connector conn{tmp.path(), config_text(tally.port(), ws_url(cloud.port()))};
  if (c.expect.empty()) {
    ASSERT_TRUE(conn.wait_log("authenticated successfully")) << conn.log();
    // The service prints its own event after sending auth_ok, so it may come
    // after the connector's line.
    EXPECT_TRUE(wait_until([&] { return cloud.events("authenticated").size() == 1u; }, 10s));
    return;
  }
  ASSERT_TRUE(conn.wait_log("reconnecting in 1s")) << conn.log();
  EXPECT_TRUE(conn.logged("ERROR vemra_tally::wss: WSS connection failed: " + c.expect + "\n")) << conn.log();
  EXPECT_FALSE(conn.logged("authenticated successfully"));
}

const AuthCase k_auth_cases[] = {
    {"odd_nonce_signed_as_text", {"--nonce", "abc"}, ""},
    {"upper_hex_nonce", {"--nonce", std::string(64, 'F')}, ""},
    {"nonce_with_letter_beyond_f", {"--nonce", "abcdefgh"}, ""},
    {"empty_nonce", {"--nonce", ""}, ""},
    {"challenge_in_binary_frame", {"--plan", "binary"}, ""},
    {"registered", {"--registered", "REGISTERED_OK"}, ""},
    {"registered_with_other_key", {"--registered", "REGISTERED_OTHER"}, "auth rejected: unknown connector"},
    {"rejected", {"--plan", "reject", "--reason", "connector disabled"}, "auth rejected: connector disabled"},
    {"failed", {"--plan", "fail", "--reason", "bad signature"}, "auth failed: bad signature"},
    {"ok_without_challenge", {"--plan", "direct"}, "unexpected message during auth"},
    {"second_challenge", {"--plan", "twice"}, "unexpected message during auth"},
    {"hangup", {"--plan", "hangup"}, "connection closed during auth"},
    {"ping_before_challenge", {"--plan", "ping"}, decode_error("")},
    {"garbage_before_challenge", {"--plan", "garbage"}, decode_error("this is not json")},
    {"close_frame_before_challenge", {"--plan", "closeframe"}, decode_error("")},
};
INSTANTIATE_TEST_SUITE_P(Cases, AuthE2E, testing::ValuesIn(k_auth_cases),
                         [](const auto& info) { return std::string{info.param.name}; });

// --- reconnection ------------------------------------------------------------

TEST(ReconnectE2E, RefusedConnectionsWaitOneTwoFour) {
  TempDir tmp;
  TallySim tally{tmp.path()};
  Connector conn{tmp.path(), config_text(tally.port(), ws_url(test::free_port()))};
  ASSERT_TRUE(conn.wait_log("reconnecting in 4s", 10s)) << conn.log();
  EXPECT_EQ(conn.delays(), (std::vector<int>{1, 2, 4}));
  EXPECT_TRUE(conn.logged("WSS connection failed: Connection refused"));
}

TEST(ReconnectE2E, CleanCloseResetsTheDelay) {
  TempDir tmp;
  TallySim tally{tmp.path()};
  CloudSim cloud{tmp.path(), {"--plan", "reject,close,reject,reject"}};
  Connector conn{tmp.path(), config_text(tally.port(), ws_url(cloud.port()))};
  ASSERT_TRUE(wait_until([&] { return conn.delays().size() >= 3; }, 10s)) << conn.log();
  // Without the reset the third wait would be 4 s.
  EXPECT_EQ(conn.delays(), (std::vector<int>{1, 1, 2}));
  EXPECT_TRUE(conn.logged("WSS connection closed cleanly, reconnecting"));
}

TEST(ReconnectE2E, DroppedConnectionAfterAuthIsAnEndOfStream) {
  TempDir tmp;
  TallySim tally{tmp.path()};
  CloudSim cloud{tmp.path(), {"--plan", "drop,ok"}};
  Connector conn{tmp.path(), config_text(tally.port(), ws_url(cloud.port()))};
  ASSERT_TRUE(wait_until([&] { return cloud.events("authenticated").size() == 2; }, 10s)) << conn.log();
  EXPECT_TRUE(conn.logged("WSS connection closed by server"));
  EXPECT_EQ(conn.delays(), std::vector<int>{1});
}

// --- TLS ----------------------------------------------------------------------

void openssl(const std::vector<std::string>& args, const fs::path& dir) {
  std::vector<std::string> argv{"/usr/bin/openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  Process p{argv, {}, dir};
  ASSERT_EQ(p.wait(20s), 0) << p.err();
}

// A test CA and a server certificate for localhost signed by it.
void make_test_pki(const fs::path& dir) {
  test::write_file(dir / "server.ext",
                   "subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "ca.key",
           "-out", "ca.pem", "-days", "2", "-subj", "/CN=Vemra Test CA", "-addext",
           "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
          dir);
  openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "server.key", "-out",
           "server.csr", "-subj", "/CN=localhost"},
          dir);
  openssl({"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out",
           "server.pem", "-days", "2", "-extfile", "server.ext"},
          dir);
}

TEST(TlsE2E, TrustsATestCaFromSslCertFileAndChecksTheHostName) {
  TempDir tmp;
  make_test_pki(tmp.path());
  TallySim tally{tmp.path()};
  CloudSim cloud{tmp.path(),
                 {"--cert", (tmp.path() / "server.pem").string(), "--key", (tmp.path() / "server.key").string()}};
  {
    Connector conn{tmp.path() / "good",
                   config_text(tally.port(), "wss://localhost:" + std::to_string(cloud.port()) + "/ws/connector"),
                   {{"SSL_CERT_FILE", (tmp.path() / "ca.pem").string()}}};
    ASSERT_TRUE(conn.wait_log("authenticated successfully")) << conn.log();
    EXPECT_TRUE(wait_until([&] { return !cloud.messages("heartbeat").empty(); }));
  }
  {
    // The certificate names localhost only.
    Connector conn{tmp.path() / "by-ip",
                   config_text(tally.port(), "wss://127.0.0.1:" + std::to_string(cloud.port()) + "/ws/connector"),
                   {{"SSL_CERT_FILE", (tmp.path() / "ca.pem").string()}}};
    ASSERT_TRUE(conn.wait_log("reconnecting in 1s")) << conn.log();
    EXPECT_TRUE(conn.logged("WSS connection failed: certificate verify failed")) << conn.log();
  }
  {
    // The system roots do not include the test CA.
    Connector conn{tmp.path() / "untrusted",
                   config_text(tally.port(), "wss://localhost:" + std::to_string(cloud.port()) + "/ws/connector"),
                   {{"SSL_CERT_FILE", std::nullopt}, {"SSL_CERT_DIR", std::nullopt}}};
    ASSERT_TRUE(conn.wait_log("reconnecting in 1s")) << conn.log();
    EXPECT_TRUE(conn.logged("WSS connection failed: certificate verify failed")) << conn.log();
  }
  EXPECT_EQ(cloud.events("authenticated").size(), 1u);
}

}  // namespace
}  // namespace vemra
