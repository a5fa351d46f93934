// The cloud probe over one kind of stream: the session's own opening, run
// step by step under the doctor's observer, each step with a limit of its
// own, and the real challenge-response unless the connector runs. Included
// by the file of each kind of stream.
#pragma once

#include <exception>
#include <memory>
#include <utility>  // before Asio: its awaitable.hpp uses std::exchange

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/verify_context.hpp>

#include "cloud/opening.hpp"
#include "doctor/cloud_checks.hpp"
#include "doctor/probe_observer.hpp"

namespace vemra::doctor {

// Installs a verify callback on `ssl` (a beast or asio SSL stream) that fills
// `notes` and changes no verdict.
template <typename SslStream>
void note_verification(SslStream& ssl, const std::shared_ptr<VerifyNotes>& notes) {
  // The lambda holds its own reference to notes, so they live as long as the stream keeps the
  // callback.
  ssl.set_verify_callback([notes](bool preverified, boost::asio::ssl::verify_context& ctx) {
    X509_STORE_CTX* sc = ctx.native_handle();
    X509* cert = X509_STORE_CTX_get_current_cert(sc);
    const int depth = X509_STORE_CTX_get_error_depth(sc);
    // OpenSSL can call back more than once for one certificate; a filled not_after marks the dates
    // as already taken.
    if (depth == 0 && cert != nullptr && notes->not_after.empty()) {
      notes->not_before = asn1_date(X509_get0_notBefore(cert));
      notes->not_after = asn1_date(X509_get0_notAfter(cert));
    }
    if (!preverified && notes->error == X509_V_OK) {
      notes->error = X509_STORE_CTX_get_error(sc);
      notes->depth = depth;
      if (cert != nullptr) notes->subject = subject_of(cert);
    }
    // Handing the verdict back as it came keeps this an observer; returning true would let a bad
    // certificate through.
    return preverified;
  });
}

template <typename Ws>
boost::asio::awaitable<void> probe_steps(std::shared_ptr<cloud::Connection<Ws>> conn, const ProbeInput& in,
                                         CloudSteps& s) {
  constexpr bool tls = std::is_same_v<Ws, cloud::TlsWs>;
  ProbeObserver observer{in, s, tls};
  if constexpr (tls) {
    auto& ssl = conn->stream().next_layer();
    auto notes = std::make_shared<VerifyNotes>();
    note_verification(ssl, notes);
    observer.watch_tls(ssl.native_handle(), notes);
  }
  cloud::OpeningOptions options;
  options.limits.each_step = in.step_limit;
  options.limits.named = in.step_limit;
  options.observer = &observer;
  if (auto opened = co_await cloud::Opening<Ws>::open(*conn, in.url, in.proxy, options); !opened) co_return;

  // The real challenge-response, unless the connector runs.
  if (in.identity != nullptr && !in.claim_session()) {
    s[AUTH].outcome = Outcome::Skip;
    s[AUTH].detail =
        "the connector is running for this user (it holds connector.lock): it keeps its own session, so the "
        "doctor opens no second one; its state is in the tray and connector.log";
  } else if (in.identity == nullptr) {
    s[AUTH].outcome = Outcome::Skip;
    s[AUTH].detail = "not tried: no usable identity (see identity)";
  } else {
    co_await cloud::Opening<Ws>::authenticate(*conn, *in.identity, options);
  }
  conn->drop();
}

// Blocks the calling thread until probe_steps has ended, as the io_context lives only for this
// call. args go to the Connection's constructor after the two executors, which are the same one
// here.
template <typename Ws, typename... Args>
void run_probe(const ProbeInput& in, CloudSteps& steps, Args&&... args) {
  boost::asio::io_context ioc;
  auto ex = ioc.get_executor();
  auto conn = std::make_shared<cloud::Connection<Ws>>(ex, ex, std::forward<Args>(args)...);
  // An exception that escapes the coroutine leaves through ioc.run() to the caller; swallowed
  // here, it would leave checks unsettled without a word.
  boost::asio::co_spawn(ioc, probe_steps<Ws>(conn, in, steps), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  ioc.run();
}

}  // namespace vemra::doctor
