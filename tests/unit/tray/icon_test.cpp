// The hub's icon: drawn at every size the notification area asks for, and the committed PNG
// files of the icon theme are exactly that drawing (so they cannot drift apart).
#include <gtest/gtest.h>

#include <zlib.h>

#include "support/build_paths.h"
#include "support/subprocess.h"
#include "tray/icon_images.h"

using namespace testsupport;

namespace {

uint32_t Big32(const std::string& s, size_t at) {
  return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) | (uint32_t(uint8_t(s[at + 2])) << 8) |
         uint32_t(uint8_t(s[at + 3]));
}

// The pixels of a PNG file as make_icon_pngs writes them (RGBA, filter 0), as ARGB.
std::optional<platform::IconImage> ReadIconPng(const std::string& png) {
  if (png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return std::nullopt;
  platform::IconImage image;
  std::string packed;
  for (size_t at = 8; at + 8 <= png.size();) {
    uint32_t length = Big32(png, at);
    std::string type = png.substr(at + 4, 4);
    std::string data = png.substr(at + 8, length);
    if (type == "IHDR") {
      image.size = static_cast<int>(Big32(data, 0));
      if (Big32(data, 4) != Big32(data, 0) || data.substr(8, 5) != std::string("\x08\x06\x00\x00\x00", 5))
        return std::nullopt;
    }
    if (type == "IDAT") packed += data;
    at += 12 + length;
  }
  std::string raw(static_cast<size_t>(image.size) * (image.size * 4 + 1), '\0');
  uLongf rawSize = raw.size();
  if (uncompress(reinterpret_cast<Bytef*>(raw.data()), &rawSize, reinterpret_cast<const Bytef*>(packed.data()),
                 packed.size()) != Z_OK ||
      rawSize != raw.size())
    return std::nullopt;
  for (int y = 0; y < image.size; ++y) {
    size_t row = static_cast<size_t>(y) * (image.size * 4 + 1);
    if (raw[row] != 0) return std::nullopt;
    for (int x = 0; x < image.size; ++x) {
      const char* p = &raw[row + 1 + x * 4];
      image.argb.insert(image.argb.end(), {uint8_t(p[3]), uint8_t(p[0]), uint8_t(p[1]), uint8_t(p[2])});
    }
  }
  return image;
}

TEST(HubIcon, IsDrawnAtEverySizeOfTheNotificationArea) {
  std::vector<int> sizes;
  for (const auto& image : HubIconImages()) {
    sizes.push_back(image.size);
    ASSERT_EQ(image.argb.size(), static_cast<size_t>(image.size) * image.size * 4);
    // Opaque in the middle, clear in the corner: a shape, not a filled square.
    EXPECT_EQ(image.argb[(static_cast<size_t>(image.size / 2) * image.size + image.size / 2) * 4], 255);
    EXPECT_EQ(image.argb[0], 0);
  }
  EXPECT_EQ(sizes, (std::vector<int>{16, 20, 24, 32, 40, 48, 64, 128, 256}));
}

TEST(HubIcon, TheCommittedThemeFilesAreTheDrawing) {
  for (int size : HubIconSizes()) {
    std::string path = std::string(TestsSourceDir()) + "/../icons/hicolor/" + std::to_string(size) + "x" +
                       std::to_string(size) + "/apps/zelmora-mcp-hub.png";
    auto image = ReadIconPng(ReadFile(path));
    ASSERT_TRUE(image) << path;
    EXPECT_EQ(image->size, size);
    EXPECT_TRUE(image->argb == DrawHubIcon(size).argb) << path << " differs: run make_icon_pngs icons/hicolor";
  }
}

}  // namespace
