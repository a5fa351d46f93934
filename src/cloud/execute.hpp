// One cloud command against Tally: answered from the idempotency cache when
// its key is known, otherwise posted to Tally, recorded, and answered. A
// keyed command is claimed in the store before it is posted (marked as in
// progress on disk), so a delivery after a crash is not run a second time.
#pragma once

#include <cstdint>
#include <utility>  // before Asio: its awaitable.hpp uses std::exchange

#include <boost/asio/awaitable.hpp>

#include "cloud/messages.hpp"
#include "store/command_store.hpp"
#include "tally/tally_client.hpp"

namespace vemra::cloud {

// Turns `command` into exactly one reply; never fails. Tally is contacted by
// awaiting the exchange on the calling coroutine's executor, without
// holding the store's lock (the store's own steps are short and run in
// place). `client` gives the exchange's limits and view of the machine.
// `command` must outlive the await. Store failures change nothing in the
// reply: a failed lookup is a miss, failed writes are dropped; the store
// logs each as a warning with SQLite's text.
boost::asio::awaitable<CommandResult> execute_command(const TallyCommand& command, std::uint16_t port,
                                                      const store::StoreHandle& store,
                                                      tally::TallyClient client = tally::TallyClient{});

}  // namespace vemra::cloud
