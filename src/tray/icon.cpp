// Draws the tray icon for a state.
#include "tray/icon.hpp"

namespace vemra::tray {
namespace {

using Image = std::array<std::uint8_t, ICON_BYTES>;

// Both column bounds are inclusive, and nothing is range-checked, so row and columns must stay
// within 0 to 31. Row 6, column 8 starts at byte (6 * 32 + 8) * 4 = 800.
void fill(Image& img, int row, int col_first, int col_last, Rgb c) {
  for (int col = col_first; col <= col_last; ++col) {
    const std::size_t at = (static_cast<std::size_t>(row) * ICON_SIZE + col) * 4;
    img[at] = c.r;
    img[at + 1] = c.g;
    img[at + 2] = c.b;
    img[at + 3] = 255;
  }
}

}  // namespace

Rgb dot_colour(TrayState state) {
  switch (state) {
    case TrayState::NotPaired: return {239, 68, 68};
    case TrayState::Disconnected: return {245, 166, 35};
    case TrayState::Connected: return {34, 197, 94};
  }
  // Reached only by a value outside the enumerators, which gets the same red as NotPaired.
  return {239, 68, 68};
}

Image render_icon(TrayState state) {
  Image img{};
  // The background goes first because later fills overwrite it. It also raises every alpha from
  // the initial 0 to 255.
  for (int row = 0; row < ICON_SIZE; ++row) fill(img, row, 0, ICON_SIZE - 1, ICON_BACKGROUND);
  for (int row = 6; row <= 21; ++row) fill(img, row, 8, 12, ICON_MARK);
  for (int row = 22; row <= 25; ++row) fill(img, row, 8, 23, ICON_MARK);
  const Rgb dot = dot_colour(state);
  // The dot shares rows 24 and 25 with the mark but starts at column 24, just past the mark's last
  // column, 23.
  fill(img, 24, 27, 27, dot);
  fill(img, 25, 25, 29, dot);
  fill(img, 26, 25, 29, dot);
  fill(img, 27, 24, 29, dot);
  fill(img, 28, 25, 29, dot);
  fill(img, 29, 25, 29, dot);
  return img;
}

}  // namespace vemra::tray
