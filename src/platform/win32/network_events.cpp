// Windows: unicast address and route notifications from the IP helper, and
// sleep from the gap between the tick count (which counts suspended time)
// and the unbiased interrupt time (which does not), read every few seconds.
#include "platform/network_events.hpp"

#include <winsock2.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "platform/win32/handle.hpp"
#include "platform/win32/utf.hpp"

namespace vemra::platform {
namespace {

std::chrono::nanoseconds sleep_gap() {
  ULONGLONG unbiased = 0;  // 100 ns units
  ::QueryUnbiasedInterruptTime(&unbiased);
  const auto with_sleep = std::chrono::milliseconds{static_cast<long long>(::GetTickCount64())};
  return with_sleep - std::chrono::nanoseconds{static_cast<long long>(unbiased) * 100};
}

// Loopback and link-local addresses come and go with interfaces that cannot
// reach the cloud service by themselves.
bool reaches_beyond_the_link(const SOCKADDR_INET& a) {
  if (a.si_family == AF_INET) {
    const auto* b = reinterpret_cast<const unsigned char*>(&a.Ipv4.sin_addr);
    return b[0] != 127 && !(b[0] == 169 && b[1] == 254);
  }
  if (a.si_family == AF_INET6) {
    const auto* b = reinterpret_cast<const unsigned char*>(&a.Ipv6.sin6_addr);
    static constexpr unsigned char k_loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const bool loopback = std::equal(b, b + 16, k_loopback);
    return !loopback && !(b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
  }
  return false;
}

class WindowsNetworkEvents final : public NetworkEvents {
 public:
  explicit WindowsNetworkEvents(Handler handler)
      : handler_(std::move(handler)), stop_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    if (!stop_.valid()) throw std::runtime_error("event: " + win32::last_error_text());
    // Either notification may be missing (wine lacks some); the other and
    // the sleep check still work.
    ::NotifyUnicastIpAddressChange(AF_UNSPEC, &WindowsNetworkEvents::on_address, this, FALSE, &address_notify_);
    ::NotifyRouteChange2(AF_UNSPEC, &WindowsNetworkEvents::on_route, this, FALSE, &route_notify_);
    thread_ = std::thread{[this] { watch_sleep(); }};
  }

  ~WindowsNetworkEvents() override {
    // Cancelling waits for callbacks already running.
    if (address_notify_ != nullptr) ::CancelMibChangeNotify2(address_notify_);
    if (route_notify_ != nullptr) ::CancelMibChangeNotify2(route_notify_);
    ::SetEvent(stop_.get());
    thread_.join();
  }

 private:
  static void CALLBACK on_address(PVOID self, PMIB_UNICASTIPADDRESS_ROW row, MIB_NOTIFICATION_TYPE type) {
    if (type == MibAddInstance && row != nullptr && reaches_beyond_the_link(row->Address)) {
      static_cast<WindowsNetworkEvents*>(self)->handler_("a network address was added");
    }
  }

  static void CALLBACK on_route(PVOID self, PMIB_IPFORWARD_ROW2 row, MIB_NOTIFICATION_TYPE type) {
    if (type == MibAddInstance && row != nullptr && row->DestinationPrefix.PrefixLength == 0) {
      static_cast<WindowsNetworkEvents*>(self)->handler_("a default route was added");
    }
  }

  void watch_sleep() {
    auto gap = sleep_gap();
    const auto interval = static_cast<DWORD>(std::chrono::milliseconds{SLEEP_CHECK_INTERVAL}.count());
    while (::WaitForSingleObject(stop_.get(), interval) == WAIT_TIMEOUT) {
      const auto now_gap = sleep_gap();
      if (slept_between(gap, now_gap)) handler_("the system resumed from sleep");
      gap = now_gap;
    }
  }

  Handler handler_;
  win32::Handle stop_;
  HANDLE address_notify_ = nullptr;
  HANDLE route_notify_ = nullptr;
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<NetworkEvents>> NetworkEvents::start(Handler handler) {
  try {
    return std::unique_ptr<NetworkEvents>{std::make_unique<WindowsNetworkEvents>(std::move(handler))};
  } catch (const std::exception& e) {
    return Error{std::string{"network watch: "} + e.what()};
  }
}

}  // namespace vemra::platform
