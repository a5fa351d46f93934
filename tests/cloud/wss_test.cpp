// The cloud session's decisions, its heartbeat channel and loop, the
// reconnect delays, and the session's early endings against real sockets.
#include "cloud/wss.hpp"
#include "cloud/auth_steps.hpp"
#include "cloud/heartbeat.hpp"
#include "platform/environment.hpp"

#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "cloud/reconnect.hpp"
#include "cloud/tally_watch.hpp"
#include "core/utf8_path.hpp"
#include "support/log_capture.hpp"
#include "support/connect_proxy.hpp"
#include "support/test_support.hpp"

namespace vemra::cloud {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;

// --- challenge_bytes -------------------------------------------------------

struct NonceCase {
  std::string nonce;
  std::vector<std::uint8_t> bytes;
};

class ChallengeBytes : public testing::TestWithParam<NonceCase> {};

TEST_P(ChallengeBytes, SignsTheRightBytes) { EXPECT_EQ(challenge_bytes(GetParam().nonce), GetParam().bytes); }

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

const NonceCase k_nonces[] = {
    {"", {}},
    {"00ff10", {0x00, 0xff, 0x10}},
    {"ABcd", {0xab, 0xcd}},
    {"abc", bytes_of("abc")},        // odd length
    {"abcg", bytes_of("abcg")},      // a letter beyond f
    {"0x12", bytes_of("0x12")},      // prefixes are not hex digits
    {"ab cd", bytes_of("ab cd")},    // nor are separators
    {"\xc3\xa9t\xc3\xa9", bytes_of("\xc3\xa9t\xc3\xa9")},
};
INSTANTIATE_TEST_SUITE_P(Cases, ChallengeBytes, testing::ValuesIn(k_nonces));

TEST(ChallengeBytes, SixtyFourHexDigitsGiveThirtyTwoBytes) {
  const std::string nonce(64, 'f');
  const auto b = challenge_bytes(nonce);
  ASSERT_EQ(b.size(), 32u);
  for (auto x : b) EXPECT_EQ(x, 0xff);
}

// --- on_auth_frame ---------------------------------------------------------

struct AuthCase {
  const char* name;
  AuthStage stage;
  FrameKind kind;
  std::string payload;
  std::string expect;  // "nonce:<n>", "ok", or the error text (prefix match when it ends in '*')
  ErrorKind error_kind = ErrorKind::Other;
};

class AuthFrames : public testing::TestWithParam<AuthCase> {};

TEST_P(AuthFrames, Decide) {
  const auto& c = GetParam();
  AuthFrame f;
  f.kind = c.kind;
  f.payload = c.payload;
  const AuthStep step = on_auth_frame(c.stage, f);
  std::string got;
  if (auto* n = std::get_if<SignNonce>(&step)) got = "nonce:" + n->nonce;
  if (std::holds_alternative<Authenticated>(step)) got = "ok";
  if (auto* e = std::get_if<Error>(&step)) {
    got = e->message();
    EXPECT_EQ(e->kind(), c.error_kind);
  }
  if (!c.expect.empty() && c.expect.back() == '*') {
    EXPECT_EQ(got.substr(0, c.expect.size() - 1), c.expect.substr(0, c.expect.size() - 1)) << got;
  } else {
    EXPECT_EQ(got, c.expect);
  }
}

constexpr auto C = AuthStage::AwaitingChallenge;
constexpr auto V = AuthStage::AwaitingVerdict;
const AuthCase k_auth[] = {
    {"challenge", C, FrameKind::Text, R"({"type":"challenge","nonce":"ab"})", "nonce:ab"},
    {"binary_challenge", C, FrameKind::Binary, R"({"type":"challenge","nonce":"ab"})", "nonce:ab"},
    {"rejected", C, FrameKind::Text, R"({"type":"auth_fail","reason":"unknown connector"})",
     "auth rejected: unknown connector", ErrorKind::Refused},
    {"ok_without_challenge", C, FrameKind::Text, R"({"type":"auth_ok"})", "unexpected message during auth",
     ErrorKind::Protocol},
    {"command_first", C, FrameKind::Text,
     R"({"type":"tally_command","command_id":"1","action":"a","company":"","xml":"<x/>"})",
     "unexpected message during auth", ErrorKind::Protocol},
    {"ended", C, FrameKind::Ended, "", "connection closed during auth", ErrorKind::ClosedByPeer},
    {"ended_after_response", V, FrameKind::Ended, "", "connection closed during auth", ErrorKind::ClosedByPeer},
    {"missing_nonce", C, FrameKind::Text, R"({"type":"challenge"})", "missing field `nonce`*", ErrorKind::Protocol},
    {"verdict_ok", V, FrameKind::Text, R"({"type":"auth_ok","extra":1})", "ok"},
    {"verdict_fail", V, FrameKind::Text, R"({"type":"auth_fail","reason":"bad sig"})", "auth failed: bad sig",
     ErrorKind::Refused},
    {"second_challenge", V, FrameKind::Text, R"({"type":"challenge","nonce":"cd"})",
     "unexpected message during auth", ErrorKind::Protocol},
    {"pong_carries_verdict", V, FrameKind::Pong, R"({"type":"auth_ok"})", "ok"},
    {"invalid_utf8_binary", C, FrameKind::Binary, "\xff\xfe", "The WebSocket frame payload was not valid utf8",
     ErrorKind::Protocol},
};
INSTANTIATE_TEST_SUITE_P(Cases, AuthFrames, testing::ValuesIn(k_auth),
                         [](const auto& info) { return std::string{info.param.name}; });

TEST(AuthFrames, EmptyPingOrCloseIsADecodeErrorNotAnEnding) {
  for (FrameKind k : {FrameKind::Ping, FrameKind::Close}) {
    AuthFrame f;
    f.kind = k;
    const AuthStep step = on_auth_frame(C, f);
    ASSERT_TRUE(std::holds_alternative<Error>(step));
    const std::string text = std::get<Error>(step).message();
    EXPECT_NE(text, "connection closed during auth");
    EXPECT_EQ(text, decode_server_message("").error().message());
  }
}

// --- on_text_frame and pick_source -----------------------------------------

TEST(MessageLoop, TextFramesAfterAuthentication) {
  auto a = on_text_frame(R"({"type":"tally_command","command_id":"7","action":"a","company":"c","xml":"<x/>"})");
  ASSERT_TRUE(std::holds_alternative<RunCommand>(a));
  EXPECT_EQ(std::get<RunCommand>(a).command.command_id, "7");
  EXPECT_TRUE(std::holds_alternative<IgnoreMessage>(on_text_frame(R"({"type":"challenge","nonce":"x"})")));
  EXPECT_TRUE(std::holds_alternative<IgnoreMessage>(on_text_frame(R"({"type":"auth_fail","reason":"x"})")));
  auto bad = on_text_frame("not json");
  ASSERT_TRUE(std::holds_alternative<SkipFrame>(bad));
  EXPECT_FALSE(std::get<SkipFrame>(bad).error.empty());
}

TEST(MessageLoop, NeitherSourceHasPriority) {
  EXPECT_EQ(pick_source(true, true, true), Source::Connection);
  EXPECT_EQ(pick_source(true, true, false), Source::Heartbeat);
  EXPECT_EQ(pick_source(true, false, false), Source::Connection);
  EXPECT_EQ(pick_source(false, true, true), Source::Heartbeat);
  EXPECT_EQ(pick_source(false, false, true), Source::None);
}

// --- reconnect delays ------------------------------------------------------

// Replays a run of session outcomes and returns the announced waits.
std::vector<std::uint64_t> waits(const std::vector<SessionOutcome>& outcomes) {
  std::vector<std::uint64_t> out;
  std::uint64_t delay = 1;
  for (auto o : outcomes) {
    delay = wait_after(delay, o);
    out.push_back(delay);
    delay = next_delay(delay);
  }
  return out;
}

TEST(Reconnect, FailuresDoubleUpToSixty) {
  const std::vector<SessionOutcome> fails(9, SessionOutcome::Failed);
  EXPECT_EQ(waits(fails), (std::vector<std::uint64_t>{1, 2, 4, 8, 16, 32, 60, 60, 60}));
}

TEST(Reconnect, CleanCloseResetsOnlyThen) {
  using O = SessionOutcome;
  EXPECT_EQ(waits({O::Failed, O::Failed, O::Failed, O::ClosedCleanly, O::Failed, O::Failed}),
            (std::vector<std::uint64_t>{1, 2, 4, 1, 2, 4}));
  EXPECT_EQ(waits({O::ClosedCleanly, O::ClosedCleanly}), (std::vector<std::uint64_t>{1, 1}));
}

TEST(Reconnect, ANetworkChangeEndsTheWaitButNeverBeforeOneSecond) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start{};
  const auto end = start + 60s;
  struct Case {
    Clock::duration event;  // after the wait began
    Clock::duration ends;
  };
  for (const Case& c : {Case{0s, 1s}, Case{500ms, 1s}, Case{1s, 1s}, Case{30s, 30s}, Case{59s, 59s}, Case{90s, 60s},
                        Case{-5s, 1s}}) {
    EXPECT_EQ(cut_wait_to(start, end, start + c.event), start + c.ends)
        << "event at " << std::chrono::duration<double>(c.event).count() << " s";
  }
  // A short wait is never made longer.
  EXPECT_EQ(cut_wait_to(start, start + 500ms, start + 100ms), start + 500ms);
}

