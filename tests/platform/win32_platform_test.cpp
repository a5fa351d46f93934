// The Windows platform layer against the real system (or wine): UTF-16
// environment values, owner-only access lists, the append file, process
// command lines, the held file, the TCP probe, socket owners and the TLS roots.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "core/text.hpp"
#include "core/utf8_path.hpp"
#include "platform/crash_dumps.hpp"
#include "platform/files.hpp"
#include "platform/pinned_file.hpp"
#include "platform/environment.hpp"
#include "platform/platform.hpp"
#include "platform/process.hpp"
#include "platform/shell.hpp"
#include "platform/socket_owner.hpp"
#include "platform/system_proxy.hpp"
#include "platform/tcp_probe.hpp"
#include "platform/tls_roots.hpp"
#include "platform/trust_store.hpp"
#include "platform/win32/security.hpp"
#include "platform/win32/utf.hpp"
#include "support/openssl_text.hpp"
#include "support/probes/child_process.hpp"
#include "support/probes/process_probes.hpp"
#include "support/test_support.hpp"

namespace vemra::platform {
namespace {

namespace fs = std::filesystem;
namespace ip = boost::asio::ip;

// Outside every ANSI code page at once: Latin, Greek, CJK and a character
// beyond the BMP (a surrogate pair in UTF-16).
const std::string k_unicode = "Zo\xC3\xAB \xCE\x94 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x93\x81";

fs::path helper_exe() { return current_executable().parent_path() / L"win32_echo_args.exe"; }

// --- environment and the data directory's base ---------------------------

struct BaseCase {
  const char* name;
  std::optional<std::string> local;
  std::optional<std::string> roaming;
  std::string expected;  // UTF-8
};

class UserDataBase : public ::testing::TestWithParam<BaseCase> {};

TEST_P(UserDataBase, FollowsTheVariablesInUtf16) {
  const BaseCase& c = GetParam();
  test::ScopedEnv env{{{"LOCALAPPDATA", c.local}, {"APPDATA", c.roaming}}};
  const fs::path base = user_data_base();
  EXPECT_EQ(utf8_of(base), c.expected);
  EXPECT_EQ(base.wstring(), path_from_utf8(c.expected).wstring());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UserDataBase,
    ::testing::Values(BaseCase{"local_unicode", "C:\\Users\\" + k_unicode + "\\AppData\\Local", "C:\\roaming",
                               "C:\\Users\\" + k_unicode + "\\AppData\\Local"},
                      BaseCase{"roaming_when_local_unset", std::nullopt, "D:\\" + k_unicode, "D:\\" + k_unicode},
                      BaseCase{"empty_local_counts_as_set", "", "C:\\roaming", ""},
                      BaseCase{"neither", std::nullopt, std::nullopt, "."}),
    [](const auto& info) { return std::string{info.param.name}; });

TEST(Environment, ValuesComeBackAsUtf8AndUnpairedSurrogatesAreNotText) {
  test::ScopedEnv env{{{"VEMRA_TEST_VALUE", k_unicode}, {"APPDATA", "C:\\roaming"}, {"LOCALAPPDATA", std::nullopt}}};
  EXPECT_EQ(environment_variable("VEMRA_TEST_VALUE"), k_unicode);
  EXPECT_EQ(environment_variable("VEMRA_TEST_UNSET_VARIABLE"), std::nullopt);

  // A lone high surrogate is not Unicode: the variable is passed over.
  set_environment_variable_utf16("LOCALAPPDATA", {u'C', u':', u'\\', char16_t{0xD800}, u'x'});
  EXPECT_EQ(environment_variable("LOCALAPPDATA"), std::nullopt);
  EXPECT_EQ(utf8_of(user_data_base()), "C:\\roaming");
}

// --- owner-only files ------------------------------------------------------

class PrivateFiles : public ::testing::Test {
 protected:
  // A folder whose name needs UTF-16, as a user's profile folder may.
  fs::path dir() const { return tmp_.path() / path_from_utf8(k_unicode); }
  void SetUp() override { ASSERT_TRUE(make_private_directory(dir())); }

