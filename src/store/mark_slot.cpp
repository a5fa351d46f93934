// Layout: an 8-byte tag naming the format, the flag byte, then the four
// lengths (key, command id, run id, start time) as 32-bit numbers in the
// machine's order and the texts one after another. The file never leaves
// the machine that wrote it.
#include "store/mark_slot.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>

namespace vemra::store {
namespace {

constexpr std::array<char, 8> TAG{'V', 'M', 'R', 'K', 'S', 'L', 'T', '1'};
constexpr std::size_t FLAG_AT = 8;
constexpr std::size_t LENGTHS_AT = 12;
constexpr std::size_t TEXT_AT = MarkSlot::SIZE - MarkSlot::TEXT_ROOM;
constexpr std::uint8_t HOLDS_MARK = 1;

// The flag is read and written as an atomic byte: the mark's bytes are in
// the file before the flag says they are there, and a reader that sees the
// flag sees them.
std::atomic_ref<std::uint8_t> flag_of(std::byte* bytes) {
  return std::atomic_ref<std::uint8_t>(*reinterpret_cast<std::uint8_t*>(bytes + FLAG_AT));
}

}  // namespace

bool MarkSlot::write(const KeyedMark& mark) {
  const std::array<std::string_view, 4> texts{mark.key, mark.mark.command_id, mark.mark.run_id,
                                              mark.mark.started_at};
  std::size_t total = TEXT_AT;
  for (const auto text : texts) total += text.size();
  if (bytes_.size() < SIZE || total > SIZE) return false;

  std::byte* out = bytes_.data();
  flag_of(out).store(0, std::memory_order_release);
  std::memcpy(out, TAG.data(), TAG.size());
  std::size_t at = TEXT_AT;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const auto length = static_cast<std::uint32_t>(texts[i].size());
    std::memcpy(out + LENGTHS_AT + 4 * i, &length, sizeof length);
    std::memcpy(out + at, texts[i].data(), texts[i].size());
    at += texts[i].size();
  }
  flag_of(out).store(HOLDS_MARK, std::memory_order_release);
  return true;
}

void MarkSlot::clear() {
  if (bytes_.size() >= SIZE) flag_of(bytes_.data()).store(0, std::memory_order_release);
}

std::optional<KeyedMark> MarkSlot::parse(std::span<const std::byte> bytes) {
  if (bytes.size() < SIZE || std::memcmp(bytes.data(), TAG.data(), TAG.size()) != 0) return std::nullopt;
  // Read through a copy of the flag's byte: `bytes` may be another
  // process's file read whole.
  if (std::to_integer<std::uint8_t>(bytes[FLAG_AT]) != HOLDS_MARK) return std::nullopt;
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

}  // namespace vemra::store
