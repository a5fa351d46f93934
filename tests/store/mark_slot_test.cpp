// The mark file's bytes: what a reader makes of a slot as its writes left it.
#include "store/mark_slot.hpp"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vemra::store {
namespace {

const KeyedMark k_mark{"key-1", InflightMark{"cmd-1", "0123456789abcdef0123456789abcdef", "1700000000"}};
const KeyedMark k_other{"key-2", InflightMark{"cmd-2", "fedcba9876543210fedcba9876543210", "1700000001"}};

// A write as the file system does it: the file grows to hold it.
void write_into(std::vector<std::byte>& file, const SlotWrite& write) {
  if (file.size() < write.offset + write.bytes.size()) file.resize(write.offset + write.bytes.size());
  std::memcpy(file.data() + write.offset, write.bytes.data(), write.bytes.size());
}

// The first `steps` writes of `mark` applied to `file`.
void put(std::vector<std::byte>& file, const KeyedMark& mark, std::size_t steps = 2) {
  const auto writes = MarkSlot::writes_of(mark);
  ASSERT_TRUE(writes);
  for (std::size_t i = 0; i < steps; ++i) write_into(file, (*writes)[i]);
}

struct SlotCase {
  const char* name;
  std::function<void(std::vector<std::byte>&)> change;  // applied after k_mark is written
  std::optional<KeyedMark> read;
  friend void PrintTo(const SlotCase& c, std::ostream* os) { *os << c.name; }
};

const std::vector<SlotCase> k_cases = {
    {"as_written", [](auto&) {}, k_mark},
    {"cleared", [](auto& b) { write_into(b, MarkSlot::clearing()); }, std::nullopt},
    {"never_written", [](auto& b) { std::fill(b.begin(), b.end(), std::byte{0}); }, std::nullopt},
    {"another_format", [](auto& b) { b[7] = std::byte{'2'}; }, std::nullopt},
    {"flag_of_another_value", [](auto& b) { b[8] = std::byte{2}; }, std::nullopt},
    {"a_length_past_the_end",
     [](auto& b) {
       const std::uint32_t huge = 0xfffffff0u;
       std::memcpy(b.data() + 12, &huge, sizeof huge);
     },
     std::nullopt},
    {"the_file_cut_short", [](auto& b) { b.resize(MarkSlot::SIZE - 1); }, std::nullopt},
    // A mark whose clearing failed is replaced by the next one; a writer
    // stopped half way through that leaves neither, never a mix of both.
    {"the_next_mark_over_it", [](auto& b) { put(b, k_other); }, k_other},
    {"the_next_mark_stopped_before_its_flag", [](auto& b) { put(b, k_other, 1); }, std::nullopt},
    // Cut to nothing (by someone else) and cleared or marked again.
    {"cut_to_nothing_then_cleared",
     [](auto& b) {
       b.clear();
       write_into(b, MarkSlot::clearing());
     },
     std::nullopt},
    {"cut_to_nothing_then_marked",
     [](auto& b) {
       b.clear();
       put(b, k_other);
     },
     k_other},
};

class Slot : public ::testing::TestWithParam<SlotCase> {};

TEST_P(Slot, ReadsBackOnlyAWholeMark) {
  std::vector<std::byte> bytes(MarkSlot::SIZE);
  put(bytes, k_mark);
  GetParam().change(bytes);
  EXPECT_EQ(MarkSlot::parse(bytes), GetParam().read);
}

INSTANTIATE_TEST_SUITE_P(Cases, Slot, ::testing::ValuesIn(k_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A mark that does not fit has no writes; one that fills the slot exactly
// is kept whole.
TEST(SlotSize, AMarkThatDoesNotFitHasNoWrites) {
  const std::size_t room = MarkSlot::TEXT_ROOM - 3;  // three one-character texts beside the key
  const KeyedMark too_long{std::string(room + 1, 'x'), InflightMark{"c", "r", "t"}};
  EXPECT_FALSE(MarkSlot::fits(too_long));
  EXPECT_FALSE(MarkSlot::writes_of(too_long));
  const KeyedMark full{std::string(room, 'x'), InflightMark{"c", "r", "t"}};
  EXPECT_TRUE(MarkSlot::fits(full));
  std::vector<std::byte> bytes(MarkSlot::SIZE);
  put(bytes, full);
  EXPECT_EQ(bytes.size(), MarkSlot::SIZE);
  EXPECT_EQ(MarkSlot::parse(bytes), full);
}

}  // namespace
}  // namespace vemra::store