  test::TempDir tmp_;
};

TEST_F(PrivateFiles, EverythingCreatedAdmitsTheCurrentUserAlone) {
  EXPECT_TRUE(test::owner_only(dir()));
  EXPECT_TRUE(make_private_directory(dir()));  // existing: fine

  // Files go to a folder others may read: inside an owner-only one they
  // would inherit its access list whatever the code did.
  const fs::path open = tmp_.path() / path_from_utf8(k_unicode + " shared");
  fs::create_directory(open);

  const fs::path created = open / "empty.txt";
  ASSERT_TRUE(create_private_file(created));
  EXPECT_TRUE(create_private_file(created));  // existing: fine
  EXPECT_TRUE(test::owner_only(created));

  const fs::path written = open / path_from_utf8(k_unicode + ".key");
  ASSERT_TRUE(write_private_file(written, "secret"));
  EXPECT_TRUE(test::owner_only(written));
  EXPECT_EQ(read_file(written).value(), "secret");

  const fs::path fresh = open / "new.txt";
  ASSERT_TRUE(write_new_private_file(fresh, "one"));
  EXPECT_FALSE(write_new_private_file(fresh, "two"));
  EXPECT_EQ(read_file(fresh).value(), "one");
  EXPECT_TRUE(test::owner_only(fresh));

  test::write_file(open / "plain.txt", "x");
  ASSERT_FALSE(test::owner_only(open / "plain.txt")) << "the folder must not make every file private";

  auto log = AppendFile::open_private(open / "connector.log");
  ASSERT_TRUE(log) << log.error().message();
  EXPECT_TRUE(test::owner_only(open / "connector.log"));
}

TEST_F(PrivateFiles, RewritingAFileNarrowsItsAccessAndReplacesItsContent) {
  // A file made by someone else in a folder others may read, so that it
  // has the wider access list it inherits there.
  const fs::path folder = tmp_.path() / "shared";
  fs::create_directory(folder);
  const fs::path file = folder / "config.toml";
  test::write_file(file, "a longer old content");
  ASSERT_FALSE(test::owner_only(file));
  ASSERT_TRUE(write_private_file(file, "short"));
  EXPECT_EQ(read_file(file).value(), "short");
  EXPECT_TRUE(test::owner_only(file));
  // Nothing is left beside it.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(utf8_of(e.path().filename()));
  EXPECT_EQ(names, std::vector<std::string>{"config.toml"});
  // A directory in the way is an error, and stays.
  fs::create_directory(folder / "taken");
  EXPECT_FALSE(write_private_file(folder / "taken", "x"));
  EXPECT_TRUE(fs::is_directory(folder / "taken"));
}

TEST_F(PrivateFiles, AnExistingDirectoryOfTheUserIsMadeOwnerOnlyOnce) {
  // Made as a user makes a folder, with the access list of the folder above.
  const fs::path made = tmp_.path() / path_from_utf8(k_unicode + " made before");
  fs::create_directory(made);
  test::write_file(made / "config.toml", "tally_port = 9000\n");
  ASSERT_FALSE(test::owner_only(made));
  const auto narrowed = restrict_own_directory(made);
  ASSERT_TRUE(narrowed) << narrowed.error().message();
  EXPECT_TRUE(narrowed.value());
  EXPECT_EQ(read_file(made / "config.toml").value(), "tally_port = 9000\n");
  EXPECT_FALSE(restrict_own_directory(tmp_.path() / "missing"));
  // Wine keeps no access list set through an open handle (it derives them
  // from Unix modes, and SetSecurityInfo leaves the mode as it is), so what
  // the directory admits afterwards can be seen on Windows only.
  if (probes::running_under_wine()) GTEST_SKIP() << "wine ignores an access list set on an open handle";
  EXPECT_TRUE(test::owner_only(made));
  // Nothing more to change the second time.
  const auto again = restrict_own_directory(made);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_FALSE(again.value());
}

TEST_F(PrivateFiles, ErrorsCarryTheSystemsText) {
  const auto missing = read_file(dir() / "missing.txt");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().message().empty());
  EXPECT_FALSE(read_file(dir()));  // a directory is not a file
  test::write_file(tmp_.path() / "file", "x");
  EXPECT_FALSE(make_private_directory(tmp_.path() / "file"));
  EXPECT_FALSE(make_private_directory(tmp_.path() / "no" / "parent"));
}

TEST_F(PrivateFiles, AppendFilesShareTheEndAndStayReadableAndDeletable) {
  const fs::path path = dir() / "connector.log";
  test::write_file(path, "old\n");
  auto first = AppendFile::open_private(path);
  auto second = AppendFile::open_private(path);
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->write_all("a1\n"));
  ASSERT_TRUE(second->write_all("b1\n"));
  ASSERT_TRUE(first->write_all("a2\n"));
  // Readable while open, as a user opening the log in an editor does.
  EXPECT_EQ(read_file(path).value(), "old\na1\nb1\na2\n");

