// End-to-end: the Windows executable under wine against the Linux tally-sim
// and cloud-sim on loopback. The executable's path comes from
// VEMRA_WINDOWS_EXE (scripts/test sets it after the Windows build); without
// it every case is skipped with that reason. The crash report cases also
// run the test build's connector with a crash on request.
//
// Wine replaces LOCALAPPDATA with its own profile folder, so each case gets a
// copy of a ready prefix whose profile folder is a link to the case's own
// directory. Wine needs an X display for windows, the tray's included: the
// suite runs one Xvfb.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>
#include <memory>
#include <regex>

#include <gtest/gtest.h>

#include "e2e/peers.hpp"
#include "support/connect_proxy.hpp"

namespace vemra {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using test::CloudSim;
using test::Process;
using test::TallySim;
using test::TempDir;
using test::command;
using test::k_company_list;
using test::k_voucher;
using test::config_text;
using test::lines_of;
using test::wait_until;
using test::ws_url;
namespace fs = std::filesystem;

std::string windows_exe() {
  const char* exe = std::getenv("VEMRA_WINDOWS_EXE");
  return exe != nullptr ? exe : "";
}

// The test build's connector with a crash on request: VEMRA_WINDOWS_CRASH_EXE,
// else where the Windows build puts it beside the connector.
std::string windows_crash_exe() {
  if (const char* exe = std::getenv("VEMRA_WINDOWS_CRASH_EXE"); exe != nullptr) return exe;
  if (windows_exe().empty()) return "";
  const fs::path built = fs::path{windows_exe()}.parent_path() / "tests" / "windows" / "vemra-crash-connector.exe";
  return fs::exists(built) ? built.string() : "";
}

// Runs a tool to its end; its exit status, or std::nullopt on timeout.
std::optional<int> run(const std::vector<std::string>& argv, const Process::Env& env = {},
                       std::chrono::milliseconds limit = 120s) {
  Process p{argv, env};
  return p.wait(limit);
}

class WineSuite : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (windows_exe().empty()) return;
    xvfb_ = new Process{{*test::find_tool("Xvfb"), "-displayfd", "1", "-screen", "0", "800x600x24", "-nolisten", "tcp"}};
    if (!wait_until([] { return xvfb_->out().find('\n') != std::string::npos; }, 20s)) {
      setup_error_ = "Xvfb did not start: " + xvfb_->err();
      return;
    }
    display_ = ":" + xvfb_->out().substr(0, xvfb_->out().find('\n'));
    template_ = new TempDir;
    setup_error_ = test::make_wine_prefix(template_->path() / "prefix", wine_env(template_->path() / "prefix"));
  }
  static void TearDownTestSuite() {
    delete template_;
    template_ = nullptr;
    delete xvfb_;
    xvfb_ = nullptr;
  }

  void SetUp() override {
    if (windows_exe().empty()) GTEST_SKIP() << "VEMRA_WINDOWS_EXE is not set";
    ASSERT_TRUE(setup_error_.empty()) << setup_error_;
    prefix_ = tmp_.path() / "prefix";
    ASSERT_EQ(run({*test::find_tool("cp"), "-a", (template_->path() / "prefix").string(), prefix_.string()}), 0);
    // The profile's local application data folder becomes the case's base.
    base_ = tmp_.path() / "local";
    fs::create_directories(base_);
    for (const auto& user : fs::directory_iterator(prefix_ / "drive_c" / "users")) {
      const fs::path local = user.path() / "AppData" / "Local";
      if (user.path().filename() == "Public" || !fs::is_directory(local)) continue;
      fs::remove_all(local);
      fs::create_directory_symlink(base_, local);
    }
    dir_ = base_ / "VemraAI" / "VuvuzAzidizaro";
  }

  void TearDown() override {
    if (!prefix_.empty()) run({*test::find_tool("wineserver"), "-k"}, wine_env(prefix_), 30s);
  }

  static Process::Env wine_env(const fs::path& prefix) {
    return {{"WINEPREFIX", prefix.string()},
            {"WINEDEBUG", "-all"},
            // No Mono or Gecko download prompts while the prefix is made.
            {"WINEDLLOVERRIDES", "mscoree,mshtml="},
            {"DISPLAY", display_},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"NO_COLOR", "1"}};
  }

  // Writes the settings and starts the executable (the connector unless
  // told otherwise), with `extra` added to its environment.
  std::unique_ptr<Process> start(const std::string& config, const std::string& exe = windows_exe(),
                                 const Process::Env& extra = {}) {
    fs::create_directories(dir_);
    test::write_file(dir_ / "config.toml", config);
    Process::Env env = wine_env(prefix_);
    for (const auto& [name, value] : extra) env[name] = value;
    return std::make_unique<Process>(std::vector<std::string>{*test::find_tool("wine"), exe}, env);
  }

  std::string log() const { return test::read_file(dir_ / "connector.log"); }
  bool wait_log(const std::string& text, std::chrono::milliseconds limit = 30s) const {
    return wait_until([&] { return log().find(text) != std::string::npos; }, limit);
  }

  // Asks the program to close, as `taskkill` without /F does.
  std::optional<int> close(Process& connector) {
    run({*test::find_tool("wine"), "taskkill", "/IM", "vemra-tally-connector.exe"}, wine_env(prefix_), 30s);
    return connector.wait(30s);
  }

  TempDir tmp_;
  fs::path prefix_;
  fs::path base_;
  fs::path dir_;

  static inline Process* xvfb_ = nullptr;
  static inline TempDir* template_ = nullptr;
  static inline std::string display_;
  static inline std::string setup_error_;
};

