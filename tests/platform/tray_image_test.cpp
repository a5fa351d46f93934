// The box filter that fits the tray's artwork to the size a shell asks for.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "platform/shell.hpp"

namespace vemra::platform {
namespace {

using Pixel = std::vector<int>;  // red, green, blue, alpha

// An image from rows of pixels.
TrayImage image_of(const std::vector<std::vector<Pixel>>& rows) {
  TrayImage img{static_cast<int>(rows.front().size()), static_cast<int>(rows.size()), {}};
  for (const auto& row : rows) {
    for (const auto& p : row) {
      for (const int channel : p) img.rgba.push_back(static_cast<std::uint8_t>(channel));
    }
  }
  return img;
}

struct ScaleCase {
  std::string name;
  TrayImage from;
  int width;
  int height;
  TrayImage expected;
};

const Pixel k_black{0, 0, 0, 255};
const Pixel k_white{255, 255, 255, 255};
const Pixel k_red{255, 0, 0, 255};
const Pixel k_clear_blue{0, 0, 255, 0};

const std::vector<ScaleCase> k_cases = {
    {"same_size_is_a_copy", image_of({{k_black, k_white}, {k_red, k_clear_blue}}), 2, 2,
     image_of({{k_black, k_white}, {k_red, k_clear_blue}})},
    {"doubling_repeats_each_pixel", image_of({{k_black, k_white}}), 4, 2,
     image_of({{k_black, k_black, k_white, k_white}, {k_black, k_black, k_white, k_white}})},
    {"halving_averages_each_block", image_of({{k_black, k_white}, {k_white, k_white}}), 1, 1,
     image_of({{{191, 191, 191, 255}}})},
    // Three into two: each new pixel takes two thirds of its outer pixel and
    // one third of the middle one.
    {"a_fraction_weighs_by_area", image_of({{k_black, k_white, k_black}}), 2, 1,
     image_of({{{85, 85, 85, 255}, {85, 85, 85, 255}}})},
    // Two into three: the middle pixel straddles both halves.
    {"an_enlargement_by_a_fraction_blends_only_the_straddling_pixel", image_of({{k_black, k_white}}), 3, 1,
     image_of({{k_black, {128, 128, 128, 255}, k_white}})},
    // A transparent pixel lowers the alpha but lends no colour.
    {"transparent_pixels_add_no_colour", image_of({{k_red, k_clear_blue}}), 1, 1, image_of({{{255, 0, 0, 128}}})},
    {"all_transparent_stays_transparent", image_of({{k_clear_blue, k_clear_blue}}), 1, 1,
     image_of({{{0, 0, 0, 0}}})},
    {"rows_and_columns_scale_apart", image_of({{k_black}, {k_white}}), 3, 1,
     image_of({{{128, 128, 128, 255}, {128, 128, 128, 255}, {128, 128, 128, 255}}})},
};

void PrintTo(const ScaleCase& c, std::ostream* os) { *os << c.name; }

class Scaled : public ::testing::TestWithParam<ScaleCase> {};

TEST_P(Scaled, Pixels) {
  const ScaleCase& c = GetParam();
  const TrayImage got = scaled(c.from, c.width, c.height);
  EXPECT_EQ(got.width, c.expected.width);
  EXPECT_EQ(got.height, c.expected.height);
  EXPECT_EQ(got.rgba, c.expected.rgba);
}

INSTANTIATE_TEST_SUITE_P(Cases, Scaled, ::testing::ValuesIn(k_cases),
                         [](const auto& info) { return info.param.name; });

TEST(Scaled, InconsistentSourceOrSizeGivesAnEmptyImage) {
  const TrayImage good = image_of({{k_black, k_white}});
  TrayImage short_pixels = good;
  short_pixels.rgba.pop_back();
  for (const auto& [from, width, height] : std::vector<std::tuple<TrayImage, int, int>>{
           {short_pixels, 2, 2}, {TrayImage{}, 2, 2}, {good, 0, 2}, {good, 2, -1}}) {
    const TrayImage got = scaled(from, width, height);
    EXPECT_EQ(got.width, 0);
    EXPECT_EQ(got.height, 0);
    EXPECT_TRUE(got.rgba.empty());
  }
}

// The 32-pixel artwork at the sizes Windows asks for between 100 % and 800 %:
// every size keeps flat areas exact, so only edges can differ.
TEST(Scaled, LargeRatiosKeepFlatAreasExact) {
  TrayImage flat{32, 32, {}};
  for (int i = 0; i < 32 * 32; ++i) flat.rgba.insert(flat.rgba.end(), {197, 232, 77, 255});
  for (const int size : {16, 20, 24, 32, 40, 48, 64, 256}) {
    const TrayImage got = scaled(flat, size, size);
    ASSERT_EQ(got.rgba.size(), static_cast<std::size_t>(size) * size * 4) << size;
    for (std::size_t i = 0; i < got.rgba.size(); i += 4) {
      ASSERT_EQ(got.rgba[i], 197) << size;
      ASSERT_EQ(got.rgba[i + 1], 232) << size;
      ASSERT_EQ(got.rgba[i + 2], 77) << size;
      ASSERT_EQ(got.rgba[i + 3], 255) << size;
    }
  }
}

}  // namespace
}  // namespace vemra::platform