  AppendFile moved = std::move(first).value();
  ASSERT_TRUE(moved.write_all("a3\n"));
  EXPECT_EQ(read_file(path).value(), "old\na1\nb1\na2\na3\n");

  // Deleting it while the connector holds it open is allowed.
  std::error_code ec;
  fs::remove(path, ec);
  EXPECT_FALSE(ec) << ec.message();
}

// --- processes -------------------------------------------------------------

std::string echoed(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += std::to_string(a.size()) + ":" + a + "\n";
  return out;
}

TEST(RunCommand, EachArgumentArrivesExactlyAsGiven) {
  const std::vector<std::string> args{"plain",         "",
                                      "two words",     "tab\there",
                                      "\"",            "\\",
                                      "a\\",           "a\\\\b",
                                      "\\\"",          "trailing\\\\",
                                      "with \"quotes\" inside", "back\\slash \"and\" space\\",
                                      "  ",            "line\nbreak",
                                      k_unicode,       "C:\\Program Files\\x\\"};
  auto r = run_command(Command{utf8_of(helper_exe()), args});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->out, echoed(args));
}

TEST(RunCommand, ExitCodeAndBothOutputsAreCaptured) {
  auto r = run_command(Command{utf8_of(helper_exe()), {"--stderr", "failed: " + k_unicode, "--exit", "7", "out"}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exit_code, 7);
  EXPECT_EQ(r->out, echoed({"out"}));
  EXPECT_EQ(r->err, "failed: " + k_unicode);
}

TEST(RunCommand, LargeOutputOnBothPipesDoesNotStall) {
  // Far beyond a pipe's buffer on each: a reader that drained only one
  // pipe at a time would leave the tool blocked on the other for ever.
  auto r = run_command(Command{utf8_of(helper_exe()), {"--bulk", "1048576"}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->out.size(), 1048576u);
  EXPECT_EQ(r->err.size(), 1048576u);
}

TEST(RunCommand, AMissingProgramIsAnError) {
  auto r = run_command(Command{"vemra-no-such-program-here", {}});
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().message().empty());
}

// --- the held file ----------------------------------------------------------

// How the updater holds the installer it checked: while held, nothing can
// write, rename, delete or replace it, and it can still be read and run by
// its path; let go, it can be deleted again.
TEST_F(PrivateFiles, APinnedFileCanBeRunButNotChanged) {
  const fs::path exe = dir() / L"setup.exe";
  fs::copy_file(helper_exe(), exe);
  const std::string bytes = read_file(exe).value();
  test::write_file(dir() / "other.exe", "MZ another program");
  {
    auto held = PinnedFile::open(exe);
    ASSERT_TRUE(held) << held.error().message();
    EXPECT_EQ(held->size().value(), bytes.size());

    std::error_code ec;
    fs::remove(exe, ec);
    EXPECT_TRUE(ec) << "deleted";
    fs::rename(exe, dir() / "moved.exe", ec);
    EXPECT_TRUE(ec) << "renamed";
    fs::rename(dir() / "other.exe", exe, ec);
    EXPECT_TRUE(ec) << "replaced";
    EXPECT_FALSE(std::ofstream(exe, std::ios::binary | std::ios::app)) << "opened for writing";
    EXPECT_FALSE(write_private_file(exe, "MZ another program"));

    EXPECT_EQ(read_file(exe).value(), bytes);
    auto ran = run_command(Command{utf8_of(exe), {"ran"}});
    ASSERT_TRUE(ran) << ran.error().message();
    EXPECT_EQ(ran->out, echoed({"ran"}));

    std::string through;
    std::array<char, 4096> buf{};
    for (auto n = held->read(buf); n && *n > 0; n = held->read(buf)) through.append(buf.data(), *n);
    EXPECT_TRUE(through == bytes);
  }
  std::error_code ec;
  fs::remove(exe, ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_FALSE(PinnedFile::open(exe));
}

// What a scanner does to a file just written: opens it, sharing nothing,
// for a moment. Replacing it, moving it and removing it wait that out; a
// hold that does not end (a pinned file) fails within the bounded waits.
TEST_F(PrivateFiles, AFileHeldForAMomentIsReplacedMovedAndRemovedAfterIt) {
  const fs::path target = dir() / L"connector.key";
  const fs::path fresh = dir() / L"connector.key.new";
  test::write_file(target, "old");
  test::write_file(fresh, "new");
  const auto hold_for_a_moment = [](const fs::path& path) {
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << ::GetLastError();
    return std::thread{[h] {
      std::this_thread::sleep_for(std::chrono::milliseconds{300});
      ::CloseHandle(h);
    }};
  };

  std::thread release = hold_for_a_moment(target);
  const Status replaced = replace_file(fresh, target);
  release.join();
  ASSERT_TRUE(replaced) << replaced.error().message();
  EXPECT_EQ(read_file(target).value(), "new");
  EXPECT_FALSE(fs::exists(fresh));

  release = hold_for_a_moment(target);
  const Status written = write_private_file(target, "newer");
  release.join();
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(read_file(target).value(), "newer");

  release = hold_for_a_moment(target);
  const Status removed = remove_file(target);
  release.join();
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(remove_file(target)) << "nothing there is no error";

  test::write_file(target, "pinned");
  auto pinned = PinnedFile::open(target);
  ASSERT_TRUE(pinned) << pinned.error().message();
  const auto start = std::chrono::steady_clock::now();
  const Status refused = remove_file(target);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(refused);
  EXPECT_LT(took, std::chrono::seconds{5}) << "a file held on purpose is given up on";
  EXPECT_TRUE(fs::exists(target));
}

// --- crash dumps -----------------------------------------------------------

TEST(CrashHandler, ACrashLeavesAnOwnerOnlyDumpAndAnOrdinaryExitNone) {
  test::TempDir tmp;
  // The folder's name needs UTF-16 all the way to the file the crashed
  // process creates.
  const fs::path folder = tmp.path() / path_from_utf8(k_unicode) / "crashes";
  fs::create_directory(folder.parent_path());
  const std::string child = utf8_of(current_executable().parent_path() / L"win32_crash_child.exe");

  auto exited = run_command(Command{child, {utf8_of(folder), "exit"}});
  ASSERT_TRUE(exited) << exited.error().message();
  EXPECT_EQ(exited->exit_code, 4);
  EXPECT_TRUE(test::private_dir(folder));
  EXPECT_TRUE(fs::is_empty(folder));

  auto crashed = run_command(Command{child, {utf8_of(folder), "access-violation"}});
  ASSERT_TRUE(crashed) << crashed.error().message();
  EXPECT_EQ(crashed->exit_code, static_cast<int>(0xC0000005u));  // the access violation's code
  std::vector<fs::path> dumps;
  for (const auto& e : fs::directory_iterator(folder)) dumps.push_back(e.path());
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_TRUE(crash_dumps::is_dump_name(utf8_of(dumps[0].filename()))) << utf8_of(dumps[0]);
  EXPECT_TRUE(test::owner_only(dumps[0]));
  EXPECT_EQ(test::read_file(dumps[0]).substr(0, 4), "MDMP");
}

// --- the Internet settings ---------------------------------------------------

// A key of the test's own under HKEY_CURRENT_USER, written with reg.exe as an
// administrator or a policy would, and removed afterwards; the user's real
// Internet settings are never touched.
class InternetSettingsKey : public ::testing::Test {
 protected:
  void TearDown() override { (void)reg({"delete", "HKCU\\" + parent_, "/f"}); }
  void reg_add(const std::string& name, const std::string& type, const std::string& data) {
    auto r = reg({"add", "HKCU\\" + key_, "/v", name, "/t", type, "/d", data, "/f"});
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->exit_code, 0) << r->out << r->err;
  }
  // Wine, busy with many test programs at once, now and then fails to start
  // a process at all ("Internal error"); reg.exe is only this test's way of
  // writing values, so a start that failed is tried again.
  static Result<CommandOutput> reg(std::vector<std::string> args) {
    Result<CommandOutput> r = Error{"not run"};
    for (int attempt = 0; attempt < 3; ++attempt) {
      r = run_command(Command{"reg", args});
      if (r) break;
    }
    return r;
  }
  const std::string parent_ = "Software\\VemraTest-" + std::to_string(test::current_process_id());
  const std::string key_ = parent_ + "\\Internet Settings";
};

TEST_F(InternetSettingsKey, AreReadAsTheyAreStored) {
  // No key at all: no proxy.
  EXPECT_EQ(read_internet_settings(key_), InternetSettings{});

  const std::string override_list = "*.b\xC3\xBCro.example;10.*;<local>";
  reg_add("ProxyEnable", "REG_DWORD", "1");
  reg_add("ProxyServer", "REG_SZ", "http=10.0.0.1:3128;https=proxy.corp:8443");
  reg_add("ProxyOverride", "REG_SZ", override_list);
  reg_add("AutoConfigURL", "REG_SZ", "http://wpad.corp/proxy.pac");
  EXPECT_EQ(read_internet_settings(key_), (InternetSettings{true, "http=10.0.0.1:3128;https=proxy.corp:8443",
                                                            override_list, "http://wpad.corp/proxy.pac"}));

  reg_add("ProxyEnable", "REG_DWORD", "0");
  EXPECT_FALSE(read_internet_settings(key_).proxy_enable);
  // Some tools store the flag as four raw bytes.
  reg_add("ProxyEnable", "REG_BINARY", "01000000");
  EXPECT_TRUE(read_internet_settings(key_).proxy_enable);
  // A value of another type than the one expected reads as missing.
  reg_add("ProxyServer", "REG_DWORD", "5");
  EXPECT_EQ(read_internet_settings(key_).proxy_server, "");
}

TEST(InternetSettings, AreTheSystemsProxySettingsHere) {
  EXPECT_TRUE(std::holds_alternative<InternetSettings>(system_proxy_settings()));
}

TEST(ThreadName, IsSetWhereTheSystemHasThreadDescriptions) {
  std::optional<std::string> name;
  std::thread{[&] {
    set_thread_name("vemra-test-thread-long");
    name = probes::current_thread_name();
  }}.join();
  if (!name) GTEST_SKIP() << "this system has no thread descriptions";
  EXPECT_EQ(*name, "vemra-test-thre");
}

// The system folder's certutil.exe by its full path: a program of that name
// earlier on PATH or in the working directory is never the one run.
std::string system_certutil() {
  wchar_t dir[MAX_PATH];
  const UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
  return win32::narrow(std::wstring_view{dir, n}) + "\\certutil.exe";
}

TEST(TrustStore, CertutilAddsTheFileToTheUsersRootStore) {
  std::optional<Command> ran;
  const CommandRunner runner = [&](const Command& c) -> Result<CommandOutput> {
    ran = c;
    return CommandOutput{0, "", ""};
  };
  const fs::path cert = fs::path{L"C:\\data"} / path_from_utf8(k_unicode) / L"cert.pem";
  auto r = add_to_user_trust_store(cert, runner);
  ASSERT_TRUE(r);
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->program, system_certutil());
  EXPECT_EQ(ran->args, (std::vector<std::string>{"-user", "-f", "-addstore", "Root", "C:\\data\\" + k_unicode + "\\cert.pem"}));
}

