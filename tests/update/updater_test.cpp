// One update check end to end against a local HTTPS feed with a test
// certificate (trusted through SSL_CERT_FILE for these tests only) and a
// test signing key: what is downloaded, kept, deleted and logged.
#include "update/updater.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "core/text.hpp"
#include "core/utf8_path.hpp"
#include "feed_server.hpp"
#include "identity/identity.hpp"
#include "support/connect_proxy.hpp"
#include "support/log_capture.hpp"
#include "support/probes/file_size_limit.hpp"
#include "support/test_pki.hpp"
#include "support/test_support.hpp"

namespace vemra::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FeedServer;
using test::sha256_hex;

// Byte i is (i * 131 + 7) % 251: 7, 138, 18 and so on. The pattern repeats every 251 bytes, and
// neither 70000 nor 100000, where downloads are resumed below, is a multiple of that, so a piece
// put in the wrong place changes the file. A shorter package is a prefix of a longer one.
std::string package_bytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) % 251);
  return s;
}

// The certificate authority is made once for the whole program.
class Pki {
 public:
  // The static is built on the first call and lives until the program ends, so the folder with the
  // certificates outlasts each fixture that reads from it.
  static const Pki& get() {
    static const Pki pki;
    return pki;
  }
  fs::path dir() const { return dir_.path(); }

 private:
  // The folder is a member and therefore exists before this body runs, although it is declared
  // further down.
  Pki() { test::make_test_pki(dir_.path(), "IP:127.0.0.1"); }
  test::TempDir dir_;
};

// Each test gets its own folder, server, key and environment. The usual course is publish(),
// perhaps another put() to spoil one file, then check(), then a look at the updates folder, the
// server's requests and the new log lines.
class UpdateCheck : public testing::Test {
 protected:
  static void SetUpTestSuite() { test::captured_log(); }

  // SSL_CERT_DIR points at the test's own folder, which holds no certificates, so that ca.pem is
  // the only root in play. The initialisers use tmp_, which is declared before them.
  UpdateCheck()
      : server_(Pki::get().dir() / "server.pem", Pki::get().dir() / "server.key"),
        trust_({{"SSL_CERT_FILE", utf8_of(Pki::get().dir() / "ca.pem")}, {"SSL_CERT_DIR", utf8_of(tmp_.path())}}),
        signer_(identity::ConnectorIdentity::from_seed("feed", seed(3))) {
    env_.running = *parse_version("0.2.0");
    env_.platform = std::string{PLATFORM_LINUX_DEB};
    env_.fetch.step_limit = 2s;
    // Nothing is really started: the command is recorded and start_result_ returned. It is read at
    // the time of the call, so a test can set it to an error after the fixture is built.
    env_.start = [this](const platform::Command& c) {
      started_.push_back(c);
      return start_result_;
    };
    feed_.manifest_url = server_.url("/feed/manifest.json");
    feed_.key = signer_.public_key();
    // The captured log is shared by all tests of the program; the mark hides what earlier ones
    // wrote.
    log_mark_ = test::captured_log().size();
  }

  // Static, because the constructor's initialiser list and the tests need it without depending on
  // the state of the fixture.
  static std::array<std::uint8_t, 32> seed(std::uint8_t fill) {
    std::array<std::uint8_t, 32> s{};
    s.fill(fill);
    return s;
  }

