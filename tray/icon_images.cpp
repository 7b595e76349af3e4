// The icon's drawing: shapes in a unit square, each pixel sampled 4 x 4 times so that the edges
// stay smooth at the small sizes.
#include "tray/icon_images.h"

#include <algorithm>
#include <cmath>

#include "platform/files.h"
#include "platform/folders.h"
#include "trace/identity.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

struct Point {
  double x, y;
};

// Inside the rounded square that is the icon's ground.
bool InGround(Point p) {
  const double margin = 0.03, radius = 0.2;
  double lo = margin + radius, hi = 1.0 - margin - radius;
  double cx = std::clamp(p.x, lo, hi), cy = std::clamp(p.y, lo, hi);
  double dx = p.x - cx, dy = p.y - cy;
  return p.x >= margin && p.x <= 1 - margin && p.y >= margin && p.y <= 1 - margin && dx * dx + dy * dy <= radius * radius;
}

double DistanceToSegment(Point p, Point a, Point b) {
  double vx = b.x - a.x, vy = b.y - a.y;
  double t = std::clamp(((p.x - a.x) * vx + (p.y - a.y) * vy) / (vx * vx + vy * vy), 0.0, 1.0);
  double dx = p.x - (a.x + t * vx), dy = p.y - (a.y + t * vy);
  return std::sqrt(dx * dx + dy * dy);
}

// The hub: a centre disc, three spokes and a disc at the end of each.
bool InHub(Point p) {
  const Point centre{0.5, 0.53};
  const double spoke = 0.30, centreRadius = 0.15, endRadius = 0.11, halfWidth = 0.05;
  auto inDisc = [&](Point c, double r) { return (p.x - c.x) * (p.x - c.x) + (p.y - c.y) * (p.y - c.y) <= r * r; };
  if (inDisc(centre, centreRadius)) return true;
  for (double degrees : {270.0, 30.0, 150.0}) {
    double a = degrees * kPi / 180.0;
    Point end{centre.x + spoke * std::cos(a), centre.y + spoke * std::sin(a)};
    if (inDisc(end, endRadius) || DistanceToSegment(p, centre, end) <= halfWidth) return true;
  }
  return false;
}

}  // namespace

const std::vector<int>& HubIconSizes() {
  static const std::vector<int> sizes{16, 20, 24, 32, 40, 48, 64, 128, 256};
  return sizes;
}

platform::IconImage DrawHubIcon(int size) {
  const int samples = 4;
  const double ground[3] = {0x1f, 0x5f, 0xbf}, hub[3] = {0xff, 0xff, 0xff};
  platform::IconImage image;
  image.size = size;
  image.argb.resize(static_cast<size_t>(size) * size * 4);
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) {
      int groundHits = 0, hubHits = 0;
      for (int sy = 0; sy < samples; ++sy)
        for (int sx = 0; sx < samples; ++sx) {
          Point p{(x + (sx + 0.5) / samples) / size, (y + (sy + 0.5) / samples) / size};
          if (!InGround(p)) continue;
          ++groundHits;
          if (InHub(p)) ++hubHits;
        }
      uint8_t* px = &image.argb[(static_cast<size_t>(y) * size + x) * 4];
      double alpha = static_cast<double>(groundHits) / (samples * samples);
      double hubShare = groundHits ? static_cast<double>(hubHits) / groundHits : 0.0;
      px[0] = static_cast<uint8_t>(std::lround(alpha * 255));
      for (int c = 0; c < 3; ++c)
        px[1 + c] = groundHits ? static_cast<uint8_t>(std::lround(ground[c] + (hub[c] - ground[c]) * hubShare)) : 0;
    }
  return image;
}

std::vector<platform::IconImage> HubIconImages() {
  static const std::vector<platform::IconImage> images = [] {
    std::vector<platform::IconImage> all;
    for (int size : HubIconSizes()) all.push_back(DrawHubIcon(size));
    return all;
  }();
  return images;
}

namespace {

// Whether a folder of icon themes holds the hub's icon in the hicolor theme, at any of its sizes.
bool HoldsHubIcon(const std::string& themes) {
  for (int size : HubIconSizes()) {
    std::string pixels = std::to_string(size);
    if (platform::FileExists(themes + "/hicolor/" + pixels + "x" + pixels + "/apps/" + kHubIconName + ".png"))
      return true;
  }
  return false;
}

}  // namespace

InstalledIcon FindInstalledIcon() {
  auto dataFolders = platform::SharedDataFolders();
  std::string program = ProgramPath();
  auto slash = program.rfind(platform::kPathSeparator);
  if (slash != std::string::npos) {
    std::string bin = program.substr(0, slash);
    auto up = bin.rfind(platform::kPathSeparator);
    if (up != std::string::npos) {
      std::string share = bin.substr(0, up) + "/share";
      // An installation in one of the desktop's own data folders needs no path of its own.
      bool searched = std::find(dataFolders.begin(), dataFolders.end(), share) != dataFolders.end();
      if (HoldsHubIcon(share + "/icons")) return {kHubIconName, searched ? "" : share + "/icons"};
    }
  }
  for (const auto& folder : dataFolders)
    if (HoldsHubIcon(folder + "/icons")) return {kHubIconName, ""};
  return {};
}