// A certutil.exe in the working directory or earlier on PATH is never the
// one run: what goes into the trust store is only ever handed to the
// system's own tool (wine may have none, and then nothing runs).
TEST(TrustStore, ACertutilInTheWorkingDirectoryOrOnPathIsNotRun) {
  test::TempDir dir;
  fs::copy_file(helper_exe(), dir.path() / L"certutil.exe");
  const char* path = std::getenv("PATH");
  test::ScopedEnv env{{{"PATH", utf8_of(dir.path()) + ";" + (path != nullptr ? path : "")}}};
  const fs::path saved = fs::current_path();
  fs::current_path(dir.path());
  auto r = add_to_user_trust_store(dir.path() / L"cert.pem", CommandRunner{run_command});
  fs::current_path(saved);
  // The stand-in would have printed its arguments.
  if (r) EXPECT_EQ(r->out.find("-addstore"), std::string::npos) << r->out;
}

// Looked up first, so that a certificate the user removed already leaves
// nothing to do (and no prompt); deleted by its thumbprint otherwise.
TEST(TrustStore, CertutilRemovesTheCertificateWithTheThumbprintWhenItIsThere) {
  const std::string thumbprint = "0123456789ABCDEF0123456789ABCDEF89ABCDEF";
  const std::vector<std::string> look_up{"-user", "-store", "Root", thumbprint};
  const std::vector<std::string> remove{"-user", "-delstore", "Root", thumbprint};
  for (const bool present : {true, false}) {
    SCOPED_TRACE(present ? "present" : "absent");
    std::vector<Command> ran;
    const CommandRunner runner = [&](const Command& c) -> Result<CommandOutput> {
      ran.push_back(c);
      return CommandOutput{c.args.at(1) == "-store" && !present ? 1 : 0, "", ""};
    };
    auto r = remove_from_user_trust_store(thumbprint, runner);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code, 0);
    ASSERT_EQ(ran.size(), present ? 2u : 1u);
    EXPECT_EQ(ran[0].program, system_certutil());
    EXPECT_EQ(ran[0].args, look_up);
    if (present) EXPECT_EQ(ran[1].args, remove);
  }
}

