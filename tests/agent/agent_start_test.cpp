// The agent's start in this process: the trust question comes after the agent
// listens and is not asked again after a refusal; a port held for a moment is
// tried again; and what the user is told when the agent cannot start, once
// per cause.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "agent/agent.hpp"
#include "agent/cert.hpp"
#include "core/utf8_path.hpp"
#include "platform/process.hpp"
#include "platform/socket_owner.hpp"
#include "support/test_support.hpp"

namespace vemra::agent {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;
using test::TempDir;
using test::read_file;
using test::write_file;

bool can_connect(std::uint16_t port) {
  net::io_context io;
  tcp::socket s{io};
  boost::system::error_code ec;
  s.connect({net::ip::address_v4::loopback(), port}, ec);
  return !ec;
}

// A listener on a free loopback port without address reuse: the agent
// cannot bind there while it is open.
struct PortHolder {
  net::io_context io;
  tcp::acceptor acceptor{io};
  PortHolder() {
    acceptor.open(tcp::v4());
    acceptor.bind({net::ip::address_v4::loopback(), 0});
    acceptor.listen(1);
  }
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
};

// Runs the agent in this process on a data directory of its own. Each start
// stops as soon as the agent listens; run_agent returns once the trust step
// is done.
class AgentStart : public ::testing::Test {
 protected:
  struct Outcome {
    Status result = Unit{};
    std::optional<std::uint16_t> listened_on;
  };

  AgentOptions options(std::uint16_t port = 0) {
    AgentOptions o;
    o.data_dir = dir_.path();
    o.bind_port = port;
    o.threads = 1;
    o.trust_runner = [this](const platform::Command& c) -> Result<platform::CommandOutput> {
      std::lock_guard lock{mutex_};
      asked_.push_back(c);
      // Whether the agent already takes connections when the user is asked.
      listening_when_asked_.push_back(listened_on_ && can_connect(*listened_on_));
      return platform::CommandOutput{trust_exit_, "", trust_exit_ == 0 ? "" : "The user declined."};
    };
    o.notice = [this](std::string_view text) {
      std::lock_guard lock{mutex_};
      notices_.emplace_back(text);
    };
    o.on_listening = [this](std::uint16_t p, std::function<void()> stop) {
      {
        std::lock_guard lock{mutex_};
        listened_on_ = p;
      }
      stop();
    };
    return o;
  }

  Outcome start(AgentOptions o) {
    {
      std::lock_guard lock{mutex_};
      listened_on_.reset();
      asked_.clear();
      listening_when_asked_.clear();
    }
    Outcome outcome;
    outcome.result = run_agent(std::string(64, 'a'), 9000, std::move(o));
    std::lock_guard lock{mutex_};
    outcome.listened_on = listened_on_;
    return outcome;
  }

  bool exists(const char* name) const { return std::filesystem::exists(dir_.path() / name); }