// Replays sessions that each fail at once, on a clock that only the waits
// move. Pair is chosen at `pair_at` (cutting the wait it falls in short, as
// the loop's nudge does) and the first session started at or after `auth_at`
// authenticates before it fails. Returns the waits as runs of (seconds, how
// many in a row).
// The cloud service's side of an accepted WebSocket: its messages as text
// (empty once `ec` is set), and the authentication a connector goes
// through, with any challenge response taken.
struct ServiceSide {
  boost::beast::websocket::stream<net::ip::tcp::socket>& ws;
  boost::system::error_code& ec;
  boost::beast::flat_buffer buf{};

  std::string read_text() {
    buf.clear();
    ws.read(buf, ec);
    return ec ? std::string{} : boost::beast::buffers_to_string(buf.data());
  }
  void authenticate() {
    read_text();  // auth
    ws.write(net::buffer(std::string{R"({"type":"challenge","nonce":"00"})"}), ec);
    read_text();  // challenge_response
    ws.write(net::buffer(std::string{R"({"type":"auth_ok"})"}), ec);
  }
};

using Runs = std::vector<std::pair<std::uint64_t, std::size_t>>;
Runs paired_waits(std::optional<std::chrono::seconds> pair_at, std::optional<std::chrono::seconds> auth_at,
                  std::size_t sessions) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point t0{};
  Clock::time_point now = t0;
  SharedStatus status{true};
  bool chosen = false, authenticated = false;
  std::uint64_t delay = 1;
  Runs runs;
  for (std::size_t i = 0; i < sessions; ++i) {
    if (pair_at && !chosen && now >= t0 + *pair_at) {
      status.request_pairing(t0 + *pair_at);
      chosen = true;
    }
    if (auth_at && !authenticated && now >= t0 + *auth_at) {
      status.set_authenticated();
      authenticated = true;
    }
    status.set_failed("refused");
    delay = wait_after(delay, SessionOutcome::Failed);
    const auto wait = wait_before_attempt(delay, pairing_window_open(status.pairing_requested(), now));
    auto end = now + std::chrono::seconds{wait};
    if (pair_at && !chosen && t0 + *pair_at < end) {
      status.request_pairing(t0 + *pair_at);
      chosen = true;
      end = cut_wait_to(now, end, t0 + *pair_at);
    }
    const auto waited = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(end - now).count());
    if (!runs.empty() && runs.back().first == waited) {
      ++runs.back().second;
    } else {
      runs.emplace_back(waited, 1);
    }
    now = end;
    delay = next_delay(delay);
  }
  return runs;
}