  // Publishes a manifest for `version` naming `package` at /pkg/<version>.deb,
  // signed by `by` (the feed's key unless told otherwise).
  void publish(const std::string& version, const std::string& package, const std::string& sha = {},
               const identity::ConnectorIdentity* by = nullptr) {
    const std::string path = "/pkg/" + version + ".deb";
    server_.put(path, {package});
    // The size is the package's real one even when `sha` is given, so a wrong hash is the
    // manifest's only fault. The platform is read from env_, so the Windows tests publish for
    // Windows through the same code, though the path still ends in .deb.
    const std::string manifest = R"({"version": ")" + version + R"(", "platforms": {")" + env_.platform + R"(": {"url": ")" +
                                 server_.url(path) + R"(", "size": )" + std::to_string(package.size()) +
                                 R"(, "sha256": ")" + (sha.empty() ? sha256_hex(package) : sha) + R"("}}})";
    // The signature is made over the final manifest text. A test that later replaces only the
    // package keeps a validly signed manifest with the old size and hash.
    const auto sig = (by ? by : &signer_)->sign({reinterpret_cast<const std::uint8_t*>(manifest.data()), manifest.size()});
    server_.put("/feed/manifest.json", {manifest});
    server_.put("/feed/manifest.json.sig", {std::string{sig.begin(), sig.end()}});
  }

  // The environment is passed as it stands now, so limits, proxy or platform changed between two
  // calls take effect at the next one.
  CheckOutcome check() { return check_for_update(feed_, data_, env_); }

  // The lines logged since the last call (or the fixture's start).
  std::vector<std::string> new_lines() {
    // Starts at the mark and moves it to the end, so each line is returned once. A last line
    // without a newline is kept too: find gives npos, and substr then takes all that is left.
    const std::string all = test::captured_log();
    std::vector<std::string> lines;
    std::size_t pos = log_mark_;
    while (pos < all.size()) {
      const auto nl = all.find('\n', pos);
      lines.push_back(all.substr(pos, nl - pos));
      pos = nl == std::string::npos ? all.size() : nl + 1;
    }
    log_mark_ = all.size();
    return lines;
  }

  // Exactly one new line, a warning containing `text`.
  void expect_one_warning(const std::string& text) {
    // A failed ASSERT leaves only this helper, not the calling test; it is here so that lines[0]
    // is not read from an empty list. The lines are consumed, so the next call sees only later
    // ones.
    const auto lines = new_lines();
    ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(lines);
    EXPECT_NE(lines[0].find(" WARN vemra_tally::update: "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(text), std::string::npos) << lines[0];
  }

  fs::path updates() const { return data_ / "updates"; }
  fs::path package_path(const std::string& version) const {
    return updates() / package_file_name(*parse_version(version), env_.platform);
  }
  std::vector<std::string> files_in_updates() const {
    std::vector<std::string> names;
    std::error_code ec;
    // With an error code, a missing folder gives an empty list instead of an exception. The order
    // of a directory listing is unspecified, hence the sort.
    for (const auto& e : fs::directory_iterator{updates(), ec}) names.push_back(utf8_of(e.path().filename()));
    std::sort(names.begin(), names.end());
    return names;
  }

  // The order of these members matters: data_ and trust_ are built from tmp_, so it must come
  // first. Being destroyed last, it also outlives the server and the environment that refers to
  // it.
  test::TempDir tmp_;
  fs::path data_ = tmp_.path() / "data";
  FeedServer server_;
  test::ScopedEnv trust_;
  identity::ConnectorIdentity signer_;
  Feed feed_;
  UpdaterEnv env_;
  std::vector<platform::Command> started_;
  Status start_result_ = Unit{};
  std::size_t log_mark_ = 0;
};

TEST_F(UpdateCheck, GoodManifestDownloadsVerifiesAndTellsHowToInstall) {
  fs::create_directories(data_);
  const std::string pkg = package_bytes(300 * 1024);
  publish("0.3.0", pkg);
  EXPECT_EQ(check(), CheckOutcome::Applied);
  EXPECT_EQ(test::read_file(package_path("0.3.0")), pkg);
  EXPECT_TRUE(test::private_dir(updates()));
  EXPECT_TRUE(test::private_file(package_path("0.3.0")));
  EXPECT_EQ(test::read_file(updates() / "accepted_version.txt"), "0.3.0\n");
  EXPECT_EQ(files_in_updates(),
            (std::vector<std::string>{"accepted_version.txt", "vemra-tally-connector-0.3.0.deb"}));
  const auto lines = new_lines();
  ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(lines);
  // The package's published address and hash, never the file in the
  // updates folder, which any program of this user may have changed by the
  // time an administrator installs it.
  EXPECT_TRUE(lines[0].ends_with(" INFO vemra_tally::update: update 0.3.0 is available (signed and verified); install "
                                 "it as an administrator from " +
                                 server_.url("/pkg/0.3.0.deb") + ", after checking that its SHA-256 is " +
                                 sha256_hex(pkg)))
      << lines[0];
  EXPECT_EQ(lines[0].find(utf8_of(data_)), std::string::npos) << lines[0];

  // The next day: the package on disk is checked again, not fetched again.
  EXPECT_EQ(check(), CheckOutcome::Applied);
  // Two checks but one request for the package, while the manifest was read both times. The second
  // check still logs its line.
  EXPECT_EQ(server_.requests_for("/pkg/0.3.0.deb"), 1u);
  EXPECT_EQ(new_lines().size(), 1u);

  // A newer one replaces it.
  publish("0.3.1", package_bytes(1000));
  EXPECT_EQ(check(), CheckOutcome::Applied);
  // The 0.3.0 package is gone, so old packages do not pile up. accepted_version.txt stays, as
  // later checks compare against it.
  EXPECT_EQ(files_in_updates(),
            (std::vector<std::string>{"accepted_version.txt", "vemra-tally-connector-0.3.1.deb"}));
}

// The manifest offers exactly the running version, 0.2.0, which is neither an update nor a
// downgrade: no log line and no request for the package.
TEST_F(UpdateCheck, NothingNewIsSilent) {
  publish("0.2.0", package_bytes(10));
  EXPECT_EQ(check(), CheckOutcome::NothingNew);
  EXPECT_TRUE(new_lines().empty());
  EXPECT_EQ(server_.requests_for("/pkg/0.2.0.deb"), 0u);
}

TEST_F(UpdateCheck, WronglySignedManifestIsRefusedBeforeAnyDownload) {
  const auto stranger = identity::ConnectorIdentity::from_seed("stranger", seed(4));
  publish("0.3.0", package_bytes(1000), {}, &stranger);
  EXPECT_EQ(check(), CheckOutcome::Refused);
  expect_one_warning("update refused: manifest signature does not verify with the update key");
  EXPECT_EQ(server_.requests_for("/pkg/0.3.0.deb"), 0u);
  // The signature is judged before anything is written, so not even the folder has been made.
  EXPECT_FALSE(fs::exists(updates()));
}

