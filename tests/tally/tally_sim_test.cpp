// The tally-sim program seen through the real client: company list, faults
// and the request log.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tally-sim/sim.hpp"
#include "tally/discovery.hpp"
#include "tally/tally_client.hpp"
#include "support/test_support.hpp"

namespace vemra::tally {
namespace {

using namespace std::chrono_literals;

// Starts the tally-sim program as a child process with chosen options, calls it through
// TallyClient and discover_companies, and checks the answers, the error texts and the request log.
// Sim's constructor returns only once the port is known or the start has failed, so a test can
// call the client straight after building one. Checks that need only computed values, such as the
// delays, call tally_sim::parse_args and answer in this process instead.
const TallyLimits k_fast{std::chrono::milliseconds{2000}, std::chrono::milliseconds{5000},
                         std::chrono::milliseconds{2000}};

// A running tally-sim with the given options; the port is read from its
// "listening on" line.
class Sim {
 public:
  // A constructor cannot use the ASSERT macros, so a failed start is recorded with ADD_FAILURE,
  // port_ stays 0 and the test body still runs.
  explicit Sim(std::vector<std::string> args) : proc_(argv(std::move(args))) {
    // Waiting for the newline keeps a half-written port, such as 80 of 8080, from being read. A
    // program that exits early ends the wait too.
    const bool ready = test::wait_until([&] { return proc_.out().find('\n') != std::string::npos || !proc_.running(); });
    const std::string out = proc_.out();
    const std::string prefix = "listening on 127.0.0.1:";
    if (!ready || out.rfind(prefix, 0) != 0) {
      ADD_FAILURE() << "tally-sim did not start: " << out << proc_.err();
      return;
    }
    // std::stoi stops at the first character that is not a digit, so the newline and later output
    // do no harm.
    port_ = static_cast<std::uint16_t>(std::stoi(out.substr(prefix.size())));
  }
  std::uint16_t port() const { return port_; }
  test::Process& process() { return proc_; }

