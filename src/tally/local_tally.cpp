// The per-port record of refused listeners.
#include "tally/local_tally.hpp"

#include <utility>

namespace vemra::tally {
namespace {

// Every owner but other_session reads as another user, including unknown.
std::string whose(platform::ListenerOwner owner) {
  return owner == platform::ListenerOwner::other_session ? "a program in another session of this computer"
                                                         : "another user of this computer";
}

std::string endpoint_text(const boost::asio::ip::address& address, std::uint16_t port) {
  const std::string a = address.to_string();
  // An IPv6 address is bracketed to keep its colons apart from the port's: ::1 and 9000 give
  // [::1]:9000.
  return (address.is_v6() ? "[" + a + "]" : a) + ":" + std::to_string(port);
}

}  // namespace

std::string notice_text(const ListenerNotice& notice) {
  const std::string port = "Tally port " + std::to_string(notice.port) + ": ";
  switch (notice.kind) {
    case ListenerNotice::Kind::refusing:
      return port + "the listener on " + endpoint_text(notice.address, notice.port) + " belongs to " +
             whose(notice.owner) +
             "; the connector does not use it, so that nothing is sent to someone else's Tally. Each user needs a "
             "Tally port of their own: set tally_port in config.toml to the port of your Tally's XML/HTTP gateway";
    case ListenerNotice::Kind::accepting_again:
      return port + "the listener of " + whose(notice.owner) + " is no longer in the way";
    case ListenerNotice::Kind::owner_unknown:
      return port + "the owner of the listener on " + endpoint_text(notice.address, notice.port) +
             " could not be read; it is used as Tally";
  }
  // Reached only when kind holds none of the three enumerators; the line is then just the port
  // prefix.
  return port;
}

void ListenerRefusals::set_sink(Sink sink) {
  std::lock_guard lock(mutex_);
  // The new sink gets later notices only; refusals already recorded are not replayed to it.
  sink_ = std::move(sink);
}

std::optional<ListenerNotice> ListenerRefusals::probe_ended(std::uint16_t port,
                                                            const std::optional<Refusal>& refused) {
  std::lock_guard lock(mutex_);
  const auto it = refusing_.find(port);
  std::optional<ListenerNotice> notice;
  if (refused) {
    // Only the owner is compared, so the same owner's listener at another address stays silent. On
    // port 9000, probes ending in other_user, other_user, other_session, none give refusing,
    // nothing, refusing, accepting_again.
    if (it != refusing_.end() && it->second == refused->owner) return std::nullopt;
    refusing_[port] = refused->owner;
    notice = ListenerNotice{ListenerNotice::Kind::refusing, port, refused->address, refused->owner};
  } else {
    if (it == refusing_.end()) return std::nullopt;
    // The owner is copied out before the erase below, which invalidates the iterator.
    notice = ListenerNotice{ListenerNotice::Kind::accepting_again, port, {}, it->second};
    refusing_.erase(it);
  }
  // Both branches that get here have filled the notice. Calling under the lock keeps the sink's
  // order equal to the order of the state changes.
  if (sink_) sink_(*notice);
  return notice;
}

void ListenerRefusals::owner_unknown(std::uint16_t port, const boost::asio::ip::address& address) {
  // Guards sink_ against a concurrent set_sink; refusing_ is left alone, so this never affects
  // what probe_ended reports.
  std::lock_guard lock(mutex_);
  if (sink_) sink_(ListenerNotice{ListenerNotice::Kind::owner_unknown, port, address, platform::ListenerOwner::unknown});
}

ListenerRefusals& process_listener_refusals() {
  static ListenerRefusals refusals;
  return refusals;
}

}  // namespace vemra::tally
