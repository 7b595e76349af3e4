// Writes the hub's icon as PNG files, one per size, from the drawing the hub itself shows in the
// notification area, into <folder>/<size>x<size>/apps/zelmora-mcp-hub.png (the layout of an icon
// theme), and, given a second path, the 512 px icon of the Windows MCP bundle there (the bundle's
// hosts show it large, in their lists of extensions). Run by hand when the drawing changes; the
// files it writes are committed under icons/.
//   make_icon_pngs <folder> [<bundle icon file>]
#include <cstdio>
#include <filesystem>
#include <string>
#include <zlib.h>

#include "tray/icon_images.h"

namespace {

void PutBig32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

void Chunk(std::string& png, const char* type, const std::string& data) {
  PutBig32(png, static_cast<uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  png += body;
  PutBig32(png, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

// RGBA, 8 bits per channel, no interlace; every row with filter type 0.
std::string Png(const platform::IconImage& image) {
  std::string raw;
  for (int y = 0; y < image.size; ++y) {
    raw += '\0';
    for (int x = 0; x < image.size; ++x) {
      const uint8_t* p = &image.argb[(static_cast<size_t>(y) * image.size + x) * 4];
      raw += static_cast<char>(p[1]);
      raw += static_cast<char>(p[2]);
      raw += static_cast<char>(p[3]);
      raw += static_cast<char>(p[0]);
    }
  }
  uLongf packedSize = compressBound(raw.size());
  std::string packed(packedSize, '\0');
  compress2(reinterpret_cast<Bytef*>(packed.data()), &packedSize, reinterpret_cast<const Bytef*>(raw.data()),
            raw.size(), 9);
  packed.resize(packedSize);
  std::string header;
  PutBig32(header, static_cast<uint32_t>(image.size));
  PutBig32(header, static_cast<uint32_t>(image.size));
  header += std::string("\x08\x06\x00\x00\x00", 5);
  std::string png = "\x89PNG\r\n\x1a\n";
  Chunk(png, "IHDR", header);
  Chunk(png, "IDAT", packed);
  Chunk(png, "IEND", "");
  return png;
}

bool WritePng(const std::string& path, int size) {
  std::string png = Png(DrawHubIcon(size));
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool written = std::fwrite(png.data(), 1, png.size(), f) == png.size();
  return std::fclose(f) == 0 && written;
}

// The size of the bundle's icon, which its manifest's readers ask for.
constexpr int kBundleIconSize = 512;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: make_icon_pngs <folder> [<bundle icon file>]\n");
    return 2;
  }
  for (int size : HubIconSizes()) {
    std::string folder = std::string(argv[1]) + "/" + std::to_string(size) + "x" + std::to_string(size) + "/apps";
    std::filesystem::create_directories(folder);
    if (!WritePng(folder + "/" + kHubIconName + ".png", size)) return 1;
  }
  if (argc == 3 && !WritePng(argv[2], kBundleIconSize)) return 1;
  return 0;
}