TEST(OpenExternal, AFileThatDoesNotExistIsAnErrorWithText) {
  test::TempDir tmp;
  const auto r = open_external(utf8_of(tmp.path() / "missing.vemra-unknown"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("missing.vemra-unknown"), std::string::npos) << r.error().message();
}

// --- sockets ---------------------------------------------------------------

TEST(TcpProbe, TellsAListeningPortFromAClosedOne) {
  boost::asio::io_context io;
  ip::tcp::acceptor listening{io, {ip::address_v4::loopback(), 0}};
  const auto port = listening.local_endpoint().port();
  EXPECT_TRUE(accepts_connections("127.0.0.1", port, std::chrono::milliseconds{2000}));
  EXPECT_TRUE(accepts_connections("localhost", port, std::chrono::milliseconds{2000}));
  listening.close();
  EXPECT_FALSE(accepts_connections("127.0.0.1", port, std::chrono::milliseconds{500}));
}

TEST(SocketOwner, AClientInAnotherProcessOfThisUserIsTheSameUser) {
  if (probes::running_under_wine()) GTEST_SKIP() << "wine's TCP tables name no owning process";
  boost::asio::io_context io;
  ip::tcp::acceptor acceptor{io, {ip::address_v4::loopback(), 0}};
  const auto port = acceptor.local_endpoint().port();
  std::optional<Result<CommandOutput>> client;
  // The helper connects and waits until this side closes.
  std::thread runner{[&] { client = run_command(Command{utf8_of(helper_exe()), {"--connect", std::to_string(port)}}); }};
  ip::tcp::socket accepted{io};
  acceptor.accept(accepted);
  const auto verdict = peer_is_same_user(accepted.local_endpoint(), accepted.remote_endpoint());
  accepted.close();
  runner.join();
  ASSERT_TRUE(client && *client) << (client ? client->error().message() : "not run");
  EXPECT_EQ((*client)->exit_code, 0);
  ASSERT_TRUE(verdict.has_value());
  EXPECT_TRUE(*verdict);
}

TEST(SocketOwner, AConnectionThatDoesNotExistIsUnknown) {
  boost::asio::io_context io;
  ip::tcp::acceptor acceptor{io, {ip::address_v4::loopback(), 0}};
  const ip::tcp::endpoint local{ip::address_v4::loopback(), acceptor.local_endpoint().port()};
  const ip::tcp::endpoint nobody{ip::address_v4::loopback(), 1};
  EXPECT_EQ(peer_is_same_user(local, nobody), std::nullopt);
}

// Whose listener is on a port: this process's own, and a port nothing
// listens on.
TEST(SocketOwner, ThisProcessesListenerIsOursAndAFreePortHasNone) {
  boost::asio::io_context io;
  ip::tcp::acceptor v4{io, {ip::address_v4::loopback(), 0}};
  const ip::tcp::endpoint at{ip::address_v4::loopback(), v4.local_endpoint().port()};
  const ListenerOwner owner = listener_owner(at);
  const std::string program = listener_program(at);
  v4.close();
  EXPECT_EQ(listener_owner(at), ListenerOwner::none);
  EXPECT_EQ(listener_program(at), "");
  if (probes::running_under_wine() && owner == ListenerOwner::unknown) {
    GTEST_SKIP() << "wine's TCP tables name no owning process";
  }
  EXPECT_EQ(owner, ListenerOwner::ours);
  // Named by the system's list of processes, as for another user's.
  EXPECT_TRUE(ascii_iequals(program, utf8_of(current_executable().filename()))) << program;
}

// A child process of this user, asked about through its token and through
// the system's list of processes (the way for an elevated process, whose
// token cannot be opened without elevation).
TEST(ProcessOwner, AChildOfThisUserIsOursBothWays) {
  boost::asio::io_context io;
  ip::tcp::acceptor acceptor{io, {ip::address_v4::loopback(), 0}};
  probes::ChildProcess child{probes::ChildOptions{
      {utf8_of(helper_exe()), "--connect", std::to_string(acceptor.local_endpoint().port())}}};
  ip::tcp::socket accepted{io};
  acceptor.accept(accepted);
  const auto pid = static_cast<DWORD>(child.pid());
  EXPECT_EQ(win32::process_owner(pid), win32::ProcessOwner::ours);
  EXPECT_EQ(win32::process_owner(::GetCurrentProcessId()), win32::ProcessOwner::ours);
  const auto listed = win32::process_owner_by_list(pid);
  if (probes::running_under_wine() && listed == win32::ProcessOwner::unknown) {
    GTEST_SKIP() << "wine's list of processes names no user";
  }
  EXPECT_EQ(listed, win32::ProcessOwner::ours);
  // Process id 0 is nobody's.
  EXPECT_EQ(win32::process_owner(0), win32::ProcessOwner::unknown);
}

// --- TLS roots -------------------------------------------------------------

std::string self_signed_pem() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("vemra test root"), -1, -1, 0);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  X509_set_pubkey(cert, key);
  X509_sign(cert, key, EVP_sha256());
  std::string pem = test::pem_of(cert);
  X509_free(cert);
  EVP_PKEY_free(key);
  return pem;
}

