// Measures what abandoned connections leave behind in the agent: starts the
// agent as a child process, opens many connections that finish the TLS
// handshake and send half a request head, abandons them all, and prints the
// agent's resident memory at the peak and once its connections are gone.
//   agent_memory_probe [connections (default 1000)] [rounds (default 3)] [agent_runner options...]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include "agent_fixture.hpp"
#include "support/test_support.hpp"

namespace {

namespace net = boost::asio;
using vemra::agent::test_support::only_listening;
using vemra::agent::test_support::open_sockets;
using vemra::agent::test_support::resident_kib;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

// One client that connects, shakes hands (h2 or http/1.1 by turns) and sends
// the start of a request head that never ends.
struct Client {
  Client(net::io_context& ioc, ssl::context& ctx, bool h2) : stream(ioc, ctx) {
    const std::string wire = h2 ? std::string{"\x02h2", 3} : std::string{"\x08http/1.1", 9};
    SSL_set_alpn_protos(stream.native_handle(), reinterpret_cast<const unsigned char*>(wire.data()),
                        static_cast<unsigned>(wire.size()));
    half = h2 ? std::string{"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"} : std::string{"POST /tally HTTP/1.1\r\nHost: x\r\nConte"};
  }
  ssl::stream<tcp::socket> stream;
  std::string half;
  bool held = false;
};

}  // namespace

int main(int argc, char** argv) {
  const int connections = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  vemra::agent::test_support::AgentProcess agent{vemra::test::free_port(), std::vector<std::string>(argv + std::min(argc, 3), argv + argc)};
  const int pid = agent.process().pid();
  const tcp::endpoint target{net::ip::make_address("127.0.0.1"), agent.port()};
  only_listening(pid);
  const int base_sockets = open_sockets(pid);
  std::printf("agent pid %d, %d connections per round\n", pid, connections);
  std::printf("start: VmRSS %.1f MiB\n", resident_kib(pid) / 1024.0);

  for (int round = 1; round <= rounds; ++round) {
    net::io_context ioc;
    ssl::context ctx{ssl::context::tls_client};
    ctx.set_verify_mode(ssl::verify_none);
    std::vector<std::unique_ptr<Client>> clients;
    int held = 0;
    for (int i = 0; i < connections; ++i) {
      clients.push_back(std::make_unique<Client>(ioc, ctx, i % 2 == 0));
      Client* c = clients.back().get();
      c->stream.next_layer().async_connect(target, [c, &held](boost::system::error_code ec) {
        if (ec) return;
        c->stream.async_handshake(ssl::stream_base::client, [c, &held](boost::system::error_code ec) {
          if (ec) return;
          net::async_write(c->stream, net::buffer(c->half), [c, &held](boost::system::error_code ec, std::size_t) {
            if (!ec) c->held = true, ++held;
          });
        });
      });
    }
    // Connections beyond what the agent takes at once wait in its listen
    // queue: stop waiting once no handshake has finished for two seconds.
    auto last_progress = std::chrono::steady_clock::now();
    for (int seen = 0; held < connections && std::chrono::steady_clock::now() - last_progress < std::chrono::seconds{2};) {
      ioc.run_for(std::chrono::milliseconds{50});
      if (held != seen) seen = held, last_progress = std::chrono::steady_clock::now();
    }
    const long peak = resident_kib(pid);
    const int peak_sockets = open_sockets(pid) - base_sockets;

    const auto t0 = std::chrono::steady_clock::now();
    clients.clear();  // abandoned: closed without another byte
    const bool drained =
        vemra::test::wait_until([&] { return open_sockets(pid) <= base_sockets; }, std::chrono::seconds{60});
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::this_thread::sleep_for(std::chrono::milliseconds{500});
    std::printf("round %d: %d of %d held (agent had %d sockets open), peak VmRSS %.1f MiB; %s after %.1f s, VmRSS %.1f MiB\n",
                round, held, connections, peak_sockets, peak / 1024.0, drained ? "all closed" : "NOT all closed", secs,
                resident_kib(pid) / 1024.0);
  }
  return 0;
}