TEST_F(WineSuite, AnswersCommandsThroughTallyAndTheCacheAndSendsHeartbeats) {
  TallySim tally{tmp_.path()};
  CloudSim cloud{tmp_.path()};
  std::string config = config_text(tally.port(), ws_url(cloud.port()), "debug");
  config.replace(config.find("legacy_https = false"), 20, "legacy_https = true");
  auto connector = start(config);

  ASSERT_TRUE(wait_until([&] { return !cloud.events("authenticated").empty(); }, 60s)) << log();
  const std::string id = test::read_file(dir_ / "connector.id");
  EXPECT_EQ(cloud.events("authenticated")[0]["connector_id"], id);

  // Heartbeats carry the simulator's companies.
  ASSERT_TRUE(wait_until([&] { return cloud.messages("heartbeat").size() >= 2; }, 20s));
  const json hb = cloud.messages("heartbeat").back();
  EXPECT_EQ(hb["connector_id"], id);
  EXPECT_EQ(hb["tally_online"], true);
  ASSERT_FALSE(hb["companies"].empty());
  EXPECT_FALSE(hb["companies"][0]["name"].get<std::string>().empty());

  // A command through Tally, then a repeated key answered from the cache.
  const std::size_t before = tally.command_requests();
  cloud.send(command("c1", k_company_list, std::nullopt));
  cloud.send(command("c2", k_voucher, std::string{"key-1"}));
  cloud.send(command("c3", k_voucher, std::string{"key-1"}));
  ASSERT_TRUE(wait_until([&] { return cloud.messages("command_result").size() == 3; }, 30s)) << log();
  const auto results = cloud.messages("command_result");
  for (std::size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i]["command_id"], "c" + std::to_string(i + 1));
    EXPECT_EQ(results[i]["status"], "success");
  }
  EXPECT_NE(results[0]["result"]["raw_response"].get<std::string>().find("<COMPANY"), std::string::npos);
  EXPECT_EQ(results[2]["result"], results[1]["result"]);
  EXPECT_EQ(tally.command_requests() - before, 1u);
  EXPECT_TRUE(wait_log("returning cached result for key-1"));

  // The legacy agent answers over HTTPS on its fixed port.
  ASSERT_TRUE(wait_log("legacy HTTPS agent on 127.0.0.1:9100"));
  std::optional<int> health;
  Process* curl = nullptr;
  std::unique_ptr<Process> last;
  ASSERT_TRUE(wait_until(
      [&] {
        last = std::make_unique<Process>(std::vector<std::string>{*test::find_tool("curl"), "-sk", "--noproxy", "*", "--max-time", "5",
                                                                  "https://127.0.0.1:9100/health"});
        curl = last.get();
        health = curl->wait(10s);
        return health == 0;
      },
      30s));
  EXPECT_NE(curl->out().find("\"ok\":true"), std::string::npos) << curl->out();

  // Closing the program ends it with status 0 and the log complete.
  EXPECT_EQ(close(*connector), 0);

  // Every line of the log in the connector's format, with Unix line ends
  // (the file is written in binary mode).
  const std::string text = log();
  EXPECT_EQ(text.find('\r'), std::string::npos);
  const std::regex line{R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (TRACE|DEBUG| INFO| WARN|ERROR) vemra_tally(::[a-z_]+)*: .*)"};
  const auto lines = lines_of(text);
  ASSERT_FALSE(lines.empty());
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, line)) << l;
  EXPECT_NE(text.find(" INFO vemra_tally: connector_id: " + id), std::string::npos);
}