// 0.3.0 is newer than the running 0.2.0, so without the record of 0.4.0 it would pass as an
// update. Only accepted_version.txt tells the two apart.
TEST_F(UpdateCheck, ReplayedOlderManifestIsRefused) {
  fs::create_directories(data_);
  publish("0.4.0", package_bytes(1000));
  EXPECT_EQ(check(), CheckOutcome::Applied);
  // Drops the line of the good check, so that the refusal below is the only new one.
  new_lines();
  // An older manifest, genuinely signed, served again.
  publish("0.3.0", package_bytes(1000));
  EXPECT_EQ(check(), CheckOutcome::Refused);
  expect_one_warning("manifest for 0.3.0 is older than the 0.4.0 one accepted before (a replayed manifest)");
  EXPECT_EQ(server_.requests_for("/pkg/0.3.0.deb"), 0u);
}

// Here no version was accepted before; the comparison with the running 0.2.0 alone refuses 0.1.5.
TEST_F(UpdateCheck, DowngradeIsRefused) {
  publish("0.1.5", package_bytes(1000));
  EXPECT_EQ(check(), CheckOutcome::Refused);
  expect_one_warning("manifest offers 0.1.5, older than the running 0.2.0: no downgrade");
  EXPECT_EQ(server_.requests_for("/pkg/0.1.5.deb"), 0u);
}

TEST_F(UpdateCheck, WrongHashDeletesTheFile) {
  fs::create_directories(data_);
  publish("0.3.0", package_bytes(5000), std::string(64, '0'));
  EXPECT_EQ(check(), CheckOutcome::Failed);
  expect_one_warning("does not match the manifest's 0000");
  // Neither the package nor a .part file is left. The version is still recorded, because the
  // manifest was genuine and it was only the download that failed.
  EXPECT_EQ(files_in_updates(), std::vector<std::string>{"accepted_version.txt"});
}

TEST_F(UpdateCheck, CutShortDownloadIsResumedWithRange) {
  fs::create_directories(data_);
  const std::string pkg = package_bytes(200 * 1024);
  publish("0.3.0", pkg);
  // Put after publish(), so the manifest still names the full 204800 bytes and their hash while
  // the server breaks off after 70000.
  server_.put("/pkg/0.3.0.deb", {pkg, FeedServer::Mode::CutShort, 70000});
  EXPECT_EQ(check(), CheckOutcome::Failed);
  expect_one_warning("download of 0.3.0:");
  EXPECT_EQ(fs::file_size(updates() / "vemra-tally-connector-0.3.0.deb.part"), 70000u);

  server_.put("/pkg/0.3.0.deb", {pkg});
  EXPECT_EQ(check(), CheckOutcome::Applied);
  EXPECT_EQ(test::read_file(package_path("0.3.0")), pkg);
  const auto seen = server_.seen();
  std::vector<std::string> ranges;
  for (const auto& s : seen) {
    if (s.target == "/pkg/0.3.0.deb") ranges.push_back(s.range);
  }
  // One request without a Range, then one for the rest. The hash is over the whole file, so the
  // second check passes only if the kept 70000 bytes and the new ones join without a gap or
  // overlap.
  EXPECT_EQ(ranges, (std::vector<std::string>{"", "bytes=70000-"}));
}

TEST_F(UpdateCheck, ServerThatIgnoresTheRangeStartsTheFileAgain) {
  fs::create_directories(updates());
  const std::string pkg = package_bytes(4000);
  publish("0.3.0", pkg);
  // Bytes that a range would wrongly build on.
  test::write_file(updates() / "vemra-tally-connector-0.3.0.deb.part", std::string(4100, 'x'));
  EXPECT_EQ(check(), CheckOutcome::Applied);
  // The leftover was 100 bytes longer than the package and had the wrong content, so the result is
  // right only if none of it was kept.
  EXPECT_EQ(test::read_file(package_path("0.3.0")), pkg);
}

// Answers to "bytes=100000-" of a 400,000-byte package.
std::string answer_206(const std::string& fields, const std::string& body) {
  // `fields` must end each header with its own line break, as the blank line that ends the headers
  // is added here. Connection: close lets a body without a length end when the connection does.
  return "HTTP/1.1 206 Partial Content\r\n" + fields + "Connection: close\r\n\r\n" + body;
}
std::string length(const std::string& body) { return "Content-Length: " + std::to_string(body.size()) + "\r\n"; }

// One 206 answer and what must come of it. `answer` gets the whole package and the offset asked
// for and returns the raw response, so a case can make its headers and body contradict each other.
struct RangeCase {
  const char* name;
  std::function<std::string(const std::string& body, std::size_t from)> answer;
  const char* warning;  // empty: the answer is the rest, as asked for
};

// GoogleTest finds this by its name and prints the case's name in failure messages.
void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.name; }

