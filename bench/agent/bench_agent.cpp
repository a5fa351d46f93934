// Drives POST /tally through the agent and, in the same run, through nginx
// set up as a TLS reverse proxy with the same certificate, in front of two
// backends in turn: a second nginx that answers every request at once with a
// fixed 2 KiB XML text (a backend that is not the limit), then the Tally
// simulator (one accept thread and a thread per connection). h2load over
// HTTP/2 and wrk over HTTP/1.1, at 1 and 32 connections. Both proxies open a
// new backend connection per request; the agent also probes the backend's
// port first. Each case runs the agent and nginx alternately `runs` times and
// prints the medians and the agent/nginx ratios (above 1: the agent is
// ahead), and the agent against nginx's rate with the probe's bare connect
// added to each request, 1/(1/nginx + 1/connect-and-close rate) ("probe-adj");
// with the simulator, also how many connections it accepted per request it
// answered. wrk straight to each backend is shown for reference.
//   bench_agent [seconds-per-run (default 5)] [runs (default 3)] [backends: both (default), nginx or sim]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "agent/agent.hpp"
#include "agent/auth.hpp"
#include "platform/process.hpp"
#include "platform/tcp_probe.hpp"
#include "support/probes/child_process.hpp"
#include "support/test_support.hpp"
#include "tally-sim/http_server.hpp"