TEST_F(WineSuite, TheSystemProxyComesFromTheUsersInternetSettings) {
  test::ConnectProxy proxy;
  TallySim tally{tmp_.path()};
  CloudSim cloud{tmp_.path()};
  // Per protocol: a ws:// cloud takes the http= entry (the https= one leads
  // nowhere), and <-loopback> sends even a loopback cloud through the proxy.
  const std::string key = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
  const std::vector<std::array<std::string, 3>> values{
      {"ProxyEnable", "REG_DWORD", "1"},
      {"ProxyServer", "REG_SZ", "http=127.0.0.1:" + std::to_string(proxy.port()) + ";https=127.0.0.1:1"},
      {"ProxyOverride", "REG_SZ", "*.example;<-loopback>"},
  };
  for (const auto& [name, type, data] : values) {
    ASSERT_EQ(run({*test::find_tool("wine"), "reg", "add", key, "/v", name, "/t", type, "/d", data, "/f"},
                  wine_env(prefix_)),
              0);
  }
  auto connector = start(config_text(tally.port(), ws_url(cloud.port())) + "cloud_proxy = system\n");
  ASSERT_TRUE(wait_until([&] { return !cloud.events("authenticated").empty(); }, 60s)) << log();
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].rfind("CONNECT 127.0.0.1:" + std::to_string(cloud.port()) + " HTTP/1.1\r\n", 0), 0u)
      << proxy.requests()[0];
  EXPECT_TRUE(wait_log("connecting through proxy 127.0.0.1:" + std::to_string(proxy.port()) + "\n"));
  EXPECT_EQ(close(*connector), 0);
}

// The doctor built beside the connector: VEMRA_WINDOWS_DOCTOR_EXE, else
// vemra-tally-doctor.exe in the connector's folder.
std::string windows_doctor_exe() {
  if (const char* exe = std::getenv("VEMRA_WINDOWS_DOCTOR_EXE"); exe != nullptr) return exe;
  if (windows_exe().empty()) return "";
  const fs::path built = fs::path{windows_exe()}.parent_path() / "vemra-tally-doctor.exe";
  return fs::exists(built) ? built.string() : "";
}

// The doctor's words (PASS, FAIL, SKIP) and details by check name.
std::map<std::string, std::pair<std::string, std::string>> doctor_lines(const std::string& out) {
  std::map<std::string, std::pair<std::string, std::string>> lines;
  for (std::string l : lines_of(out)) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    const auto space = l.find(' ');
    const auto colon = l.find(": ");
    if (space == std::string::npos || colon == std::string::npos || colon < space) continue;
    lines[l.substr(space + 1, colon - space - 1)] = {l.substr(0, space), l.substr(colon + 2)};
  }
  return lines;
}

