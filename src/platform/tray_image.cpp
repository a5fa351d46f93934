// Resampling of tray images, the same on every system: the tray model draws
// one size and each shell asks for its own.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/shell.hpp"

namespace vemra::platform {
namespace {

// How much of each source pixel along one axis falls into each target pixel.
// In units where a source pixel is `to` long and a target pixel `from` long,
// the weights of one target pixel add up to `from`, so every sum is exact.
struct Span {
  int first = 0;
  std::vector<int> weights;
};

std::vector<Span> spans(int from, int to) {
  std::vector<Span> out(static_cast<std::size_t>(to));
  for (int t = 0; t < to; ++t) {
    const long long begin = static_cast<long long>(t) * from;
    const long long end = begin + from;
    Span& span = out[static_cast<std::size_t>(t)];
    span.first = static_cast<int>(begin / to);
    for (long long s = span.first; s * to < end; ++s) {
      const long long lo = std::max(begin, s * to);
      const long long hi = std::min(end, (s + 1) * to);
      span.weights.push_back(static_cast<int>(hi - lo));
    }
  }
  return out;
}

}  // namespace

TrayImage scaled(const TrayImage& image, int width, int height) {
  if (image.width <= 0 || image.height <= 0 || width <= 0 || height <= 0 ||
      image.rgba.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4) {
    return {};
  }
  if (width == image.width && height == image.height) return image;
  const auto columns = spans(image.width, width);
  const auto rows = spans(image.height, height);
  const std::uint64_t area = static_cast<std::uint64_t>(image.width) * static_cast<std::uint64_t>(image.height);

  TrayImage out{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4)};
  std::uint8_t* to = out.rgba.data();
  for (const Span& row : rows) {
    for (const Span& column : columns) {
      // Colours weighted by alpha as well as by area.
      std::uint64_t sums[4] = {0, 0, 0, 0};
      for (std::size_t y = 0; y < row.weights.size(); ++y) {
        const std::size_t source_row = static_cast<std::size_t>(row.first) + y;
        for (std::size_t x = 0; x < column.weights.size(); ++x) {
          const std::size_t source_column = static_cast<std::size_t>(column.first) + x;
          const std::uint8_t* p =
              image.rgba.data() + (source_row * static_cast<std::size_t>(image.width) + source_column) * 4;
          const std::uint64_t weight = static_cast<std::uint64_t>(row.weights[y]) * column.weights[x];
          const std::uint64_t alpha_weight = weight * p[3];
          sums[0] += alpha_weight * p[0];
          sums[1] += alpha_weight * p[1];
          sums[2] += alpha_weight * p[2];
          sums[3] += alpha_weight;
        }
      }
      for (int c = 0; c < 3; ++c) {
        to[c] = sums[3] == 0 ? 0 : static_cast<std::uint8_t>((sums[c] + sums[3] / 2) / sums[3]);
      }
      to[3] = static_cast<std::uint8_t>((sums[3] + area / 2) / area);
      to += 4;
    }
  }
  return out;
}

}  // namespace vemra::platform