TEST(Reconnect, AfterPairEveryFiveSecondsForTenMinutesOrUntilAuthenticated) {
  struct Case {
    const char* name;
    std::optional<std::chrono::seconds> pair_at, auth_at;
    std::size_t sessions;
    Runs waits;
  };
  const Case cases[] = {
      {"no Pair", std::nullopt, std::nullopt, 9, {{1, 1}, {2, 1}, {4, 1}, {8, 1}, {16, 1}, {32, 1}, {60, 3}}},
      // At 100 s, in the minute's wait that began at 63 s: cut to 37 s, then
      // 5 s until 700 s, then the series' minute again.
      {"Pair in a minute's wait", 100s, std::nullopt, 129,
       {{1, 1}, {2, 1}, {4, 1}, {8, 1}, {16, 1}, {32, 1}, {37, 1}, {5, 120}, {60, 2}}},
      {"authenticated after Pair", 100s, 130s, 15,
       {{1, 1}, {2, 1}, {4, 1}, {8, 1}, {16, 1}, {32, 1}, {37, 1}, {5, 6}, {60, 2}}},
      // Chosen before the first attempt: waits shorter than 5 s stay so.
      {"Pair at the start", 0s, std::nullopt, 124, {{1, 1}, {2, 1}, {4, 1}, {5, 119}, {60, 2}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(paired_waits(c.pair_at, c.auth_at, c.sessions), c.waits) << c.name;
  }
}

TEST(Reconnect, ThePairingWindowOpensAtTheChoiceAndIsForgottenByAnAuthentication) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point t{std::chrono::hours{1}};
  EXPECT_FALSE(pairing_window_open(std::nullopt, t));
  EXPECT_FALSE(pairing_window_open(t, t - 1s));
  EXPECT_TRUE(pairing_window_open(t, t));
  EXPECT_TRUE(pairing_window_open(t, t + PAIRING_WINDOW - 1s));
  EXPECT_FALSE(pairing_window_open(t, t + PAIRING_WINDOW));

  SharedStatus status{false};
  int wakes = 0;
  status.on_pairing_requested([&] { ++wakes; });
  status.request_pairing(t);
  EXPECT_EQ(wakes, 1);
  status.set_failed("unknown connector");
  EXPECT_EQ(status.pairing_requested(), t);
  status.set_authenticated();
  EXPECT_EQ(status.pairing_requested(), std::nullopt);
}

TEST(OfflineDiscovery, EveryPeriodWhileNoSessionRunsWithoutMakingUpMissedTicks) {
  using Clock = OfflineDiscovery::Clock;
  const Clock::time_point t0{};
  OfflineDiscovery schedule{t0, 5s};
  struct Step {
    std::chrono::seconds at;
    bool session_running;
    bool due;
  };
  const Step steps[] = {
      {0s, false, true},    // at once, before the first session
      {1s, false, false},
      {5s, true, false},    // a session's heartbeats discover
      {9s, false, false},   // the session ended: the next tick, not at once
      {10s, false, true},
      {30s, false, true},   // held up: one discovery, not three
      {31s, false, false},
      {35s, false, true},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(schedule.due(t0 + s.at, s.session_running), s.due) << "at " << s.at.count() << " s";
  }
  EXPECT_EQ(schedule.next(), t0 + 40s);
}

TEST(NetworkNudges, KeepTheLatestReasonUntilTakenAndCallBackEachTime) {
  NetworkNudges nudges;
  EXPECT_EQ(nudges.take(), std::nullopt);
  nudges.notify("before anyone listens");  // no callback yet: nothing breaks
  int calls = 0;
  nudges.on_notify([&] { ++calls; });
  nudges.notify("a network address was added");
  nudges.notify("a default route was added");
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(nudges.take(), "a default route was added");
  EXPECT_EQ(nudges.take(), std::nullopt);
}

// The reconnect loop against a server that takes each connection and drops
// it at once (every session fails), with a network event source the test
// drives and a first delay of a minute.
class ReconnectWaits : public testing::Test {
 protected:
  ReconnectWaits() {
    accept_next();
    server_thread_ = std::thread{[this] { server_ctx_.run(); }};
    auto config = std::make_shared<Config>();
    config->cloud_url = "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/";
    std::array<std::uint8_t, 32> seed{};
    CloudLinkHandles h{
        std::make_shared<const identity::ConnectorIdentity>(identity::ConnectorIdentity::from_seed("id-1", seed)),
        config, nullptr, status_, nullptr};
    net::co_spawn(loop_ctx_, reconnect_loop(h, product_env(pool_.get_executor()), nudges_, 60), net::detached);
    loop_thread_ = std::thread{[this] { loop_ctx_.run(); }};
  }
  ~ReconnectWaits() override {
    loop_ctx_.stop();
    loop_thread_.join();
    server_ctx_.stop();
    server_thread_.join();
  }

  std::vector<std::chrono::steady_clock::time_point> attempts() {
    std::lock_guard lock{mu_};
    return attempts_;
  }
  bool failed() const {
    return status_->read([](const StatusSnapshot& s) { return s.last_error.has_value(); });
  }

  std::shared_ptr<NetworkNudges> nudges_ = std::make_shared<NetworkNudges>();
  std::shared_ptr<SharedStatus> status_ = std::make_shared<SharedStatus>(true);

 private:
  void accept_next() {
    acceptor_.async_accept([this](boost::system::error_code ec, net::ip::tcp::socket peer) {
      if (ec) return;
      {
        std::lock_guard lock{mu_};
        attempts_.push_back(std::chrono::steady_clock::now());
      }
      peer.close();
      accept_next();
    });
  }

  net::io_context server_ctx_;
  net::ip::tcp::acceptor acceptor_{server_ctx_, {net::ip::make_address("127.0.0.1"), 0}};
  std::thread server_thread_;
  std::mutex mu_;
  std::vector<std::chrono::steady_clock::time_point> attempts_;
  net::thread_pool pool_{1};
  net::io_context loop_ctx_;
  std::thread loop_thread_;
};

TEST_F(ReconnectWaits, ANetworkChangeCutsTheMinuteShort) {
  ASSERT_TRUE(test::wait_until([&] { return failed(); }, 10s));
  ASSERT_EQ(attempts().size(), 1u);
  // The loop is in (or entering) its 60 s wait.
  const auto event = std::chrono::steady_clock::now();
  nudges_->notify("a network address was added");
  ASSERT_TRUE(test::wait_until([&] { return attempts().size() == 2; }, 10s));
  EXPECT_LT(attempts()[1] - event, 2s);
  EXPECT_GE(attempts()[1] - attempts()[0], 1s) << "a failure is never retried at once";
}

// The tray's Pair choice reaches the waiting loop through the status record.
TEST_F(ReconnectWaits, PairCutsTheMinuteShortThenRetriesEveryFiveSeconds) {
  (void)test::captured_log();  // installs the logger before the lines to read
  ASSERT_TRUE(test::wait_until([&] { return failed(); }, 10s));
  ASSERT_EQ(attempts().size(), 1u);
  const auto chosen = std::chrono::steady_clock::now();
  status_->request_pairing(chosen);
  ASSERT_TRUE(test::wait_until([&] { return attempts().size() == 3; }, 10s));
  const auto seen = attempts();
  EXPECT_LT(seen[1] - chosen, 2s);
  EXPECT_GE(seen[2] - seen[1], 4s);
  EXPECT_LT(seen[2] - seen[1], 7s);
  EXPECT_TRUE(test::wait_until([] {
    return test::captured_log().find("Pair with Vemra chosen: trying again every 5s for 10 minutes, or until the "
                                     "connector is accepted") != std::string::npos;
  }));
}

TEST_F(ReconnectWaits, WithoutAnEventTheWaitIsKept) {
  ASSERT_TRUE(test::wait_until([&] { return failed(); }, 10s));
  EXPECT_FALSE(test::wait_until([&] { return attempts().size() > 1; }, 3s));
}

// --- the heartbeat channel -------------------------------------------------

TEST(HeartbeatChannel, HoldsSixteenThenCallsBackWhenASlotFrees) {
  HeartbeatChannel ch;
  int item_calls = 0;
  ch.set_receiver_callback([&] { ++item_calls; });
  for (int i = 0; i < 16; ++i) {
    std::string t = std::to_string(i);
    ASSERT_EQ(ch.try_push(t, nullptr), HeartbeatChannel::Push::Queued);
  }
  EXPECT_EQ(item_calls, 16);
  int space_calls = 0;
  std::string extra = "16";
  ASSERT_EQ(ch.try_push(extra, [&] { ++space_calls; }), HeartbeatChannel::Push::Full);
  EXPECT_EQ(extra, "16");  // not consumed
  EXPECT_EQ(ch.try_pop(), "0");
  EXPECT_EQ(space_calls, 1);
  ASSERT_EQ(ch.try_push(extra, nullptr), HeartbeatChannel::Push::Queued);
  for (int i = 1; i <= 16; ++i) EXPECT_EQ(ch.try_pop(), std::to_string(i));  // first in, first out
  EXPECT_FALSE(ch.try_pop());
}

TEST(HeartbeatChannel, EndsOfTheChannel) {
  HeartbeatChannel ch{1};
  std::string a = "a", b = "b";
  ASSERT_EQ(ch.try_push(a, nullptr), HeartbeatChannel::Push::Queued);
  bool woken = false;
  ASSERT_EQ(ch.try_push(b, [&] { woken = true; }), HeartbeatChannel::Push::Full);
  ch.close_receiver();
  EXPECT_TRUE(woken);  // a waiting sender learns the receiver is gone
  EXPECT_EQ(ch.try_push(b, nullptr), HeartbeatChannel::Push::Closed);

  HeartbeatChannel ch2;
  std::string c = "c";
  ch2.try_push(c, nullptr);
  ch2.close_sender();
  EXPECT_FALSE(ch2.sender_gone());  // still one to deliver
  EXPECT_EQ(ch2.try_pop(), "c");
  EXPECT_TRUE(ch2.sender_gone());
}

// --- heartbeat_loop ---------------------------------------------------------

TEST(HeartbeatLoop, WaitsWhenFullThenMakesUpMissedTicksAndStopsWithTheReceiver) {
  net::thread_pool pool{2};
  auto status = std::make_shared<SharedStatus>(true);
  auto ch = std::make_shared<HeartbeatChannel>(2);
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> calls;
  DiscoverFn discover = [&](std::uint16_t port) -> net::awaitable<Result<std::vector<CompanyInfo>, tally::TallyError>> {
    EXPECT_EQ(port, 9123);
    {
      std::lock_guard lock{mu};
      calls.push_back(std::chrono::steady_clock::now());
    }
    co_return std::vector<CompanyInfo>{{"Alpha", "g", "f", "t"}};
  };
  auto call_count = [&] {
    std::lock_guard lock{mu};
    return calls.size();
  };
  std::promise<void> ended;
  const auto start = std::chrono::steady_clock::now();
  net::co_spawn(net::make_strand(pool), heartbeat_loop("id-1", status, ch, 1, 9123, discover),
                [&](std::exception_ptr) { ended.set_value(); });

  // Ticks at 0 s and 1 s fill the channel; the tick at 2 s discovers and then
  // waits for room.
  ASSERT_TRUE(test::wait_until([&] { return call_count() == 3; }, 4s));
  EXPECT_EQ(ch->size(), 2u);
  EXPECT_TRUE(status->snapshot().tally_online);
  std::this_thread::sleep_until(start + 3500ms);
  EXPECT_EQ(call_count(), 3u);  // held up by the full channel
  const auto first = ch->try_pop();
  ASSERT_TRUE(first);
  EXPECT_NE(first->find(R"("type":"heartbeat","connector_id":"id-1","tally_online":true)"), std::string::npos);
  ch->try_pop();
  // The tick due at 3 s is made up at once, not at the next period.
  ASSERT_TRUE(test::wait_until([&] { return call_count() == 4; }, 400ms));
  {
    std::lock_guard lock{mu};
    EXPECT_LT(calls[3] - start, 3900ms);
  }
  ch->close_receiver();
  EXPECT_EQ(ended.get_future().wait_for(3s), std::future_status::ready);
}

// --- run_session's early endings ---------------------------------------------

// One session against `url` with a fixed identity, run to its end.
Status session_to(const std::string& url, const SessionEnv& env, std::shared_ptr<SharedStatus> status,
                  const std::string& proxy = "", std::uint64_t heartbeat_secs = 0) {
  auto config = std::make_shared<Config>();
  config->cloud_url = url;
  config->cloud_proxy = proxy;
  if (heartbeat_secs != 0) config->heartbeat_interval_secs = heartbeat_secs;
  std::array<std::uint8_t, 32> seed{};
  CloudLinkHandles h{
      std::make_shared<const identity::ConnectorIdentity>(identity::ConnectorIdentity::from_seed("id-1", seed)),
      config, nullptr, std::move(status), nullptr};
  net::io_context ioc;
  std::optional<Status> out;
  net::co_spawn(
      ioc, [&]() -> net::awaitable<void> { out = co_await run_session(h, env); },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  ioc.run();
  return out.value();
}

class SessionEnds : public testing::Test {
 protected:
  Status run(const std::string& url, std::chrono::milliseconds limit = 10s) {
    SessionEnv env = product_env(pool_.get_executor());
    env.auth_time_limit = limit;
    return session_to(url, env, status_);
  }
  net::thread_pool pool_{1};
  std::shared_ptr<SharedStatus> status_ = std::make_shared<SharedStatus>(true);
};

TEST_F(SessionEnds, UnsupportedSchemeBeforeAnythingIsSent) {
  auto s = run("http://127.0.0.1:1/");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "URL error: URL scheme not supported");
}

TEST_F(SessionEnds, RefusedConnectionIsTheNetworkError) {
  auto s = run("ws://127.0.0.1:" + std::to_string(test::free_port()) + "/");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "Connection refused");
  EXPECT_EQ(s.error().kind(), ErrorKind::Refused);
}