class WineDoctor : public WineSuite {
 protected:
  void SetUp() override {
    WineSuite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (windows_doctor_exe().empty()) GTEST_SKIP() << "no vemra-tally-doctor.exe beside VEMRA_WINDOWS_EXE";
  }

  // The connector's first start makes the data directory and the identity,
  // as on a real computer; then it is closed so that the doctor
  // authenticates itself.
  void first_start(const std::string& config, CloudSim& cloud) {
    // Owner-only, as the connector makes the folders it creates (wine maps
    // Unix modes to access lists); start() would make them with the default.
    fs::create_directories(dir_);
    for (const fs::path& d : {dir_.parent_path(), dir_}) fs::permissions(d, fs::perms::owner_all);
    auto connector = start(config);
    ASSERT_TRUE(wait_until([&] { return !cloud.events("authenticated").empty(); }, 60s)) << log();
    ASSERT_EQ(close(*connector), 0);
  }

  struct Run {
    std::optional<int> status;
    std::string out;
  };
  Run doctor(const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv{*test::find_tool("wine"), windows_doctor_exe()};
    argv.insert(argv.end(), args.begin(), args.end());
    Process p{argv, wine_env(prefix_)};
    Run r;
    r.status = p.wait(120s);
    r.out = p.out();
    return r;
  }
};

TEST_F(WineDoctor, HealthyPeersPassEveryHop) {
  TallySim tally{tmp_.path()};
  CloudSim cloud{tmp_.path()};
  const std::string config = config_text(tally.port(), ws_url(cloud.port()));
  first_start(config, cloud);
  const Run r = doctor();
  EXPECT_EQ(r.status, 0) << r.out;
  const auto lines = doctor_lines(r.out);
  for (const char* name : {"data_dir", "settings", "identity", "tally", "cloud_dns", "proxy", "cloud_tcp",
                           "cloud_websocket", "cloud_auth"}) {
    ASSERT_TRUE(lines.count(name)) << name << "\n" << r.out;
    EXPECT_EQ(lines.at(name).first, "PASS") << name << ": " << lines.at(name).second;
  }
  // ws:// has no TLS, and the agent is off in these settings.
  EXPECT_EQ(lines.at("cloud_tls").first, "SKIP") << r.out;
  EXPECT_EQ(lines.at("agent").first, "SKIP") << r.out;
  EXPECT_EQ(cloud.events("authenticated").size(), 2u);
}

TEST_F(WineDoctor, TallyDownIsNamedByItsPortAndTheCloudIsStillChecked) {
  CloudSim cloud{tmp_.path()};
  const std::uint16_t port = test::free_port();
  first_start(config_text(port, ws_url(cloud.port())), cloud);
  const Run r = doctor();
  EXPECT_EQ(r.status, 1) << r.out;
  const auto lines = doctor_lines(r.out);
  ASSERT_TRUE(lines.count("tally") && lines.count("cloud_auth")) << r.out;
  EXPECT_EQ(lines.at("tally").first, "FAIL");
  EXPECT_NE(lines.at("tally").second.find("127.0.0.1:" + std::to_string(port)), std::string::npos) << r.out;
  EXPECT_EQ(lines.at("cloud_auth").first, "PASS") << r.out;
}