  TempDir home_, dir_;
  // The Linux trust store lives under HOME; the fake tool never touches it.
  test::ScopedEnv env_{{{"HOME", home_.path().string()}}};
  std::mutex mutex_;
  int trust_exit_ = 1;
  std::optional<std::uint16_t> listened_on_;
  std::vector<platform::Command> asked_;
  std::vector<bool> listening_when_asked_;
  std::vector<std::string> notices_;
};

TEST_F(AgentStart, TrustIsAskedAfterListeningAndARefusalIsNotAskedAgainUntilTheUserAsks) {
  // First start: asked while the agent already listens; the user says No.
  auto first = start(options());
  ASSERT_TRUE(first.result.ok()) << first.result.error().message();
  ASSERT_TRUE(first.listened_on);
  ASSERT_FALSE(asked_.empty());
  for (const bool listening : listening_when_asked_) EXPECT_TRUE(listening);
  EXPECT_TRUE(exists(TRUST_REFUSED_FILE));
  ASSERT_EQ(notices_.size(), 1u);
  // The notice says what brings the question back: the doctor's option, or
  // deleting the record.
  EXPECT_NE(notices_[0].find("\" --trust-agent-certificate"), std::string::npos) << notices_[0];
  EXPECT_NE(notices_[0].find(utf8_of(dir_.path() / TRUST_REFUSED_FILE)), std::string::npos) << notices_[0];
  EXPECT_NE(notices_[0].find("does not ask again by itself"), std::string::npos) << notices_[0];
  EXPECT_EQ(notices_[0].find("cert_trusted.flag"), std::string::npos) << notices_[0];

  // Next start: nothing asked, nothing shown.
  trust_exit_ = 0;
  auto second = start(options());
  ASSERT_TRUE(second.result.ok()) << second.result.error().message();
  EXPECT_TRUE(second.listened_on);
  EXPECT_TRUE(asked_.empty());
  EXPECT_EQ(notices_.size(), 1u);

  // The user asks again by deleting the record: asked, and this time trusted.
  std::filesystem::remove(dir_.path() / TRUST_REFUSED_FILE);
  auto third = start(options());
  ASSERT_TRUE(third.result.ok()) << third.result.error().message();
  ASSERT_FALSE(asked_.empty());
  for (const bool listening : listening_when_asked_) EXPECT_TRUE(listening);
  EXPECT_TRUE(exists("cert_trusted.flag"));
  EXPECT_FALSE(exists(TRUST_REFUSED_FILE));
  EXPECT_EQ(notices_.size(), 1u);
}

TEST_F(AgentStart, APortReleasedWithinTheRetryWindowIsTaken) {
  // The certificate exists already, so the first bind comes at once.
  std::ostringstream out;
  ASSERT_TRUE(ensure_agent_certificate(dir_.path(), out).ok());
  // A notice of an earlier start: gone once the agent listens.
  write_file(dir_.path() / AGENT_NOTICE_FILE, "port taken: other.exe");
  auto holder = std::make_unique<PortHolder>();
  const std::uint16_t port = holder->port();
  auto o = options(port);
  o.bind_retry_window = 20s;
  o.bind_retry_interval = 50ms;
  std::thread release{[&] {
    std::this_thread::sleep_for(1s);
    holder.reset();
  }};
  const auto began = std::chrono::steady_clock::now();
  auto outcome = start(std::move(o));
  const auto took = std::chrono::steady_clock::now() - began;
  release.join();
  ASSERT_TRUE(outcome.result.ok()) << outcome.result.error().message();
  EXPECT_EQ(outcome.listened_on, port);
  EXPECT_GE(took, 1s);
  EXPECT_TRUE(notices_.size() <= 1u);  // at most the trust refusal's
  for (const auto& n : notices_) EXPECT_EQ(n.find("port"), std::string::npos) << n;
  EXPECT_FALSE(exists(AGENT_NOTICE_FILE));
}

TEST_F(AgentStart, APortHeldThroughoutIsReportedAfterTheWindowOnceForTheSameCause) {
  PortHolder holder;
  // This test program holds the port; the system may name it (on Linux the
  // command name, at most 15 bytes).
  const std::string program = utf8_of(platform::current_executable().filename()).substr(0, 15);
  const auto attempt = [&] {
    auto o = options(holder.port());
    o.bind_retry_window = 500ms;
    o.bind_retry_interval = 50ms;
    const auto began = std::chrono::steady_clock::now();
    auto outcome = start(std::move(o));
    EXPECT_GE(std::chrono::steady_clock::now() - began, 500ms);
    ASSERT_FALSE(outcome.result.ok());
    EXPECT_TRUE(outcome.result.error().message().starts_with("server stopped: ")) << outcome.result.error().message();
    EXPECT_FALSE(outcome.listened_on);
    // The trust step comes after listening, so it never ran.
    EXPECT_TRUE(asked_.empty());
  };
  // The name as the system gives it (wine's TCP tables name no process).
  const std::string named = platform::listener_program({net::ip::address_v4::loopback(), holder.port()});
#ifndef _WIN32
  EXPECT_EQ(named, program);
#endif
  attempt();
  ASSERT_EQ(notices_.size(), 1u);
  const std::string& text = notices_[0];
  if (named.empty()) {
    EXPECT_TRUE(text.starts_with("Another program already uses port ")) << text;
  } else {
    EXPECT_TRUE(text.starts_with("Another program (" + named + ") already uses port ")) << text;
    EXPECT_TRUE(named.starts_with(program)) << named;
  }
  EXPECT_NE(text.find("already uses port " + std::to_string(holder.port())), std::string::npos) << text;
  EXPECT_NE(text.find("The connection to Vemra AI is not affected."), std::string::npos) << text;
  EXPECT_NE(text.find("legacy_https = false"), std::string::npos) << text;
  EXPECT_NE(text.find(utf8_of(dir_.path() / "config.toml")), std::string::npos) << text;
  EXPECT_EQ(text.find("10048"), std::string::npos) << text;

  // The next start with the same cause logs it again but shows nothing.
  attempt();
  EXPECT_EQ(notices_.size(), 1u);
}

// Whether a notice is shown, from the cause recorded by the last one shown
// and the cause of this start; afterwards the record names this cause.
TEST(AgentNoticeOnce, IsShownOnlyWhenTheCauseDiffersFromTheLastShown) {
  const AgentUnavailable nginx{"server stopped: Address already in use", true, "nginx.exe"};
  const AgentUnavailable node{"server stopped: Address already in use", true, "node.exe"};
  const AgentUnavailable nameless{"server stopped: Address already in use", true, ""};
  const AgentUnavailable tls{"load TLS config: private key format not supported", false, ""};
  struct Case {
    const char* name;
    std::optional<std::string> previous;  // nullopt: nothing recorded
    const AgentUnavailable& now;
    bool shown;
  };
  const Case cases[] = {
      {"FirstTime", std::nullopt, nginx, true},
      {"SameProgram", "port taken: nginx.exe", nginx, false},
      {"OtherProgram", "port taken: nginx.exe", node, true},
      {"NowNamed", "port taken: ", nginx, true},
      {"SameUnnamed", "port taken: ", nameless, false},
      {"OtherStep", "port taken: nginx.exe", tls, true},
      {"SameStep", "load TLS config: private key format not supported", tls, false},
      {"PortAfterStep", "load TLS config: private key format not supported", nginx, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.previous) write_file(dir.path() / AGENT_NOTICE_FILE, *c.previous);
    int shown = 0;
    report_agent_unavailable(dir.path(), "127.0.0.1:9100", c.now, [&](std::string_view) { ++shown; });
    EXPECT_EQ(shown, c.shown ? 1 : 0);
    EXPECT_EQ(read_file(dir.path() / AGENT_NOTICE_FILE), agent_notice("127.0.0.1:9100", dir.path(), c.now).cause);
  }
}

TEST(AgentNoticeText, APortHeldByAnUnnamedProgramSaysSoAndNamesTheSetting) {
  const TempDir dir;
  const auto told = agent_notice("127.0.0.1:9100", dir.path(), {"server stopped: Unknown error (10048)", true, ""});
  EXPECT_TRUE(told.text.starts_with("Another program already uses port 9100 on this computer")) << told.text;
  EXPECT_NE(told.text.find("legacy_https = false"), std::string::npos) << told.text;
  EXPECT_EQ(told.text.find("Unknown error"), std::string::npos) << told.text;
  // Any other failure is quoted as it is.
  const auto other = agent_notice("127.0.0.1:9100", dir.path(), {"load TLS config: bad key", false, ""});
  EXPECT_NE(other.text.find("load TLS config: bad key"), std::string::npos) << other.text;
}

}  // namespace
}  // namespace vemra::agent
