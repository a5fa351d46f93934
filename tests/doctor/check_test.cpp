// The doctor's pure pieces: its output forms, the command line, the report's
// secret removal, log tail, header and file form, the judgments made from
// peers' answers and the fixes' words for each system; and the settings
// check and the report over a small data directory.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <sstream>

#include <nlohmann/json.hpp>

#include "agent/cert.hpp"
#include "net/proxy.hpp"
#include "doctor/agent_check.hpp"
#include "doctor/check.hpp"
#include "doctor/cloud_checks.hpp"
#include "doctor/doctor.hpp"
#include "doctor/fixes.hpp"
#include "doctor/local_checks.hpp"
#include "support/probes/child_process.hpp"
#include "platform/program_info.hpp"
#include "support/test_support.hpp"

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
  std::string save = {};
};

class DoctorArguments : public testing::TestWithParam<ArgsCase> {};

TEST_P(DoctorArguments, AreReadOrRefused) {
  const auto& c = GetParam();
  const auto parsed = parse_arguments(c.args);
  ASSERT_EQ(parsed.ok(), c.ok);
  if (!c.ok) return;
  EXPECT_EQ(parsed->json, c.json);
  EXPECT_EQ(parsed->report ? parsed->report->string() : "", c.report);
  EXPECT_EQ(parsed->save_tally_answer ? parsed->save_tally_answer->string() : "", c.save);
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
                             {{"--save-tally-answer", "t.txt", "--report=r.txt"}, true, false, "r.txt", "t.txt"},
                             {{"--save-tally-answer=t.txt"}, true, false, "", "t.txt"},
                             {{"--save-tally-answer"}, false, false, ""},
                             {{"--save-tally-answer="}, false, false, ""},
                             {{"--save-tally-answer", "a", "--save-tally-answer=b"}, false, false, ""},
                             {{"--reportx=r.txt"}, false, false, ""},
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

// Every form the proxy's credentials may be written in, in the setting and
// in the environment: none reaches the settings line or the report.
TEST(DoctorSecrets, ProxyCredentialsReachNeitherTheChecksNorTheReport) {
  using net::basic_credentials;
  struct Form {
    std::string setting;
    std::string shown;
    std::vector<std::string> secrets;  // as the connector's log might quote them
  };
  const Form forms[] = {
      {"alice:S3cret@proxy.example:8080", "***@proxy.example:8080", {"S3cret", basic_credentials({"alice", "S3cret"})}},
      {"http://alice:S3cret@proxy.example:8080", "http://***@proxy.example:8080",
       {"S3cret", basic_credentials({"alice", "S3cret"})}},
      {"http://alice:S3%23cret@proxy.example:8080", "http://***@proxy.example:8080",
       {"S3%23cret", "S3#cret", basic_credentials({"alice", "S3#cret"})}},
      {"http%3A%2F%2Falice%3AS3cret%40proxy.example%3A8080", "http://***@proxy.example:8080",
       {"alice%3AS3cret", "S3cret"}},
      {"http://S3cret@proxy.example:8080", "http://***@proxy.example:8080", {"S3cret", basic_credentials({"S3cret", ""})}},
      {"Basic YWxpY2U6UzNjcmV0", "Basic ***", {"YWxpY2U6UzNjcmV0"}},
  };
  test::ScopedEnv env{{{"HTTPS_PROXY", "http://bob:Env5ecret@envproxy.example:3128"}, {"https_proxy", std::nullopt}}};
  for (const Form& f : forms) {
    SCOPED_TRACE(f.setting);
    test::TempDir dir;
    test::write_file(dir.path() / "config.toml", "cloud_proxy = \"" + f.setting + "\"\n");
    // The connector's log may quote them in any form.
    std::vector<std::string> secrets = f.secrets;
#ifndef _WIN32
    // The environment is the system's proxy setting on Linux only.
    secrets.insert(secrets.end(), {"Env5ecret", basic_credentials({"bob", "Env5ecret"})});
#endif
    std::string log = "line " + f.setting;
    for (const std::string& secret : secrets) log += " " + secret;
    test::write_file(dir.path() / "connector.log", log + "\n");
    const SettingsOutcome settings = check_settings(dir.path());
    EXPECT_NE(settings.check.detail.find("cloud_proxy = \"" + f.shown + "\""), std::string::npos)
        << settings.check.detail;
    const std::string line = format_line(settings.check) + format_json({settings.check});
    for (const char* secret : {"S3cret", "S3%23cret", "alice", "YWxpY2U6UzNjcmV0"}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << secret << " in " << line;
    }
#ifndef _WIN32
    // A config.toml with credentials must be owner-only.
    std::filesystem::permissions(dir.path(), std::filesystem::perms(0700));
    std::filesystem::permissions(dir.path() / "connector.log", std::filesystem::perms(0600));
    std::filesystem::permissions(dir.path() / "config.toml", std::filesystem::perms(0644));
    const Check data_dir = check_data_dir(dir.path(), 0);
    EXPECT_EQ(data_dir.outcome, Outcome::Fail);
    EXPECT_NE(data_dir.detail.find("other users may read config.toml"), std::string::npos) << data_dir.detail;
    EXPECT_NE(data_dir.detail.find("take the others' access away: chmod 700 the directory"), std::string::npos)
        << data_dir.detail;
#endif

    const std::filesystem::path report = dir.path() / "report.txt";
    ASSERT_TRUE(write_report(report, dir.path(), {settings.check}));
    const std::string text = test::read_file(report);
    EXPECT_NE(text.find("line "), std::string::npos) << text;
    for (const std::string& secret : secrets) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
    }
  }
}