int certificates_in(X509_STORE* store) {
  int n = 0;
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_X509) ++n;
  }
  return n;
}

TEST(TlsRoots, TheSystemStoreAndSslCertFileBothArrive) {
  // OpenSSL reads SSL_CERT_FILE with the C runtime's narrow getenv, so the
  // path stays ASCII here.
  test::TempDir tmp;
  const std::string pem = self_signed_pem();
  test::write_file(tmp.path() / "empty.pem", "");

  // The system's roots alone.
  int system_roots = 0;
  {
    test::ScopedEnv env{{{"SSL_CERT_FILE", utf8_of(tmp.path() / "empty.pem")}, {"SSL_CERT_DIR", utf8_of(tmp.path())}}};
    X509_STORE* store = X509_STORE_new();
    add_system_roots(store);
    system_roots = certificates_in(store);
    X509_STORE_free(store);
  }
  EXPECT_GT(system_roots, 0) << "the Windows ROOT store gave no certificate";

  // The test's own root through SSL_CERT_FILE, on top of them.
  test::ScopedEnv env{{{"SSL_CERT_FILE", utf8_of(tmp.path() / "plain.pem")}, {"SSL_CERT_DIR", utf8_of(tmp.path())}}};
  test::write_file(tmp.path() / "plain.pem", pem);
  X509_STORE* store = X509_STORE_new();
  add_system_roots(store);
  EXPECT_EQ(certificates_in(store), system_roots + 1);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, cert, nullptr);
  EXPECT_EQ(X509_verify_cert(ctx), 1) << X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
  X509_STORE_CTX_free(ctx);
  X509_free(cert);
  BIO_free(bio);
  X509_STORE_free(store);
}

}  // namespace
}  // namespace vemra::platform
