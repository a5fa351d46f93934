// cloud-sim: a development stand-in for the cloud service. It accepts
// connector sessions over ws (or wss with a certificate), runs the
// challenge-response authentication with real Ed25519 verification, prints
// what the connector sends as JSON lines, and sends commands and scripted
// frames read as lines from a file or standard input, optionally sending
// every command without a result again on each new connection.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>

#include "cloud-sim/server.hpp"
#include "cloud-sim/sim_support.hpp"

namespace net = boost::asio;
namespace ssl = net::ssl;
using vemra::cloud_sim::Options;
using vemra::cloud_sim::Server;

namespace {

// Turns the command line into an Options value, builds an optional TLS context from it, and runs
// one Server on a single-threaded io_context. Two sources feed that context: the listening
// coroutine, and a detached thread that reads command lines and posts them one by one. Because the
// lines are posted and not passed by a direct call, push_line runs on the same thread as the
// connections, in the order the lines were read. Usage errors and unreadable certificate files end
// the process with status 2, a failure of the listener with status 1.
constexpr const char* k_help = R"(usage: cloud-sim [options]

Listens on 127.0.0.1 for connector sessions and prints, one JSON line each on
standard output: {"event":"listening","port":N,"scheme":"ws"|"wss"} first,
then every heartbeat and command_result exactly as received, and events
{"event":...} for connections, authentication outcomes, pongs, binary frames
and ends of connections. Diagnostics go to standard error.

Options:
  --port N            port to listen on (default 0: any free port)
  --cert FILE         PEM certificate chain; with --key, serve wss instead of ws
  --key FILE          PEM private key for --cert
  --registered FILE   registered connectors, one "connector_id pub_key" pair a
                      line: the id as in connector.id, a space, and the public
                      key in standard base64 (44 characters, the pub_key the
                      connector sends; `base64 -w0 connector.pub` gives it).
                      An id not listed, or listed with another key, is
                      answered with auth_fail "unknown connector"; without
                      this option every connector is accepted. The file is
                      read again at each authentication, so a connector can
                      be registered (the file replaced) while the simulator
                      runs; an empty file registers nobody
  --commands FILE     lines to send after authentication ("-" = standard
                      input, the default); see below
  --follow            keep reading the --commands file as it grows, like
                      `tail -f`, so a test can append lines to it while the
                      simulator runs
  --plan P1,P2,...    how to treat the 1st, 2nd, ... connection (the last entry
                      applies to every later one; default ok):
                        ok        challenge, verify the signature, auth_ok (or
                                  auth_fail "invalid signature")
                        close     ok, then close cleanly with a close frame
                        drop      ok, then drop the TCP connection
                        reject    answer auth with auth_fail
                        fail      send the challenge, then auth_fail whatever
                                  the signature
                        direct    answer auth with auth_ok, no challenge
                        twice     answer the challenge_response with a second
                                  challenge
                        ping      send a ping (empty payload) before the
                                  challenge
                        garbage   send a non-JSON text before the challenge
                        binary    send the challenge as a binary frame
                        closeframe  send a close frame instead of the challenge
                        hangup    drop the TCP connection after the auth message
                        silent    accept the WebSocket and never answer
                        refuse    drop the TCP connection before the WebSocket
                                  handshake
  --nonce TEXT        send this nonce instead of 32 random bytes in hex
  --reason TEXT       reason text of auth_fail (default depends on the case)
  --redeliver N       act as a cloud that re-delivers: tally_command lines are
                      kept until a command_result with their command_id comes
                      back; every authenticated connection is sent, in order,
                      each kept command that has no result yet, with at most
                      N of them unanswered at a time, and each sending prints
                      {"event":"delivered","connection":C,"command_id":ID}
  --digest            print each command_result larger than 64 KiB as
                      {"event":"command_result","command_id":ID,"status":S,
                      "bytes":N,"sha256":HEX} instead of its text; such a
                      message is read piece by piece and never held whole,
                      so results of hundreds of MB can be received (the
                      read limit is raised to 1 GiB) and checked
  --help              this text

Lines of --commands are queued and sent, in order, to the most recently
authenticated connection (held until one exists). A line holding a JSON object
with the key "sim" is a directive:
  {"sim":"ping","payload":"x"}     send a ping frame
  {"sim":"binary","payload":"x"}   send a binary frame
  {"sim":"challenge"}              send a fresh challenge
  {"sim":"close","reason":"x"}     close cleanly with a close frame
  {"sim":"drop"}                   drop the TCP connection
  {"sim":"sleep","ms":N}           wait before the next line
Any other non-empty line (a tally_command, or garbage) is sent verbatim as a
text frame.

Example: start it, then point a connector at it with config.toml in the
connector's data directory (legacy_https off keeps port 9100 free):

  cloud-sim --port 8765 --commands commands.txt
  # config.toml
  cloud_url = "ws://127.0.0.1:8765/ws/connector"
  legacy_https = false

with commands.txt holding, for example:

  {"type":"tally_command","command_id":"c1","action":"list","company":"Alpha","xml":"<ENVELOPE/>","idempotency_key":"k1"}
  {"sim":"sleep","ms":1000}
  {"sim":"close","reason":"bye"}
)";

// Empty items are dropped, so "ok,,drop" gives {"ok","drop"} and the entries after a gap move up
// one connection. An empty text or a lone separator gives an empty vector, which the caller has to
// handle.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::stringstream ss{text};
  std::string item;
  while (std::getline(ss, item, sep))
    if (!item.empty()) out.push_back(item);
  return out;
}

