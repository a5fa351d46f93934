// Command execution: cache lookup and in-progress mark, the post to Tally,
// the store writes and the reply, with the store's lock taken only around
// store operations.
#include "cloud/execute.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <utility>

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

// Logs a failed store operation with SQLite's text; the command goes on.
template <typename... Args>
bool stored(const Status& status, fmt::format_string<Args...> what, Args&&... args) {
  if (status) return true;
  log::warn(log::TARGET_QUEUE, "{}: {}", fmt::format(what, std::forward<Args>(args)...), status.error().message());
  return false;
}

// The value of a lookup, or nothing (logged) when it failed.
template <typename T, typename... Args>
std::optional<T> found(Result<std::optional<T>> result, fmt::format_string<Args...> what, Args&&... args) {
  if (result) return std::move(result).value();
  log::warn(log::TARGET_QUEUE, "{}: {}", fmt::format(what, std::forward<Args>(args)...), result.error().message());
  return std::nullopt;
}

std::string unknown_outcome_text(KeyedStep step, const store::InflightMark& mark, std::string_view key) {
  const std::string what =
      step == KeyedStep::UnknownAfterStop
          ? fmt::format("the connector stopped while command {} (idempotency key {}) was running against Tally",
                        mark.command_id, key)
          : fmt::format("command {} (idempotency key {}) was sent to Tally but its outcome could not be recorded",
                        mark.command_id, key);
  return "outcome unknown: " + what +
         "; check in Tally whether it took effect before sending it again under a new idempotency key";
}

// The part of a keyed command that runs under the store's lock before the
// post: a reply when the command must not be posted, otherwise nothing, with
// `marked` telling whether the in-progress mark was written. The lookups and
// the mark are one transaction, committed without a sync of its own like the
// mark alone; the log row of a command not run again is written after it,
// synced as before.
std::optional<CommandResult> before_post(store::CommandStore& s, const TallyCommand& command,
                                                bool& marked) {
  const std::string& key = *command.idempotency_key;
  std::optional<store::CachedResult> hit;
  std::optional<store::InflightMark> mark;
  KeyedStep step = KeyedStep::Post;
  bool read = false;
  const Status group = s.mark_together([&] {
    read = true;
    hit = found(s.lookup(key), "cache lookup for key {} failed, running the command", key);
    if (!hit) mark = found(s.inflight(key), "reading the in-progress mark of key {} failed, running the command", key);
    step = keyed_step(hit.has_value(), mark, s.run_id());
    // Carried on without the mark when it cannot be written: the command
    // runs as it would without the store.
    if (step == KeyedStep::Post) {
      marked = stored(s.mark_inflight(key, command.command_id),
                      "could not mark key {} as in progress; a crash while Tally runs it could run it twice", key);
    }
  });
  if (!group) {
    // Nothing of the group is kept; what it read still stands (a failed
    // lookup already counted as nothing found).
    if (!read) {
      log::warn(log::TARGET_QUEUE, "could not read the store for key {}, running the command: {}", key,
                group.error().message());
    } else if (step == KeyedStep::Post && marked) {
      stored(group, "could not mark key {} as in progress; a crash while Tally runs it could run it twice", key);
    } else if (step != KeyedStep::Post) {
      log::warn(log::TARGET_QUEUE, "ending the read of key {} failed: {}", key, group.error().message());
    }
    marked = false;
  }

  switch (step) {
    case KeyedStep::AnswerCached: {
      log::info(log::TARGET_WSS, "returning cached result for {}", key);
      CommandResult reply{command.command_id, std::move(hit->status), std::nullopt, std::nullopt};
      if (hit->result) reply.result = CommandOutput{std::move(*hit->result)};
      return reply;
    }
    case KeyedStep::UnknownAfterStop:
    case KeyedStep::UnknownUnrecorded: {
      // The mark stays: every later delivery of this key gets the same
      // answer, and the cloud has to use a new key. The purge removes it
      // after the retention period like any other row.
      std::string text = unknown_outcome_text(step, *mark, key);
      log::warn(log::TARGET_WSS, "not running command {} again: {}", command.command_id, text);
      stored(s.log_command(command.command_id, command.action, command.company, "error", text),
             "could not write the command log row for command {}", command.command_id);
      return CommandResult{command.command_id, "error", std::nullopt, std::move(text)};
    }
    case KeyedStep::Post:
      return std::nullopt;
  }
  return std::nullopt;
}

