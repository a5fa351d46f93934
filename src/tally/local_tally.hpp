// Where the exchange looks for Tally on this machine and whose listener it
// accepts there. Every user of a shared machine (a Remote Desktop server)
// shares the loopback ports, so a listener on the Tally port may be another
// user's Tally, or anything another user started there: it is skipped like a
// port nothing listens on, and the change is told once, not on every call.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "platform/socket_owner.hpp"

namespace vemra::tally {

// What the exchange has to tell about a port's listeners. Only `refusing`
// and `accepting_again` change the state; `owner_unknown` comes with each
// call that used a listener whose owner could not be read.
struct ListenerNotice {
  enum class Kind { refusing, accepting_again, owner_unknown };
  Kind kind = Kind::refusing;
  std::uint16_t port = 0;
  boost::asio::ip::address address;  // refusing, owner_unknown: the listener's address
  // refusing: other_user or other_session; accepting_again: whose listener
  // was refused until now.
  platform::ListenerOwner owner = platform::ListenerOwner::unknown;
};

// The notice as a line for the log, e.g. "Tally port 9000: the listener on
// 127.0.0.1:9000 belongs to another user of this computer; the connector
// does not use it ...".
std::string notice_text(const ListenerNotice& notice);

// Per port, the owner of the listener the last probe of it refused, if any:
// a probe that refuses one where the one before did not (or refused another
// owner's) gives `refusing`, a probe that refuses none after one that did
// gives `accepting_again`, and every other probe gives nothing. Each notice
// also goes to the sink, in order, under the lock (a sink must not call back
// into this object). Safe to use from several threads.
class ListenerRefusals {
 public:
  using Sink = std::function<void(const ListenerNotice&)>;
  explicit ListenerRefusals(Sink sink = {}) : sink_(std::move(sink)) {}

  void set_sink(Sink sink);

  // A listener refused by one probe: where, and whose.
  struct Refusal {
    boost::asio::ip::address address;
    platform::ListenerOwner owner = platform::ListenerOwner::other_user;
  };
  // The end of one probe of `port`: the first listener it refused, if any.
  std::optional<ListenerNotice> probe_ended(std::uint16_t port, const std::optional<Refusal>& refused);
  // A listener whose owner could not be read is used; this is told each time.
  void owner_unknown(std::uint16_t port, const boost::asio::ip::address& address);

 private:
  std::mutex mutex_;
  std::map<std::uint16_t, platform::ListenerOwner> refusing_;
  Sink sink_;
};

// The process's record, which every exchange uses unless told otherwise; the
// start-up sets its sink (the log).
ListenerRefusals& process_listener_refusals();

// Tally's final answer as it came, before it is unpacked and cleaned.
struct RawAnswer {
  // The status line and the header fields as received (names and values,
  // in their order), each line ending in CRLF, then the empty line.
  std::string_view head;
  // The body with its transfer coding undone (chunks joined) but still in
  // its content coding (a gzip answer stays gzip); empty when an error
  // status ended the exchange, whose body is not read.
  std::string_view body;
};

// The exchange's view of this machine; empty members take the product's
// choice, which tests replace.
struct LocalTally {
  // localhost's addresses in the order they are tried (the product: the
  // system resolver's).
  std::function<std::vector<boost::asio::ip::address>()> addresses;
  // Who listens on an address and port (the product: platform::listener_owner).
  std::function<platform::ListenerOwner(const boost::asio::ip::tcp::endpoint&)> owner;
  // Where refusals are recorded (the product: process_listener_refusals()).
  ListenerRefusals* refusals = nullptr;
  // Shown the final answer as it came, for a copy of it (the doctor saves
  // one for support); the product sets none.
  std::function<void(const RawAnswer&)> on_raw_answer;
};

}  // namespace vemra::tally
