// Linux: address and route changes from rtnetlink, and sleep from the gap
// between CLOCK_BOOTTIME (which counts suspended time) and CLOCK_MONOTONIC
// (which does not), read every few seconds.
#include "platform/network_events.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/linux/fd.hpp"

namespace vemra::platform {
namespace {

std::chrono::nanoseconds clock_now(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return std::chrono::seconds{ts.tv_sec} + std::chrono::nanoseconds{ts.tv_nsec};
}

std::chrono::nanoseconds sleep_gap() { return clock_now(CLOCK_BOOTTIME) - clock_now(CLOCK_MONOTONIC); }

// The first change in a batch of rtnetlink messages that may bring the
// network back: a global address, or a default route in the main table.
// Loopback and link-local addresses come and go with interfaces that cannot
// reach the cloud service by themselves.
// NLMSG_OK and NLMSG_NEXT, without the macros' comparison of a signed length
// with the unsigned one in the header.
bool whole_message(const nlmsghdr* h, std::size_t left) {
  return left >= sizeof(nlmsghdr) && h->nlmsg_len >= sizeof(nlmsghdr) && h->nlmsg_len <= left;
}
const nlmsghdr* next_message(const nlmsghdr* h, std::size_t& left) {
  const std::size_t step = NLMSG_ALIGN(h->nlmsg_len);
  left = step < left ? left - step : 0;
  return reinterpret_cast<const nlmsghdr*>(reinterpret_cast<const char*>(h) + step);
}

std::optional<std::string> reason_in(const char* data, std::size_t size) {
  std::size_t left = size;
  for (auto* h = reinterpret_cast<const nlmsghdr*>(data); whole_message(h, left); h = next_message(h, left)) {
    if (h->nlmsg_type == RTM_NEWADDR && h->nlmsg_len >= NLMSG_LENGTH(sizeof(ifaddrmsg))) {
      const auto* a = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
      if (a->ifa_scope == RT_SCOPE_UNIVERSE) return std::string{"a network address was added"};
    } else if (h->nlmsg_type == RTM_NEWROUTE && h->nlmsg_len >= NLMSG_LENGTH(sizeof(rtmsg))) {
      const auto* r = static_cast<const rtmsg*>(NLMSG_DATA(h));
      if (r->rtm_dst_len == 0 && r->rtm_table == RT_TABLE_MAIN && r->rtm_type == RTN_UNICAST) {
        return std::string{"a default route was added"};
      }
    }
  }
  return std::nullopt;
}

class LinuxNetworkEvents final : public NetworkEvents {
 public:
  LinuxNetworkEvents(Fd netlink, Fd stop, Handler handler)
      : netlink_(std::move(netlink)), stop_(std::move(stop)), handler_(std::move(handler)) {
    thread_ = std::thread{[this] { run(); }};
  }

  ~LinuxNetworkEvents() override {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(stop_.get(), &one, sizeof one);
    thread_.join();
  }

 private:
  void run() {
    auto gap = sleep_gap();
    auto next_check = clock_now(CLOCK_MONOTONIC) + SLEEP_CHECK_INTERVAL;
    std::array<char, 16384> buffer;
    for (;;) {
      std::array<pollfd, 2> fds{{{stop_.get(), POLLIN, 0}, {netlink_.get(), POLLIN, 0}}};
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_check - clock_now(CLOCK_MONOTONIC));
      const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(wait.count(), 0)));
      if (ready < 0 && errno != EINTR) return;
      if (fds[0].revents != 0) return;
      if (fds[1].revents & POLLIN) {
        const ssize_t n = ::recv(netlink_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n > 0) {
          if (auto reason = reason_in(buffer.data(), static_cast<std::size_t>(n))) handler_(std::move(*reason));
        } else if (n < 0 && errno == ENOBUFS) {
          // Messages were dropped under a burst of changes: one of them
          // may have been the one that mattered.
          handler_("the network configuration changed");
        }
      }
      if (clock_now(CLOCK_MONOTONIC) >= next_check) {
        const auto now_gap = sleep_gap();
        if (slept_between(gap, now_gap)) handler_("the system resumed from sleep");
        gap = now_gap;
        next_check = clock_now(CLOCK_MONOTONIC) + SLEEP_CHECK_INTERVAL;
      }
    }
  }

  Fd netlink_;
  Fd stop_;
  Handler handler_;
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<NetworkEvents>> NetworkEvents::start(Handler handler) {
  Fd netlink{::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)};
  if (netlink.get() < 0) return Error{std::string{"rtnetlink socket: "} + std::strerror(errno)};
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (::bind(netlink.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return Error{std::string{"rtnetlink groups: "} + std::strerror(errno)};
  }
  Fd stop{::eventfd(0, EFD_CLOEXEC)};
  if (stop.get() < 0) return Error{std::string{"eventfd: "} + std::strerror(errno)};
  try {
    return std::unique_ptr<NetworkEvents>{
        std::make_unique<LinuxNetworkEvents>(std::move(netlink), std::move(stop), std::move(handler))};
  } catch (const std::system_error& e) {
    return Error{std::string{"network watch thread: "} + e.what()};
  }
}

}  // namespace vemra::platform
