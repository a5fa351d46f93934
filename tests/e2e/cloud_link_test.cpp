// End-to-end: the real connector binary against the development cloud
// service (cloud-sim) and the Tally simulator (tally-sim), all on loopback.
#include <gtest/gtest.h>

#include "cloud/messages.hpp"
#include "e2e/peers.hpp"
#include "identity/identity.hpp"

namespace vemra {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using test::CloudSim;
using test::Connector;
using test::Process;
using test::TallySim;
using test::TempDir;
using test::wait_until;
using test::command;
using test::k_company_list;
using test::k_voucher;
using test::config_text;
using test::ws_url;
namespace fs = std::filesystem;

// --- the main job ------------------------------------------------------------

TEST(CloudLinkE2E, AuthenticatesSendsHeartbeatsAndAnswersCommandsInOrder) {
  // The peers are built before the connector because its config needs their ports. Destruction
  // runs in reverse, so the connector goes before the services it talks to and the directory they
  // all use goes last.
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
  // The times are those at which a poll first saw each heartbeat, not when it was sent, so they
  // are only as fine as the polling. Two heartbeats found by the same poll get almost equal times,
  // which still satisfies the first bound below.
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
  // Waiting for all three results before taking one snapshot lets the order be read from the
  // positions in the list.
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
  // Equal result objects show that the repeated key was answered with what c2 got from Tally. The
  // log line and the request count below back this up from both sides.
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
  // Since commands are answered in order, this last one acts as a fence: its result shows that the
  // connector got past the frames sent before it. The checks that follow can therefore look at
  // once instead of waiting.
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
  // Exactly one wait has been logged by the time of the second authentication, so the first retry
  // succeeded.
  EXPECT_EQ(conn.delays(), std::vector<int>{1});
}

// --- authentication outcomes -------------------------------------------------

struct AuthCase {
  // Becomes the suffix of the test's name, so it must be unique in the table and hold only
  // characters that GoogleTest accepts there, such as letters, digits and underscores.
  const char* name;
  // REGISTERED_OK and REGISTERED_OTHER are placeholders. The test swaps them for the path of a
  // file it writes, because the temporary directory does not exist yet when the table is built.
  std::vector<std::string> sim_args;
  std::string expect;  // the log line's text after "WSS connection failed: ", or "" for success
};

// Takes the expected wording from the decoder itself, so those cases check that its error reaches
// the log and not how it is phrased. The text must be one that fails to decode, since there is no
// error to take otherwise.
std::string decode_error(std::string_view text) { return cloud::decode_server_message(text).error().message(); }

class AuthE2E : public testing::TestWithParam<AuthCase> {};

// Each case plants an identity, starts the cloud with the case's arguments and then follows one of
// two paths: an empty expected text means that authentication must succeed, any other text must
// appear as the reason for the failed connection.
TEST_P(AuthE2E, EndsWithItsText) {
  const auto& c = GetParam();
  TempDir tmp;
  // A known identity, so the registered-connector file can name it.
  const fs::path data = tmp.path() / "VemraAI" / "VuvuzAzidizaro";
  fs::create_directories(data);
  std::array<std::uint8_t, 32> seed{};
  seed[0] = 7;
  test::write_file(data / "connector.id", "conn-e2e");
  // The key file holds the 32 raw seed bytes. Building the string from iterators keeps the zero
  // bytes, where a C string would stop at the first one.
  test::write_file(data / "connector.key", std::string(seed.begin(), seed.end()));
  const std::string pub = identity::ConnectorIdentity::from_seed("conn-e2e", seed).public_key_base64();
  // The parameter is const and shared, so the placeholders are replaced in a copy.
  std::vector<std::string> args = c.sim_args;
  for (auto& a : args) {
    if (a == "REGISTERED_OK" || a == "REGISTERED_OTHER") {
      const fs::path f = tmp.path() / "registered.txt";
      // The wrong key differs from the real one in its first four characters and keeps its length,
      // so the line still looks like a normal entry for the same connector id.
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
  // The announced retry marks the end of the attempt, so the log can then be checked without
  // further waiting.
  ASSERT_TRUE(conn.wait_log("reconnecting in 1s")) << conn.log();
  // The closing newline pins the end of the message: a longer text that merely starts with the
  // expected one would not match.
  EXPECT_TRUE(conn.logged("ERROR vemra_tally::wss: WSS connection failed: " + c.expect + "\n")) << conn.log();
  EXPECT_FALSE(conn.logged("authenticated successfully"));
}

// The first four cases vary the nonce: "abc" has an odd length and "abcdefgh" goes beyond the hex
// digits, yet both must authenticate. A ping or a close frame ahead of the challenge is expected
// to fail with the same error as an empty message.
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
  // The 4 s wait is announced after the waits of 1 s and 2 s, about 3 s in, and the next attempt
  // is another 4 s away. The list compared below therefore holds exactly three entries.
  ASSERT_TRUE(conn.wait_log("reconnecting in 4s", 10s)) << conn.log();
  EXPECT_EQ(conn.delays(), (std::vector<int>{1, 2, 4}));
  EXPECT_TRUE(conn.logged("WSS connection failed: Connection refused"));
}

TEST(ReconnectE2E, CleanCloseResetsTheDelay) {
  TempDir tmp;
  TallySim tally{tmp.path()};
  // The plan's entries serve successive connections. The first rejection gives a wait of 1 s, the
  // clean close sets the delay back and gives 1 s again, and the next rejection gives 2 s.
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
  // Both connections count here, because the first is dropped after it has authenticated.
  ASSERT_TRUE(wait_until([&] { return cloud.events("authenticated").size() == 2; }, 10s)) << conn.log();
  EXPECT_TRUE(conn.logged("WSS connection closed by server"));
  // A drop after authentication is followed by the same one-second wait as a proper close.
  EXPECT_EQ(conn.delays(), std::vector<int>{1});
}

// --- TLS ----------------------------------------------------------------------

TEST(TlsE2E, TrustsATestCaFromSslCertFileAndChecksTheHostName) {
  TempDir tmp;
  // The certificate files must exist before the cloud service is started with their paths.
  test::make_test_pki(tmp.path());
  TallySim tally{tmp.path()};
  CloudSim cloud{tmp.path(),
                 {"--cert", (tmp.path() / "server.pem").string(), "--key", (tmp.path() / "server.key").string()}};
  {
    // Each connector has its own directory and scope, so it starts with a separate log and is gone
    // before the next one runs.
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
  // All three connectors used this one service, so the total shows that neither of the failing
  // ones got as far as authenticating.
  EXPECT_EQ(cloud.events("authenticated").size(), 1u);
}

}  // namespace
}  // namespace vemra
