// Layout: an 8-byte tag naming the format, the flag byte, then the four
// lengths (key, command id, run id, start time) as 32-bit numbers in the
// machine's order and the texts one after another. The file never leaves
// the machine that wrote it.
#include "store/mark_slot.hpp"

#include <cstdint>
#include <cstring>
#include <utility>

#include "core/utf8_path.hpp"
#include "log/log.hpp"

namespace vemra::store {
namespace {

constexpr std::array<char, 8> TAG{'V', 'M', 'R', 'K', 'S', 'L', 'T', '1'};
constexpr std::size_t FLAG_AT = 8;
constexpr std::size_t LENGTHS_AT = 12;
constexpr std::size_t TEXT_AT = MarkSlot::SIZE - MarkSlot::TEXT_ROOM;
constexpr char EMPTY = 0;
constexpr char HOLDS_MARK = 1;

std::array<std::string_view, 4> texts_of(const KeyedMark& mark) {
  return {mark.key, mark.mark.command_id, mark.mark.run_id, mark.mark.started_at};
}

}  // namespace

bool MarkSlot::fits(const KeyedMark& mark) {
  std::size_t total = 0;
  for (const auto text : texts_of(mark)) total += text.size();
  return total <= TEXT_ROOM;
}

std::optional<std::array<SlotWrite, 2>> MarkSlot::writes_of(const KeyedMark& mark) {
  if (!fits(mark)) return std::nullopt;
  const auto texts = texts_of(mark);

  // The whole slot, so that a file someone cut short is whole again.
  std::string slot(SIZE, '\0');
  std::memcpy(slot.data(), TAG.data(), TAG.size());
  slot[FLAG_AT] = EMPTY;
  std::size_t at = TEXT_AT;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const auto length = static_cast<std::uint32_t>(texts[i].size());
    std::memcpy(slot.data() + LENGTHS_AT + 4 * i, &length, sizeof length);
    std::memcpy(slot.data() + at, texts[i].data(), texts[i].size());
    at += texts[i].size();
  }
  return std::array<SlotWrite, 2>{SlotWrite{0, std::move(slot)}, SlotWrite{FLAG_AT, std::string(1, HOLDS_MARK)}};
}

SlotWrite MarkSlot::clearing() { return SlotWrite{FLAG_AT, std::string(1, EMPTY)}; }

std::optional<KeyedMark> MarkSlot::parse(std::span<const std::byte> bytes) {
  if (bytes.size() < SIZE || std::memcmp(bytes.data(), TAG.data(), TAG.size()) != 0) return std::nullopt;
  if (std::to_integer<char>(bytes[FLAG_AT]) != HOLDS_MARK) return std::nullopt;
  std::array<std::string, 4> texts;
  std::size_t at = TEXT_AT;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    std::uint32_t length = 0;
    std::memcpy(&length, bytes.data() + LENGTHS_AT + 4 * i, sizeof length);
    if (length > SIZE - at) return std::nullopt;
    texts[i].assign(reinterpret_cast<const char*>(bytes.data()) + at, length);
    at += length;
  }
  return KeyedMark{std::move(texts[0]), InflightMark{std::move(texts[1]), std::move(texts[2]), std::move(texts[3])}};
}

Result<MarkFile> MarkFile::open(const std::filesystem::path& path) {
  auto file = platform::HeldFile::open_private(path);
  if (!file) return std::move(file).error();
  auto bytes = file->read_start(MarkSlot::SIZE);
  if (!bytes) return std::move(bytes).error();
  std::optional<KeyedMark> found = MarkSlot::parse(std::as_bytes(std::span{bytes.value()}));
  // The missing bytes are written out, not left as a hole: the disk space
  // is taken now.
  if (const std::size_t have = bytes->size(); have < MarkSlot::SIZE) {
    if (Status grown = file->write_at(have, std::string(MarkSlot::SIZE - have, '\0')); !grown) return grown.error();
  }
  return MarkFile{path, std::move(file).value(), std::move(found)};
}

Status MarkFile::write(const KeyedMark& mark) {
  const auto writes = MarkSlot::writes_of(mark);
  if (!writes) return Error{"the mark does not fit in the file"};
  if (!file_.is_at(path_)) {
    auto again = platform::HeldFile::open_private(path_);
    if (!again) return Error{"the file was removed or replaced, and making it again failed: " + again.error().message()};
    log::warn(log::TARGET_QUEUE, "{} was removed or replaced while the connector ran; made it again", utf8_of(path_));
    file_ = std::move(again).value();
  }
  for (const SlotWrite& step : *writes) {
    if (Status written = file_.write_at(step.offset, step.bytes); !written) return written;
  }
  return Unit{};
}

Status MarkFile::clear() {
  const SlotWrite step = MarkSlot::clearing();
  return file_.write_at(step.offset, step.bytes);
}

}  // namespace vemra::store