class RangeAnswer : public UpdateCheck, public testing::WithParamInterface<RangeCase> {};

// Whatever a 206 claims or carries, the partial file never grows past the
// package's size (a write beyond it would fail here as on a full disk; the
// package is larger than all the log this program writes), and
// one that is not the rest asked for is dropped, so that the next check
// starts from the first byte.
TEST_P(RangeAnswer, NeverGrowsThePartialFilePastThePackage) {
  fs::create_directories(updates());
  const std::string pkg = package_bytes(400000);
  publish("0.3.0", pkg);
  const fs::path part = updates() / "vemra-tally-connector-0.3.0.deb.part";
  // The first quarter of the package, with the right bytes, so a correct answer to the range
  // completes it and anything wrong comes from the answer alone.
  test::write_file(part, pkg.substr(0, 100000));
  server_.put("/pkg/0.3.0.deb", {.body = pkg, .answer = GetParam().answer});
  CheckOutcome outcome;
  {
    // The cap equals the package's size: writing all 400000 bytes works, one more fails. The block
    // ends it before the test goes on, and where it cannot be set the test is skipped.
    auto cap = probes::FileSizeLimit::apply(pkg.size());
    if (!cap) GTEST_SKIP() << cap.error().message();
    outcome = check();
  }
  EXPECT_EQ(server_.seen().back().range, "bytes=100000-");
  // An empty warning marks the cases in which the 206 is good: the package must be complete after
  // this one check.
  if (std::string_view{GetParam().warning}.empty()) {
    EXPECT_EQ(outcome, CheckOutcome::Applied);
    EXPECT_TRUE(test::read_file(package_path("0.3.0")) == pkg);
    return;
  }
  EXPECT_EQ(outcome, CheckOutcome::Failed);
  expect_one_warning(GetParam().warning);
  EXPECT_FALSE(fs::exists(part));
  EXPECT_FALSE(fs::exists(package_path("0.3.0")));

  // From here the server answers normally. The request without a Range shows that the refused
  // attempt left nothing to resume from.
  server_.put("/pkg/0.3.0.deb", {pkg});
  EXPECT_EQ(check(), CheckOutcome::Applied);
  EXPECT_EQ(server_.seen().back().range, "");
  EXPECT_TRUE(test::read_file(package_path("0.3.0")) == pkg);
}

// Both ends of a byte range count, so 100000-399999 is 300000 bytes and the last byte of the
// package is 399999.
const char* const k_not_as_asked = "server answered 206 Partial Content with other bytes than the 100000-399999 of 400000 asked for; the download starts again at the next check";
const RangeCase k_range_answers[] = {
    {"the_rest", [](const std::string& b, std::size_t from) {
       return answer_206("Content-Range: bytes " + std::to_string(from) + "-399999/400000\r\n" + length(b.substr(from)), b.substr(from));
     }, ""},
    {"the_rest_total_unknown", [](const std::string& b, std::size_t) {
       // HTTP allows * where the total is not known. The range itself is the one asked for, so the
       // answer is accepted.
       return answer_206("Content-Range: bytes 100000-399999/*\r\n" + length(b.substr(100000)), b.substr(100000));
     }, ""},
    // The range asked for, but the whole body.
    {"whole_body_by_length", [](const std::string& b, std::size_t) {
       // The length of 400000 contradicts the 300000 bytes of the range, so the headers alone are
       // enough to refuse it.
       return answer_206("Content-Range: bytes 100000-399999/400000\r\n" + length(b), b);
     }, k_not_as_asked},
    {"whole_body_chunked", [](const std::string& b, std::size_t) {
       // A single chunk with its size in hex (400000 is 61a80), then the empty chunk that ends the
       // body. No length is announced, so the excess shows only while the body is read.
       return answer_206("Content-Range: bytes 100000-399999/400000\r\nTransfer-Encoding: chunked\r\n",
                         fmt::format("{:x}\r\n", b.size()) + b + "\r\n0\r\n\r\n");
     }, "the body is longer than the 300000 bytes asked for; the download starts again at the next check"},
    {"whole_body_until_closed", [](const std::string& b, std::size_t) {
       // Neither a length nor chunks: the body ends when the server closes, and again only
       // counting the bytes reveals the excess.
       return answer_206("Content-Range: bytes 100000-399999/400000\r\n", b);
     }, "the body is longer than the 300000 bytes asked for; the download starts again at the next check"},
    // Other bytes than those asked for.
    {"from_the_start", [](const std::string& b, std::size_t) {
       // Headers and body agree with each other here, but the bytes start at 0; appended to the
       // 100000 on disk they would give a file of 500000.
       return answer_206("Content-Range: bytes 0-399999/400000\r\n" + length(b), b);
     }, k_not_as_asked},
    {"a_larger_file", [](const std::string& b, std::size_t) {
       // The start is right, but the end and the total belong to a file of 500000 bytes, not to
       // the one in the manifest.
       return answer_206("Content-Range: bytes 100000-499999/500000\r\n" + length(b), b);
     }, k_not_as_asked},
    {"a_shorter_range", [](const std::string& b, std::size_t) {
       // The start and the total are right, but only 100000 of the 300000 bytes asked for are
       // offered.
       return answer_206("Content-Range: bytes 100000-199999/400000\r\n" + length(b.substr(100000, 100000)), b.substr(100000, 100000));
     }, k_not_as_asked},
    {"no_content_range", [](const std::string& b, std::size_t) {
       // The body is in fact the right one; without Content-Range nothing says so, and it is
       // refused.
       return answer_206(length(b.substr(100000)), b.substr(100000));
     }, k_not_as_asked},
    {"malformed_content_range", [](const std::string& b, std::size_t) {
       // The last byte, 399999, lies beyond the stated total of 300000, so the header contradicts
       // itself although the body is right.
       return answer_206("Content-Range: bytes 100000-399999/300000\r\n" + length(b.substr(100000)), b.substr(100000));
     }, k_not_as_asked},
};
INSTANTIATE_TEST_SUITE_P(Cases, RangeAnswer, testing::ValuesIn(k_range_answers),
                         [](const auto& info) { return std::string{info.param.name}; });