namespace {

namespace fs = std::filesystem;
using vemra::platform::Command;
using vemra::platform::run_command;

struct Figure {
  double rps = 0;
  double median_ms = 0;
  std::string error;
};

bool can_connect(std::uint16_t port) {
  return vemra::platform::accepts_connections("127.0.0.1", port, std::chrono::seconds{1});
}

Figure h2load(const std::string& url, int connections, int seconds, const fs::path& body, const std::string& token,
              bool h1, const fs::path& scratch) {
  const fs::path log = scratch / "h2load.log";
  fs::remove(log);
  std::vector<std::string> args{"-D", std::to_string(seconds), "-c", std::to_string(connections), "-t",
                                connections > 1 ? "2" : "1", "-m", "1", "-d", body.string(), "-H",
                                "Content-Type: text/xml", "--log-file", log.string()};
  if (!token.empty()) args.insert(args.end(), {"-H", "Authorization: Bearer " + token});
  if (h1) args.push_back("--h1");
  args.push_back(url);
  auto out = run_command({"h2load", args});
  Figure f;
  if (!out) {
    f.error = out.error().message();
    return f;
  }
  std::smatch m;
  if (std::regex_search(out->out, m, std::regex{R"(finished in [0-9.]+m?s, ([0-9.]+) req/s)"})) f.rps = std::stod(m[1]);
  std::ifstream in{log};
  std::vector<double> us;
  std::string line;
  int bad = 0;
  while (std::getline(in, line)) {
    std::istringstream l{line};
    double start = 0, duration = 0;
    int status = 0;
    if (l >> start >> status >> duration) {
      us.push_back(duration);
      if (status != 200) ++bad;
    }
  }
  if (!us.empty()) {
    std::nth_element(us.begin(), us.begin() + static_cast<long>(us.size() / 2), us.end());
    f.median_ms = us[us.size() / 2] / 1000.0;
  }
  if (us.empty() || bad > 0) f.error = "h2load: " + std::to_string(bad) + " non-200 answers\n" + out->out;
  return f;
}

double wrk_time_ms(const std::string& value, const std::string& unit) {
  const double v = std::stod(value);
  if (unit == "us") return v / 1000.0;
  if (unit == "s") return v * 1000.0;
  return v;
}

Figure wrk(const std::string& url, int connections, int seconds, const std::string& token, const fs::path& scratch) {
  const fs::path script = scratch / "post.lua";
  {
    std::ofstream s{script};
    s << "wrk.method = \"POST\"\n"
      << "wrk.body = \"<ENVELOPE><HEADER><TALLYREQUEST>Export</TALLYREQUEST></HEADER></ENVELOPE>\"\n"
      << "wrk.headers[\"Content-Type\"] = \"text/xml\"\n";
    if (!token.empty()) s << "wrk.headers[\"Authorization\"] = \"Bearer " << token << "\"\n";
    s << "local bad = 0\n"
      << "response = function(status, headers, body) if status ~= 200 then bad = bad + 1 end end\n";
  }
  auto out = run_command({"wrk", {"-t", connections > 1 ? "2" : "1", "-c", std::to_string(connections), "-d",
                                  std::to_string(seconds) + "s", "--latency", "-s", script.string(), url}});
  Figure f;
  if (!out) {
    f.error = out.error().message();
    return f;
  }
  std::smatch m;
  if (std::regex_search(out->out, m, std::regex{R"(Requests/sec:\s+([0-9.]+))"})) f.rps = std::stod(m[1]);
  if (std::regex_search(out->out, m, std::regex{R"(50%\s+([0-9.]+)(us|ms|s))"})) f.median_ms = wrk_time_ms(m[1], m[2]);
  if (out->out.find("Non-2xx") != std::string::npos || f.rps == 0) f.error = "wrk:\n" + out->out;
  return f;
}

// nginx, the Debian build, run as the current user from a directory of its
// own with `server` as its one server block. As the reverse proxy the agent
// is measured against it has two worker processes, matching the agent's two
// network threads (one per core of the benchmark machine); its upstream
// requests use HTTP/1.1 like the agent's, a new connection each (no upstream
// keepalive pool: the agent keeps none either). keepalive_requests is raised
// so that nginx, like the agent, never closes a client connection during a
// run.
class Nginx {
 public:
  Nginx(const fs::path& dir, const std::string& server, std::uint16_t port, int workers) : dir_(dir), port_(port) {
    fs::create_directories(dir / "logs");
    auto user = run_command({"id", {"-un"}});
    std::string name = user && user->exit_code == 0 ? user->out : "";
    name.erase(name.find_last_not_of("\r\n") + 1);
    std::ofstream conf{dir / "nginx.conf"};
    conf << "daemon off;\n"
         << "worker_processes " << workers << ";\n"
         // Ignored (with a warning) unless started as root, where it keeps
         // the workers under the same account as the agent.
         << (name.empty() ? "" : "user " + name + ";\n") << "pid " << (dir / "nginx.pid").string() << ";\n"
         << "error_log " << (dir / "logs" / "error.log").string() << " warn;\n"
         << "events { worker_connections 1024; }\n"
         << "http {\n"
         << "  access_log off;\n"
         << "  client_body_temp_path " << (dir / "body").string() << ";\n"
         << "  proxy_temp_path " << (dir / "proxy").string() << ";\n"
         << "  fastcgi_temp_path " << (dir / "fastcgi").string() << ";\n"
         << "  uwsgi_temp_path " << (dir / "uwsgi").string() << ";\n"
         << "  scgi_temp_path " << (dir / "scgi").string() << ";\n"
         << "  keepalive_requests 100000000;\n"
         << "  server {\n"
         << "    listen 127.0.0.1:" << port << server << "  }\n"
         << "}\n";
    conf.close();
    vemra::probes::ChildOptions options;
    options.argv = {"nginx", "-p", dir.string(), "-c", (dir / "nginx.conf").string(), "-e",
                    (dir / "logs" / "error.log").string()};
    options.out_file = dir / "logs" / "stdout.log";
    options.err_file = dir / "logs" / "stderr.log";
    child_ = std::make_unique<vemra::probes::ChildProcess>(options);
    for (int i = 0; i < 300 && child_->running() && !can_connect(port); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds{20});
    }
  }
  ~Nginx() {
    // Fast shutdown; the child's destructor kills it if that does not end it.
    child_->request(vemra::probes::StopRequest::terminate);
    child_->wait(std::chrono::seconds{5});
  }
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  bool ready() { return child_->running() && can_connect(port_); }
  std::string log() const {
    std::ifstream in{dir_ / "logs" / "error.log"};
    return std::string{std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
  }

 private:
  fs::path dir_;
  std::uint16_t port_;
  std::unique_ptr<vemra::probes::ChildProcess> child_;
};

// Plain connects to 127.0.0.1:port, each closed at once, by `threads`
// threads for `seconds`: per second. The agent makes one such connect (its
// probe of the backend's port) before each request, on its own network
// threads, so with the rate of those alone a proxy that otherwise kept
// pace with nginx would reach 1/(1/nginx + 1/this).
double connect_close_rate(std::uint16_t port, int threads, int seconds) {
  namespace net = boost::asio;
  const net::ip::tcp::endpoint endpoint{net::ip::make_address("127.0.0.1"), port};
  std::atomic<long> count = 0;
  std::atomic<bool> stop = false;
  std::vector<std::thread> workers;
  const auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      net::io_context ioc;
      while (!stop) {
        net::ip::tcp::socket socket{ioc};
        boost::system::error_code ec;
        socket.connect(endpoint, ec);
        if (!ec) ++count;
        socket.close(ec);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds{seconds});
  stop = true;
  for (auto& w : workers) w.join();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return static_cast<double>(count) / took.count();
}

std::string fixed(double v, int places) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", places, v);
  return text;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const std::string which = argc > 3 ? argv[3] : "both";
  // Network threads of the agent, and worker processes of nginx.
  constexpr int k_threads = 2;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Removed below: the exit at the end skips destructors.
  const vemra::test::TempDir scratch_dir;
  const fs::path scratch = scratch_dir.path();

