// Writes the tray icon (the connected state) as a PNG file, so the desktop
// entry shows the same picture as the tray, or, for a name ending in .ico, as
// a Windows icon file with the sizes Explorer, the Start menu and the list of
// installed programs pick from between 100 % and 400 % display scaling (the
// executable's own icon, the installer's and the uninstall entry's), or, for
// a name ending in .bmp, as the installer's page artwork: a white picture of
// the size given with the icon drawn at a given size and place. Every size is
// the tray's 32-pixel artwork scaled with the tray's own filter. Used at build
// time only; the Windows build compiles it for the build host.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/shell.hpp"
#include "tray/icon.hpp"

namespace {

using vemra::platform::TrayImage;

// The sizes in the .ico: the small icon's 16 to 40 pixels and the large
// icon's 32 to 64 at 100 % to 250 % scaling, and 256 for Explorer's largest
// views, which it scales down for sizes not listed.
constexpr int k_ico_sizes[] = {16, 20, 24, 32, 40, 48, 64, 256};
// Entries from this size on are stored as PNG, as Windows expects for 256;
// smaller ones as bitmaps, which every reader of icons understands.
constexpr int k_png_from = 256;

void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

void put_le(std::string& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// A PNG chunk: length, type, data, then the CRC of type and data.
void put_chunk(std::string& out, const char* type, const std::string& data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  const std::string body = std::string{type, 4} + data;
  out += body;
  put_u32(out, static_cast<std::uint32_t>(
                   ::crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

std::optional<std::string> png_file(const TrayImage& image) {
  // Each row starts with filter type 0 (none).
  const std::size_t row_bytes = static_cast<std::size_t>(image.width) * 4;
  std::string raw;
  for (int row = 0; row < image.height; ++row) {
    raw.push_back('\0');
    raw.append(reinterpret_cast<const char*>(image.rgba.data()) + row * row_bytes, row_bytes);
  }
  std::vector<Bytef> packed(::compressBound(static_cast<uLong>(raw.size())));
  uLongf packed_size = packed.size();
  if (::compress2(packed.data(), &packed_size, reinterpret_cast<const Bytef*>(raw.data()),
                  static_cast<uLong>(raw.size()), Z_BEST_COMPRESSION) != Z_OK) {
    return std::nullopt;
  }

  std::string png = "\x89PNG\r\n\x1a\n";
  std::string header;
  put_u32(header, static_cast<std::uint32_t>(image.width));
  put_u32(header, static_cast<std::uint32_t>(image.height));
  header += std::string{"\x08\x06\x00\x00\x00", 5};  // 8 bits, RGBA, deflate, no filter choice, no interlace
  put_chunk(png, "IHDR", header);
  put_chunk(png, "IDAT", std::string{reinterpret_cast<const char*>(packed.data()), packed_size});
  put_chunk(png, "IEND", {});
  return png;
}

// One 32-bit image in the classic bitmap form: a BITMAPINFOHEADER of twice
// the height (the colour image, then the transparency mask), rows from the
// bottom up in BGRA.
std::string ico_bitmap(const TrayImage& image) {
  const auto width = static_cast<std::uint32_t>(image.width);
  const auto height = static_cast<std::uint32_t>(image.height);
  const std::uint32_t mask_row = ((width + 31) / 32) * 4;  // 1 bit a pixel, rows padded to 4 bytes
  std::string bmp;
  put_le(bmp, 40, 4);
  put_le(bmp, width, 4);
  put_le(bmp, 2 * height, 4);
  put_le(bmp, 1, 2);
  put_le(bmp, 32, 2);
  put_le(bmp, 0, 4);  // uncompressed
  put_le(bmp, width * height * 4 + mask_row * height, 4);
  for (int i = 0; i < 4; ++i) put_le(bmp, 0, 4);  // resolution and palette: unused
  for (int row = image.height - 1; row >= 0; --row) {
    for (int col = 0; col < image.width; ++col) {
      const std::uint8_t* p = image.rgba.data() + (static_cast<std::size_t>(row) * width + col) * 4;
      bmp.push_back(static_cast<char>(p[2]));
      bmp.push_back(static_cast<char>(p[1]));
      bmp.push_back(static_cast<char>(p[0]));
      bmp.push_back(static_cast<char>(p[3]));
    }
  }
  // The alpha channel decides transparency; an all-zero mask keeps every pixel.
  bmp.append(mask_row * height, '\0');
  return bmp;
}

// The icon file: its header, a directory entry per size, then the images.
std::optional<std::string> ico_file(const TrayImage& artwork) {
  std::vector<std::string> images;
  for (const int size : k_ico_sizes) {
    const TrayImage image = vemra::platform::scaled(artwork, size, size);
    if (size >= k_png_from) {
      auto png = png_file(image);
      if (!png) return std::nullopt;
      images.push_back(std::move(*png));
    } else {
      images.push_back(ico_bitmap(image));
    }
  }

  std::string ico;
  put_le(ico, 0, 2);  // reserved
  put_le(ico, 1, 2);  // an icon, not a cursor
  put_le(ico, static_cast<std::uint32_t>(images.size()), 2);
  auto offset = static_cast<std::uint32_t>(6 + 16 * images.size());
  for (std::size_t i = 0; i < images.size(); ++i) {
    const int size = k_ico_sizes[i];
    put_le(ico, size >= 256 ? 0 : static_cast<std::uint32_t>(size), 1);  // 0 stands for 256
    put_le(ico, size >= 256 ? 0 : static_cast<std::uint32_t>(size), 1);
    put_le(ico, 0, 1);   // no palette
    put_le(ico, 0, 1);   // reserved
    put_le(ico, 1, 2);   // planes
    put_le(ico, 32, 2);  // bits a pixel
    put_le(ico, static_cast<std::uint32_t>(images[i].size()), 4);
    put_le(ico, offset, 4);
    offset += static_cast<std::uint32_t>(images[i].size());
  }
  for (const auto& image : images) ico += image;
  return ico;
}

// A picture for the installer's pages: a white canvas of `width` x `height`
// with the artwork scaled to `size` pixels, its top left corner at (x, y),
// as a 24-bit bottom-up Windows bitmap (what NSIS's pages load).
std::optional<std::string> page_bitmap(const TrayImage& artwork, int width, int height, int size, int x, int y) {
  if (width <= 0 || height <= 0 || size <= 0 || x < 0 || y < 0 || x + size > width || y + size > height) {
    return std::nullopt;
  }
  const TrayImage icon = vemra::platform::scaled(artwork, size, size);
  const std::uint32_t row_bytes = (static_cast<std::uint32_t>(width) * 3 + 3) & ~3u;
  const std::uint32_t pixel_bytes = row_bytes * static_cast<std::uint32_t>(height);
  std::string bmp = "BM";
  put_le(bmp, 14 + 40 + pixel_bytes, 4);
  put_le(bmp, 0, 4);
  put_le(bmp, 14 + 40, 4);
  put_le(bmp, 40, 4);
  put_le(bmp, static_cast<std::uint32_t>(width), 4);
  put_le(bmp, static_cast<std::uint32_t>(height), 4);
  put_le(bmp, 1, 2);
  put_le(bmp, 24, 2);
  put_le(bmp, 0, 4);  // uncompressed
  put_le(bmp, pixel_bytes, 4);
  for (int i = 0; i < 4; ++i) put_le(bmp, 0, 4);
  for (int row = height - 1; row >= 0; --row) {
    std::size_t written = 0;
    for (int col = 0; col < width; ++col) {
      std::uint32_t rgb[3] = {255, 255, 255};
      if (col >= x && col < x + size && row >= y && row < y + size) {
        const std::uint8_t* p =
            icon.rgba.data() + (static_cast<std::size_t>(row - y) * static_cast<std::size_t>(size) + (col - x)) * 4;
        // Over white: each channel blends towards 255 as alpha falls.
        for (int c = 0; c < 3; ++c) rgb[c] = (p[c] * p[3] + 255u * (255u - p[3]) + 127u) / 255u;
      }
      bmp.push_back(static_cast<char>(rgb[2]));
      bmp.push_back(static_cast<char>(rgb[1]));
      bmp.push_back(static_cast<char>(rgb[0]));
      written += 3;
    }
    bmp.append(row_bytes - written, '\0');
  }
  return bmp;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view out_name = argc > 1 ? argv[1] : "";
  const bool bitmap = out_name.ends_with(".bmp");
  int width = 0, height = 0, size = 0, x = 0, y = 0;
  if (argc != (bitmap ? 4 : 2) ||
      (bitmap && (std::sscanf(argv[2], "%dx%d", &width, &height) != 2 ||
                  std::sscanf(argv[3], "%d+%d+%d", &size, &x, &y) != 3))) {
    std::fprintf(stderr, "usage: %s OUT.png|OUT.ico\n       %s OUT.bmp WIDTHxHEIGHT SIZE+X+Y\n", argv[0], argv[0]);
    return 2;
  }
  const auto pixels = vemra::tray::render_icon(vemra::tray::TrayState::Connected);
  const TrayImage artwork{vemra::tray::ICON_SIZE, vemra::tray::ICON_SIZE, {pixels.begin(), pixels.end()}};
  const auto file = bitmap                       ? page_bitmap(artwork, width, height, size, x, y)
                    : out_name.ends_with(".ico") ? ico_file(artwork)
                                                 : png_file(artwork);
  if (!file) {
    std::fprintf(stderr, bitmap ? "icon-png: the icon does not fit in the picture\n" : "icon-png: compression failed\n");
    return 1;
  }

  std::FILE* f = std::fopen(argv[1], "wb");
  if (!f || std::fwrite(file->data(), 1, file->size(), f) != file->size() || std::fclose(f) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