struct StallCase {
  const char* name;
  const char* path;  // which file stalls
  FeedServer::Mode mode;
  const char* warning;
};

class StalledServer : public UpdateCheck, public testing::WithParamInterface<StallCase> {};

// A server that stalls is cut off by the limit on each step (300 ms here); one
// that sends a byte every 50 ms, each in time for that, by the limit on the
// whole transfer (here 1 s plus a second for the bytes at 1 MiB/s).
TEST_P(StalledServer, EndsTheCheckWithinTheLimits) {
  fs::create_directories(data_);
  publish("0.3.0", package_bytes(60000));
  // Replaces either the manifest or the package after publishing. In place of the manifest, 60000
  // bytes stay below the 65536 allowed, so the time limit ends the transfer and not the size
  // limit.
  server_.put(GetParam().path, {package_bytes(60000), GetParam().mode, 1000});
  env_.fetch.step_limit = 300ms;
  env_.fetch.whole_floor = 1s;
  // 60000 bytes at this rate take about 0.06 s, which counts as a full second; with the floor of 1
  // s that makes the 2 s in the warnings.
  env_.fetch.slowest_rate = 1024 * 1024;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_NE(check(), CheckOutcome::Applied);
  // Well above the 2 s limit, to leave room for a slow machine, yet a check that hangs still
  // fails.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  expect_one_warning(GetParam().warning);
}

// The warnings tell the two limits apart: \"no answer within 300 ms\" is the one on a step, \"not
// finished within 2 s\" the one on the whole transfer.
const StallCase k_stalls[] = {
    {"manifest", "/feed/manifest.json", FeedServer::Mode::Stall, "no answer within 300 ms while reading the answer"},
    {"package_mid_body", "/pkg/0.3.0.deb", FeedServer::Mode::StallMidBody,
     "no answer within 300 ms while reading the body (after 1000 bytes)"},
    {"manifest_trickles", "/feed/manifest.json", FeedServer::Mode::Trickle,
     "manifest.json: not finished within 2 s, the time allowed for the whole transfer, while reading the body"},
    {"package_trickles", "/pkg/0.3.0.deb", FeedServer::Mode::Trickle,
     "0.3.0.deb: not finished within 2 s, the time allowed for the whole transfer, while reading the body"},
};
INSTANTIATE_TEST_SUITE_P(Cases, StalledServer, testing::ValuesIn(k_stalls),
                         [](const auto& info) { return std::string{info.param.name}; });

// The bytes a trickling server did send are kept, and the next check asks
// only for the rest.
TEST_F(UpdateCheck, ADownloadCutOffByTheWholeLimitIsResumed) {
  fs::create_directories(data_);
  const std::string pkg = package_bytes(60000);
  publish("0.3.0", pkg);
  server_.put("/pkg/0.3.0.deb", {pkg, FeedServer::Mode::Trickle, 20000});
  env_.fetch.whole_floor = 1s;
  env_.fetch.slowest_rate = 1024 * 1024;
  EXPECT_EQ(check(), CheckOutcome::Failed);
  const fs::path part = updates() / "vemra-tally-connector-0.3.0.deb.part";
  const auto kept = fs::file_size(part);
  // 20000 bytes come at once and then one every 50 ms, about 40 more in 2 s. The exact number
  // depends on timing, so it is read from the file and used in the checks below.
  EXPECT_GT(kept, 20000u);
  EXPECT_LT(kept, pkg.size());
  expect_one_warning("not finished within 2 s, the time allowed for the whole transfer, while reading the body (after " +
                     std::to_string(kept) + " bytes); the " + std::to_string(kept) +
                     " of 60000 bytes received so far are kept, and the next check asks for the rest");

  server_.put("/pkg/0.3.0.deb", {pkg});
  EXPECT_EQ(check(), CheckOutcome::Applied);
  EXPECT_EQ(test::read_file(package_path("0.3.0")), pkg);
  // The range starts right after the last byte kept, so nothing is fetched twice or left out.
  EXPECT_EQ(server_.seen().back().range, "bytes=" + std::to_string(kept) + "-");
}

