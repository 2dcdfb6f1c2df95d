#include "shell/default_icon.h"

#include <cmath>

#include "shell/app_context.h"

namespace quorin_agent::shell {
namespace {

constexpr int kSamples = 4;  // per axis, for smooth edges

// Coverage of one sub-sample: 0 outside, 1 on the disc, 2 on the letter.
int shape_at(double x, double y) {
  const double c = kIconSize / 2.0;
  const double dx = x - c;
  const double dy = y - c;
  const double r = std::sqrt(dx * dx + dy * dy);
  if (r > 15.5) return 0;
  const bool ring = r >= 6.0 && r <= 9.5;
  // The tail of the Q: a short stroke from the ring towards the lower right.
  const double along = (dx + dy) / std::sqrt(2.0);
  const double across = (dx - dy) / std::sqrt(2.0);
  const bool tail = along >= 5.0 && along <= 12.5 && std::abs(across) <= 1.75;
  return ring || tail ? 2 : 1;
}

}  // namespace

std::vector<std::uint8_t> default_icon_rgba() {
  constexpr std::uint8_t kDisc[3] = {0x25, 0x63, 0xeb};
  std::vector<std::uint8_t> rgba(kIconBytes);
  for (int py = 0; py < kIconSize; ++py) {
    for (int px = 0; px < kIconSize; ++px) {
      int disc = 0;
      int letter = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          int s = shape_at(px + (sx + 0.5) / kSamples, py + (sy + 0.5) / kSamples);
          if (s == 1) ++disc;
          if (s == 2) ++letter;
        }
      }
      const int covered = disc + letter;
      std::uint8_t* out = &rgba[(static_cast<std::size_t>(py) * kIconSize + px) * 4];
      if (covered == 0) continue;  // transparent
      for (int i = 0; i < 3; ++i) {
        out[i] = static_cast<std::uint8_t>((kDisc[i] * disc + 255 * letter) / covered);
      }
      out[3] = static_cast<std::uint8_t>(255 * covered / (kSamples * kSamples));
    }
  }
  return rgba;
}

}  // namespace quorin_agent::shell
