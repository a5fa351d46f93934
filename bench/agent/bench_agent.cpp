// Drives POST /tally through the agent and, in the same run, the Tally
// simulator directly: h2load over HTTP/2 (the simulator only speaks HTTP/1.1,
// so h2load --h1 there) and wrk over HTTP/1.1, at 1 and 32 connections.
// Prints requests per second, median latency and the agent/direct ratios.
//   bench_agent [seconds-per-run (default 5)]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.hpp"
#include "agent/auth.hpp"
#include "platform/process.hpp"
#include "platform/tcp_probe.hpp"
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

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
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
  options.trust_runner = [](const Command&) { return vemra::platform::CommandOutput{0, "", ""}; };
  const std::uint16_t agent_port = options.bind_port;
  vemra::agent::spawn_agent(*token, tally.port(), options);
  for (int i = 0; i < 300 && !can_connect(agent_port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds{20});

  const fs::path body = scratch / "body.xml";
  std::ofstream{body} << "<ENVELOPE><HEADER><TALLYREQUEST>Export</TALLYREQUEST></HEADER></ENVELOPE>";
  const std::string agent_url = "https://127.0.0.1:" + std::to_string(agent_port) + "/tally";
  const std::string tally_url = "http://127.0.0.1:" + std::to_string(tally.port()) + "/";

  std::printf("%-34s %12s %12s\n", "run", "req/s", "median ms");
  int failures = 0;
  auto show = [&](const std::string& name, const Figure& f) {
    std::printf("%-34s %12.1f %12.3f\n", name.c_str(), f.rps, f.median_ms);
    if (!f.error.empty()) {
      ++failures;
      std::fprintf(stderr, "%s: %s\n", name.c_str(), f.error.c_str());
    }
  };
  struct Row {
    std::string tool;
    int c;
    Figure agent, direct;
  };
  std::vector<Row> rows;
  for (int c : {1, 32}) {
    Row h{"h2load", c, h2load(agent_url, c, seconds, body, *token, false, scratch),
          h2load(tally_url, c, seconds, body, "", true, scratch)};
    show("h2load agent HTTP/2  c=" + std::to_string(c), h.agent);
    show("h2load tally HTTP/1.1 c=" + std::to_string(c), h.direct);
    rows.push_back(h);
    Row w{"wrk", c, wrk(agent_url, c, seconds, *token, scratch), wrk(tally_url, c, seconds, "", scratch)};
    show("wrk    agent HTTP/1.1 c=" + std::to_string(c), w.agent);
    show("wrk    tally HTTP/1.1 c=" + std::to_string(c), w.direct);
    rows.push_back(w);
  }
  std::printf("\n%-34s %12s %12s\n", "agent / direct", "req/s", "median");
  for (const auto& r : rows) {
    const std::string name = r.tool + " c=" + std::to_string(r.c);
    std::printf("%-34s %12.3f %12.3f\n", name.c_str(), r.direct.rps > 0 ? r.agent.rps / r.direct.rps : 0.0,
                r.direct.median_ms > 0 ? r.agent.median_ms / r.direct.median_ms : 0.0);
  }
  std::error_code ec;
  fs::remove_all(scratch, ec);
  std::fflush(stdout);
  std::_Exit(failures == 0 ? 0 : 1);  // the agent thread never ends by itself
}
