// End-to-end: the real vemra-tally-doctor against tally-sim, cloud-sim, a
// CONNECT proxy and the real connector, all on loopback, each case with a
// data directory of its own.
#include <array>
#include <map>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/data_dir.hpp"
#include "e2e/peers.hpp"
#include "identity/identity.hpp"
#include "platform/files.hpp"
#include "support/connect_proxy.hpp"
#include "tally/discovery.hpp"
#include "tally/fake_tally.hpp"

namespace vemra {
namespace {

using namespace std::chrono_literals;
using test::CloudSim;
using test::ConnectProxy;
using test::Process;
using test::ProxyReply;
using test::TallySim;
using test::TempDir;
namespace fs = std::filesystem;

// The doctor's checks in the order it prints them. The healthy case compares the whole sequence,
// in text and in JSON, and other cases use the size to show that no line went missing, so a check
// added to the doctor or moved has to be changed here too.
constexpr std::array<const char*, 11> k_names{"data_dir",  "settings",        "identity",   "tally",
                                              "cloud_dns", "proxy",           "cloud_tcp",  "cloud_tls",
                                              "cloud_websocket", "cloud_auth", "agent"};

struct Line {
  std::string word;  // PASS, FAIL, SKIP
  std::string detail;
};

// One run with its output split into check lines. A name printed twice shows up twice in order but
// keeps just its last line in lines, so a duplicate is caught by comparing order.
struct DoctorRun {
  // Also the value for a run that outlasts its wait or could not be isolated; it matches none of
  // the statuses the cases expect (0, 1 and 2).
  int status = -1;
  std::string out;
  std::string err;
  std::vector<std::string> order;
  std::map<std::string, Line> lines;
  // A check that was not printed gives a placeholder whose word matches no expectation, so the
  // test fails on that line instead of throwing. The placeholder is static because a reference to
  // it is returned.
  const Line& operator[](const std::string& name) const {
    static const Line none{"(missing)", ""};
    const auto it = lines.find(name);
    return it == lines.end() ? none : it->second;
  }
};

// A data directory as the connector leaves it: owner-only, with settings
// and an identity.
struct Home {
  TempDir base;
  // Built from base, so base has to stay declared above it.
  fs::path dir = base.path() / "VemraAI" / "VuvuzAzidizaro";
  identity::ConnectorIdentity id = identity::ConnectorIdentity::from_seed("doctor-test-connector", seed());