  // The simulator answers every request with a small company-sized reply.
  const std::string reply = "<ENVELOPE><BODY><DATA><COLLECTION>" + std::string(2000, 'x') +
                            "</COLLECTION></DATA></BODY></ENVELOPE>";
  vemra::tally_sim::HttpServer tally{[&](const vemra::tally_sim::Request&) {
                                       return vemra::tally_sim::Response{200, reply};
                                     },
                                     0, "127.0.0.1", false};

  std::ostringstream quiet;
  auto token = vemra::agent::load_or_create_token(scratch, quiet);
  if (!token) return 1;
  vemra::agent::AgentOptions options;
  options.data_dir = scratch;
  options.bind_port = vemra::test::free_port();
  options.threads = k_threads;
  options.trust_runner = [](const Command&) { return vemra::platform::CommandOutput{0, "", ""}; };
  const std::uint16_t agent_port = options.bind_port;
  vemra::agent::spawn_agent(*token, tally.port(), options);
  for (int i = 0; i < 300 && !can_connect(agent_port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds{20});

  // The fast backend: every request answered at once with the same 2 KiB
  // XML text (the request body is read and dropped).
  const std::uint16_t backend_port = vemra::test::free_port();
  std::optional<Nginx> backend;
  backend.emplace(scratch / "backend",
                  ";\n    location / {\n      default_type \"text/xml; charset=utf-8\";\n      return 200 \"" + reply +
                      "\";\n    }\n",
                  backend_port, k_threads);

  // The agent has written its certificate by now; nginx serves the same one.
  // /tally goes to the simulator, /fast to the fast backend.
  const std::uint16_t nginx_port = vemra::test::free_port();
  // Stopped by hand below: the exit at the end skips destructors.
  std::optional<Nginx> nginx;
  auto upstream = [](const std::string& path, std::uint16_t port) {
    return "    location = " + path + " {\n      proxy_pass http://127.0.0.1:" + std::to_string(port) +
           "/;\n      proxy_http_version 1.1;\n      proxy_set_header Connection \"\";\n    }\n";
  };
  nginx.emplace(scratch / "nginx",
                " ssl http2;\n    ssl_certificate " + (scratch / "cert.pem").string() + ";\n    ssl_certificate_key " +
                    (scratch / "key.pem").string() +
                    ";\n    ssl_protocols TLSv1.2 TLSv1.3;\n    client_max_body_size 10m;\n" +
                    upstream("/tally", tally.port()) + upstream("/fast", backend_port),
                nginx_port, k_threads);
  for (auto* n : {&*backend, &*nginx}) {
    if (!n->ready()) {
      std::fprintf(stderr, "nginx did not start:\n%s\n", n->log().c_str());
      nginx.reset();
      backend.reset();
      std::_Exit(1);
    }
  }

  const fs::path body = scratch / "body.xml";
  std::ofstream{body} << "<ENVELOPE><HEADER><TALLYREQUEST>Export</TALLYREQUEST></HEADER></ENVELOPE>";
  const std::string agent_base = "https://127.0.0.1:" + std::to_string(agent_port) + "/tally";
  const std::string nginx_base = "https://127.0.0.1:" + std::to_string(nginx_port);
  const std::string tally_url = "http://127.0.0.1:" + std::to_string(tally.port()) + "/";
  const std::string backend_url = "http://127.0.0.1:" + std::to_string(backend_port) + "/";

  int failures = 0;
  auto check = [&](const std::string& name, const Figure& f) {
    if (!f.error.empty()) {
      ++failures;
      std::fprintf(stderr, "%s: %s\n", name.c_str(), f.error.c_str());
    }
  };
  // One backend's four cases. The agent reaches a backend other than its
  // own Tally port through the query's port parameter.
  auto rows = [&](const std::string& title, const std::string& agent_url, const std::string& nginx_url,
                  std::optional<std::uint16_t> probed, bool count_connections) {
    std::printf("\nbackend: %s\n", title.c_str());
    // The probe's own cost at each concurrency: connects by as many threads
    // as the agent has for them (one at c=1, where requests come one by one).
    // Not for the simulator: it gives each connection a thread that waits
    // for a request, so a bare connect costs it far more than Tally's probe
    // costs Tally, and the figure would say nothing of the agent.
    std::map<int, double> probe_rate;
    for (const int c : {1, 32}) {
      if (!probed) continue;
      probe_rate[c] = connect_close_rate(*probed, std::min(c, k_threads), seconds);
      std::printf("bare connect-and-close c=%-2d %11.1f /s\n", c, probe_rate[c]);
    }
    std::printf("%-26s %11s %11s %11s %11s %9s %9s %9s %7s %7s\n", "case", "agent req/s", "nginx req/s", "agent ms",
                "nginx ms", "req/s x", "latency x", "probe-adj", "a conn", "n conn");
    for (const int c : {1, 32}) {
      for (const bool h2 : {true, false}) {
        const std::string name = std::string{h2 ? "h2load HTTP/2  " : "wrk    HTTP/1.1"} + " c=" + std::to_string(c);
        auto measure = [&](const std::string& url) {
          return h2 ? h2load(url, c, seconds, body, *token, false, scratch) : wrk(url, c, seconds, *token, scratch);
        };
        std::vector<double> agent_rps, nginx_rps, agent_ms, nginx_ms;
        // Connections Tally accepted per request it answered: the agent's
        // connect probe makes it two, nginx's one.
        std::size_t agent_conns = 0, agent_reqs = 0, nginx_conns = 0, nginx_reqs = 0;
        for (int r = 0; r < runs; ++r) {
          // Alternate which goes first, so neither always follows the other.
          for (const bool agent_turn : {r % 2 == 0, r % 2 != 0}) {
            const std::size_t conns_before = tally.connection_count(), reqs_before = tally.request_count();
            const Figure f = measure(agent_turn ? agent_url : nginx_url);
            (agent_turn ? agent_conns : nginx_conns) += tally.connection_count() - conns_before;
            (agent_turn ? agent_reqs : nginx_reqs) += tally.request_count() - reqs_before;
            check(name + (agent_turn ? " agent" : " nginx"), f);
            (agent_turn ? agent_rps : nginx_rps).push_back(f.rps);
            (agent_turn ? agent_ms : nginx_ms).push_back(f.median_ms);
          }
        }
        const double a = median(agent_rps), n = median(nginx_rps), am = median(agent_ms), nm = median(nginx_ms);
        // Both ratios read "higher is better for the agent".
        auto per_request = [&](std::size_t conns, std::size_t reqs) {
          return count_connections && reqs > 0 ? fixed(static_cast<double>(conns) / static_cast<double>(reqs), 2)
                                               : std::string{"-"};
        };
        // nginx's rate with the probe's connect added to each request.
        const double p = probed ? probe_rate[c] : 0.0;
        const double adjusted = n > 0 && p > 0 ? 1.0 / (1.0 / n + 1.0 / p) : 0.0;
        std::printf("%-26s %11.1f %11.1f %11.3f %11.3f %9.3f %9.3f %9s %7s %7s\n", name.c_str(), a, n, am, nm,
                    n > 0 ? a / n : 0.0, am > 0 ? nm / am : 0.0,
                    adjusted > 0 ? fixed(a / adjusted, 3).c_str() : "-", per_request(agent_conns, agent_reqs).c_str(), per_request(nginx_conns, nginx_reqs).c_str());
      }
    }
  };
  std::printf("%d runs of %d s per case, agent and nginx alternately; medians\n", runs, seconds);
  if (which != "sim") {
    rows("nginx answering at once with a fixed 2 KiB text", agent_base + "?port=" + std::to_string(backend_port),
         nginx_base + "/fast", backend_port, false);
  }
  if (which != "nginx") rows("the Tally simulator", agent_base, nginx_base + "/tally", std::nullopt, true);

  std::printf("\nreference: wrk HTTP/1.1 straight to each backend (no TLS, no proxy)\n");
  for (const auto& [label, url] : {std::pair{"nginx backend", backend_url}, std::pair{"simulator", tally_url}}) {
    for (const int c : {1, 32}) {
      const Figure f = wrk(url, c, seconds, "", scratch);
      check(std::string{"wrk "} + label + " c=" + std::to_string(c), f);
      std::printf("%-26s %11.1f req/s %9.3f ms\n", (std::string{label} + " c=" + std::to_string(c)).c_str(), f.rps,
                  f.median_ms);
    }
  }
  nginx.reset();
  backend.reset();
  std::error_code ec;
  fs::remove_all(scratch, ec);
  std::fflush(stdout);
  std::_Exit(failures == 0 ? 0 : 1);  // the agent thread never ends by itself
}