#ifndef _WIN32
// --report FILE takes only a file of its own: a link is not followed and a
// file of another user is not truncated.
TEST(DoctorReport, AFileItDoesNotOwnIsRefusedAndLeftAsItIs) {
  namespace fs = std::filesystem;
  test::TempDir dir;
  const fs::path victim = dir.path() / "victim.txt";
  test::write_file(victim, "keep me");
  const fs::path link = dir.path() / "report.txt";
  fs::create_symlink(victim, link);
  const auto linked = write_report(link, dir.path(), {});
  ASSERT_FALSE(linked);
  EXPECT_NE(linked.error().message().find("symbolic link"), std::string::npos) << linked.error().message();
  EXPECT_EQ(test::read_file(victim), "keep me");
  // A link to nothing does not create its target either.
  fs::create_symlink(dir.path() / "made.txt", dir.path() / "dangling.txt");
  EXPECT_FALSE(write_report(dir.path() / "dangling.txt", dir.path(), {}));
  EXPECT_FALSE(fs::exists(dir.path() / "made.txt"));
  // Nor is anything but a regular file written to.
  fs::create_directory(dir.path() / "folder");
  EXPECT_FALSE(write_report(dir.path() / "folder", dir.path(), {}));

  // A new report is for its owner only; one of our own is replaced.
  const fs::path own = dir.path() / "own.txt";
  ASSERT_TRUE(write_report(own, dir.path(), {}));
  EXPECT_EQ(fs::status(own).permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::owner_write);
  test::write_file(own, std::string(100000, 'x'));
  ASSERT_TRUE(write_report(own, dir.path(), {}));
  EXPECT_EQ(test::read_file(own).find(std::string(100, 'x')), std::string::npos);

  if (!probes::may_start_as_other_user()) GTEST_SKIP() << "needs root to hand a file to another user";
  const fs::path theirs = dir.path() / "theirs.txt";
  test::write_file(theirs, "another user's file");
  fs::permissions(theirs, fs::perms(0644));
  test::Process chown{{"/bin/chown", "65534:65534", theirs.string()}};
  ASSERT_EQ(chown.wait(std::chrono::seconds{10}), 0) << chown.err();
  const auto refused = write_report(theirs, dir.path(), {});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("another user"), std::string::npos) << refused.error().message();
  EXPECT_EQ(test::read_file(theirs), "another user's file");
  EXPECT_EQ(fs::status(theirs).permissions() & fs::perms::mask, fs::perms(0644));
}
#endif

