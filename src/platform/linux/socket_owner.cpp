// Linux: the owner of a loopback client's socket, or of a listener, asked of
// the kernel with one sock_diag (NETLINK_SOCK_DIAG, INET_DIAG) request for
// exactly that socket. The kernel looks the socket up in its hash tables and
// answers with the uid it was created under, so the cost does not grow with
// the number of open sockets, unlike reading and parsing all of
// /proc/net/tcp and tcp6.
#include "platform/socket_owner.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/linux/fd.hpp"

namespace vemra::platform {
namespace {

namespace ip = boost::asio::ip;

// A connection request not yet accepted (the kernel's TCP_NEW_SYN_RECV, which
// the C library's list of states lacks).
constexpr int k_new_syn_recv = 12;

// Addresses as the kernel's inet_diag_sockid holds them: four 32-bit words in
// network byte order, IPv4 in the first.
void put_address(const ip::address& a, __be32 (&out)[4]) {
  std::memset(out, 0, sizeof out);
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    std::memcpy(out, b.data(), b.size());
  } else {
    const auto b = a.to_v6().to_bytes();
    std::memcpy(out, b.data(), b.size());
  }
}

// The socket the kernel found, if any.
struct Found {
  bool found = false;
  std::uint8_t state = 0;
  std::uint16_t own_port = 0;   // network byte order
  std::uint16_t peer_port = 0;  // network byte order
  std::uint32_t uid = 0;
  std::uint32_t inode = 0;
};

// Asks for the socket whose own end is `socket_end` and whose peer is
// `peer_end` (both of `family`): the kernel looks it up as it would for a
// segment from `peer_end` to `socket_end`, so with no such connection it
// answers with the listener that segment would reach. nullopt when the
// kernel could not be asked.
std::optional<Found> query(int family, const ip::tcp::endpoint& socket_end, const ip::tcp::endpoint& peer_end) {
  Fd fd{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  if (fd.get() < 0) return std::nullopt;
  // The kernel answers at once; the limit only guards against a lost reply.
  const timeval limit{1, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  struct {
    nlmsghdr header;
    inet_diag_req_v2 req;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = 1;
  request.req.sdiag_family = static_cast<std::uint8_t>(family);
  request.req.sdiag_protocol = IPPROTO_TCP;
  request.req.idiag_states = ~0u;
  request.req.id.idiag_sport = htons(socket_end.port());
  request.req.id.idiag_dport = htons(peer_end.port());
  put_address(socket_end.address(), request.req.id.idiag_src);
  put_address(peer_end.address(), request.req.id.idiag_dst);
  request.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof request)) {
    return std::nullopt;
  }
  alignas(nlmsghdr) std::array<char, 8192> reply;
  const ssize_t n = ::recv(fd.get(), reply.data(), reply.size(), 0);
  if (n < 0) return std::nullopt;
  int left = static_cast<int>(n);
  // NLMSG_OK compares the header's unsigned length with the signed count
  // the kernel's own examples use; clang reports that where the macro is used.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
  for (auto* h = reinterpret_cast<nlmsghdr*>(reply.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
#pragma GCC diagnostic pop
    if (h->nlmsg_type == NLMSG_ERROR) {
      const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
      // ENOENT: no such socket. Anything else: the question went unanswered.
      if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) && err->error == -ENOENT) return Found{};
      return std::nullopt;
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    return Found{true, msg->idiag_state, msg->id.idiag_sport, msg->id.idiag_dport, msg->idiag_uid, msg->idiag_inode};
  }
  return std::nullopt;
}

int family_of(const ip::address& a) { return a.is_v4() ? AF_INET : AF_INET6; }

// The listener a connection to `endpoint` would reach: no connection comes
// from the unspecified address and port 0, so the kernel answers with the
// listener it would choose for a real one (the most specific address, a
// dual-stack socket for IPv4).
std::optional<Found> listener_at(const ip::tcp::endpoint& endpoint) {
  const ip::address any = endpoint.address().is_v4() ? ip::address{ip::address_v4::any()}
                                                     : ip::address{ip::address_v6::any()};
  return query(family_of(endpoint.address()), endpoint, ip::tcp::endpoint{any, 0});
}

// The command name (/proc/PID/comm) of a process holding the socket with
// `inode`; only processes whose descriptors this user may read are seen.
std::string holder_of_socket(std::uint32_t inode) {
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  std::error_code ec;
  for (std::filesystem::directory_iterator proc{"/proc", ec}, end; !ec && proc != end; proc.increment(ec)) {
    const std::string pid = proc->path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code fd_ec;
    for (std::filesystem::directory_iterator fd{proc->path() / "fd", fd_ec}, fd_end; !fd_ec && fd != fd_end;
         fd.increment(fd_ec)) {
      std::error_code link_ec;
      if (std::filesystem::read_symlink(fd->path(), link_ec).string() != wanted || link_ec) continue;
      std::ifstream comm{proc->path() / "comm"};
      std::string name;
      std::getline(comm, name);
      return name;
    }
  }
  return {};
}

}  // namespace

std::optional<bool> peer_is_same_user(const ip::tcp::endpoint& local, const ip::tcp::endpoint& remote) {
  // The client's socket has the client's address as its own end. The kernel
  // matches IPv4 connections across families: an IPv4 lookup finds an IPv6
  // socket that dialled a v4-mapped address, and a v4-mapped IPv6 lookup (a
  // dual-stack listener's view) finds an IPv4 socket.
  const auto found = query(family_of(remote.address()), remote, local);
  if (!found || !found->found) return std::nullopt;
  // The lookup falls back to a listener on the same port when no connection
  // matches, and sockets in TIME_WAIT or half-open requests have no owner:
  // none of those is the client.
  if (found->state == TCP_LISTEN || found->state == TCP_TIME_WAIT || found->state == k_new_syn_recv ||
      found->own_port != htons(remote.port()) || found->peer_port != htons(local.port())) {
    return std::nullopt;
  }
  return found->uid == ::geteuid();
}

ListenerOwner listener_owner(const ip::tcp::endpoint& endpoint) {
  const auto found = listener_at(endpoint);
  if (!found) return ListenerOwner::unknown;
  if (!found->found || found->state != TCP_LISTEN) return ListenerOwner::none;
  return found->uid == ::geteuid() ? ListenerOwner::ours : ListenerOwner::other_user;
}

std::string listener_program(const ip::tcp::endpoint& endpoint) {
  const auto found = listener_at(endpoint);
  if (!found || !found->found || found->state != TCP_LISTEN || found->inode == 0) return {};
  return holder_of_socket(found->inode);
}

}  // namespace vemra::platform