TEST_F(SessionEnds, APeerThatNeverAnswersHitsTheTimeLimit) {
  // Accepts the TCP connection and then says nothing, like a black hole.
  net::io_context server_ctx;
  net::ip::tcp::acceptor acceptor{server_ctx, {net::ip::make_address("127.0.0.1"), 0}};
  const auto port = acceptor.local_endpoint().port();
  std::thread server{[&] {
    net::ip::tcp::socket peer{server_ctx};
    acceptor.accept(peer);
    char b[1024];
    boost::system::error_code ec;
    while (!ec) peer.read_some(net::buffer(b), ec);
  }};
  const auto t0 = std::chrono::steady_clock::now();
  auto s = run("ws://127.0.0.1:" + std::to_string(port) + "/", 300ms);
  const auto took = std::chrono::steady_clock::now() - t0;
  server.join();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(),
            "no authenticated session within 300 ms (connect, TLS and WebSocket handshakes, authentication)");
  EXPECT_EQ(s.error().kind(), ErrorKind::TimedOut);
  EXPECT_LT(took, 5s);
}

#ifndef _WIN32
// Windows' own ROOT store is never empty, so only here can there be none.
TEST_F(SessionEnds, NoRootCertificatesAtAll) {
  test::TempDir dir;
  test::write_file(dir.path() / "empty.pem", "");
  std::filesystem::create_directory(dir.path() / "certs");
  test::write_file(dir.path() / "certs" / "junk.pem", "not a certificate");
  const auto s = [&] {
    test::ScopedEnv env{{{"SSL_CERT_FILE", utf8_of(dir.path() / "empty.pem")}, {"SSL_CERT_DIR", utf8_of(dir.path() / "certs")}}};
    return run("wss://127.0.0.1:1/");
  }();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message().rfind("no native root CA certificates found", 0), 0u) << s.error().message();
}
#endif