 private:
  // Static because it runs while proc_ is being initialised. The program's path has to come before
  // its options.
  static std::vector<std::string> argv(std::vector<std::string> args) {
    args.insert(args.begin(), TALLY_SIM_BINARY);
    return args;
  }
  test::Process proc_;
  std::uint16_t port_ = 0;
};

// Counts newlines, so a last line still being written is not counted.
std::size_t count_lines(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

TEST(TallySim, AnswersTheCompanyListAndLogsEveryRequest) {
  test::TempDir dir;
  const auto log = dir.path() / "requests.log";
  Sim sim{{"--log", log.string()}};
  const auto r = discover_companies(sim.port(), TallyClient{k_fast});
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r.value().size(), 3u);
  EXPECT_EQ(r.value()[0].name, "Alpha Traders Pvt Ltd");
  EXPECT_EQ(r.value()[0].book_from, "20240401");
  // The entity stays as it was sent: names come back as undecoded XML text.
  EXPECT_EQ(r.value()[1].name, "Shree Ganesh &amp; Sons");

  const auto other = TallyClient{k_fast}.post_xml("<ENVELOPE><HEADER/></ENVELOPE>", sim.port());
  ASSERT_TRUE(other.ok()) << other.error().message();
  EXPECT_NE(other.value().find("<IMPORTRESULT>"), std::string::npos);

  // Another process writes the log, so its lines may appear after the answer has arrived.
  ASSERT_TRUE(test::wait_until([&] { return count_lines(test::read_file(log)) == 2; }));
  const std::string lines = test::read_file(log);
  // The number after the path is the body's length: 10 + 9 + 11 = 30 for the second request. The
  // 432 ties this test to the text discovery sends.
  EXPECT_NE(lines.find("request 1: POST / 432 company-list"), std::string::npos) << lines;
  EXPECT_NE(lines.find("request 2: POST / 30 other"), std::string::npos) << lines;
}

TEST(TallySim, CompaniesFileAndFaultyAnswersComeOutClean) {
  test::TempDir dir;
  const auto companies = dir.path() / "companies.txt";
  // The comment and the blank line give no company, and Solo, without separators, gets three empty
  // fields.
  test::write_file(companies, "# test companies\nOmega Ltd|g-1|1-Apr-2024|31-Mar-2025\n\nSolo\n");
  Sim sim{{"--companies", companies.string(), "--forbidden", "--bad-utf8", "--gzip", "--redirects", "2"}};
  const auto r = discover_companies(sim.port(), TallyClient{k_fast});
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The forbidden characters and references are gone, "&#65;" stays, and
  // each ill-formed byte run became U+FFFD.
  EXPECT_EQ(r.value(), (std::vector<CompanyInfo>{
                           {"Omega Ltd&#65;\xEF\xBF\xBD\xEF\xBF\xBD(\xEF\xBF\xBD", "g-1", "1-Apr-2024", "31-Mar-2025"},
                           {"Solo&#65;\xEF\xBF\xBD\xEF\xBF\xBD(\xEF\xBF\xBD", "", "", ""}}));
}

TEST(TallySim, EchoesWhenAsked) {
  Sim sim{{"--echo"}};
  const auto r = TallyClient{k_fast}.post_xml("<ENVELOPE>ping</ENVELOPE>", sim.port());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r.value(), "<ENVELOPE>ping</ENVELOPE>");
}

TEST(TallySim, FaultsEndInHttpErrors) {
  // The middle limit of 300 ms runs out long before the 20000 ms delay, so the timeout case ends
  // quickly.
  const TallyLimits short_deadline{std::chrono::milliseconds{2000}, std::chrono::milliseconds{300},
                                   std::chrono::milliseconds{2000}};
  struct Fault {
    std::vector<std::string> args;
    std::string expected;
    TallyLimits limits;
  };
  const Fault faults[] = {
      {{"--status", "503"}, ": status code 503", k_fast},
      {{"--redirect-loop"}, "redirect", k_fast},
      {{"--truncate"}, "partial", k_fast},
      {{"--delay-ms", "20000"}, "Timeout", short_deadline},
  };
  for (const auto& f : faults) {
    // Options are fixed when the program starts, so each fault needs its own process.
    Sim sim{f.args};
    const auto r = TallyClient{f.limits}.post_xml("<ENVELOPE/>", sim.port());
    ASSERT_FALSE(r.ok()) << f.args[0];
    EXPECT_EQ(r.error().kind(), TallyError::Kind::Http) << f.args[0];
    EXPECT_NE(r.error().message().find(f.expected), std::string::npos) << f.args[0] << ": " << r.error().message();
  }
}

TEST(TallySim, CommandDelayHoldsCommandsButNotTheCompanyList) {
  const auto parsed = tally_sim::parse_args({"--delay-ms", "100", "--command-delay-ms", "40000"});
  ASSERT_FALSE(parsed.error) << *parsed.error;
  tally_sim::Request list{"POST", "/", {}, "<ENVELOPE><ID>ListOfCompanies</ID></ENVELOPE>"};
  tally_sim::Request other{"POST", "/", {}, "<ENVELOPE><HEADER/></ENVELOPE>"};
  EXPECT_EQ(tally_sim::answer(parsed.options, list).delay, 100ms);
  // The two delays add up for a command: 100 + 40000 = 40100 ms. The company list, recognised by
  // its body, gets only the 100.
  EXPECT_EQ(tally_sim::answer(parsed.options, other).delay, 40100ms);
}

TEST(TallySim, HelpAndBadOptions) {
  {
    test::Process help{{TALLY_SIM_BINARY, "--help"}};
    EXPECT_EQ(help.wait(), 0);
    EXPECT_NE(help.out().find("--redirect-loop"), std::string::npos);
  }
  const auto bad = tally_sim::parse_args({"--port", "70000"});
  ASSERT_TRUE(bad.error);
  EXPECT_EQ(*bad.error, "--port needs a number from 0 to 65535");
  EXPECT_TRUE(tally_sim::parse_args({"--nope"}).error);
  // The companies file is read while the options are parsed, so a missing file is already a parse
  // error.
  EXPECT_TRUE(tally_sim::parse_args({"--companies", "/nonexistent/file"}).error);
}

}  // namespace
}  // namespace vemra::tally
