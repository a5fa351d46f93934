// A page served from http://localhost:5173 in headless Chromium pairs with the
// agent and posts XML to /tally, as a web client of the agent would.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "agent/router.hpp"
#include "agent_fixture.hpp"
#include "support/test_support.hpp"
#include "tally-sim/http_server.hpp"

namespace vemra::agent {
namespace {

constexpr std::uint16_t k_page_port = 5173;  // the origin the agent allows must be exact
constexpr const char* k_chromium = "/usr/bin/chromium";

bool loopback_port_free(std::uint16_t port) {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor acceptor{ioc};
  boost::system::error_code ec;
  acceptor.open(boost::asio::ip::tcp::v4(), ec);
  // A recent test's socket in TIME_WAIT does not make the port busy.
  acceptor.set_option(boost::asio::socket_base::reuse_address{true}, ec);
  acceptor.bind({boost::asio::ip::address_v4::loopback(), port}, ec);
  return !ec;
}

std::string page(std::uint16_t agent_port) {
  const std::string base = "https://127.0.0.1:" + std::to_string(agent_port);
  return R"(<!doctype html><html><body><pre id="out">PENDING</pre><script>
(async () => {
  const out = document.getElementById('out');
  try {
    const pair = await (await fetch(')" + base + R"(/pair')).json();
    const r = await fetch(')" + base + R"(/tally', {
      method: 'POST',
      headers: {'Authorization': 'Bearer ' + pair.token, 'Content-Type': 'text/xml'},
      body: '<ENVELOPE><ASK/></ENVELOPE>'});
    out.textContent = 'DONE ' + r.status + ' ' + (await r.text());
  } catch (e) {
    out.textContent = 'ERROR ' + e;
  }
  fetch('/finished');
})();
</script></body></html>)";
}

TEST(AgentBrowser, PageFromLocalViteOriginPairsAndPostsXml) {
  if (!std::filesystem::exists(k_chromium)) GTEST_SKIP() << "chromium is not installed";
  if (!development_origins_allowed()) {
    GTEST_SKIP() << "this build does not allow the local development origins (VEMRA_DEV_ORIGINS is off)";
  }
  if (!loopback_port_free(k_page_port)) {
    GTEST_SKIP() << "127.0.0.1:5173 is in use; the page must be served from exactly http://localhost:5173";
  }
  tally_sim::HttpServer tally{[](const tally_sim::Request& req) {
    return tally_sim::Response{200, req.body == "<ENVELOPE><ASK/></ENVELOPE>" ? "<ANSWER/>" : "<WRONG/>"};
  }};
  test_support::AgentProcess agent{tally.port()};
  const std::string html = page(agent.port());
  tally_sim::HttpServer site{[&](const tally_sim::Request&) { return tally_sim::Response{200, html, "text/html"}; },
                             k_page_port};

  vemra::test::TempDir profile;
  // The agent registered its certificate in the NSS database under its HOME;
  // Chromium reads the same database, so no certificate errors are ignored.
  vemra::test::Process browser{{k_chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                                "--no-first-run", "--disable-background-networking", "--disable-component-update",
                                "--disable-sync", "--user-data-dir=" + profile.path().string(),
                                "--virtual-time-budget=15000", "--dump-dom",
                                "http://localhost:" + std::to_string(k_page_port) + "/"},
                               {{"HOME", agent.home().string()}}};
  const auto status = browser.wait(std::chrono::seconds{90});
  ASSERT_TRUE(status.has_value()) << "chromium did not finish";
  EXPECT_NE(browser.out().find("DONE 200 &lt;ANSWER/&gt;"), std::string::npos) << browser.out() << browser.err();
}

}  // namespace
}  // namespace vemra::agent