// --- through a proxy -----------------------------------------------------------

using Then = test::ProxyReply::Then;

struct ProxyEndCase {
  const char* name;
  const char* answer;  // what the proxy sends
  Then then;           // and does next
  std::string expected;  // PROXY stands for the proxy's host:port
  ErrorKind kind;
};

class ProxyEnds : public SessionEnds, public testing::WithParamInterface<ProxyEndCase> {};

TEST_P(ProxyEnds, WithATextNamingTheProxy) {
  const auto& c = GetParam();
  test::ConnectProxy proxy{[&](const std::string&) { return test::ProxyReply{c.answer, c.then}; }};
  SessionEnv env = product_env(pool_.get_executor());
  env.auth_time_limit = 300ms;
  // Nothing listens at the cloud's address: only a tunnel would reach it.
  const std::string cloud = "ws://127.0.0.1:" + std::to_string(test::free_port()) + "/ws";
  const Status s = session_to(cloud, env, status_, "http://u:s3cret@" + proxy.url().substr(7));
  ASSERT_FALSE(s.ok());
  std::string expected = c.expected;
  expected.replace(expected.find("PROXY"), 5, "127.0.0.1:" + std::to_string(proxy.port()));
  EXPECT_EQ(s.error().message(), expected);
  EXPECT_EQ(s.error().kind(), c.kind);
  EXPECT_EQ(s.error().message().find("s3cret"), std::string::npos);
  ASSERT_EQ(proxy.requests().size(), 1u);
}