// The Start menu's entry passes a report path under the user's profile:
// names outside the ANSI code page (Devanagari) as well as inside it
// (José) reach the doctor whole, and the report is written there in the
// form every Notepad shows right.
TEST_F(WineDoctor, TheReportGoesToAPathOutsideTheAnsiCodePage) {
  TallySim tally{tmp_.path()};
  CloudSim cloud{tmp_.path()};
  first_start(config_text(tally.port(), ws_url(cloud.port())), cloud);
  const fs::path folder = tmp_.path() / fs::path{u8"Jos\u00e9 \u0930\u093f\u092a\u094b\u0930\u094d\u091f"};
  fs::create_directory(folder);
  const fs::path report = folder / "report.txt";
  // The Linux path as a path of wine's Z: drive.
  std::string windows_path = "Z:" + report.string();
  std::replace(windows_path.begin(), windows_path.end(), '/', '\\');
  const Run r = doctor({"--report", windows_path});
  EXPECT_EQ(r.status, 0) << r.out;
  ASSERT_TRUE(fs::exists(report)) << r.out;
  const std::string text = test::read_file(report);
  EXPECT_EQ(text.rfind("\xEF\xBB\xBFVemra AI Tally Connector v0.2.0 doctor report\r\nLocal time: ", 0), 0u) << text;
  EXPECT_NE(text.find(")\r\nUTC:        "), std::string::npos) << text;
  EXPECT_NE(text.find("\r\nPASS tally: "), std::string::npos) << text;
  // Every line ends in CRLF.
  for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) {
    ASSERT_TRUE(at > 0 && text[at - 1] == '\r') << "a bare line feed at " << at << " in:\n" << text;
  }
}

// A second copy tells the user, who has no console, in a box that closes by
// itself, and leaves its reason in the log; the first copy goes on.
TEST_F(WineSuite, SecondCopyShowsABoxThatClosesByItself) {
  TallySim tally{tmp_.path()};
  CloudSim cloud{tmp_.path()};
  const std::string config = config_text(tally.port(), ws_url(cloud.port()));
  auto first = start(config);
  ASSERT_TRUE(wait_until([&] { return !cloud.events("authenticated").empty(); }, 60s)) << log();

  auto second = start(config);
  // The box's window, by its title, on the suite's X display.
  const auto box_shown = [&] {
    Process search{{*test::find_tool("xdotool"), "search", "--name", "^Vemra AI Tally Connector$"},
                   {{"DISPLAY", display_}}};
    return search.wait(10s) == 0 && !search.out().empty();
  };
  ASSERT_TRUE(wait_until(box_shown, 60s)) << log() << second->err();
  EXPECT_TRUE(wait_log(" ERROR vemra_tally: lock data dir: another copy of the connector is already running for "
                       "this user"));
  // Nobody clicks: the box closes by itself (30 s) and the copy ends.
  EXPECT_EQ(second->wait(90s), 3);
  EXPECT_FALSE(box_shown());
  EXPECT_EQ(cloud.events("authenticated").size(), 1u);
  EXPECT_EQ(close(*first), 0);
}

// The connector with a crash of `kind` on request, run until it ends; its
// dumps afterwards.
class WineCrash : public WineSuite {
 protected:
  void SetUp() override {
    WineSuite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (windows_crash_exe().empty()) GTEST_SKIP() << "the test build's vemra-crash-connector.exe was not found";
  }

  std::vector<fs::path> dumps() const {
    std::vector<fs::path> found;
    if (!fs::exists(dir_ / "crashes")) return found;
    for (const auto& e : fs::directory_iterator(dir_ / "crashes")) {
      if (e.path().extension() == ".dmp") found.push_back(e.path());
    }
    return found;
  }

  // Closes the connector as close() does, asking again until it goes: just
  // after start-up its window may not be there yet to get the request.
  std::optional<int> close_once_up(Process& connector) {
    std::optional<int> status;
    wait_until(
        [&] {
          run({*test::find_tool("wine"), "taskkill", "/IM", "vemra-tally-connector.exe"}, wine_env(prefix_), 30s);
          status = connector.wait(5s);
          return status.has_value();
        },
        90s);
    return status;
  }

  void crash(const std::string& kind, const std::string& config) {
    auto crasher = start(config, windows_crash_exe(), {{"VEMRA_TEST_CRASH", kind}});
    const std::optional<int> status = crasher->wait(90s);
    ASSERT_TRUE(status.has_value()) << kind << " did not end the program; log:\n" << log();
    EXPECT_NE(*status, 0);
    // It got as far as the crash: start-up was done.
    EXPECT_NE(log().find("connector_id: "), std::string::npos) << log();
  }
};

