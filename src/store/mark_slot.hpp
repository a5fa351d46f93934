// The in-progress mark of the keyed command being posted to Tally, kept in
// a few bytes of a mapped file beside cache.db instead of a transaction of
// its own: written and cleared without a system call or a database lock,
// and still there for the next run when the connector is killed or crashes
// while Tally runs the command.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vemra::store {

// A keyed command that was about to be posted to Tally and whose result has
// not been cached: written before the post, cleared once the outcome is
// recorded. `run_id` names the process run that wrote it.
struct InflightMark {
  std::string command_id;
  std::string run_id;
  std::string started_at;
  bool operator==(const InflightMark&) const = default;
};

// A mark with the key it belongs to.
struct KeyedMark {
  std::string key;
  InflightMark mark;
  bool operator==(const KeyedMark&) const = default;
};

// Reads and writes one mark in `bytes` (MARK_SLOT_SIZE of them). The mark's
// bytes are written first and a flag after them, so a writer stopped half
// way leaves no mark, never a torn one: the command it was marking had not
// been posted yet.
class MarkSlot {
 public:
  static constexpr std::size_t SIZE = 4096;
  // What the four texts of a mark may take together.
  static constexpr std::size_t TEXT_ROOM = SIZE - 32;

  explicit MarkSlot(std::span<std::byte> bytes) : bytes_(bytes) {}

  // The mark held, or none when the slot is empty or holds anything else.
  std::optional<KeyedMark> read() const { return parse(bytes_); }
  // False, with the slot left as it was, when the mark does not fit.
  bool write(const KeyedMark& mark);
  void clear();

  // What `bytes` (a copy of a slot's file, say) holds.
  static std::optional<KeyedMark> parse(std::span<const std::byte> bytes);

 private:
  std::span<std::byte> bytes_;
};

}  // namespace vemra::store