  explicit Home(const std::string& config) {
    // EXPECT and not ASSERT, because gtest's ASSERT macros return from the function in a way a
    // constructor does not allow. After a failure here the test goes on with an incomplete home.
    EXPECT_TRUE(create_data_dir(dir));
    EXPECT_TRUE(platform::write_private_file(dir / "config.toml", config));
    // Views the array's raw bytes without copying, so the array must outlive the view; s is a
    // named local for that. The key file gets the 32 seed bytes themselves, not text.
    auto bytes = [](const auto& a) { return std::string_view(reinterpret_cast<const char*>(a.data()), a.size()); };
    const auto s = seed();
    EXPECT_TRUE(platform::write_private_file(dir / "connector.id", id.id()));
    EXPECT_TRUE(platform::write_private_file(dir / "connector.key", bytes(s)));
    EXPECT_TRUE(platform::write_private_file(dir / "connector.pub", bytes(id.public_key())));
  }
  static std::array<std::uint8_t, 32> seed() {
    std::array<std::uint8_t, 32> s{};
    // Gives 3, 10, 17 and so on up to 31 * 7 + 3 = 220, so nothing wraps in a byte and each Home
    // has the same identity.
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return s;
  }
};

// The doctor with only the environment a case gives it: no proxy variables
// from the developer's shell. `isolated`: in a network namespace with only
// loopback, for settings that fall back to the real cloud host's address.
DoctorRun run_doctor(const fs::path& base, const std::vector<std::string>& args = {}, Process::Env env = {},
                     bool isolated = false) {
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY",
                           "all_proxy", "ALL_PROXY"}) {
    // try_emplace leaves alone a variable that the case set itself; the others get nullopt, which
    // keeps them out of the doctor's environment.
    env.try_emplace(name, std::nullopt);
  }
  // The data directory is looked for below this path, so callers pass home.base.path() and not
  // home.dir. Being assigned, it overrides an entry in the case's env.
  env["LOCALAPPDATA"] = base.string();
  std::vector<std::string> argv{DOCTOR_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  if (isolated) {
    auto wrapped = test::offline(argv);
    // Without a namespace the doctor is not started at all: the failure is recorded and a default
    // run, status -1 with no lines, goes back.
    if (!wrapped) {
      ADD_FAILURE() << "no network namespace for a doctor that would dial the real cloud host";
      return {};
    }
    argv = *wrapped;
  }
  Process p{argv, env};
  DoctorRun r;
  r.status = p.wait(120s).value_or(-1);
  r.out = p.out();
  r.err = p.err();
  for (const auto& l : test::lines_of(r.out)) {
    // In "PASS cloud_auth: auth_ok" the space is at 4 and ": " at 15, so the name is the 10
    // characters from 5 and the detail starts at 17.
    const auto space = l.find(' ');
    const auto colon = l.find(": ");
    // Drops output that is not a check line, such as "note: x", whose colon comes before its
    // space. Other output of the same shape would count as a check and upset the comparisons of
    // order and of the number of lines.
    if (space == std::string::npos || colon == std::string::npos || colon < space) continue;
    const std::string name = l.substr(space + 1, colon - space - 1);
    r.order.push_back(name);
    r.lines[name] = Line{l.substr(0, space), l.substr(colon + 2)};
  }
  return r;
}

// extra goes in as given, after the fixed keys: each entry needs its own newline, and a key
// repeated there comes second in the file.
std::string config(std::uint16_t tally_port, const std::string& cloud_url, bool legacy_https = false,
                   const std::string& extra = "") {
  return "tally_port = " + std::to_string(tally_port) + "\ncloud_url = \"" + cloud_url +
         "\"\nlegacy_https = " + (legacy_https ? "true" : "false") + "\n" + extra;
}

std::string wss_url(std::uint16_t port) { return "wss://localhost:" + std::to_string(port) + "/ws/connector"; }

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A wss cloud-sim with a certificate from a test CA in `dir`.
std::vector<std::string> tls_options(const fs::path& dir) {
  // The files must exist before CloudSim starts with them, which holds when this call is an
  // argument of its constructor. The same directory then has ca.pem, which a case can trust
  // through SSL_CERT_FILE.
  test::make_test_pki(dir);
  return {"--cert", (dir / "server.pem").string(), "--key", (dir / "server.key").string()};
}

TEST(DoctorE2E, EverythingHealthyPassesEveryCheckAndWritesAnOwnerOnlyReport) {
  TempDir peers;
  TallySim tally{peers.path()};
  CloudSim cloud{peers.path(), tls_options(peers.path())};
  Home home{config(tally.port(), wss_url(cloud.port()), true)};
  // A log with the pairing token in it, as an old version might have left.
  const std::string token = "5d0c1d9e-2f3a-4b5c-8d7e-0123456789ab";
  ASSERT_TRUE(platform::write_private_file(home.dir / "token.txt", token));
  std::string log;
  for (int i = 0; i < 250; ++i) log += "2026-01-01T00:00:00.000000Z  INFO vemra_tally: line " + std::to_string(i) + "\n";
  log += "2026-01-01T00:00:00.000000Z  INFO vemra_tally: token " + token + " seen\n";
  ASSERT_TRUE(platform::write_private_file(home.dir / "connector.log", log));
  // OpenSSL takes its default roots from SSL_CERT_FILE, so the test CA is trusted; SSL_CERT_DIR is
  // dropped so that a value from the shell plays no part.
  const Process::Env env{{"SSL_CERT_FILE", (peers.path() / "ca.pem").string()}, {"SSL_CERT_DIR", std::nullopt}};

  const fs::path report = peers.path() / "report.txt";
  const DoctorRun r = run_doctor(home.base.path(), {"--report", report.string()}, env);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.order, std::vector<std::string>(k_names.begin(), k_names.end())) << r.out;
  for (const char* name : k_names) EXPECT_EQ(r[name].word, "PASS") << name << ": " << r[name].detail;
  EXPECT_TRUE(contains(r["tally"].detail, "127.0.0.1:" + std::to_string(tally.port()))) << r.out;
  EXPECT_TRUE(contains(r["identity"].detail, home.id.id())) << r.out;
  EXPECT_TRUE(contains(r["cloud_dns"].detail, "127.0.0.1")) << r.out;
  EXPECT_TRUE(contains(r["cloud_tls"].detail, "certificate valid")) << r.out;
  EXPECT_TRUE(contains(r["cloud_websocket"].detail, "101")) << r.out;
  EXPECT_TRUE(contains(r["cloud_auth"].detail, "auth_ok")) << r.out;
  // Counted before the JSON run below, which authenticates again.
  EXPECT_EQ(cloud.events("authenticated").size(), 1u);