// Works from left to right, so a repeated option keeps its last value, and --help ends the process
// as soon as it is reached. Checks that involve more than one option wait until the loop is done,
// which lets the options come in any order.
Options parse_args(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Moves the loop's own index on to the value, so the loop's ++i then steps past it: for
    // "--port 8765" with i at 1 it returns argv[2] and leaves i at 2. Call it once per option, as
    // a second call would consume the next argument. The value is taken as it stands, even when it
    // begins with "--".
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "cloud-sim: " << a << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      std::cout << k_help;
      std::exit(0);
    } else if (a == "--port") {
      o.port = static_cast<unsigned short>(std::stoi(value()));
    } else if (a == "--cert") {
      o.cert = value();
    } else if (a == "--key") {
      o.key = value();
    } else if (a == "--registered") {
      o.registered = value();
    } else if (a == "--commands") {
      o.commands = value();
    } else if (a == "--follow") {
      o.follow = true;
    } else if (a == "--digest") {
      o.digest = true;
    } else if (a == "--plan") {
      o.plan = split(value(), ',');
      // "--plan ," splits into nothing. The last entry stands for the later connections, so the
      // list must hold at least one.
      if (o.plan.empty()) o.plan = {"ok"};
    } else if (a == "--nonce") {
      o.nonce = value();
    } else if (a == "--reason") {
      o.reason = value();
    } else if (a == "--redeliver") {
      o.redeliver = static_cast<std::size_t>(std::stoul(value()));
    } else {
      std::cerr << "cloud-sim: unknown option " << a << " (see --help)\n";
      std::exit(2);
    }
  }
  // Names a plan may use. Server::converse compares plan strings one by one and treats a name it
  // doesn't recognise like "ok", so a misspelt entry has to be stopped here. A new plan needs an
  // entry in this list as well as the code that acts on it.
  static const std::vector<std::string> known{"ok",      "close",  "drop",    "reject",     "fail",
                                              "direct",  "twice",  "ping",    "garbage",    "binary",
                                              "hangup",  "silent", "refuse",  "closeframe"};
  for (const auto& p : o.plan) {
    if (std::find(known.begin(), known.end(), p) == known.end()) {
      std::cerr << "cloud-sim: unknown plan entry " << p << " (see --help)\n";
      std::exit(2);
    }
  }
  // The two sides differ exactly when one option is given without the other. main relies on this:
  // it tests cert alone before loading both files.
  if (o.cert.empty() != o.key.empty()) {
    std::cerr << "cloud-sim: --cert and --key go together\n";
    std::exit(2);
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  Options opts = parse_args(argc, argv);
  // Stays empty when no certificate is given, which means plain ws.
  std::optional<ssl::context> tls;
  if (!opts.cert.empty()) {
    tls.emplace(ssl::context::tls_server);
    try {
      tls->use_certificate_chain_file(opts.cert);
      tls->use_private_key_file(opts.key, ssl::context::pem);
    } catch (const std::exception& e) {
      std::cerr << "cloud-sim: cannot load certificate or key: " << e.what() << "\n";
      return 2;
    }
  }
  // The hint of 1 promises that a single thread runs this context. Server's state has no locks and
  // depends on that, so other threads must post work here and not call the server directly.
  net::io_context ioc{1};
  Server server{ioc, opts, std::move(tls)};
  // Keeps run() from returning when nothing is pending, since the reader thread may still post a
  // line later.
  auto guard = net::make_work_guard(ioc);

  // Lines are read on their own thread and handed to the io_context; the end
  // of the input stops nothing, so a test may close the pipe early.
  std::thread reader{[&ioc, &server, path = opts.commands, follow = opts.follow] {
    std::ifstream file;
    std::istream* in = &std::cin;
    if (path != "-") {
      file.open(path);
      // An unreadable file ends only this thread; the server goes on accepting connections, with
      // no lines to send.
      if (!file) {
        std::cerr << "cloud-sim: cannot read " << path << "\n";
        return;
      }
      in = &file;
    }
    std::string line;
    // --follow has no effect on standard input, where getline already blocks until more arrives.
    // In this branch a last line without a newline is still sent, unlike in the follow loop below.
    if (!follow || path == "-") {
      while (std::getline(*in, line)) net::post(ioc, [&server, line] { server.push_line(line); });
      return;
    }
    // At the end of the file, wait for more; a line is only taken once its
    // newline has been written.
    for (;;) {
      // Reads by character because getline would hand over a half-written line at the end of the
      // file. If the file ends in {"sim": for now, those characters stay in `line` and the rest is
      // appended once it is written.
      const int c = in->get();
      if (c == std::char_traits<char>::eof()) {
        // Reaching the end sets the stream's eof and fail bits, and get() would keep failing until
        // they are cleared.
        in->clear();
        std::this_thread::sleep_for(std::chrono::milliseconds{10});
      } else if (c == '\n') {
        // The lambda captures a copy, so clearing `line` right after doesn't touch the text still
        // waiting on the io_context.
        net::post(ioc, [&server, line] { server.push_line(line); });
        line.clear();
      } else {
        line += static_cast<char>(c);
      }
    }
  }};
  // The thread may sit in a blocking read or follow a file for ever, so joining could hang, and
  // destroying a std::thread that is still joinable terminates the program.
  reader.detach();

  // The handler gets a null pointer when the coroutine finishes normally. After an exception it
  // must end the process itself, because the work guard would keep run() going with nobody
  // listening.
  net::co_spawn(ioc, server.listen(), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      std::cerr << "cloud-sim: " << ex.what() << "\n";
      std::exit(1);
    }
  });
  ioc.run();
  return 0;
}
