// Writes the tray icon (the connected state) as a PNG file, so the desktop
// entry shows the same picture as the tray. Used at build time only.
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tray/icon.hpp"

namespace {

void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

// A PNG chunk: length, type, data, then the CRC of type and data.
void put_chunk(std::string& out, const char* type, const std::string& data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  const std::string body = std::string{type, 4} + data;
  out += body;
  put_u32(out, static_cast<std::uint32_t>(
                   ::crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT.png\n", argv[0]);
    return 2;
  }
  using vemra::tray::ICON_SIZE;
  const auto pixels = vemra::tray::render_icon(vemra::tray::TrayState::Connected);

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
    std::fprintf(stderr, "icon-png: compression failed\n");
    return 1;
  }

  std::string png = "\x89PNG\r\n\x1a\n";
  std::string header;
  put_u32(header, ICON_SIZE);
  put_u32(header, ICON_SIZE);
  header += std::string{"\x08\x06\x00\x00\x00", 5};  // 8 bits, RGBA, deflate, no filter choice, no interlace
  put_chunk(png, "IHDR", header);
  put_chunk(png, "IDAT", std::string{reinterpret_cast<const char*>(packed.data()), packed_size});
  put_chunk(png, "IEND", {});

  std::FILE* f = std::fopen(argv[1], "wb");
  if (!f || std::fwrite(png.data(), 1, png.size(), f) != png.size() || std::fclose(f) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
