// The helpers every connection of the agent's server uses.
#include "agent/connection.hpp"

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/post.hpp>

#include "platform/socket_owner.hpp"

namespace vemra::agent {

PeerUser peer_user_of(TlsStream& stream) {
  return PeerUser{[&stream]() -> std::optional<bool> {
    boost::beast::error_code local_ec, remote_ec;
    const auto& socket = boost::beast::get_lowest_layer(stream).socket();
    const auto local = socket.local_endpoint(local_ec);
    const auto remote = socket.remote_endpoint(remote_ec);
    if (local_ec || remote_ec) return std::nullopt;
    return platform::peer_is_same_user(local, remote);
  }};
}

namespace {

// The one answer of a Tally call. When the last copy of the call's
// completion goes without giving it (a handler of the call threw, and its
// event loop went on without it), the client is answered 500 instead of
// being left waiting.
class CallAnswer {
 public:
  CallAnswer(boost::asio::any_io_executor executor, const RequestHead& head, TallyDone done)
      : executor_(std::move(executor)), done_(std::move(done)) {
    // Only the origin is kept, for the CORS headers of that answer.
    if (auto origin = head.header("origin")) origin_ = std::string{*origin};
  }
  CallAnswer(const CallAnswer&) = delete;
  CallAnswer& operator=(const CallAnswer&) = delete;

  ~CallAnswer() {
    if (answered_) return;
    try {
      RequestHead head;
      if (origin_) head.headers.push_back({"origin", *origin_});
      boost::asio::post(executor_, [done = std::move(done_),
                                    r = tally_failed(head, 500, "internal error: the Tally call ended without an answer")]() mutable {
        done(std::move(r));
      });
    } catch (...) {
      // No memory even for that: the connection ends with its last handler.
    }
  }

  void give(Response r) {
    if (answered_) return;
    answered_ = true;
    done_(std::move(r));
  }

 private:
  boost::asio::any_io_executor executor_;
  TallyDone done_;
  std::optional<std::string> origin_;
  bool answered_ = false;
};

}  // namespace

void run_tally(const std::shared_ptr<const Shared>& shared, const boost::asio::any_io_executor& executor,
               const RequestHead& head, TallyCall call, TallyDone done) {
  auto answer = std::make_shared<CallAnswer>(executor, head, std::move(done));
  TallyDone give = [answer](Response r) { answer->give(std::move(r)); };
  std::string failure;
  try {
    return shared->tally(executor, head, std::move(call), give);
  } catch (const std::exception& e) {
    failure = std::string{"internal error: "} + e.what();
  } catch (...) {
    failure = "internal error: unknown failure";
  }
  boost::asio::post(executor, [give = std::move(give), r = tally_failed(head, 500, failure)]() mutable {
    give(std::move(r));
  });
}

}  // namespace vemra::agent
