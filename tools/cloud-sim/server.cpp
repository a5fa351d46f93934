// The cloud simulator's server: accepting connections, queueing command
// lines and handing them to the current connection.
#include "cloud-sim/server.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/use_awaitable.hpp>

namespace vemra::cloud_sim {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using net::awaitable;
using net::use_awaitable;

// Each accepted socket gets a number and a plan and runs as its own coroutine, while pushed lines
// wait in two stores: tally_command lines in kept_ when redelivery is on, other non-empty lines in
// backlog_. deliver() moves from both into the current Outbox. It runs after a push, after an
// answer and when a session becomes current, so lines pushed while nobody is authenticated simply
// wait.
Server::Server(net::io_context& ioc, Options opts, std::optional<net::ssl::context> tls)
    : ioc_(ioc), opts_(std::move(opts)), tls_(std::move(tls)) {
  if (!opts_.registered.empty()) registered_ = load_registered(opts_.registered);
}

void Server::push_line(std::string line) {
  if (line.empty()) return;
  if (opts_.redeliver > 0) {
    const json j = json::parse(line, nullptr, false);
    if (j.is_object() && j.value("type", "") == "tally_command" && j.contains("command_id") &&
        j["command_id"].is_string()) {
      kept_.push_back(Kept{j["command_id"], std::move(line)});
      deliver();
      return;
    }
  }
  backlog_.push_back(parse_line(line));
  deliver();
}

awaitable<void> Server::listen() {
  tcp::acceptor acceptor{ioc_, {net::ip::make_address("127.0.0.1"), opts_.port}};
  emit({{"event", "listening"}, {"port", acceptor.local_endpoint().port()}, {"scheme", tls_ ? "wss" : "ws"}});
  for (;;) {
    tcp::socket socket = co_await acceptor.async_accept(use_awaitable);
    const std::size_t index = connections_++;
    // The last plan repeats once the list runs out: with two plans, connections 1, 2 and 3 get the
    // first, the second and the second. The list must hold an entry, because size() - 1 wraps at
    // zero.
    const std::string plan = opts_.plan[std::min(index, opts_.plan.size() - 1)];
    emit({{"event", "connected"}, {"connection", index + 1}, {"plan", plan}});
    if (plan == "refuse") {
      boost::system::error_code ec;
      socket.shutdown(tcp::socket::shutdown_both, ec);
      socket.close(ec);
      emit({{"event", "disconnected"}, {"connection", index + 1}});
      continue;
    }
    if (tls_) {
      start_tls(std::move(socket), index + 1, plan);
    } else {
      start_plain(std::move(socket), index + 1, plan);
    }
  }
}

std::string Server::fail_text(const std::string& reason) {
  return json{{"type", "auth_fail"}, {"reason", reason}}.dump();
}

std::string Server::challenge_text(const std::string& nonce) {
  return json{{"type", "challenge"}, {"nonce", nonce}}.dump();
}

std::string Server::auth_ok_text() { return R"({"type":"auth_ok"})"; }

std::string Server::reason_or(const std::string& fallback) const { return opts_.reason.value_or(fallback); }

void Server::deliver() {
  if (!current_ || current_->closed) return;
  while (!backlog_.empty()) {
    current_->items.push_back(std::move(backlog_.front()));
    backlog_.pop_front();
  }
  // `sent` belongs to one connection, so a command goes out once on each and again on the next if
  // still unanswered. With a limit of 2 and a, b, c kept, a and b are queued here; c follows when
  // one of them is answered.
  for (Kept& k : kept_) {
    if (current_->unanswered.size() >= opts_.redeliver) break;
    if (k.answered || current_->sent.contains(k.command_id)) continue;
    current_->sent.insert(k.command_id);
    current_->unanswered.insert(k.command_id);
    current_->items.push_back(Outgoing{Outgoing::Text, k.text});
    emit({{"event", "delivered"}, {"connection", current_->connection}, {"command_id", k.command_id}});
  }
  current_->notify();
}

void Server::answered(Outbox& box, const std::string& command_id) {
  if (opts_.redeliver == 0) return;
  // Entries that share this id are all marked, so one result finishes a repeated command.
  for (Kept& k : kept_)
    if (k.command_id == command_id) k.answered = true;
  box.unanswered.erase(command_id);
  deliver();
}

}  // namespace vemra::cloud_sim
