// The in-progress mark of the keyed command being posted to Tally, kept in
// a few bytes of a small file beside cache.db instead of a transaction of
// its own: written and cleared with plain writes on a file held open,
// without a database lock or a sync, and still there for the next run when the connector is
// killed or crashes while Tally runs the command.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "platform/files.hpp"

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

// One write into a slot: its bytes, at this offset from the slot's start.
struct SlotWrite {
  std::size_t offset;
  std::string bytes;
};

// The bytes of the slot (SIZE of them) that holds at most one mark. A mark
// goes in with two writes: the whole slot with the mark's bytes and a flag
// saying "empty", then the flag alone. A writer stopped between them leaves
// no mark, never a torn one: the command it was marking had not been posted
// yet. Clearing is the flag alone again.
class MarkSlot {
 public:
  static constexpr std::size_t SIZE = 4096;
  // What the four texts of a mark may take together.
  static constexpr std::size_t TEXT_ROOM = SIZE - 32;

  // Whether the texts of `mark` fit in a slot.
  static bool fits(const KeyedMark& mark);
  // The writes that put `mark` into a slot, in their order; none when it
  // does not fit.
  static std::optional<std::array<SlotWrite, 2>> writes_of(const KeyedMark& mark);
  // The write that empties a slot.
  static SlotWrite clearing();

  // What `bytes` (a slot's file read whole, say) holds: the mark, or none
  // when the slot is empty, cut short or holds anything else.
  static std::optional<KeyedMark> parse(std::span<const std::byte> bytes);
};

// The mark file: one slot, in a file held open for the store's life.
class MarkFile {
 public:
  // Opens (creating it owner-only) the file at `path` and reads the mark an
  // earlier run left there, if any. A shorter file is grown to the slot's
  // size, so that a full disk shows here rather than at the first mark.
  static Result<MarkFile> open(const std::filesystem::path& path);

  const std::filesystem::path& path() const { return path_; }
  // The mark the file held when it was opened.
  const std::optional<KeyedMark>& found() const { return found_; }

  // Puts `mark` into the slot. When the path no longer names the file held
  // (someone removed or replaced it), a new file is made there first, so
  // that the mark is where the next run looks. An error (also for a mark
  // that does not fit) means the mark is not in the file.
  Status write(const KeyedMark& mark);
  // Empties the slot.
  Status clear();

 private:
  MarkFile(std::filesystem::path path, platform::HeldFile file, std::optional<KeyedMark> found)
      : path_(std::move(path)), file_(std::move(file)), found_(std::move(found)) {}

  std::filesystem::path path_;
  platform::HeldFile file_;
  std::optional<KeyedMark> found_;
};

}  // namespace vemra::store
