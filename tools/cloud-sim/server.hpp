// The cloud simulator's server: it accepts connections, runs each through its
// plan and the authentication, and sends queued lines to the most recently
// authenticated one. The conversation is a set of templates over the
// WebSocket stream type, defined in server_impl.hpp and compiled by the
// serve_*.cpp files, each for one stream type.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>  // before Asio's awaitable.hpp, which uses std::exchange without it
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "cloud-sim/sim_support.hpp"

namespace vemra::cloud_sim {

class Server {
 public:
  Server(boost::asio::io_context& ioc, Options opts, std::optional<boost::asio::ssl::context> tls);

  // Called on the io_context with each line read from the commands source.
  void push_line(std::string line);

  boost::asio::awaitable<void> listen();

 private:
  // Each builds the stream for an accepted socket and starts its run, in a
  // file of its own stream type, so that no file compiles both types.
  void start_plain(boost::asio::ip::tcp::socket socket, std::size_t n, std::string plan);
  void start_tls(boost::asio::ip::tcp::socket socket, std::size_t n, std::string plan);

  template <typename Ws>
  boost::asio::awaitable<void> run_plain(std::shared_ptr<Ws> ws, std::size_t n, std::string plan);
  template <typename Ws>
  boost::asio::awaitable<void> run_tls(std::shared_ptr<Ws> ws, std::size_t n, std::string plan);

  template <typename Ws>
  static void drop(Ws& ws);
  template <typename Ws>
  static boost::asio::awaitable<std::string> read_text(Ws& ws);
  template <typename Ws>
  static boost::asio::awaitable<void> send(Ws& ws, std::string text, bool binary = false);

  // Message texts are built outside the coroutines: GCC 12 mishandles
  // braced JSON initialisers inside co_await expressions.
  static std::string fail_text(const std::string& reason);
  static std::string challenge_text(const std::string& nonce);
  static std::string auth_ok_text();

  std::string reason_or(const std::string& fallback) const;

  template <typename Ws>
  static boost::asio::awaitable<void> end_auth(std::shared_ptr<Ws> ws, std::size_t n, std::string reason);
  template <typename Ws>
  boost::asio::awaitable<void> converse(std::shared_ptr<Ws> ws, std::size_t n, const std::string& plan);
  template <typename Ws>
  boost::asio::awaitable<void> run_authenticated(std::shared_ptr<Ws> ws, std::size_t n, std::string nonce);

  // Reads one message piece by piece. Up to DIGEST_WHOLE bytes it is kept
  // whole in `whole` and nothing is returned; a longer one is hashed as
  // it arrives, and only its first bytes are kept to name it.
  static constexpr std::size_t DIGEST_WHOLE = 64 * 1024;
  template <typename Ws>
  static boost::asio::awaitable<std::optional<json>> read_digested(Ws& ws, boost::beast::flat_buffer& whole,
                                                                   boost::beast::error_code& ec);

  template <typename Ws>
  boost::asio::awaitable<void> write_loop(std::shared_ptr<Ws> ws, std::shared_ptr<Outbox> box);

  // Moves queued lines to the current connection, then tops its kept
  // commands up to the --redeliver limit.
  void deliver();

  // A command_result ends a kept command for good and frees its place.
  void answered(Outbox& box, const std::string& command_id);

  // A tally_command kept under --redeliver until its result arrives.
  struct Kept {
    std::string command_id;
    std::string text;
    bool answered = false;
  };

  boost::asio::io_context& ioc_;
  Options opts_;
  std::optional<boost::asio::ssl::context> tls_;
  std::map<std::string, std::string> registered_;
  std::deque<Outgoing> backlog_;
  std::vector<Kept> kept_;
  std::shared_ptr<Outbox> current_;
  std::size_t connections_ = 0;
};

}  // namespace vemra::cloud_sim
