// A helper for the Windows process tests: prints each argument it was given
// (as the system's own parser splits its command line) in UTF-8, one per
// line with its length first, so that blanks and line breaks show. Options:
// --exit N ends with status N; --stderr TEXT writes TEXT to standard error;
// --bulk N writes N bytes to both outputs, interleaved; --connect PORT
// connects to 127.0.0.1:PORT and waits until the peer closes.
#include <cstdlib>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "support/probes/process_probes.hpp"

namespace {

using vemra::probes::StandardStream;
using vemra::probes::write_standard;

void connect_and_wait(unsigned short port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket{io};
  boost::system::error_code ec;
  socket.connect({boost::asio::ip::address_v4::loopback(), port}, ec);
  if (ec) std::exit(3);
  char c;
  socket.read_some(boost::asio::buffer(&c, 1), ec);  // returns when the peer closes
}

}  // namespace

int main() {
  const std::vector<std::string> args = vemra::probes::own_arguments();
  int status = 0;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool has_value = i + 1 < args.size();
    if (arg == "--exit" && has_value) {
      status = std::atoi(args[++i].c_str());
    } else if (arg == "--stderr" && has_value) {
      write_standard(StandardStream::Error, args[++i]);
    } else if (arg == "--bulk" && has_value) {
      const long n = std::atol(args[++i].c_str());
      const std::string block(4096, 'x');
      for (long done = 0; done < n; done += 4096) {
        write_standard(StandardStream::Output, block);
        write_standard(StandardStream::Error, block);
      }
    } else if (arg == "--connect" && has_value) {
      connect_and_wait(static_cast<unsigned short>(std::atoi(args[++i].c_str())));
    } else {
      write_standard(StandardStream::Output, std::to_string(arg.size()) + ":" + arg + "\n");
    }
  }
  return status;
}