const ProxyEndCase k_proxy_ends[] = {
    {"refused", "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", Then::Close,
     "proxy PROXY refused the tunnel: 403 Forbidden", ErrorKind::Refused},
    {"credentials_refused", "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n",
     Then::Close, "proxy PROXY refused the credentials sent: 407 Proxy Authentication Required", ErrorKind::Refused},
    {"closed_before_answering", "", Then::Close,
     "proxy PROXY closed the connection before answering the tunnel request", ErrorKind::ClosedByPeer},
    {"closed_mid_answer", "HTTP/1.1 200 Connec", Then::Close,
     "proxy PROXY closed the connection in the middle of its answer to the tunnel request", ErrorKind::ClosedByPeer},
    {"not_http", "SSH-2.0-OpenSSH_9.2\r\n", Then::Hold,
     "proxy PROXY answered the tunnel request with something that is not HTTP", ErrorKind::Protocol},
    {"closed_mid_handshake", "HTTP/1.1 200 OK\r\n\r\n", Then::CloseOnData, "end of stream (through proxy PROXY)",
     ErrorKind::ClosedByPeer},
    {"silent", "", Then::Hold, "no answer from proxy PROXY within 300 ms", ErrorKind::TimedOut},
    {"silent_mid_answer", "HTTP/1.1 200 OK\r\n", Then::Hold, "no answer from proxy PROXY within 300 ms",
     ErrorKind::TimedOut},
};
INSTANTIATE_TEST_SUITE_P(Cases, ProxyEnds, testing::ValuesIn(k_proxy_ends),
                         [](const auto& info) { return std::string{info.param.name}; });

TEST_F(SessionEnds, AProxyThatIsNotThereIsNamed) {
  const auto port = std::to_string(test::free_port());
  SessionEnv env = product_env(pool_.get_executor());
  const Status s = session_to("ws://127.0.0.1:1/ws", env, status_, "http://127.0.0.1:" + port);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "proxy 127.0.0.1:" + port + ": cannot connect: Connection refused");
  EXPECT_EQ(s.error().kind(), ErrorKind::Refused);
}

TEST_F(SessionEnds, AnInvalidProxySettingEndsEachSession) {
  SessionEnv env = product_env(pool_.get_executor());
  const Status s = session_to("ws://127.0.0.1:1/ws", env, status_, "socks5://127.0.0.1:1080");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "invalid cloud_proxy setting: only http:// proxies are supported, not socks5://");
}

// --- the read limit ----------------------------------------------------------

// A cloud service on a real socket that lets any connector in (challenge,
// then auth_ok without checking the signature), sends one text message of
// `size` bytes, and records the connector's answer to it.
class OneMessageCloud {
 public:
  explicit OneMessageCloud(std::size_t size) : acceptor_{ctx_, {net::ip::make_address("127.0.0.1"), 0}} {
    thread_ = std::thread{[this, size] { serve(size); }};
  }
  ~OneMessageCloud() { thread_.join(); }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/ws"; }
  // The first command_result the connector sent, if any.
  const std::string& answer() const { return answer_; }

 private:
  void serve(std::size_t size) {
    namespace websocket = boost::beast::websocket;
    boost::system::error_code ec;
    net::ip::tcp::socket sock{ctx_};
    acceptor_.accept(sock, ec);
    if (ec) return;
    websocket::stream<net::ip::tcp::socket> ws{std::move(sock)};
    ws.read_message_max(0);
    ws.accept(ec);
    ServiceSide peer{ws, ec};
    auto read_text = [&] { return peer.read_text(); };
    peer.authenticate();
    // A tally_command padded with spaces inside its XML to exactly `size` bytes.
    const std::string head = R"({"type":"tally_command","command_id":"c1","action":"a","company":"c","xml":"<X/>)";
    const std::string tail = R"("})";
    std::string message = head + std::string(size - head.size() - tail.size(), ' ') + tail;
    ws.write(net::buffer(message), ec);
    while (!ec) {
      std::string text = read_text();
      if (text.find("command_result") != std::string::npos) {
        answer_ = std::move(text);
        ws.close(websocket::close_code::normal, ec);
        read_text();  // until the connector's side is gone
        return;
      }
    }
  }

  net::io_context ctx_;
  net::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::string answer_;
};

// A Tally with no companies that answers every command with <OK/>,
// recording the size of the last command's XML.
SessionEnv fake_tally_env(net::thread_pool& pool, std::size_t& xml_size) {
  SessionEnv env;
  env.workers = pool.get_executor();
  env.discover = [](std::uint16_t) -> net::awaitable<Result<std::vector<CompanyInfo>, tally::TallyError>> {
    co_return std::vector<CompanyInfo>{};
  };
  env.execute = [&xml_size](const TallyCommand& cmd, std::uint16_t,
                            const store::StoreHandle&) -> net::awaitable<CommandResult> {
    xml_size = cmd.xml.size();
    co_return CommandResult{cmd.command_id, "success", CommandOutput{"<OK/>"}, std::nullopt};
  };
  return env;
}