struct AnswerCase {
  std::string name;
  std::string answer;
  Outcome outcome;
  std::vector<std::string> said;
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class DoctorTallyAnswer : public testing::TestWithParam<AnswerCase> {};

// Each kind of answer without a readable company says which it is, quotes
// its start, and tells how to send it to support when it may be Tally's.
TEST_P(DoctorTallyAnswer, SaysWhatWasReadAndQuotesTheStart) {
  const AnswerCase& c = GetParam();
  const Check check = judge_company_answer(9000, c.answer);
  EXPECT_EQ(check.outcome, c.outcome) << check.detail;
  for (const std::string& s : c.said) EXPECT_NE(check.detail.find(s), std::string::npos) << s << " in: " << check.detail;
  EXPECT_EQ(format_line(check).find('\n'), std::string::npos);
}

const std::string k_save = "vemra-tally-doctor --save-tally-answer FILE saves the answer to FILE: send it to support";

INSTANTIATE_TEST_SUITE_P(
    Cases, DoctorTallyAnswer,
    testing::ValuesIn(std::vector<AnswerCase>{
        {"Html", "<!DOCTYPE html>\n<html><title>Router</title></html>", Outcome::Fail,
         {"not as Tally (an HTML page; the whole answer, 50 bytes: \"<!DOCTYPE html>\\n<html>", "another program uses port 9000"}},
        {"UnrelatedXml", "<RESPONSE>Unknown Request, cannot be processed</RESPONSE>", Outcome::Fail,
         {"no company could be read from the answer, which is not Tally's XML",
          "\"<RESPONSE>Unknown Request, cannot be processed</RESPONSE>\"", "set tally_port", k_save}},
        {"EnvelopeWithoutCompanies", "<ENVELOPE>\r\n</ENVELOPE>", Outcome::Pass,
         {"is Tally, but no company could be read from its answer (the whole answer, 23 bytes: "
          "\"<ENVELOPE>\\r\\n</ENVELOPE>\")",
          "open a company in Tally", k_save}},
        // Companies written in a form the connector does not read.
        {"CompaniesItCannotRead", "<ENVELOPE><COMPANY><NAME TYPE=\"String\">Alpha</NAME></COMPANY></ENVELOPE>",
         Outcome::Fail,
         {"is Tally, but no company could be read from its answer", "<NAME TYPE=\\\"String\\\">Alpha",
          "the connector reports no companies", k_save}},
        {"TwoCompanies",
         "<ENVELOPE><COMPANY><NAME>A &amp; B</NAME></COMPANY><COMPANY><NAME>C</NAME></COMPANY></ENVELOPE>",
         Outcome::Pass, {"2 companies: A &amp; B, C"}},
        {"Text", "hello", Outcome::Fail, {"\"hello\""}},
    }),
    [](const auto& info) { return info.param.name; });

TEST(DoctorTally, TheQuotedStartIsEscapedCutAtWholeCharactersAndSaysHowMuch) {
  EXPECT_EQ(quoted_start("a\"b\\c\td\x01\x7f"), R"(the whole answer, 9 bytes: "a\"b\\c\td\x01\x7f")");
  EXPECT_EQ(quoted_start(""), R"(the whole answer, 0 bytes: "")");
  // Devanagari takes three bytes a letter: the cut never splits one.
  const std::string name = "\xE0\xA4\x95\xE0\xA4\x96";  // two letters
  EXPECT_EQ(quoted_start("ab" + name, 4), "its first 2 of 8 bytes: \"ab\"");
  EXPECT_EQ(quoted_start("ab" + name, 5), "its first 5 of 8 bytes: \"ab\xE0\xA4\x95\"");
  // A byte that is not UTF-8 is shown by its value.
  EXPECT_EQ(quoted_start("\xff!"), R"(the whole answer, 2 bytes: "\xff!")");
  const std::string long_answer(5000, 'x');
  const std::string quoted = quoted_start(long_answer);
  EXPECT_EQ(quoted, "its first 200 of 5000 bytes: \"" + std::string(200, 'x') + "\"");
}

// Each fix in the words of the system it is read on: no chmod for Windows,
// no Explorer for Linux, and the subject where the text names it.
TEST(DoctorFixes, AreWordedForEachSystem) {
  using platform::System;
  const std::string dir = "C:\\Users\\Jos\xC3\xA9\\AppData\\Local\\VemraAI\\VuvuzAzidizaro";
  struct Expect {
    Fix fix;
    std::string subject;
    std::vector<std::string> linux_says;
    std::vector<std::string> windows_says;
  };
  const std::vector<Expect> table{
      {Fix::StartConnector, "", {"start the connector once"}, {"from the Start menu"}},
      {Fix::OwnerOnlyAccess, dir, {"chmod 700 the directory, chmod 600 its files"},
       {"right-click the folder " + dir + " → Properties → Security", "icacls \"" + dir + "\" /inheritance:r"}},
      {Fix::TrustedRoots, "", {"the system's trusted store"}, {"certmgr.msc"}},
      {Fix::FindPortHolder, "9100", {"ss -ltnp 'sport = :9100'"}, {"netstat -ano | findstr :9100"}},
  };
  for (const Expect& e : table) {
    const std::string on_linux = fix_text(e.fix, System::Linux, e.subject);
    const std::string on_windows = fix_text(e.fix, System::Windows, e.subject);
    for (const auto& s : e.linux_says) EXPECT_NE(on_linux.find(s), std::string::npos) << s << " in: " << on_linux;
    for (const auto& s : e.windows_says) EXPECT_NE(on_windows.find(s), std::string::npos) << s << " in: " << on_windows;
    for (const char* unix_word : {"chmod", "ss -", "sudo"}) EXPECT_EQ(on_windows.find(unix_word), std::string::npos) << on_windows;
    for (const char* windows_word : {"Explorer", "Start menu", "icacls", "netstat", "certmgr"}) {
      EXPECT_EQ(on_linux.find(windows_word), std::string::npos) << on_linux;
    }
  }
  // The doctor picks the words of the system it runs on.
  EXPECT_EQ(fix_text(Fix::OwnerOnlyAccess, dir), fix_text(Fix::OwnerOnlyAccess, platform::this_system(), dir));
}

TEST(DoctorReport, TheHeaderGivesLocalTimeWithItsOffsetAndUtc) {
  using namespace std::chrono;
  // 2027-01-05 00:45:07 UTC
  const system_clock::time_point at = sys_days{year{2027} / January / 5} + 45min + 7s + 300ms;
  struct Case {
    minutes offset;
    std::string lines;
  };
  for (const Case& c : std::vector<Case>{
           {330min, "Local time: 2027-01-05 06:15:07 (UTC+05:30)\nUTC:        2027-01-05 00:45:07\n"},
           {-300min, "Local time: 2027-01-04 19:45:07 (UTC-05:00)\nUTC:        2027-01-05 00:45:07\n"},
           {0min, "Local time: 2027-01-05 00:45:07 (UTC+00:00)\nUTC:        2027-01-05 00:45:07\n"},
       }) {
    EXPECT_EQ(report_time_lines(at, c.offset), c.lines);
  }
  const std::string text = report_text({{"tally", Outcome::Pass, "ok", 1ms}}, report_time_lines(at, 330min), "Log:", "l1\n");
  EXPECT_EQ(text.rfind("Vemra AI Tally Connector v0.2.0 doctor report\nLocal time: 2027-01-05 06:15:07 (UTC+05:30)\n"
                       "UTC:        2027-01-05 00:45:07\n\nPASS tally: ok\n",
                       0),
            0u)
      << text;
}

#ifndef _WIN32
// The system's time zone rules give the offset, daylight saving included.
TEST(DoctorReport, TheLocalOffsetComesFromTheTimeZone) {
  using namespace std::chrono;
  const system_clock::time_point winter = sys_days{year{2027} / January / 5};
  const system_clock::time_point summer = sys_days{year{2027} / July / 5};
  struct Zone {
    const char* tz;
    minutes winter;
    minutes summer;
  };
  for (const Zone& z : {Zone{"IST-5:30", 330min, 330min}, Zone{"EST5EDT,M3.2.0,M11.1.0", -300min, -240min},
                        Zone{"UTC0", 0min, 0min}}) {
    test::ScopedEnv env{{{"TZ", z.tz}}};
    ::tzset();
    EXPECT_EQ(platform::utc_offset(winter), z.winter) << z.tz;
    EXPECT_EQ(platform::utc_offset(summer), z.summer) << z.tz;
  }
  ::tzset();
}
#endif

TEST(DoctorReport, OnWindowsTheFileHasAByteOrderMarkAndCrlfLineEnds) {
  const std::string text = "Report\nPASS tally: Jos\xC3\xA9\n\nlog line\r\nlast";
  EXPECT_EQ(report_file_text(text, platform::System::Linux), text);
  EXPECT_EQ(report_file_text(text, platform::System::Windows),
            "\xEF\xBB\xBFReport\r\nPASS tally: Jos\xC3\xA9\r\n\r\nlog line\r\nlast");
}

TEST(DoctorAgent, OnlyTheAgentsOwnHealthAnswerCounts) {
  EXPECT_EQ(judge_health(200, R"({"ok":true,"service":"vemra_tally_proxy","version":"0.2.0"})").kind,
            HealthAnswer::Kind::Agent);
  EXPECT_EQ(judge_health(200, R"({"ok":true,"service":"something_else"})").kind, HealthAnswer::Kind::OtherAnswer);
  EXPECT_EQ(judge_health(404, "").kind, HealthAnswer::Kind::OtherAnswer);
  EXPECT_EQ(judge_health(200, "<html>").kind, HealthAnswer::Kind::OtherAnswer);
}


// --trust-agent-certificate after a refusal: the record goes, the trust step
// runs once more, and its outcome is recorded as the connector would.
struct TrustAgainCase {
  const char* name;
  bool certificate;  // the agent has made its certificate
  int tool_exit;     // what the trust store's tool answers
  int status;
  bool trusted;  // cert_trusted.flag afterwards
  bool refused;  // cert_trust_refused.flag afterwards
};

class TrustAgain : public ::testing::TestWithParam<TrustAgainCase> {};

TEST_P(TrustAgain, AsksOnceMoreAndRecordsTheAnswer) {
  const auto& c = GetParam();
  test::TempDir dir;
  std::ostringstream out, err;
  if (c.certificate) ASSERT_TRUE(agent::ensure_agent_certificate(dir.path(), out));
  test::write_file(dir.path() / agent::TRUST_REFUSED_FILE, "declined earlier");
  int runs = 0;
  const platform::CommandRunner run = [&](const platform::Command&) -> Result<platform::CommandOutput> {
    ++runs;
    return platform::CommandOutput{c.tool_exit, "", c.tool_exit == 0 ? "" : "declined\r\n"};
  };
  EXPECT_EQ(ask_trust_again(dir.path(), run, out, err), c.status) << err.str();
  EXPECT_EQ(std::filesystem::exists(dir.path() / "cert_trusted.flag"), c.trusted);
  EXPECT_EQ(std::filesystem::exists(dir.path() / agent::TRUST_REFUSED_FILE), c.refused);
  EXPECT_EQ(runs > 0, c.certificate) << "the tool runs only when there is a certificate to trust";
}

const TrustAgainCase k_trust_again[] = {
    {"accepted", true, 0, 0, true, false},
    {"declined_again", true, 1, 1, false, true},
    {"no_certificate_yet", false, 0, 1, false, true},
};
INSTANTIATE_TEST_SUITE_P(Cases, TrustAgain, ::testing::ValuesIn(k_trust_again),
                         [](const auto& info) { return std::string{info.param.name}; });

}  // namespace
}  // namespace vemra::doctor