TEST_F(UpdateCheck, FeedFailuresAreOneWarningEach) {
  // No manifest at all.
  EXPECT_EQ(check(), CheckOutcome::Failed);
  // The server has been given no files yet, hence the 404.
  expect_one_warning("update check failed: " + server_.url("/feed/manifest.json") + ": server answered 404 Not Found");
  // A manifest too big to be one.
  server_.put("/feed/manifest.json", {std::string(MANIFEST_LIMIT + 1, ' ')});
  EXPECT_EQ(check(), CheckOutcome::Failed);
  expect_one_warning("is larger than 65536 bytes");
  // A manifest whose package is missing.
  publish("0.3.0", package_bytes(10));
  // The manifest promises 10 bytes and the server sends an empty body, so the request succeeds but
  // the package is incomplete.
  server_.put("/pkg/0.3.0.deb", {""});
  fs::create_directories(data_);
  EXPECT_EQ(check(), CheckOutcome::Failed);
  expect_one_warning("download of 0.3.0:");
}

// The feed is reached the way the cloud link reaches its service: here
// through the cloud_proxy setting's proxy, with TLS to the feed's own name
// inside the tunnel.
TEST_F(UpdateCheck, GoesThroughTheCloudLinksProxy) {
  fs::create_directories(data_);
  test::ConnectProxy proxy;
  env_.fetch.proxy_setting = "http://u:s3cret@" + proxy.url().substr(7);
  publish("0.3.0", package_bytes(1000));
  EXPECT_EQ(check(), CheckOutcome::Applied);
  const auto requests = proxy.requests();
  // Each file is fetched through a tunnel of its own, so the proxy sees three CONNECT requests.
  ASSERT_EQ(requests.size(), 3u);  // the manifest, its signature, the package
  const std::string target = "127.0.0.1:" + std::to_string(server_.port());
  for (const auto& r : requests) {
    EXPECT_EQ(r.rfind("CONNECT " + target + " HTTP/1.1\r\n", 0), 0u) << r;
    // Basic authentication sends user:password from the setting in base64, and each tunnel must
    // carry it.
    EXPECT_EQ(test::header_value(r, "Proxy-Authorization"), "Basic dTpzM2NyZXQ=");
  }
  EXPECT_EQ(new_lines().size(), 1u);

  // A proxy that refuses is one warning naming it, and its password nowhere.
  test::ConnectProxy refusing{[](const std::string&) { return test::ConnectProxy::refuse("403 Forbidden"); }};
  env_.fetch.proxy_setting = "http://u:s3cret@" + refusing.url().substr(7);
  publish("0.3.1", package_bytes(1000));
  EXPECT_EQ(check(), CheckOutcome::Failed);
  expect_one_warning("proxy 127.0.0.1:" + std::to_string(refusing.port()) + " refused the tunnel: 403 Forbidden");
  // Searches the whole captured log, not just the new lines, so the password must not have slipped
  // out during the successful check either.
  EXPECT_EQ(test::captured_log().find("s3cret"), std::string::npos);
}

// A disk that fills up: the write fails (here through a cap on the size of
// the files this process writes, which fails writes as a full disk does),
// the partial file goes, and nothing is handed on.
TEST_F(UpdateCheck, AFullDiskEndsTheDownloadAndFreesItsSpace) {
  fs::create_directories(data_);
  publish("0.3.0", package_bytes(300000));
  CheckOutcome outcome;
  {
    // A third of the package fits, so the write fails in the middle of the download. The cap ends
    // with the block, before the results are looked at.
    auto cap = probes::FileSizeLimit::apply(100000);
    if (!cap) GTEST_SKIP() << cap.error().message();
    outcome = check();
  }
  EXPECT_EQ(outcome, CheckOutcome::Failed);
  expect_one_warning("failed (is the disk full?)");
  // The .part file is removed here, unlike after a download that was cut short: keeping it would
  // go on using the space that ran out.
  EXPECT_EQ(files_in_updates(), std::vector<std::string>{"accepted_version.txt"});
}

// --- Windows: the installer ---------------------------------------------------

class WindowsUpdate : public UpdateCheck {
 protected:
  // The base constructor has already set the Linux platform; this replaces it before any test
  // publishes. publish() and package_path() both read it from env_, so manifest and file name stay
  // in step.
  WindowsUpdate() {
    env_.platform = std::string{PLATFORM_WINDOWS};
    env_.busy_poll = 10ms;
    fs::create_directories(data_);
  }
};