TEST(ReadLimit, AMessageAtTheLimitRunsOneBeyondEndsTheSessionNamingTheLimit) {
  constexpr std::uint64_t limit = 4096;
  for (const std::size_t size : {std::size_t{limit}, std::size_t{limit + 1}}) {
    SCOPED_TRACE(size);
    OneMessageCloud cloud{size};
    net::thread_pool pool{1};
    std::size_t xml_size = 0;
    SessionEnv env = fake_tally_env(pool, xml_size);
    env.read_message_limit = limit;
    const std::optional<Status> out = session_to(cloud.url(), env, std::make_shared<SharedStatus>(true));
    ASSERT_TRUE(out);
    if (size == limit) {
      EXPECT_TRUE(out->ok()) << out->error().message();
      EXPECT_GT(xml_size, 4000u);
      EXPECT_NE(cloud.answer().find(R"("command_id":"c1","status":"success")"), std::string::npos) << cloud.answer();
    } else {
      ASSERT_FALSE(out->ok());
      EXPECT_EQ(out->error().message(),
                "a message from the cloud service is larger than the read limit of 4096 bytes");
      EXPECT_EQ(out->error().kind(), ErrorKind::Protocol);
      EXPECT_EQ(xml_size, 0u);
    }
  }
}


// --- a command_result in pieces ------------------------------------------------

std::vector<std::string> pieces_of(const CommandResult& r, std::size_t piece_bytes) {
  ResultPieces pieces{r, piece_bytes};
  std::vector<std::string> out;
  for (bool last = false; !last && out.size() < 100'000;) {
    out.emplace_back();
    last = pieces.next(out.back());
  }
  return out;
}

std::string joined(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& p : pieces) out += p;
  return out;
}

TEST(ResultPieces, JoinedTheyAreTheOneTextWhereverThePiecesEnd) {
  const std::string answers[] = {
      "",
      "<A>plain</A>",
      "\"quoted\" \\ back\r\n\ttab \x01\x1f\x7f",
      "\xC3\xA9\xE2\x82\xB9\xF0\x9F\x98\x80<\xE0\xA4\xB6>\xC3\xA9",  // sequences of 2, 3, 4 bytes
      "\xE2\x82<\xF0\x9F\x98>\xC3",                                  // cut-off sequences
      "\x80\x80\x80\x80\x80<\xBF>\xC3\xA9\x80\x80",                         // stray continuation bytes
      "\xC0\xAF \xED\xA0\x80 \xF4\x90\x80\x80 \xFF\xFE",                  // never valid in UTF-8
  };
  for (const std::string& answer : answers) {
    const CommandResult r{"c\"1\"", "success", CommandOutput{answer}, std::nullopt};
    const std::string whole = encode_client_message(r);
    for (const std::size_t piece : {1, 2, 3, 4, 5, 7, 64}) {
      SCOPED_TRACE(testing::Message() << "answer of " << answer.size() << " bytes, pieces of " << piece);
      const auto pieces = pieces_of(r, piece);
      EXPECT_EQ(joined(pieces), whole);
      if (answer.size() > piece) {
        EXPECT_GT(pieces.size(), 1u);
      }
    }
  }
}

TEST(ResultPieces, AResultWithoutAnAnswerOrWithAShortOneIsOnePiece) {
  const CommandResult results[] = {
      {"c1", "error", std::nullopt, "HTTP call to Tally failed: \"x\""},
      {"c2", "tally_offline", std::nullopt, "Tally is not running"},
      {"c3", "success", CommandOutput{"<OK/>"}, std::nullopt},
  };
  for (const auto& r : results) {
    const auto pieces = pieces_of(r, 8);
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0], encode_client_message(r));
  }
}

// Each piece holds at most one piece of answer, escaped (six bytes at most
// for one), beside the text around it.
TEST(ResultPieces, NoPieceHoldsMoreThanItsShareOfTheAnswer) {
  std::string answer;
  while (answer.size() < 100'000) answer += "<N>\"M\xC3\xBCller\"\r\n\x01</N>";
  const CommandResult r{"c1", "success", CommandOutput{answer}, std::nullopt};
  const auto pieces = pieces_of(r, 4096);
  EXPECT_GE(pieces.size(), answer.size() / 4096);
  for (const auto& p : pieces) EXPECT_LE(p.size(), 6 * 4096 + 100);
  EXPECT_EQ(joined(pieces), encode_client_message(r));
}

// Through a real session: the cloud reads one message, the same text as
// the result encoded whole.
TEST(ResultPieces, ALargeResultReachesTheCloudAsItsOneText) {
  std::string answer;
  while (answer.size() < 2 * RESULT_PIECE_BYTES + 12'345) {
    answer += "<VOUCHER NAME=\"\xE0\xA4\xB6 &amp; Co\">\r\n\t<AMOUNT>-1.00</AMOUNT>\r\n</VOUCHER>\r\n";
  }
  OneMessageCloud cloud{1000};
  net::thread_pool pool{1};
  std::size_t xml_size = 0;
  SessionEnv env = fake_tally_env(pool, xml_size);
  env.execute = [&answer](const TallyCommand& cmd, std::uint16_t,
                          const store::StoreHandle&) -> net::awaitable<CommandResult> {
    co_return CommandResult{cmd.command_id, "success", CommandOutput{answer}, std::nullopt};
  };
  const std::optional<Status> out = session_to(cloud.url(), env, std::make_shared<SharedStatus>(true));
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->ok()) << out->error().message();
  EXPECT_TRUE(cloud.answer() == encode_client_message(CommandResult{"c1", "success", CommandOutput{answer},
                                                                    std::nullopt}))
      << "the cloud got " << cloud.answer().size() << " bytes";
}

