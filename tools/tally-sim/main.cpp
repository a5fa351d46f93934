// tally-sim: a stand-in for Tally Prime's XML/HTTP gateway (see --help).
#include <cstdio>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>

#include "platform/platform.hpp"

#include "tally-sim/http_server.hpp"
#include "tally-sim/sim.hpp"

// Runs the simulator until a termination signal. The arguments become options, the log goes to a
// file or standard output, and the server's connection threads log and answer requests while this
// thread waits on a future that the signal handler fulfils. The exit code is 0 for help or a clean
// stop, 2 for bad arguments or a log that cannot be opened, and 1 when an exception ends the run.
int main(int argc, char** argv) {
  using namespace vemra::tally_sim;
  const ParsedArgs parsed = parse_args(std::vector<std::string>(argv + 1, argv + argc));
  if (parsed.help) {
    std::cout << HELP_TEXT;
    return 0;
  }
  if (parsed.error) {
    std::cerr << "tally-sim: " << *parsed.error << "\n";
    return 2;
  }
  const Options options = parsed.options;

  std::ofstream log_file;
  if (options.log_file) {
    log_file.open(*options.log_file, std::ios::app);
    if (!log_file) {
      std::cerr << "tally-sim: cannot open log file " << *options.log_file << "\n";
      return 2;
    }
  }
  std::ostream& log = options.log_file ? static_cast<std::ostream&>(log_file) : std::cout;
  std::mutex log_mu;
  std::size_t count = 0;

  // A termination request (SIGINT or SIGTERM, Ctrl-C) stops the server
  // cleanly. Set up before any other thread starts.
  std::promise<void> stop_requested;
  auto stop = stop_requested.get_future();
  vemra::platform::handle_termination_signals([&stop_requested](int) { stop_requested.set_value(); });

  try {
    // Built last and so destroyed first, before the log, mutex and counter its handler refers to.
    HttpServer server(
        [&](const Request& req) {
          {
            std::lock_guard lock{log_mu};
            // Connection threads share the counter and the stream; the lock keeps the numbers in
            // line order.
            log << log_line(++count, req, options.log_body) << std::endl;
          }
          return answer(options, req);
        },
        options.port, options.host, /*keep_requests=*/false);
    std::cout << "listening on " << options.host << ":" << server.port() << std::endl;
    stop.wait();
    server.stop();
  } catch (const std::exception& e) {
    std::cerr << "tally-sim: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
