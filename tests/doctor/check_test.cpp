// The doctor's pure pieces: its output forms, the command line, the report's
// secret removal and log tail, and the judgments made from peers' answers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "doctor/agent_check.hpp"
#include "doctor/check.hpp"
#include "doctor/cloud_checks.hpp"
#include "doctor/local_checks.hpp"

namespace vemra::doctor {
namespace {

using namespace std::chrono_literals;

TEST(DoctorOutput, LinesJsonAndExitStatus) {
  std::vector<Check> checks{{"tally", Outcome::Pass, "two\nlines", 12ms}, {"agent", Outcome::Skip, "off", 0ms}};
  EXPECT_EQ(format_line(checks[0]), "PASS tally: two lines");
  EXPECT_EQ(format_line(checks[1]), "SKIP agent: off");
  EXPECT_EQ(exit_status(checks), 0);
  auto j = nlohmann::json::parse(format_json(checks));
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["version"], "0.2.0");
  EXPECT_EQ(j["checks"][0], (nlohmann::json{{"name", "tally"}, {"status", "pass"}, {"detail", "two\nlines"}, {"millis", 12}}));
  EXPECT_EQ(j["checks"][1]["status"], "skip");

  checks.push_back({"cloud_auth", Outcome::Fail, "auth_fail: \xff", 3ms});
  EXPECT_EQ(exit_status(checks), 1);
  j = nlohmann::json::parse(format_json(checks));  // bytes that are not UTF-8 do not stop it
  EXPECT_EQ(j["ok"], false);
  EXPECT_EQ(j["checks"][2]["status"], "fail");
}

struct ArgsCase {
  std::vector<std::string> args;
  bool ok;
  bool json;
  std::string report;
};

class DoctorArguments : public testing::TestWithParam<ArgsCase> {};

TEST_P(DoctorArguments, AreReadOrRefused) {
  const auto& c = GetParam();
  const auto parsed = parse_arguments(c.args);
  ASSERT_EQ(parsed.ok(), c.ok);
  if (!c.ok) return;
  EXPECT_EQ(parsed->json, c.json);
  EXPECT_EQ(parsed->report ? parsed->report->string() : "", c.report);
}

INSTANTIATE_TEST_SUITE_P(Cases, DoctorArguments,
                         testing::ValuesIn(std::vector<ArgsCase>{
                             {{}, true, false, ""},
                             {{"--json"}, true, true, ""},
                             {{"--report", "r.txt", "--json"}, true, true, "r.txt"},
                             {{"--report=r.txt"}, true, false, "r.txt"},
                             {{"--report"}, false, false, ""},
                             {{"--report="}, false, false, ""},
                             {{"--report", "a", "--report", "b"}, false, false, ""},
                             {{"json"}, false, false, ""},
                             {{"--verbose"}, false, false, ""},
                         }));

TEST(DoctorReport, SecretsGoWholeWhereverTheyStand) {
  EXPECT_EQ(remove_secrets("pw=abc abcdef abc", {"abc", "abcdef", ""}), "pw=[removed] [removed] [removed]");
  EXPECT_EQ(remove_secrets("nothing here", {}), "nothing here");
  // A secret that the replacement text itself contains cannot loop.
  EXPECT_EQ(remove_secrets("remove", {"remove"}), "[removed]");
}

struct TailCase {
  std::string text;
  std::size_t n;
  std::string expected;
};

class DoctorLogTail : public testing::TestWithParam<TailCase> {};

TEST_P(DoctorLogTail, KeepsTheLastLines) {
  EXPECT_EQ(last_lines(GetParam().text, GetParam().n), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, DoctorLogTail,
                         testing::ValuesIn(std::vector<TailCase>{
                             {"a\nb\nc\n", 2, "b\nc\n"},
                             {"a\nb\nc", 2, "b\nc"},
                             {"a\nb\nc\n", 3, "a\nb\nc\n"},
                             {"a\nb\nc\n", 10, "a\nb\nc\n"},
                             {"", 5, ""},
                             {"a\n", 0, ""},
                         }));

TEST(DoctorClock, HttpDateAndOffset) {
  const auto when = parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT");
  ASSERT_TRUE(when);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(when->time_since_epoch()).count(), 784111777);
  for (const char* bad : {"Sun, 06 Nov 1994 08:49:37 UTC", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun, 31 Feb 1994 08:49:37 GMT",
                          "Sun, 06 Xyz 1994 08:49:37 GMT", "Sun, 06 Nov 1994 25:49:37 GMT", ""}) {
    EXPECT_FALSE(parse_http_date(bad)) << bad;
  }
  EXPECT_EQ(clock_offset_text(*when + 1s, *when), "the computer's clock agrees with the server's Date");
  EXPECT_EQ(clock_offset_text(*when - 42s, *when), "the computer's clock is 42 s behind the server's Date");
  EXPECT_NE(clock_offset_text(*when + 3600s, *when).find("ahead of the server's Date: set the computer's date"),
            std::string::npos);
}

TEST(DoctorSettings, TheProxyPasswordIsNeverShown) {
  EXPECT_EQ(shown_proxy_setting("http://u:p%40ss@proxy:3128"), "http://u:***@proxy:3128");
  EXPECT_EQ(shown_proxy_setting("http://u@proxy:3128"), "http://u@proxy:3128");
  EXPECT_EQ(shown_proxy_setting("http://proxy:3128/a@b"), "http://proxy:3128/a@b");
  EXPECT_EQ(shown_proxy_setting("system"), "system");
  EXPECT_EQ(shown_proxy_setting(""), "");
}

TEST(DoctorTally, AnswersThatAreNotTallysAreNamed) {
  const Check html = judge_company_answer(9000, "<!DOCTYPE html>\n<html><title>Router</title></html>");
  EXPECT_EQ(html.outcome, Outcome::Fail);
  EXPECT_NE(html.detail.find("not as Tally (an HTML page beginning \"<!DOCTYPE html> <html>"), std::string::npos) << html.detail;
  EXPECT_EQ(judge_company_answer(9000, "hello").outcome, Outcome::Fail);

  const Check none = judge_company_answer(9000, "<ENVELOPE></ENVELOPE>");
  EXPECT_EQ(none.outcome, Outcome::Pass);
  EXPECT_NE(none.detail.find("no company is open"), std::string::npos);
  const Check two = judge_company_answer(
      9000, "<ENVELOPE><COMPANY><NAME>A &amp; B</NAME></COMPANY><COMPANY><NAME>C</NAME></COMPANY></ENVELOPE>");
  EXPECT_EQ(two.outcome, Outcome::Pass);
  EXPECT_NE(two.detail.find("2 companies: A &amp; B, C"), std::string::npos) << two.detail;
}

TEST(DoctorAgent, OnlyTheAgentsOwnHealthAnswerCounts) {
  EXPECT_EQ(judge_health(200, R"({"ok":true,"service":"vemra_tally_proxy","version":"0.2.0"})").kind,
            HealthAnswer::Kind::Agent);
  EXPECT_EQ(judge_health(200, R"({"ok":true,"service":"something_else"})").kind, HealthAnswer::Kind::OtherAnswer);
  EXPECT_EQ(judge_health(404, "").kind, HealthAnswer::Kind::OtherAnswer);
  EXPECT_EQ(judge_health(200, "<html>").kind, HealthAnswer::Kind::OtherAnswer);
}

}  // namespace
}  // namespace vemra::doctor
