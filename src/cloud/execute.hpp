// One cloud command against Tally: answered from the idempotency cache when
// its key is known, otherwise posted to Tally, recorded, and answered. A
// keyed command is marked as in progress on disk before it is posted, so a
// delivery after a crash is not run a second time.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>  // before Asio: its awaitable.hpp uses std::exchange

#include <boost/asio/awaitable.hpp>

#include "cloud/messages.hpp"
#include "store/command_store.hpp"
#include "tally/tally_client.hpp"

namespace vemra::cloud {

// What a keyed command does, given what the store holds for its key.
enum class KeyedStep {
  AnswerCached,       // a cached result: answer from it, Tally is not contacted
  Post,               // nothing recorded: mark it and post it to Tally
  UnknownAfterStop,   // an earlier run handed it to Tally and stopped before recording the outcome
  UnknownUnrecorded,  // handed to Tally earlier in this run; the outcome could not be recorded
};

// `cached`: the cache holds a result for the key; `mark`: its in-progress
// mark, if any; `run_id`: this run's. A lookup that failed counts as nothing
// found, so the command runs as it would without the store.
KeyedStep keyed_step(bool cached, const std::optional<store::InflightMark>& mark, std::string_view run_id);

// Turns `command` into exactly one reply; never fails. Tally is contacted by
// awaiting the exchange on the calling coroutine's executor, without
// holding the store's lock (the store's own steps are short and run in
// place). `client` gives the exchange's limits and view of the machine.
// Store failures change nothing in the reply: a failed lookup is a miss,
// failed writes are dropped; each is logged as a warning with SQLite's text.
boost::asio::awaitable<CommandResult> execute_command(const TallyCommand& command, std::uint16_t port,
                                                     const store::StoreHandle& store,
                                                     tally::TallyClient client = tally::TallyClient{});

}  // namespace vemra::cloud
