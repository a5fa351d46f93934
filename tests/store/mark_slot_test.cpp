// The mark file's bytes: what a reader makes of a slot as it was left.
#include "store/mark_slot.hpp"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vemra::store {
namespace {

const KeyedMark k_mark{"key-1", InflightMark{"cmd-1", "0123456789abcdef0123456789abcdef", "1700000000"}};

struct SlotCase {
  const char* name;
  std::function<void(std::vector<std::byte>&)> change;  // applied after k_mark is written
  bool readable;
};

const std::vector<SlotCase> k_cases = {
    {"as_written", [](auto&) {}, true},
    {"cleared", [](auto& b) { MarkSlot{b}.clear(); }, false},
    {"never_written", [](auto& b) { std::fill(b.begin(), b.end(), std::byte{0}); }, false},
    {"another_format", [](auto& b) { b[7] = std::byte{'2'}; }, false},
    {"flag_of_another_value", [](auto& b) { b[8] = std::byte{2}; }, false},
    {"a_length_past_the_end",
     [](auto& b) {
       const std::uint32_t huge = 0xfffffff0u;
       std::memcpy(b.data() + 12, &huge, sizeof huge);
     },
     false},
    {"the_file_cut_short", [](auto& b) { b.resize(MarkSlot::SIZE - 1); }, false},
};

class Slot : public ::testing::TestWithParam<SlotCase> {};

TEST_P(Slot, ReadsBackOnlyAWholeMark) {
  std::vector<std::byte> bytes(MarkSlot::SIZE);
  ASSERT_TRUE(MarkSlot{bytes}.write(k_mark));
  GetParam().change(bytes);
  const auto read = MarkSlot::parse(bytes);
  if (GetParam().readable) {
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, k_mark);
  } else {
    EXPECT_FALSE(read);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Slot, ::testing::ValuesIn(k_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A mark that does not fit leaves the one before it in place; one that
// fills the slot exactly is kept whole.
TEST(SlotSize, AMarkThatDoesNotFitLeavesTheSlotAsItWas) {
  std::vector<std::byte> bytes(MarkSlot::SIZE);
  MarkSlot slot{bytes};
  ASSERT_TRUE(slot.write(k_mark));
  const std::size_t room = MarkSlot::TEXT_ROOM - 3;  // three one-character texts beside the key
  EXPECT_FALSE(slot.write(KeyedMark{std::string(room + 1, 'x'), InflightMark{"c", "r", "t"}}));
  EXPECT_EQ(slot.read(), k_mark);
  const KeyedMark full{std::string(room, 'x'), InflightMark{"c", "r", "t"}};
  ASSERT_TRUE(slot.write(full));
  EXPECT_EQ(slot.read(), full);
}

}  // namespace
}  // namespace vemra::store
