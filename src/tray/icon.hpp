// The tray icon's pixels: a 32x32 RGBA image with the mark and a status dot.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "tray/status.hpp"

namespace vemra::tray {

inline constexpr int ICON_SIZE = 32;
inline constexpr std::size_t ICON_BYTES = ICON_SIZE * ICON_SIZE * 4;

struct Rgb {
  std::uint8_t r, g, b;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

inline constexpr Rgb ICON_BACKGROUND{197, 232, 77};
inline constexpr Rgb ICON_MARK{16, 16, 18};

Rgb dot_colour(TrayState state);

// Rows from top to bottom, 4 bytes per pixel (red, green, blue, alpha), every
// alpha 255.
std::array<std::uint8_t, ICON_BYTES> render_icon(TrayState state);

}  // namespace vemra::tray