// The writes after the post, in one transaction that is on disk before the
// reply is built: the result of a keyed success (`cache`), the mark cleared
// (`clear`, and for a success only once its result is cached) and the log
// row. When the transaction fails nothing of it is kept, and each write it
// held is reported with that failure.
void record_outcome(store::CommandStore& s, const TallyCommand& command, std::optional<std::string_view> cache,
                    bool clear, std::string_view status, std::optional<std::string_view> error) {
  const std::string& key = command.idempotency_key.value_or("");
  std::optional<Status> cached, cleared, logged;
  const Status group = s.write_together([&] {
    if (cache) cached = s.store_result(key, command.command_id, "success", *cache);
    if (clear && (!cached || *cached)) cleared = s.clear_inflight(key);
    logged = s.log_command(command.command_id, command.action, command.company, status, error);
  });
  if (!group) {
    if (cache) cached = group;
    cleared = clear && !cache ? std::optional<Status>{group} : std::nullopt;
    logged = group;
  }
  if (cached) stored(*cached, "could not cache the result of command {} for key {}", command.command_id, key);
  if (cleared) stored(*cleared, "could not clear the in-progress mark of key {}", key);
  stored(*logged, "could not write the command log row for command {}", command.command_id);
}

}  // namespace

KeyedStep keyed_step(bool cached, const std::optional<store::InflightMark>& mark, std::string_view run_id) {
  if (cached) return KeyedStep::AnswerCached;
  if (!mark) return KeyedStep::Post;
  return mark->run_id == run_id ? KeyedStep::UnknownUnrecorded : KeyedStep::UnknownAfterStop;
}

boost::asio::awaitable<CommandResult> execute_command(const TallyCommand& command, std::uint16_t port,
                                                     const store::StoreHandle& store,
                                                     tally::TallyClient client) {
  log::info(log::TARGET_WSS, "executing command {}: {} for {}", command.command_id, command.action, command.company);

  const auto& key = command.idempotency_key;
  bool marked = false;
  if (key) {
    std::optional<CommandResult> early;
    with_store(store, [&](store::CommandStore& s) { early = before_post(s, command, marked); });
    if (early) co_return std::move(*early);
  }

  // The lock is not held here: Tally may take minutes.
  auto answer = co_await tally::async_post_xml(co_await boost::asio::this_coro::executor, command.xml, port,
                                               client.limits(), tally::ExchangeOptions{.local = client.local()},
                                               boost::asio::use_awaitable);

  // The mark is cleared once the outcome is known and recorded: a cached
  // success, Tally not reached, or Tally's error status. It stays when the
  // exchange broke off (Tally may have run the command) or a success could
  // not be cached.
  if (answer.ok()) {
    if (key) {
      with_store(store, [&](store::CommandStore& s) {
        record_outcome(s, command, answer.value(), marked, "success", std::nullopt);
      });
    }
    co_return CommandResult{command.command_id, "success", CommandOutput{std::move(answer).value()},
                                std::nullopt};
  }

  const tally::TallyError& error = answer.error();
  if (error.kind() == tally::TallyError::Kind::NotReachable) {
    with_store(store, [&](store::CommandStore& s) {
      record_outcome(s, command, std::nullopt, marked, "tally_offline", std::nullopt);
    });
    co_return CommandResult{command.command_id, "tally_offline", std::nullopt, OFFLINE_TEXT};
  }

  std::string text = error.message();
  with_store(store, [&](store::CommandStore& s) {
    record_outcome(s, command, std::nullopt, marked && error.tally_answered(), "error", text);
  });
  co_return CommandResult{command.command_id, "error", std::nullopt, std::move(text)};
}

}  // namespace vemra::cloud