class WineCrashKind : public WineCrash, public testing::WithParamInterface<const char*> {};

TEST_P(WineCrashKind, LeavesAMinidumpInTheCrashesFolder) {
  TallySim tally{tmp_.path()};
  CloudSim cloud{tmp_.path()};
  ASSERT_NO_FATAL_FAILURE(crash(GetParam(), config_text(tally.port(), ws_url(cloud.port()))));
  const auto found = dumps();
  ASSERT_EQ(found.size(), 1u) << log();
  EXPECT_TRUE(std::regex_match(found[0].filename().string(), std::regex{R"(crash-\d{8}T\d{6}Z-\d+\.dmp)"}))
      << found[0];
  const std::string dump = test::read_file(found[0]);
  EXPECT_GT(dump.size(), 1000u);
  EXPECT_EQ(dump.substr(0, 4), "MDMP");
}

// Not "invalid-parameter": wine's msvcrt.dll exports no
// _set_invalid_parameter_handler, so there its checks cannot reach the
// handler; that kind shows only on Windows.
INSTANTIATE_TEST_SUITE_P(Kinds, WineCrashKind,
                         testing::Values("access-violation", "terminate", "stack-overflow", "abort", "pure-call"),
                         [](const auto& info) {
                           std::string name = info.param;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

TEST_F(WineCrash, TheNextStartNamesTheDumpOnceAndClosingWritesNone) {
  TallySim tally{tmp_.path()};
  CloudSim cloud{tmp_.path()};
  const std::string config = config_text(tally.port(), ws_url(cloud.port()));
  // Five dumps of earlier crashes, already named: the new one pushes the
  // oldest out as soon as it is written.
  fs::create_directories(dir_ / "crashes");
  std::string reported;
  for (int second = 10; second < 15; ++second) {
    const std::string old = "crash-20200101T0000" + std::to_string(second) + "Z-7.dmp";
    test::write_file(dir_ / "crashes" / old, "MDMP");
    reported += old + "\r\n";
  }
  test::write_file(dir_ / "crashes" / "reported.txt", reported);
  ASSERT_NO_FATAL_FAILURE(crash("access-violation", config));
  std::vector<std::string> names;
  for (const auto& dump : dumps()) names.push_back(dump.filename().string());
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 5u) << log();
  EXPECT_EQ(names[0], "crash-20200101T000011Z-7.dmp");
  const std::string name = names.back();
  EXPECT_GT(test::read_file(dir_ / "crashes" / name).size(), 1000u);

  const auto starts = [&] {
    std::size_t n = 0;
    for (const auto& l : lines_of(log())) n += l.find(" INFO vemra_tally: connector_id: ") != std::string::npos;
    return n;
  };
  const auto reports = [&] {
    std::vector<std::string> out;
    for (const auto& l : lines_of(log())) {
      if (l.find("crash report") != std::string::npos) out.push_back(l);
    }
    return out;
  };
  ASSERT_TRUE(reports().empty()) << log();

  // The product itself, started as usual, names the dump by its full path.
  auto second = start(config);
  ASSERT_TRUE(wait_until([&] { return starts() == 2; }, 60s)) << log();
  ASSERT_EQ(reports().size(), 1u) << log();
  const std::regex line{R"(.* WARN vemra_tally: the connector ended abnormally last time; a crash report was saved: )"
                        R"([A-Za-z]:\\.*\\VemraAI\\VuvuzAzidizaro\\crashes\\)" +
                        name};
  EXPECT_TRUE(std::regex_match(reports()[0], line)) << reports()[0];
  EXPECT_EQ(close_once_up(*second), 0);

  auto third = start(config);
  ASSERT_TRUE(wait_until([&] { return starts() == 3; }, 60s)) << log();
  EXPECT_EQ(close_once_up(*third), 0);
  EXPECT_EQ(reports().size(), 1u) << log();
  // Neither closing wrote a dump.
  EXPECT_EQ(dumps().size(), 5u);
}

}  // namespace
}  // namespace vemra
