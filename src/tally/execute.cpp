// Command execution: cache lookup, the post to Tally, the store writes and
// the reply, with the store's lock taken only around store operations.
#include "tally/execute.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "app/log.hpp"

namespace vemra::tally {
namespace {

constexpr const char* OFFLINE_TEXT = "Tally is not running";

// Runs `f` on the store under its lock; a missing store is skipped, as if
// the operation had failed.
template <typename F>
void with_store(const store::StoreHandle& handle, F&& f) {
  if (!handle) return;
  std::lock_guard lock(handle->mutex);
  if (handle->store) f(*handle->store);
}

}  // namespace

cloud::CommandResult execute_command(const cloud::TallyCommand& command, std::uint16_t port,
                                     const store::StoreHandle& store, const TallyClient& client) {
  log::info(log::TARGET_WSS, "executing command {}: {} for {}", command.command_id, command.action, command.company);

  const auto& key = command.idempotency_key;
  if (key) {
    std::optional<store::CachedResult> hit;
    with_store(store, [&](store::CommandStore& s) { hit = s.lookup(*key); });
    if (hit) {
      log::info(log::TARGET_WSS, "returning cached result for {}", *key);
      cloud::CommandResult reply{command.command_id, std::move(hit->status), std::nullopt, std::nullopt};
      if (hit->result) reply.result = cloud::CommandOutput{std::move(*hit->result)};
      return reply;
    }
  }

  // The lock is not held here: Tally may take minutes.
  auto answer = client.post_xml(command.xml, port);

  if (answer.ok()) {
    if (key) {
      with_store(store, [&](store::CommandStore& s) {
        s.store_result(*key, command.command_id, "success", answer.value());
        s.log_command(command.command_id, command.action, command.company, "success", std::nullopt);
      });
    }
    return cloud::CommandResult{command.command_id, "success", cloud::CommandOutput{std::move(answer).value()},
                                std::nullopt};
  }

  const TallyError& error = answer.error();
  if (error.kind() == TallyError::Kind::NotReachable) {
    with_store(store, [&](store::CommandStore& s) {
      s.log_command(command.command_id, command.action, command.company, "tally_offline", std::nullopt);
    });
    return cloud::CommandResult{command.command_id, "tally_offline", std::nullopt, OFFLINE_TEXT};
  }

  std::string text = error.message();
  with_store(store, [&](store::CommandStore& s) {
    s.log_command(command.command_id, command.action, command.company, "error", text);
  });
  return cloud::CommandResult{command.command_id, "error", std::nullopt, std::move(text)};
}

}  // namespace vemra::tally
