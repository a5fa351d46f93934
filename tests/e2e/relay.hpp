// A TCP relay on a free loopback port that can freeze: its connections stay
// open but nothing more passes in either direction, as on a path that died
// without a close (a sleeping laptop, a NAT that forgot the flow).
#pragma once

#include <array>
#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

namespace vemra::test {

class Relay {
 public:
  explicit Relay(std::uint16_t target_port) : target_port_(target_port) {
    accept_next();
    thread_ = std::thread{[this] { ctx_.run(); }};
  }
  ~Relay() {
    ctx_.stop();
    thread_.join();
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::size_t connections() const { return accepted_; }

  // The connections open now pass nothing more; later ones are relayed.
  void freeze() {
    std::promise<void> done;
    boost::asio::post(ctx_, [&] {
      for (auto& p : pairs_) p->frozen = true;
      done.set_value();
    });
    done.get_future().wait();
  }

 private:
  using tcp = boost::asio::ip::tcp;
  struct Pair {
    explicit Pair(boost::asio::io_context& ctx) : client(ctx), server(ctx) {}
    tcp::socket client;
    tcp::socket server;
    bool frozen = false;
  };

  void accept_next() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket client) {
      if (ec) return;
      ++accepted_;
      auto pair = std::make_shared<Pair>(ctx_);
      pair->client = std::move(client);
      pair->server.connect({boost::asio::ip::address_v4::loopback(), target_port_}, ec);
      if (!ec) {
        pairs_.push_back(pair);
        pump(pair, pair->client, pair->server);
        pump(pair, pair->server, pair->client);
      }
      accept_next();
    });
  }

  // Copies `from` to `to` until either side ends or the pair freezes; a
  // frozen pair's data is dropped and nothing more is read.
  void pump(std::shared_ptr<Pair> pair, tcp::socket& from, tcp::socket& to) {
    auto buffer = std::make_shared<std::array<char, 16384>>();
    from.async_read_some(boost::asio::buffer(*buffer), [this, pair, &from, &to, buffer](boost::system::error_code ec,
                                                                                        std::size_t n) {
      if (pair->frozen) return;
      if (ec) {
        boost::system::error_code ignored;
        to.shutdown(tcp::socket::shutdown_send, ignored);
        return;
      }
      boost::asio::async_write(to, boost::asio::buffer(buffer->data(), n),
                               [this, pair, &from, &to, buffer](boost::system::error_code wec, std::size_t) {
                                 if (!wec) pump(pair, from, to);
                               });
    });
  }

  boost::asio::io_context ctx_;
  tcp::acceptor acceptor_{ctx_, {boost::asio::ip::address_v4::loopback(), 0}};
  std::uint16_t target_port_;
  std::atomic<std::size_t> accepted_{0};
  std::vector<std::shared_ptr<Pair>> pairs_;  // kept open, frozen or not
  std::thread thread_;
};

}  // namespace vemra::test