  // The report: the same lines, the log's last 200 lines, no token, owner-only.
  ASSERT_TRUE(fs::exists(report)) << r.out;
  EXPECT_TRUE(test::private_file(report));
  const std::string text = test::read_file(report);
  EXPECT_TRUE(contains(text, "PASS cloud_auth: auth_ok")) << text;
  EXPECT_TRUE(contains(text, "line 249\n"));
  EXPECT_TRUE(contains(text, "line 51\n"));
  EXPECT_FALSE(contains(text, "line 50\n"));
  EXPECT_FALSE(contains(text, token)) << text;
  EXPECT_TRUE(contains(text, "token [removed] seen"));

  // The same for support tools, as JSON.
  const DoctorRun j = run_doctor(home.base.path(), {"--json"}, env);
  EXPECT_EQ(j.status, 0) << j.out;
  // With exceptions off, output that is not JSON gives a discarded value, which is not an object,
  // so the assertion below prints the output instead of the test ending in an exception.
  const auto doc = nlohmann::json::parse(j.out, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << j.out;
  EXPECT_EQ(doc["ok"], true);
  EXPECT_EQ(doc["version"], "0.2.0");
  ASSERT_EQ(doc["checks"].size(), k_names.size());
  for (std::size_t i = 0; i < k_names.size(); ++i) {
    EXPECT_EQ(doc["checks"][i]["name"], k_names[i]);
    EXPECT_EQ(doc["checks"][i]["status"], "pass");
    EXPECT_TRUE(doc["checks"][i]["millis"].is_number_integer());
  }
}

TEST(DoctorE2E, TallyDownFailsNamingThePortAndTheCloudChecksStillRun) {
  TempDir peers;
  CloudSim cloud{peers.path()};
  // No TallySim is started in this case, so nobody answers on this port.
  const std::uint16_t port = test::free_port();
  Home home{config(port, test::ws_url(cloud.port()))};
  const DoctorRun r = run_doctor(home.base.path());
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(r["tally"].word, "FAIL");
  EXPECT_TRUE(contains(r["tally"].detail, "127.0.0.1:" + std::to_string(port))) << r.out;
  EXPECT_TRUE(contains(r["tally"].detail, "tally_port")) << r.out;
  for (const char* name : {"cloud_dns", "proxy", "cloud_tcp", "cloud_websocket", "cloud_auth"}) {
    EXPECT_EQ(r[name].word, "PASS") << name << ": " << r[name].detail;
  }
  EXPECT_EQ(r["cloud_tls"].word, "SKIP") << r.out;  // ws://
}

TEST(DoctorE2E, RefusedConnectorFailsAuthWithTheReasonAndWhereToRegister) {
  TempDir peers;
  TallySim tally{peers.path()};
  CloudSim cloud{peers.path(), {"--plan", "reject", "--reason", "connector disabled"}};
  Home home{config(tally.port(), test::ws_url(cloud.port()))};
  const DoctorRun r = run_doctor(home.base.path());
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(r["cloud_auth"].word, "FAIL") << r.out;
  EXPECT_TRUE(contains(r["cloud_auth"].detail, "auth_fail")) << r.out;
  EXPECT_TRUE(contains(r["cloud_auth"].detail, "connector disabled")) << r.out;
  EXPECT_TRUE(contains(r["cloud_auth"].detail, "/register-connector?id=" + home.id.id())) << r.out;
  // The refusal comes as a message over the open WebSocket, after the upgrade, so this check still
  // passes and the failure belongs to auth.
  EXPECT_EQ(r["cloud_websocket"].word, "PASS") << r.out;
}

TEST(DoctorE2E, UntrustedCloudCertificateFailsTlsNamingTheVerificationError) {
  TempDir peers;
  TallySim tally{peers.path()};
  CloudSim cloud{peers.path(), tls_options(peers.path())};
  Home home{config(tally.port(), wss_url(cloud.port()))};
  // The system's roots only: the test CA is not among them.
  const DoctorRun r = run_doctor(home.base.path(), {}, {{"SSL_CERT_FILE", std::nullopt}, {"SSL_CERT_DIR", std::nullopt}});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(r["cloud_tcp"].word, "PASS") << r.out;
  EXPECT_EQ(r["cloud_tls"].word, "FAIL") << r.out;
  EXPECT_TRUE(contains(r["cloud_tls"].detail, "unable to get local issuer certificate")) << r.out;
  // A failing line carries these words too, so they do not tell a pass from a failure; the word in
  // front of the check's name does.
  EXPECT_TRUE(contains(r["cloud_tls"].detail, "certificate valid")) << r.out;
  // Without an accepted certificate there is no channel for the upgrade or for auth, so both are
  // skipped and not reported as failures of their own.
  EXPECT_EQ(r["cloud_websocket"].word, "SKIP") << r.out;
  EXPECT_EQ(r["cloud_auth"].word, "SKIP") << r.out;
  EXPECT_TRUE(cloud.events("authenticated").empty());
}

TEST(DoctorE2E, ProxyAsking407FailsNamingTheProxyAndItsAnswerAndKeepsThePasswordOut) {
  TempDir peers;
  ConnectProxy proxy{[](const std::string&) {
    return ConnectProxy::refuse("407 Proxy Authentication Required", "Proxy-Authenticate: Basic realm=\"office\"\r\n");
  }};
  TallySim tally{peers.path()};
  CloudSim cloud{peers.path()};
  const std::string password = "s3cr%40pw";  // "s3cr@pw" percent-encoded
  Home home{config(tally.port(), test::ws_url(cloud.port()), false,
                   "cloud_proxy = \"http://vemra:" + password + "@127.0.0.1:" + std::to_string(proxy.port()) + "\"\n")};
  ASSERT_TRUE(platform::write_private_file(home.dir / "connector.log",
                                           "2026-01-01T00:00:00.000000Z  INFO vemra_tally: s3cr@pw\n"));
  const fs::path report = peers.path() / "report.txt";
  const DoctorRun r = run_doctor(home.base.path(), {"--report", report.string()});
  EXPECT_EQ(r.status, 1) << r.out;
  // CONNECT hands the cloud's host name to the proxy, so there is no lookup to judge on this side.
  EXPECT_EQ(r["cloud_dns"].word, "SKIP") << r.out;
  EXPECT_EQ(r["proxy"].word, "FAIL") << r.out;
  EXPECT_TRUE(contains(r["proxy"].detail, "proxy 127.0.0.1:" + std::to_string(proxy.port()))) << r.out;
  EXPECT_TRUE(contains(r["proxy"].detail, "407 Proxy Authentication Required")) << r.out;
  // The refused CONNECT leaves no tunnel for the later steps to run on.
  EXPECT_EQ(r["cloud_tcp"].word, "SKIP") << r.out;
  EXPECT_TRUE(contains(r["settings"].detail, "http://***@127.0.0.1")) << r.out;
  const std::string text = test::read_file(report);
  // Both spellings are looked for: the settings file holds the encoded one and the log the decoded
  // one, so removing just one form would let the other through.
  for (const std::string& secret : {password, std::string{"s3cr@pw"}}) {
    EXPECT_FALSE(contains(r.out, secret)) << secret;
    EXPECT_FALSE(contains(text, secret)) << secret << "\n" << text;
  }
  EXPECT_TRUE(cloud.events("authenticated").empty());
}

TEST(DoctorE2E, BesideARunningConnectorAuthIsSkippedAndTheCloudSeesNoSecondSession) {
  TempDir peers, nss_home;
  TallySim tally{peers.path()};
  CloudSim cloud{peers.path()};
  Home home{config(tally.port(), test::ws_url(cloud.port()), true)};
  // The connector's agent registers its certificate in the user's NSS database.
  test::Connector conn{home.base.path(), config(tally.port(), test::ws_url(cloud.port()), true),
                       {{"HOME", nss_home.path().string()}}};
  // The doctor may start only once the connector has its session and its agent listens; sooner,
  // the auth and agent lines would depend on timing.
  ASSERT_TRUE(test::wait_until([&] { return cloud.events("authenticated").size() == 1; }, 20s)) << conn.log();
  ASSERT_TRUE(conn.wait_log("HTTPS agent listening", 30s)) << conn.log();

  const DoctorRun r = run_doctor(home.base.path());
  EXPECT_EQ(r["cloud_auth"].word, "SKIP") << r.out;
  EXPECT_TRUE(contains(r["cloud_auth"].detail, "the connector is running")) << r.out;
  EXPECT_EQ(r["cloud_websocket"].word, "PASS") << r.out;
  EXPECT_EQ(r["agent"].word, "PASS") << r.out;
  EXPECT_TRUE(contains(r["agent"].detail, "held by the running connector")) << r.out;
  // Auth was skipped, yet the run succeeds: a skipped check does not count as a failure in the
  // exit status.
  EXPECT_EQ(r.status, 0) << r.out;
  // The doctor's WebSocket has come and gone without a word of auth.
  ASSERT_TRUE(test::wait_until([&] { return cloud.events("connected").size() >= 2; }, 5s)) << r.out;
  // Checked after the wait has seen a second connection beside the connector's own; counted
  // earlier, the doctor's session might not have reached the cloud's events yet.
  EXPECT_EQ(cloud.events("authenticated").size(), 1u);
  EXPECT_TRUE(conn.running());
}

// Every byte a server sends for one POST of `xml` (with the doctor's
// Accept-Encoding), up to its close.
std::string answer_on_the_wire(std::uint16_t port, std::string_view xml) {
  namespace ip = boost::asio::ip;
  // Speaks HTTP by hand over a plain socket, because an HTTP client could join chunks or unpack
  // gzip and hide the bytes as they were sent.
  boost::asio::io_context io;
  ip::tcp::socket socket{io};
  socket.connect({ip::make_address("127.0.0.1"), port});
  // Asks for no close, so the read loop below relies on the server closing the connection after
  // its answer.
  const std::string request = "POST / HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
                              "\r\nAccept: */*\r\nAccept-Encoding: gzip\r\nContent-Type: text/xml\r\n"
                              "Content-Length: " + std::to_string(xml.size()) + "\r\n\r\n" + std::string{xml};
  boost::asio::write(socket, boost::asio::buffer(request));
  std::string out;
  boost::system::error_code ec;
  // At the end of the stream read_some sets ec and returns 0, so the last append adds nothing.
  // Another error ends the loop as well, and what came so far is returned.
  while (!ec) {
    char buf[4096];
    const std::size_t n = socket.read_some(boost::asio::buffer(buf), ec);
    out.append(buf, n);
  }
  return out;
}

// --save-tally-answer writes what Tally sent, as it was sent, to a file of
// the user's own in a folder whose name is not ASCII; with no answer it
// writes nothing and says why.
TEST(DoctorE2E, SaveTallyAnswerWritesTallysAnswerByteForByte) {
  for (const bool gzip : {false, true}) {
    SCOPED_TRACE(gzip ? "gzip" : "plain");
    TempDir peers;
    TallySim tally{peers.path(), gzip ? std::vector<std::string>{"--gzip"} : std::vector<std::string>{}};
    // No cloud-sim stands behind this address, so the case judges the Tally line and the saved
    // file, not the exit status.
    Home home{config(tally.port(), "ws://127.0.0.1:1/ws/connector")};
    // A u8 literal is UTF-8 whatever the narrow encoding in use, and path converts it to the
    // native form.
    const fs::path folder = peers.path() / fs::path{u8"Jos\u00e9 \u0930\u093f\u092a\u094b\u0930\u094d\u091f"};
    fs::create_directory(folder);
    const fs::path file = folder / "tally-answer.txt";
    const DoctorRun r = run_doctor(home.base.path(), {"--save-tally-answer", file.string()});
    EXPECT_EQ(r["tally"].word, "PASS") << r.out;
    // These bytes come from a second request, so the comparison needs TallySim to give the same
    // answer both times, and the request to ask for the same encoding as the doctor's.
    const std::string wire = answer_on_the_wire(tally.port(), tally::COMPANY_LIST_REQUEST);
    ASSERT_TRUE(fs::exists(file)) << r.out << r.err;
    EXPECT_EQ(test::read_file(file), wire);
    EXPECT_TRUE(contains(r.out, "Tally's answer (" + std::to_string(wire.size()) + " bytes) written to " + file.string()))
        << r.out;
    EXPECT_TRUE(test::private_file(file));
    // Shows that the gzip round was really compressed and the plain one was not; without it both
    // rounds could test the same answer unnoticed.
    EXPECT_EQ(contains(wire, "\r\nContent-Encoding: gzip\r\n"), gzip) << wire.substr(0, 200);
  }

  TempDir peers;
  Home home{config(test::free_port(), "ws://127.0.0.1:1/ws/connector")};
  const fs::path file = peers.path() / "tally-answer.txt";
  const DoctorRun r = run_doctor(home.base.path(), {"--save-tally-answer", file.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r["tally"].word, "FAIL") << r.out;
  EXPECT_TRUE(contains(r.err, "nothing written to " + file.string() + ": Tally gave no answer to save")) << r.err;
  EXPECT_FALSE(fs::exists(file));
}

// --- bad input: a clear line each, never a crash ---------------------------

TEST(DoctorE2E, UnusableSettingsFileAndCloudUrlGetAClearLine) {
  TempDir peers;
  TallySim tally{peers.path()};
  {
    // Not UTF-8: the connector uses every default.
    Home home{"tally_port = 9\xff\n"};
    const DoctorRun r = run_doctor(home.base.path(), {}, {}, true);
    EXPECT_EQ(r["settings"].word, "FAIL") << r.out;
    EXPECT_TRUE(contains(r["settings"].detail, "config.toml cannot be read")) << r.out;
    // An unreadable settings file does not cut the run short: all eleven checks still print a
    // line.
    EXPECT_EQ(r.lines.size(), k_names.size()) << r.out;
  }
  {
    // Not understood, and not a setting at all.
    Home home{config(tally.port(), "https://example.invalid/ws", false, "tally_port = 1\nheartbeat_interval_secs = 6_0\ntaly_port = 8\n")};
    const DoctorRun r = run_doctor(home.base.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r["settings"].word, "FAIL") << r.out;
    EXPECT_TRUE(contains(r["settings"].detail, "heartbeat_interval_secs = 6_0 is not understood")) << r.out;
    EXPECT_TRUE(contains(r["settings"].detail, "taly_port is not a setting")) << r.out;
    // The rejected 6_0 is not used in part, as 6 or 60; the setting falls back to its default.
    EXPECT_TRUE(contains(r["settings"].detail, "heartbeat_interval_secs = 30 (default)")) << r.out;
    // The extra text sets tally_port = 1 further down in the file, and the first value is the one
    // that counts.
    EXPECT_TRUE(contains(r["settings"].detail, "tally_port = " + std::to_string(tally.port()) + " (file)")) << r.out;
    EXPECT_EQ(r["cloud_dns"].word, "FAIL") << r.out;
    EXPECT_TRUE(contains(r["cloud_dns"].detail, "not a usable ws:// or wss:// address")) << r.out;
    EXPECT_EQ(r["cloud_auth"].word, "SKIP") << r.out;
  }
}

TEST(DoctorE2E, ATallyThatAnswersHtmlAndAProxyThatAnswersGarbageAreNamed) {
  // The status is 200, so the check cannot go by the status and has to look at the body.
  test::FakeTally web{[](const test::Request&) {
    return test::Response{200, "<!DOCTYPE html><html><body>Router login</body></html>"};
  }};
  // Sends a greeting with no HTTP status line, so there is no status for the proxy check to quote
  // and it must say what is wrong in other words.
  ConnectProxy proxy{[](const std::string&) { return ProxyReply{"SSH-2.0-OpenSSH_9.2\r\n", ProxyReply::Then::Close}; }};
  TempDir peers;
  CloudSim cloud{peers.path()};
  Home home{config(web.port(), test::ws_url(cloud.port()), false, "cloud_proxy = \"" + proxy.url() + "\"\n")};
  const DoctorRun r = run_doctor(home.base.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r["tally"].word, "FAIL") << r.out;
  EXPECT_TRUE(contains(r["tally"].detail, "not as Tally (an HTML page")) << r.out;
  EXPECT_EQ(r["proxy"].word, "FAIL") << r.out;
  EXPECT_TRUE(contains(r["proxy"].detail, "not HTTP")) << r.out;
}

TEST(DoctorE2E, ADataDirectoryOfAnotherUserIsNamed) {
  // Only root can give a directory away to another user.
  Process id{{"/usr/bin/id", "-u"}};
  ASSERT_EQ(id.wait(10s), 0);
  // id ends its output with a newline, so the comparison includes it.
  if (id.out() != "0\n") GTEST_SKIP() << "needs root to hand the directory to another user";
  TempDir peers;
  TallySim tally{peers.path()};
  Home home{config(tally.port(), "ws://127.0.0.1:1/ws/connector")};
  // Comes after Home has written its files, since -R changes what is there at that moment. Root
  // can still read them all, so the check has to fail on ownership and not on a denied read.
  Process chown{{"/bin/chown", "-R", "65534:65534", home.dir.string()}};
  ASSERT_EQ(chown.wait(10s), 0) << chown.err();
  const DoctorRun r = run_doctor(home.base.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r["data_dir"].word, "FAIL") << r.out;
  EXPECT_TRUE(contains(r["data_dir"].detail, "belongs to another user")) << r.out;
  EXPECT_EQ(r.lines.size(), k_names.size()) << r.out;
  // The doctor left no lock file of its own in another user's directory.
  EXPECT_FALSE(fs::exists(home.dir / "connector.lock"));
}

TEST(DoctorE2E, AMissingDataDirectoryAndAWrongCommandLine) {
  TempDir base;
  // No Home is made, so there is no config.toml and the settings are the defaults; hence the
  // isolated run.
  const DoctorRun r = run_doctor(base.path(), {}, {}, true);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r["data_dir"].word, "FAIL") << r.out;
  EXPECT_TRUE(contains(r["data_dir"].detail, "does not exist")) << r.out;
  EXPECT_EQ(r["identity"].word, "FAIL") << r.out;
  // The doctor made nothing there.
  EXPECT_FALSE(fs::exists(base.path() / "VemraAI"));

  // An option the doctor does not know, and a known one without its value.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--frobnicate"}, {"--report"}}) {
    const DoctorRun u = run_doctor(base.path(), args);
    // A wrong command line has a status of its own, apart from the 1 of a failed check. The empty
    // out below shows that no check ran, so these runs need no isolation.
    EXPECT_EQ(u.status, 2) << args[0];
    EXPECT_TRUE(contains(u.err, "usage: vemra-tally-doctor")) << u.err;
    EXPECT_TRUE(u.out.empty());
  }
}

}  // namespace
}  // namespace vemra