TEST(ProxySession, AuthenticatesAndAnswersACommandThroughTheTunnel) {
  OneMessageCloud cloud{1000};
  test::ConnectProxy proxy;
  net::thread_pool pool{1};
  std::size_t xml_size = 0;
  const Status out = session_to(cloud.url(), fake_tally_env(pool, xml_size), std::make_shared<SharedStatus>(true),
                                "http://conn%40corp:p%3Ass@127.0.0.1:" + std::to_string(proxy.port()) + "/");
  EXPECT_TRUE(out.ok()) << out.error().message();
  EXPECT_NE(cloud.answer().find(R"("command_id":"c1","status":"success")"), std::string::npos) << cloud.answer();
  ASSERT_EQ(proxy.requests().size(), 1u);
  const std::string cloud_authority = cloud.url().substr(5, cloud.url().size() - 5 - 3);  // without ws:// and /ws
  EXPECT_EQ(proxy.requests()[0].rfind("CONNECT " + cloud_authority + " HTTP/1.1\r\n", 0), 0u) << proxy.requests()[0];
  EXPECT_EQ(test::header_value(proxy.requests()[0], "Host"), cloud_authority);
  // base64 of "conn@corp:p:ss"
  EXPECT_EQ(test::header_value(proxy.requests()[0], "Proxy-Authorization"), "Basic Y29ubkBjb3JwOnA6c3M=");
}

// --- a command in progress ----------------------------------------------------

// A cloud service that lets any connector in, sends two commands with a ping
// between them, and records when each text message and the pong arrived,
// until both results are in.
class TwoCommandCloud {
 public:
  struct Arrival {
    std::string what;  // "heartbeat", "result c1", "result c2" or "pong"
    std::chrono::steady_clock::time_point at;
  };

  TwoCommandCloud() : acceptor_{ctx_, {net::ip::make_address("127.0.0.1"), 0}} {
    thread_ = std::thread{[this] { serve(); }};
  }
  ~TwoCommandCloud() { thread_.join(); }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/ws"; }
  // Only once the session has ended.
  const std::vector<Arrival>& arrivals() const { return arrivals_; }

 private:
  void serve() {
    namespace websocket = boost::beast::websocket;
    boost::system::error_code ec;
    net::ip::tcp::socket sock{ctx_};
    acceptor_.accept(sock, ec);
    if (ec) return;
    websocket::stream<net::ip::tcp::socket> ws{std::move(sock)};
    ws.accept(ec);
    ServiceSide peer{ws, ec};
    auto read_text = [&] { return peer.read_text(); };
    peer.authenticate();
    ws.control_callback([this](websocket::frame_type kind, boost::beast::string_view) {
      if (kind == websocket::frame_type::pong) arrivals_.push_back({"pong", std::chrono::steady_clock::now()});
    });
    const auto command = [](const char* id) {
      return std::string{R"({"type":"tally_command","command_id":")"} + id + R"(","action":"a","company":"c","xml":"<X/>"})";
    };
    ws.write(net::buffer(command("c1")), ec);
    ws.ping("p1", ec);
    ws.write(net::buffer(command("c2")), ec);
    int results = 0;
    while (!ec && results < 2) {
      const std::string text = read_text();
      const auto now = std::chrono::steady_clock::now();
      if (text.find(R"("type":"heartbeat")") != std::string::npos) arrivals_.push_back({"heartbeat", now});
      for (const char* id : {"c1", "c2"}) {
        if (text.find(std::string{R"("command_id":")"} + id + "\"") != std::string::npos) {
          arrivals_.push_back({std::string{"result "} + id, now});
          ++results;
        }
      }
    }
    ws.close(websocket::close_code::normal, ec);
    read_text();  // until the connector's side is gone
  }

  net::io_context ctx_;
  net::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::vector<Arrival> arrivals_;
};

// While a command is awaited (here on a timer, so the session's thread is
// free), the session reads no frame, so the ping after it is answered only
// once its result is out, and sends no heartbeat, though they come due every
// second; the commands run one after the other in arrival order.
TEST(CommandInProgress, HoldsBackReadsAndHeartbeatsUntilItsResultIsOut) {
  TwoCommandCloud cloud;
  net::thread_pool pool{1};
  std::size_t xml_size = 0;
  SessionEnv env = fake_tally_env(pool, xml_size);
  struct Run {
    std::string id;
    std::chrono::steady_clock::time_point start, end;
  };
  std::vector<Run> runs;
  env.execute = [&runs](const TallyCommand& cmd, std::uint16_t,
                        const store::StoreHandle&) -> net::awaitable<CommandResult> {
    runs.push_back({cmd.command_id, std::chrono::steady_clock::now(), {}});
    net::steady_timer tally{co_await net::this_coro::executor, 1500ms};
    co_await tally.async_wait(net::use_awaitable);
    runs.back().end = std::chrono::steady_clock::now();
    co_return CommandResult{cmd.command_id, "success", CommandOutput{"<OK/>"}, std::nullopt};
  };
  const Status out = session_to(cloud.url(), env, std::make_shared<SharedStatus>(true), "", 1);
  EXPECT_TRUE(out.ok()) << out.error().message();

  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].id, "c1");
  EXPECT_EQ(runs[1].id, "c2");
  EXPECT_GE(runs[1].start, runs[0].end);
  std::vector<std::string> order;
  for (const auto& a : cloud.arrivals()) {
    if (a.what != "heartbeat") order.push_back(a.what);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"result c1", "pong", "result c2"}));
  // A heartbeat written just before a command was read may arrive just
  // after it started.
  for (const auto& a : cloud.arrivals()) {
    if (a.what != "heartbeat") continue;
    for (const auto& r : runs) {
      EXPECT_FALSE(a.at > r.start + 200ms && a.at < r.end) << "a heartbeat arrived while " << r.id << " ran";
    }
  }
}

}  // namespace
}  // namespace vemra::cloud