TEST_F(WindowsUpdate, InstallerRunsSilentlyOnceTheCommandHasEnded) {
  const std::string pkg = package_bytes(20000);
  publish("0.3.0", pkg);
  int polls = 0;
  // Says a command is running for the first three polls and not at the fourth, hence the 4 below.
  // Each poll also checks that the installer has not been started yet.
  env_.command_running = [&] {
    EXPECT_TRUE(started_.empty()) << "the installer started while a command ran";
    return ++polls <= 3;
  };
  EXPECT_EQ(check(), CheckOutcome::Applied);
  EXPECT_EQ(polls, 4);
  ASSERT_EQ(started_.size(), 1u);
  EXPECT_EQ(started_[0].program, utf8_of(package_path("0.3.0")));
  EXPECT_EQ(started_[0].args, std::vector<std::string>{"/S"});
  EXPECT_EQ(test::read_file(package_path("0.3.0")), pkg);
  // The running version and the one being installed. The next start reads this through
  // review_last_install() to tell whether the installation took.
  EXPECT_EQ(test::read_file(updates() / "install_attempt.txt"), "0.2.0 0.3.0\n");
  const auto lines = new_lines();
  ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(lines);
  EXPECT_NE(lines[0].find(" INFO vemra_tally::update: installing update 0.3.0 (from 0.2.0); the connector restarts"),
            std::string::npos)
      << lines[0];
}

TEST_F(WindowsUpdate, WronglySignedInstallerIsNeverStarted) {
  const auto stranger = identity::ConnectorIdentity::from_seed("stranger", seed(4));
  publish("0.3.0", package_bytes(1000), {}, &stranger);
  EXPECT_EQ(check(), CheckOutcome::Refused);
  // The same version again, now with the right signature but a wrong hash. It gets past the
  // signature, so the outcome is Failed after the download instead of Refused before it.
  publish("0.3.0", package_bytes(1000), std::string(64, 'f'));
  EXPECT_EQ(check(), CheckOutcome::Failed);
  EXPECT_TRUE(started_.empty());
  EXPECT_FALSE(fs::exists(updates() / "install_attempt.txt"));
}

TEST_F(WindowsUpdate, AnInstallerThatCannotStartLeavesNoAttempt) {
  publish("0.3.0", package_bytes(1000));
  start_result_ = Error{"Access is denied."};
  EXPECT_EQ(check(), CheckOutcome::Failed);
  const auto lines = new_lines();
  // Two lines, because the wish to install is logged before the start is tried; the failure is the
  // second.
  ASSERT_EQ(lines.size(), 2u) << testing::PrintToString(lines);
  EXPECT_NE(lines[1].find("cannot start the installer " + utf8_of(package_path("0.3.0")) + ": Access is denied."),
            std::string::npos)
      << lines[1];
  // A record left behind would make the next start report an installation that did not complete,
  // although none ever ran.
  EXPECT_FALSE(fs::exists(updates() / "install_attempt.txt"));
}

TEST_F(WindowsUpdate, TheNewVersionSaysWhereItCameFrom) {
  fs::create_directories(updates());
  // Written by hand as the old version would have left it; the review then runs as the new
  // version.
  test::write_file(updates() / "install_attempt.txt", "0.2.0 0.3.0\n");
  review_last_install(data_, *parse_version("0.3.0"));
  const auto lines = new_lines();
  ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(lines);
  EXPECT_NE(lines[0].find(" INFO vemra_tally::update: updated from 0.2.0 to 0.3.0"), std::string::npos) << lines[0];
  // The review uses up the record, which is why the second call has nothing to say.
  EXPECT_FALSE(fs::exists(updates() / "install_attempt.txt"));
  // Only once.
  review_last_install(data_, *parse_version("0.3.0"));
  EXPECT_TRUE(new_lines().empty());
}

TEST_F(WindowsUpdate, AnInstallationThatDidNotTakeIsNotRepeated) {
  // The installer ran, but this is still the old version.
  fs::create_directories(updates());
  test::write_file(updates() / "install_attempt.txt", "0.2.0 0.3.0\n");
  // The record names 0.3.0 as the target but 0.2.0 is still running, so the installation counts as
  // not completed.
  review_last_install(data_, *parse_version("0.2.0"));
  expect_one_warning("the installation of update 0.3.0 did not complete (this is 0.2.0)");

  publish("0.3.0", package_bytes(1000));
  // The review's finding outlasts the record: 0.3.0 is correctly signed and still not started.
  // Otherwise each check would run the same failing installer again.
  EXPECT_EQ(check(), CheckOutcome::Failed);
  expect_one_warning("update 0.3.0 did not install before; it is not tried again by itself");
  EXPECT_TRUE(started_.empty());

  // A newer one is.
  publish("0.3.1", package_bytes(1000));
  // Only the version that failed is held back, so 0.3.1 installs as usual.
  EXPECT_EQ(check(), CheckOutcome::Applied);
  EXPECT_EQ(started_.size(), 1u);
}

