// End to end: a connector built with a test feed (update_connector_main.cpp)
// against the development cloud service, the Tally simulator and a local
// HTTPS feed. Whatever the feed serves, the connector goes on answering
// commands, and each check leaves exactly one line.
#include <gtest/gtest.h>

#include <algorithm>


#include "e2e/peers.hpp"
#include "feed_server.hpp"
#include "identity/identity.hpp"
#include "support/test_pki.hpp"

namespace vemra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::CloudSim;
using test::Connector;
using test::FeedServer;
using test::TallySim;
using test::TempDir;
using test::sha256_hex;
using test::wait_until;

// The seed is one byte repeated 32 times, so a given fill yields the same key pair on each run.
// Fill 5 is the feed's own key below and fill 6 the stranger's.
identity::ConnectorIdentity key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  return identity::ConnectorIdentity::from_seed("feed", seed);
}

// The defaults describe a good feed; a case overrides just the field it is about, so one thing at
// a time is wrong.
struct Feed {
  std::string version = "0.3.0";
  bool wrong_key = false;
  bool wrong_hash = false;
  bool stall = false;
  // Written to accepted_version.txt before the connector starts; nullopt leaves no such file, as
  // on a first run.
  std::optional<std::string> accepted_before = std::nullopt;
};

struct E2eCase {
  const char* name;
  Feed feed;
  std::string line;  // the update line expected, "" when the check stalls
};

class UpdateE2E : public testing::TestWithParam<E2eCase> {};

TEST_P(UpdateE2E, TheConnectorKeepsAnsweringCommands) {
  const E2eCase& c = GetParam();
  TempDir tmp;
  test::make_test_pki(tmp.path(), "IP:127.0.0.1");
  FeedServer feed{tmp.path() / "server.pem", tmp.path() / "server.key"};
  const auto signer = key_of(5);
  const auto stranger = key_of(6);
  const std::string package(50000, 'p');
  feed.put("/pkg.deb", {package});
  // The size is spelled out as 50000 and has to follow the length of `package`. The wrong hash is
  // well formed, 64 hex digits, so the manifest itself is accepted and the fault shows only once
  // the package is downloaded.
  const std::string manifest = R"({"version": ")" + c.feed.version +
                               R"(", "platforms": {"linux-amd64-deb": {"url": ")" + feed.url("/pkg.deb") +
                               R"(", "size": 50000, "sha256": ")" +
                               (c.feed.wrong_hash ? std::string(64, 'e') : sha256_hex(package)) + R"("}}})";
  // The connector is given the signer's public key in each case, so a stranger's signature cannot
  // verify. It covers the exact bytes of the manifest, so the text must be final here.
  const auto sig = (c.feed.wrong_key ? stranger : signer)
                       .sign({reinterpret_cast<const std::uint8_t*>(manifest.data()), manifest.size()});
  feed.put("/manifest.json", {manifest, c.feed.stall ? FeedServer::Mode::Stall : FeedServer::Mode::Serve});
  feed.put("/manifest.json.sig", {std::string{sig.begin(), sig.end()}});

  TallySim tally{tmp.path()};
  CloudSim cloud{tmp.path()};
  const fs::path data = tmp.path() / "VemraAI" / "VuvuzAzidizaro";
  // This has to be on disk before the connector starts, since its first check comes 300 ms after
  // that.
  if (c.feed.accepted_before) {
    fs::create_directories(data / "updates");
    test::write_file(data / "updates" / "accepted_version.txt", *c.feed.accepted_before + "\n");
  }
  Connector conn{tmp.path(),
                 test::config_text(tally.port(), test::ws_url(cloud.port())),
                 {{"SSL_CERT_FILE", (tmp.path() / "ca.pem").string()},
                  {"VEMRA_TEST_FEED_URL", feed.url("/manifest.json")},
                  {"VEMRA_TEST_FEED_KEY", signer.public_key_base64()},
                  {"VEMRA_TEST_FIRST_CHECK_MS", "300"}},
                 UPDATE_CONNECTOR_BINARY};
  ASSERT_TRUE(wait_until([&] { return !cloud.events("authenticated").empty(); })) << conn.log();
  // A stalled check has logged nothing to wait for, so the request reaching the feed is the sign
  // that it is under way. The command below is then sent while the check still hangs.
  if (c.line.empty()) {
    ASSERT_TRUE(wait_until([&] { return feed.requests_for("/manifest.json") == 1; })) << conn.log();
  } else {
    ASSERT_TRUE(conn.wait_log(c.line)) << conn.log();
  }

  cloud.send(test::command("during-update", test::k_voucher, std::string{"key-1"}));
  ASSERT_TRUE(wait_until([&] { return cloud.messages("command_result").size() == 1; })) << conn.log();
  EXPECT_EQ(cloud.messages("command_result")[0]["status"], "success");
  EXPECT_TRUE(conn.running());

  // Counted after the command was answered, so a second line logged meanwhile would show. The
  // stalled check must have logged none by then.
  const auto lines = test::lines_of(conn.log());
  const auto update_lines =
      std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find("vemra_tally::update:") != std::string::npos; });
  EXPECT_EQ(update_lines, c.line.empty() ? 0 : 1) << conn.log();
  // Comparing with a std::string compares the text, not two pointers. In the other cases no
  // finished package may exist, not even after the download with the wrong hash.
  EXPECT_EQ(fs::exists(data / "updates" / "vemra-tally-connector-0.3.0.deb"), c.name == std::string{"good"});
}

// Each line stops before the part that changes from run to run, such as the feed's port.
const E2eCase k_cases[] = {
    {"good", {}, " INFO vemra_tally::update: update 0.3.0 is available (signed and verified); install it as an administrator from "},
    {"wrong_signature", {.wrong_key = true}, " WARN vemra_tally::update: update refused: manifest signature does not verify"},
    {"replayed", {.accepted_before = "0.4.0"}, " WARN vemra_tally::update: update refused: manifest for 0.3.0 is older than the 0.4.0"},
    {"downgrade", {.version = "0.1.0"}, " WARN vemra_tally::update: update refused: manifest offers 0.1.0, older than the running 0.2.0"},
    {"wrong_hash", {.wrong_hash = true}, " WARN vemra_tally::update: update check failed: download of 0.3.0 from "},
    {"stalled", {.stall = true}, ""},
};
INSTANTIATE_TEST_SUITE_P(Cases, UpdateE2E, testing::ValuesIn(k_cases),
                         [](const auto& info) { return std::string{info.param.name}; });

}  // namespace
}  // namespace vemra
