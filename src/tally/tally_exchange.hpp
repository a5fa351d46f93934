// Tally's XML/HTTP gateway without holding up a thread: the connect probe, the
// POST, redirections, gzip, the time limits and the clean-up, as one
// asynchronous operation on the caller's executor, completed through any
// Asio completion token (a callback, use_awaitable, ...). The legacy agent
// forwards its /tally requests with it on each connection's own event loop,
// the cloud session awaits it for each command and for discovery, and
// TallyClient::post_xml runs it on a loop of its own for the doctor and the
// tools.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/system/error_code.hpp>

#include "core/result.hpp"
#include "tally/tally_client.hpp"

namespace vemra::tally {

using TallyOutcome = Result<std::string, TallyError>;

// Ends an exchange early, for a caller that no longer wants its outcome:
// its connections close at once and it completes with operation_aborted.
// This is the part a per-operation cancellation slot plays in later Asio
// versions, which the Boost this program builds with does not have. Use it
// only on the thread that runs the exchange's executor; before the exchange
// has started, after it has completed, or a second time, cancel does
// nothing. It may be destroyed at any time.
class ExchangeCancel {
 public:
  void cancel() {
    auto hook = std::move(hook_);
    hook_ = nullptr;
    if (hook) hook();
  }
  // Set by async_post_xml.
  void arm(std::function<void()> hook) { hook_ = std::move(hook); }

 private:
  std::function<void()> hook_;
};

// How an exchange looks for Tally besides the port.
struct ExchangeOptions {
  // Use the addresses of localhost that this thread looked up less than a
  // second ago instead of asking the resolver for each call: a busy caller
  // then reads the hosts file once a second, and a change to it still takes
  // effect within a second.
  bool recent_localhost = false;
  // Replaces the product's view of this machine (localhost's addresses, the
  // owner of each listener, the record of refusals) for tests.
  LocalTally local;
  // Where the caller can end the exchange early; none: it runs to its end.
  std::shared_ptr<ExchangeCancel> cancel;
};

namespace detail {
using ExchangeDone = std::function<void(boost::system::error_code, TallyOutcome)>;
// Starts the exchange; `done` runs once, on `executor`, never inside this
// call. The returned function aborts it: its connections close at once and
// `done` gets operation_aborted. Call it only on the thread that runs
// `executor`; once `done` has run it does nothing.
std::function<void()> start_exchange(const boost::asio::any_io_executor& executor, std::string xml,
                                     std::uint16_t port, const TallyLimits& limits, ExchangeDone done,
                                     const ExchangeOptions& options);
}  // namespace detail

// Resolves localhost, probes localhost:port (each address in turn, each
// within limits.probe_connect; nothing is sent, the connection is closed at
// once; an address where another user or session listens is skipped without
// a connection, see local_tally.hpp), then posts `xml` as text/xml to the
// address that accepted the probe, over a connection of its own, and
// completes with the cleaned answer, or the error. Redirections are followed
// (at most 5) while they stay on the same address and port; gzip and deflate
// answers are unpacked. An error status gives TallyError::http_status quoting
// "http://localhost:PORT/"; a failure of the exchange itself (connect, send,
// receive, a broken or cut answer, the deadline, too many redirections, one
// to anywhere else, an answer that does not fit in memory) gives
// TallyError::http with a description (tally_errors.hpp holds the wording).
// Nothing is left open afterwards.
//
// Completion signature: void(error_code, TallyOutcome). The error code is
// set only when the operation was ended through options.cancel: its
// connections are closed at once and the code is operation_aborted (awaited
// with use_awaitable, that is thrown). Every other ending, failures
// included, has an empty code and the outcome.
//
// The resolution of localhost runs on the calling thread (it reads the hosts
// file); everything after it is asynchronous. The handler runs once, through
// its associated executor (by default `executor`), never before this
// function has returned.
template <typename CompletionToken>
auto async_post_xml(const boost::asio::any_io_executor& executor, std::string xml, std::uint16_t port,
                    const TallyLimits& limits, ExchangeOptions options, CompletionToken&& token) {
  namespace net = boost::asio;
  return net::async_initiate<CompletionToken, void(boost::system::error_code, TallyOutcome)>(
      [](auto handler, const net::any_io_executor& ex, std::string xml, std::uint16_t port, const TallyLimits& limits,
         const ExchangeOptions& options) {
        using Handler = decltype(handler);
        // Shared so that the type-erased completion below stays copyable for
        // move-only handlers (a coroutine's).
        auto held = std::make_shared<Handler>(std::move(handler));
        auto abort = detail::start_exchange(
            ex, std::move(xml), port, limits,
            [held, ex](boost::system::error_code ec, TallyOutcome outcome) {
              const auto handler_ex = net::get_associated_executor(*held, ex);
              net::dispatch(handler_ex, [held, ec, outcome = std::move(outcome)]() mutable {
                std::move (*held)(ec, std::move(outcome));
              });
            },
            options);
        if (options.cancel) options.cancel->arm(std::move(abort));
      },
      token, executor, std::move(xml), port, limits, std::move(options));
}

template <typename CompletionToken>
auto async_post_xml(const boost::asio::any_io_executor& executor, std::string xml, std::uint16_t port,
                    const TallyLimits& limits, CompletionToken&& token) {
  return async_post_xml(executor, std::move(xml), port, limits, ExchangeOptions{},
                        std::forward<CompletionToken>(token));
}

}  // namespace vemra::tally