// A build made around configuring's check of its key has no updater, and
// the log says why.
TEST(BuiltInFeed, ADegenerateKeyLeavesUpdatesOffWithOneError) {
  // This test has no fixture and so no log_mark_; it notes the size of the shared log itself.
  const std::size_t mark = test::captured_log().size();
  EXPECT_FALSE(feed_with_key("https://feed.example/manifest.json", "AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="));
  const std::string logged = test::captured_log().substr(mark);
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
  EXPECT_NE(logged.find(" ERROR vemra_tally::update: updates are off: the update key built into this program is "
                        "refused (update key: a point of small order"),
            std::string::npos)
      << logged;

  // Sets only the first byte of the seed to 5 and leaves the rest zero, unlike seed(5). Any fixed
  // seed would do, since the key is only compared with itself after the way through base64.
  const auto signer = identity::ConnectorIdentity::from_seed("feed", std::array<std::uint8_t, 32>{5});
  const auto feed = feed_with_key("https://feed.example/manifest.json", signer.public_key_base64());
  ASSERT_TRUE(feed);
  EXPECT_EQ(feed->key, signer.public_key());
  EXPECT_EQ(feed->manifest_url, "https://feed.example/manifest.json");
}

TEST_F(UpdateCheck, ServerNotTrustedWithoutTheTestCertificate) {
  publish("0.3.0", package_bytes(10));
  // The system's roots only.
  test::ScopedEnv untrusted{{{"SSL_CERT_FILE", std::nullopt}, {"SSL_CERT_DIR", std::nullopt}}};
  EXPECT_EQ(check(), CheckOutcome::Failed);
  expect_one_warning("certificate verify failed");
}

}  // namespace
}  // namespace vemra::update

#ifndef _WIN32
namespace vemra::update {
namespace {

// What scripts/release makes is what the connector accepts: its key format,
// its manifest and its signature.
TEST(ReleaseScript, MakesAFeedTheConnectorAccepts) {
  if (!test::find_tool("openssl") || !test::find_tool("sha256sum")) GTEST_SKIP() << "openssl or sha256sum missing";
  test::TempDir tmp;
  const fs::path script = fs::path{VEMRA_SOURCE_DIR} / "scripts" / "release";
  test::Process keygen{{script.string(), "--new-key", (tmp.path() / "feed.key").string()}};
  ASSERT_EQ(keygen.wait(20s), 0) << keygen.err();
  EXPECT_TRUE(test::private_file(tmp.path() / "feed.key"));
  const std::string printed = keygen.out();
  // Only white space is trimmed, so the script must print the key and nothing else on its standard
  // output.
  auto key = decode_public_key(trim_ascii_whitespace(printed));
  ASSERT_TRUE(key) << keygen.out();

  test::write_file(tmp.path() / "p.deb", "a Debian package");
  test::write_file(tmp.path() / "s.exe", "an installer");
  // The two packages and the output folder are passed through the environment; the small text
  // files stand for real packages, as only their size and hash matter here.
  test::Process release{{script.string(), "--key", (tmp.path() / "feed.key").string(), "--base-url",
                         "https://updates.example/feed/"},
                        {{"VEMRA_RELEASE_DEB", (tmp.path() / "p.deb").string()},
                         {"VEMRA_RELEASE_SETUP", (tmp.path() / "s.exe").string()},
                         {"VEMRA_RELEASE_DIR", (tmp.path() / "feed").string()}}};
  ASSERT_EQ(release.wait(20s), 0) << release.err();
  const std::string manifest = test::read_file(tmp.path() / "feed" / "manifest.json");
  const std::string signature = test::read_file(tmp.path() / "feed" / "manifest.json.sig");
  // Low enough for whatever version the script releases to count as newer. With no version
  // accepted before, a correct feed must come out as an offer.
  const Version older = *parse_version("0.0.1");
  for (std::string_view platform : {PLATFORM_LINUX_DEB, PLATFORM_WINDOWS}) {
    // The files are judged straight from disk, with no server involved. One signed manifest has to
    // hold an offer for both platforms.
    const Verdict verdict = judge_feed(FeedInputs{manifest, signature, *key, older, std::nullopt, platform});
    ASSERT_TRUE(std::holds_alternative<Offer>(verdict))
        << (std::holds_alternative<Refused>(verdict) ? std::get<Refused>(verdict).reason : "nothing new");
    const Package& p = std::get<Offer>(verdict).package;
    // The last part of the URL must be the name of a file in the release folder, so that uploading
    // the folder to the base address makes the links work.
    const std::string file = utf8_of(fs::path{p.url}.filename());
    EXPECT_EQ(p.url.rfind("https://updates.example/feed/", 0), 0u) << p.url;
    EXPECT_EQ(p.size, test::read_file(tmp.path() / "feed" / file).size());
  }

  // A key inside the repository is refused, and nothing is overwritten.
  test::Process inside{{script.string(), "--new-key", (fs::path{VEMRA_SOURCE_DIR} / "feed.key").string()}};
  EXPECT_NE(inside.wait(20s), 0);
  EXPECT_FALSE(fs::exists(fs::path{VEMRA_SOURCE_DIR} / "feed.key"));
  // The same path as the first key: the script must fail here, as replacing that file would lose
  // the key that matches the public one already printed.
  test::Process again{{script.string(), "--new-key", (tmp.path() / "feed.key").string()}};
  EXPECT_NE(again.wait(20s), 0);
}

}  // namespace
}  // namespace vemra::update
#endif
