// Linux: the other user's sockets live in a forked child that has dropped
// to uid 65534. The test process has threads, so the child calls nothing
// but system calls after the fork (no allocation, no locks): everything it
// needs is prepared before. It reports to the parent with single bytes
// through a pipe.
#include "support/probes/other_user.hpp"

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>

namespace vemra::probes {
namespace {

namespace ip = boost::asio::ip;
using Clock = std::chrono::steady_clock;

// A socket address ready for the child.
struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_INET;
};

Address address_of(const ip::tcp::endpoint& endpoint) {
  Address a;
  std::memcpy(&a.storage, endpoint.data(), endpoint.size());
  a.length = static_cast<socklen_t>(endpoint.size());
  a.family = endpoint.address().is_v4() ? AF_INET : AF_INET6;
  return a;
}

// In the child: keeps only standard input, output and error and `keep`
// (moved to descriptor 3), so that none of the parent's sockets live on in
// it, then becomes the other user. False when that fails.
bool become_other_user(int keep) {
  if (::dup2(keep, 3) < 0) return false;
  if (::syscall(SYS_close_range, 4u, ~0u, 0u) != 0) {
    for (int fd = 4; fd < 65536; ++fd) ::close(fd);
  }
  return ::setgroups(0, nullptr) == 0 && ::setgid(OTHER_USER_ID) == 0 && ::setuid(OTHER_USER_ID) == 0;
}

void report(char c) { [[maybe_unused]] auto n = ::write(3, &c, 1); }

// Reads one report byte, waiting until `deadline`; 0 when none came.
char next_report(int fd, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return 0;
    char c = 0;
    if (::read(fd, &c, 1) == 1) return c;
    return 0;
  }
}

// Forks; in the child runs `body` (which must only make system calls) and
// ends it with its result. The parent gets the child's id and the read end
// of its reports.
template <typename Body>
std::pair<int, int> fork_other_user(Body body) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe: " + std::string{std::strerror(errno)});
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    throw std::runtime_error("fork: " + std::string{std::strerror(errno)});
  }
  if (pid == 0) {
    if (!become_other_user(pipe_fds[1])) ::_exit(3);
    ::_exit(body());
  }
  ::close(pipe_fds[1]);
  return {pid, pipe_fds[0]};
}

void end_child(int pid, int events) {
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  if (events >= 0) ::close(events);
}

}  // namespace

OtherUserListener::OtherUserListener(const std::string& address, std::string answer, std::uint16_t port)
    : address_(address) {
  const Address where = address_of(ip::tcp::endpoint{ip::make_address(address), port});
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " +
                            std::to_string(answer.size()) + "\r\nConnection: close\r\n\r\n" + answer;
  std::vector<char> buffer(64 * 1024);
  const auto [pid, events] = fork_other_user([&]() -> int {
    const int fd = ::socket(where.family, SOCK_STREAM, 0);
    if (fd < 0) return 4;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (where.family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&where.storage), where.length) != 0 || ::listen(fd, 64) != 0) {
      return 5;
    }
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
    const std::uint16_t bound_port = ntohs(where.family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                                                   : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
    report('p');
    report(static_cast<char>(bound_port >> 8));
    report(static_cast<char>(bound_port & 0xff));
    for (;;) {
      const int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) continue;
      report('c');
      const timeval limit{2, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      const ssize_t n = ::recv(c, buffer.data(), buffer.size(), 0);
      if (n >= 4 && std::memcmp(buffer.data(), "SYNC", 4) == 0) {
        report('s');
      } else if (n > 0) {
        report('r');
        [[maybe_unused]] auto sent = ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      }
      ::close(c);
    }
  });
  pid_ = pid;
  events_ = events;
  const auto deadline = Clock::now() + std::chrono::seconds{10};
  if (next_report(events_, deadline) != 'p') {
    end_child(pid_, events_);
    throw std::runtime_error("the other user's listener on " + address + " did not start");
  }
  const auto high = static_cast<unsigned char>(next_report(events_, deadline));
  const auto low = static_cast<unsigned char>(next_report(events_, deadline));
  port_ = static_cast<std::uint16_t>((high << 8) | low);
}

OtherUserListener::~OtherUserListener() { end_child(pid_, events_); }

OtherUserListener::Seen OtherUserListener::seen() {
  boost::asio::io_context ioc;
  ip::tcp::socket sync{ioc};
  sync.connect({ip::make_address(address_), port_});
  boost::asio::write(sync, boost::asio::buffer(std::string_view{"SYNC"}));
  const auto deadline = Clock::now() + std::chrono::seconds{10};
  for (;;) {
    const char c = next_report(events_, deadline);
    if (c == 0) throw std::runtime_error("the other user's listener did not answer");
    if (c == 's') break;
    if (c == 'c') ++seen_.connections;
    if (c == 'r') ++seen_.requests;
  }
  // The check's own connection was counted above.
  --seen_.connections;
  return seen_;
}

OtherUserClients::OtherUserClients(const ip::tcp::endpoint& endpoint, std::size_t count) : count_(count) {
  const Address where = address_of(endpoint);
  std::vector<pollfd> fds(count);
  const auto [pid, events] = fork_other_user([&]() -> int {
    for (auto& p : fds) {
      p.fd = ::socket(where.family, SOCK_STREAM, 0);
      p.events = POLLIN;
      if (p.fd < 0 || ::connect(p.fd, reinterpret_cast<const sockaddr*>(&where.storage), where.length) != 0) return 4;
    }
    report('o');
    // Each connection the server ends is reported once; nothing is sent.
    std::size_t open = fds.size();
    char byte;
    while (open > 0) {
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      for (auto& p : fds) {
        if (p.fd < 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        if (::recv(p.fd, &byte, 1, MSG_DONTWAIT) > 0) continue;
        ::close(p.fd);
        p.fd = -1;
        --open;
        report('x');
      }
    }
    for (;;) ::pause();
  });
  pid_ = pid;
  events_ = events;
  if (next_report(events_, Clock::now() + std::chrono::seconds{10}) != 'o') {
    end_child(pid_, events_);
    throw std::runtime_error("the other user's connections could not be made");
  }
}

OtherUserClients::~OtherUserClients() { end_child(pid_, events_); }

std::size_t OtherUserClients::ended_within(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (ended_ < count_ && next_report(events_, deadline) == 'x') ++ended_;
  return ended_;
}

}  // namespace vemra::probes
