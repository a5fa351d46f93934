// Writes the tray icon (the connected state) as a PNG file, so the desktop
// entry shows the same picture as the tray, or, for a name ending in .ico, as
// a Windows icon file for the installer, its Start menu entry and its line in
// the list of installed programs. Used at build time only.
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tray/icon.hpp"

namespace {

using vemra::tray::ICON_SIZE;
using Pixels = std::array<std::uint8_t, vemra::tray::ICON_BYTES>;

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

std::optional<std::string> png_file(const Pixels& pixels) {
  // Each row starts with filter type 0 (none).
  std::string raw;
  for (int row = 0; row < ICON_SIZE; ++row) {
    raw.push_back('\0');
    raw.append(reinterpret_cast<const char*>(pixels.data()) + row * ICON_SIZE * 4, ICON_SIZE * 4);
  }
  std::vector<Bytef> packed(::compressBound(static_cast<uLong>(raw.size())));
  uLongf packed_size = packed.size();
  if (::compress2(packed.data(), &packed_size, reinterpret_cast<const Bytef*>(raw.data()),
                  static_cast<uLong>(raw.size()), Z_BEST_COMPRESSION) != Z_OK) {
    return std::nullopt;
  }

  std::string png = "\x89PNG\r\n\x1a\n";
  std::string header;
  put_u32(header, ICON_SIZE);
  put_u32(header, ICON_SIZE);
  header += std::string{"\x08\x06\x00\x00\x00", 5};  // 8 bits, RGBA, deflate, no filter choice, no interlace
  put_chunk(png, "IHDR", header);
  put_chunk(png, "IDAT", std::string{reinterpret_cast<const char*>(packed.data()), packed_size});
  put_chunk(png, "IEND", {});
  return png;
}

// One 32-bit image in the classic bitmap form, which every Windows version
// and makensis read: a BITMAPINFOHEADER of twice the height (the colour
// image, then the transparency mask), rows from the bottom up in BGRA.
std::string ico_file(const Pixels& pixels) {
  constexpr std::uint32_t mask_row = ((ICON_SIZE + 31) / 32) * 4;  // 1 bit a pixel, rows padded to 4 bytes
  constexpr std::uint32_t image_size = 40 + ICON_SIZE * ICON_SIZE * 4 + mask_row * ICON_SIZE;

  std::string ico;
  put_le(ico, 0, 2);  // reserved
  put_le(ico, 1, 2);  // an icon, not a cursor
  put_le(ico, 1, 2);  // one image
  put_le(ico, ICON_SIZE, 1);
  put_le(ico, ICON_SIZE, 1);
  put_le(ico, 0, 1);   // no palette
  put_le(ico, 0, 1);   // reserved
  put_le(ico, 1, 2);   // planes
  put_le(ico, 32, 2);  // bits a pixel
  put_le(ico, image_size, 4);
  put_le(ico, 6 + 16, 4);  // where the image starts: after this header and its one entry

  put_le(ico, 40, 4);
  put_le(ico, ICON_SIZE, 4);
  put_le(ico, 2 * ICON_SIZE, 4);
  put_le(ico, 1, 2);
  put_le(ico, 32, 2);
  put_le(ico, 0, 4);  // uncompressed
  put_le(ico, image_size - 40, 4);
  for (int i = 0; i < 4; ++i) put_le(ico, 0, 4);  // resolution and palette: unused
  for (int row = ICON_SIZE - 1; row >= 0; --row) {
    for (int col = 0; col < ICON_SIZE; ++col) {
      const std::uint8_t* p = pixels.data() + (row * ICON_SIZE + col) * 4;
      ico.push_back(static_cast<char>(p[2]));
      ico.push_back(static_cast<char>(p[1]));
      ico.push_back(static_cast<char>(p[0]));
      ico.push_back(static_cast<char>(p[3]));
    }
  }
  // The alpha channel decides transparency; an all-zero mask keeps every pixel.
  ico.append(mask_row * ICON_SIZE, '\0');
  return ico;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT.png|OUT.ico\n", argv[0]);
    return 2;
  }
  const std::string_view out_name = argv[1];
  const auto pixels = vemra::tray::render_icon(vemra::tray::TrayState::Connected);
  const auto file = out_name.ends_with(".ico") ? std::optional{ico_file(pixels)} : png_file(pixels);
  if (!file) {
    std::fprintf(stderr, "icon-png: compression failed\n");
    return 1;
  }

  std::FILE* f = std::fopen(argv[1], "wb");
  if (!f || std::fwrite(file->data(), 1, file->size(), f) != file->size() || std::fclose(f) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
