// Command execution: the store's claim, the post to Tally, the store's
// settling of the outcome and the reply, with the store's lock taken only
// around the claim and the settling.
#include "cloud/execute.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "log/log.hpp"
#include "tally/tally_exchange.hpp"

namespace vemra::cloud {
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

std::string unknown_outcome_text(const store::Unknown& unknown, std::string_view key) {
  const std::string what =
      unknown.after_stop
          ? fmt::format("the connector stopped while command {} (idempotency key {}) was running against Tally",
                        unknown.mark.command_id, key)
          : fmt::format("command {} (idempotency key {}) was sent to Tally but its outcome could not be recorded",
                        unknown.mark.command_id, key);
  return "outcome unknown: " + what +
         "; check in Tally whether it took effect before sending it again under a new idempotency key";
}

}  // namespace

boost::asio::awaitable<CommandResult> execute_command(const TallyCommand& command, std::uint16_t port,
                                                     const store::StoreHandle& store, tally::TallyClient client) {
  log::info(log::TARGET_WSS, "executing command {}: {} for {}", command.command_id, command.action, command.company);

  std::optional<store::Claim> claim;
  with_store(store, [&](store::CommandStore& s) {
    claim = s.claim(command.idempotency_key, store::LoggedCommand{command.command_id, command.action, command.company});
  });
  const auto settle = [&](const store::Outcome& outcome) {
    if (claim) with_store(store, [&](store::CommandStore& s) { (void)s.settle(*claim, outcome); });
  };

  if (claim) {
    const std::string key = command.idempotency_key.value_or("");
    if (auto* hit = std::get_if<store::Cached>(&claim->answer())) {
      log::info(log::TARGET_WSS, "returning cached result for {}", key);
      CommandResult reply{command.command_id, std::move(hit->entry.status), std::nullopt, std::nullopt};
      if (hit->entry.result) reply.result = CommandOutput{std::move(*hit->entry.result)};
      co_return reply;
    }
    if (const auto* unknown = std::get_if<store::Unknown>(&claim->answer())) {
      // The mark stays: every later delivery of this key gets the same
      // answer, and the cloud has to use a new key. The purge removes it
      // after the retention period like any other row.
      std::string text = unknown_outcome_text(*unknown, key);
      log::warn(log::TARGET_WSS, "not running command {} again: {}", command.command_id, text);
      settle(store::Outcome{"error", text, std::nullopt, false});
      co_return CommandResult{command.command_id, "error", std::nullopt, std::move(text)};
    }
  }

  // The lock is not held here: Tally may take minutes.
  const auto executor = co_await boost::asio::this_coro::executor;
  auto answer = co_await tally::async_post_xml(executor, command.xml, port,
                                               client.limits(), tally::ExchangeOptions{.local = client.local()},
                                               boost::asio::use_awaitable);

  // The outcome is known unless the exchange broke off after Tally may have
  // received the request: then the mark stays.
  if (answer.ok()) {
    settle(store::Outcome{"success", std::nullopt, answer.value(), true});
    co_return CommandResult{command.command_id, "success", CommandOutput{std::move(answer).value()}, std::nullopt};
  }
  const tally::TallyError& error = answer.error();
  if (error.kind() == tally::TallyError::Kind::NotReachable) {
    settle(store::Outcome{"tally_offline", std::nullopt, std::nullopt, true});
    co_return CommandResult{command.command_id, "tally_offline", std::nullopt, OFFLINE_TEXT};
  }
  std::string text = error.message();
  settle(store::Outcome{"error", text, std::nullopt, error.tally_answered()});
  co_return CommandResult{command.command_id, "error", std::nullopt, std::move(text)};
}

}  // namespace vemra::cloud
