// The helpers every connection of the agent's server uses.
#include "agent/connection.hpp"

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/post.hpp>

#include "platform/socket_owner.hpp"

namespace vemra::agent {

std::optional<bool> client_is_same_user(const boost::asio::ip::tcp::socket& socket) {
  boost::beast::error_code local_ec, remote_ec;
  const auto local = socket.local_endpoint(local_ec);
  const auto remote = socket.remote_endpoint(remote_ec);
  if (local_ec || remote_ec) return std::nullopt;
  return platform::peer_is_same_user(local, remote);
}

namespace {

// The one answer of a Tally call, with the CORS headers every other answer
// carries. When the last copy of the call's completion goes without giving
// it (a handler of the call threw, and its event loop went on without it),
// the client is answered 500 instead of being left waiting. A call the
// connection cancelled is not answered at all: its client is gone.
class CallAnswer {
 public:
  CallAnswer(std::shared_ptr<const Shared> shared, boost::asio::any_io_executor executor, const RequestHead& head,
             TallyDone done)
      : shared_(std::move(shared)), executor_(std::move(executor)), done_(std::move(done)) {
    // Only the origin is kept, for the CORS headers of that answer.
    if (auto origin = head.header("origin")) head_.headers.push_back({"origin", std::string{*origin}});
  }
  CallAnswer(const CallAnswer&) = delete;
  CallAnswer& operator=(const CallAnswer&) = delete;

  ~CallAnswer() {
    if (answered_ || cancelled_) return;
    try {
      Response r = tally_failed(500, "internal error: the Tally call ended without an answer");
      add_cors_headers(shared_->state, head_, r);
      boost::asio::post(executor_, [done = std::move(done_), r = std::move(r)]() mutable { done(std::move(r)); });
    } catch (...) {
      // No memory even for that: the connection ends with its last handler.
    }
  }

  void give(Response r) {
    if (answered_ || cancelled_) return;
    answered_ = true;
    add_cors_headers(shared_->state, head_, r);
    done_(std::move(r));
  }

  void cancel() { cancelled_ = true; }

 private:
  std::shared_ptr<const Shared> shared_;
  boost::asio::any_io_executor executor_;
  RequestHead head_;
  TallyDone done_;
  bool answered_ = false;
  bool cancelled_ = false;
};

}  // namespace

TallyCancel run_tally(const std::shared_ptr<const Shared>& shared, const boost::asio::any_io_executor& executor,
                      const RequestHead& head, TallyCall call, TallyDone done) {
  auto answer = std::make_shared<CallAnswer>(shared, executor, head, std::move(done));
  TallyDone give = [answer](Response r) { answer->give(std::move(r)); };
  std::string failure;
  try {
    TallyCancel cancel = shared->tally(executor, head, std::move(call), give);
    // Weak, so that the answer still goes when the call's own completion is
    // dropped while the connection holds this.
    return [weak = std::weak_ptr<CallAnswer>{answer}, cancel = std::move(cancel)] {
      if (const auto a = weak.lock()) a->cancel();
      if (cancel) cancel();
    };
  } catch (const std::exception& e) {
    failure = std::string{"internal error: "} + e.what();
  } catch (...) {
    failure = "internal error: unknown failure";
  }
  boost::asio::post(executor, [give = std::move(give), r = tally_failed(500, failure)]() mutable {
    give(std::move(r));
  });
  return {};
}

}  // namespace vemra::agent
