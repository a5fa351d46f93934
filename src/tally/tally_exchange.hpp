// Tally's XML/HTTP gateway without holding up a thread: the connect probe, the
// POST, redirections, gzip, the time limits and the clean-up, as asynchronous
// operations on the caller's executor. The legacy agent forwards its /tally
// requests with it on each connection's own event loop; TallyClient::post_xml
// runs it on a loop of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "core/result.hpp"
#include "tally/tally_client.hpp"

namespace vemra::tally {

using TallyOutcome = Result<std::string, TallyError>;

// Resolves localhost, probes localhost:port (each address in turn, each
// within limits.probe_connect; nothing is sent, the connection is closed at
// once; an address where another user or session listens is skipped without
// a connection, see local_tally.hpp), then posts `xml` as text/xml to the
// address that accepted the probe, over a connection of its own, and hands
// the cleaned answer, or the error, to `done`. Redirections are followed (at
// most 5) while they stay on the same address and port; gzip and deflate
// answers are unpacked. An error status gives TallyError::http_status quoting
// "http://localhost:PORT/"; a failure of the exchange itself (connect, send,
// receive, a broken or cut answer, the deadline, too many redirections, one
// to anywhere else, an answer that does not fit in memory) gives
// TallyError::http with a description. Nothing is left open afterwards.
//
// The resolution of localhost runs on the calling thread (it reads the hosts
// file); everything after it is asynchronous. `done` runs once, through
// `executor`, and never before this function has returned.
//
// With `recent_localhost`, the addresses of localhost that this thread looked
// up less than a second ago are used again instead of asking the resolver
// for each call: a busy caller then reads the hosts file once a second, and a
// change to it still takes effect within a second.
//
// `local` replaces the product's view of this machine (localhost's
// addresses, the owner of each listener, the record of refusals) for tests.
//
// The returned function ends the exchange early, for a caller that no longer
// wants its outcome: its connections are closed at once and `done` is never
// called. Call it only on the thread that runs `executor`; once `done` has
// run it does nothing.
using CancelExchange = std::function<void()>;
CancelExchange async_post_xml(const boost::asio::any_io_executor& executor, std::string xml, std::uint16_t port,
                              const TallyLimits& limits, std::function<void(TallyOutcome)> done,
                              bool recent_localhost = false, const LocalTally& local = {});

}  // namespace vemra::tally
