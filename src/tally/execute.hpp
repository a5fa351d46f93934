// One cloud command against Tally: answered from the idempotency cache when
// its key is known, otherwise posted to Tally, recorded, and answered.
#pragma once

#include <cstdint>

#include "cloud/messages.hpp"
#include "store/queue.hpp"
#include "tally/tally_client.hpp"

namespace vemra::tally {

// Turns `command` into exactly one reply; never fails. Blocks while Tally is
// contacted, without holding the store's lock. Store failures change
// nothing in the reply: a failed lookup is a miss, failed writes are dropped.
cloud::CommandResult execute_command(const cloud::TallyCommand& command, std::uint16_t port,
                                     const store::StoreHandle& store, const TallyClient& client = TallyClient{});

}  // namespace vemra::tally
