#include "media/encoder/bgra_to_i420.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <vector>

namespace quorin_agent::media::encoder {
namespace {

// The conversion written as plainly as possible: per pixel, per block, 32-bit signed integers,
// division by 256 as an arithmetic shift.
std::vector<std::uint8_t> reference(const std::vector<std::uint8_t>& bgra, std::uint32_t stride,
                                    std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> out(w * h + 2 * (w / 2) * (h / 2));
  std::uint8_t* y_plane = out.data();
  std::uint8_t* u_plane = y_plane + w * h;
  std::uint8_t* v_plane = u_plane + (w / 2) * (h / 2);
  auto at = [&](std::uint32_t x, std::uint32_t y, int channel) -> std::int32_t {
    return bgra[y * stride + 4 * x + channel];
  };
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::int32_t b = at(x, y, 0), g = at(x, y, 1), r = at(x, y, 2);
      y_plane[y * w + x] = static_cast<std::uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
    }
  }
  for (std::uint32_t j = 0; j < h / 2; ++j) {
    for (std::uint32_t i = 0; i < w / 2; ++i) {
      std::int32_t sum[3] = {0, 0, 0};
      for (std::uint32_t dy = 0; dy < 2; ++dy) {
        for (std::uint32_t dx = 0; dx < 2; ++dx) {
          for (int c = 0; c < 3; ++c) sum[c] += at(2 * i + dx, 2 * j + dy, c);
        }
      }
      const std::int32_t b = sum[0] / 4, g = sum[1] / 4, r = sum[2] / 4;
      const std::int32_t u = ((112 * b - 74 * g - 38 * r + 128) >> 8) + 128;
      const std::int32_t v = ((112 * r - 94 * g - 18 * b + 128) >> 8) + 128;
      u_plane[j * (w / 2) + i] = static_cast<std::uint8_t>(std::clamp(u, 16, 240));
      v_plane[j * (w / 2) + i] = static_cast<std::uint8_t>(std::clamp(v, 16, 240));
    }
  }
  return out;
}

struct Pixel {
  std::uint8_t b, g, r;
};

// A 2 x 2 image; the expected Y of each pixel and the block's U and V.
struct BlockCase {
  const char* name;
  std::array<Pixel, 4> pixels;  // row 0 left, row 0 right, row 1 left, row 1 right
  std::array<std::uint8_t, 4> y;
  std::uint8_t u;
  std::uint8_t v;
};

TEST(BgraToI420, KnownBlocks) {
  const Pixel white{255, 255, 255}, black{0, 0, 0}, red{0, 0, 255}, blue{255, 0, 0},
      navy{128, 64, 0};
  const BlockCase cases[] = {
      {"white", {white, white, white, white}, {235, 235, 235, 235}, 128, 128},
      {"black", {black, black, black, black}, {16, 16, 16, 16}, 128, 128},
      // U of red: (-38 * 255 + 128) >> 8 = -38 (floor of -37.4; truncation would give 91).
      {"red", {red, red, red, red}, {82, 82, 82, 82}, 90, 240},
      // V of blue: (-18 * 255 + 128) >> 8 = -18 (floor of -17.4).
      {"blue", {blue, blue, blue, blue}, {41, 41, 41, 41}, 240, 110},
      // The block is averaged before it is converted: converting the pixels one by one and
      // averaging their U values would give 203.
      {"averaged first", {blue, navy, navy, blue}, {41, 61, 61, 41}, 202, 103},
      // Channel sums are divided with truncation: B 6 / 4 = 1 gives U 128 (rounding: 129).
      {"truncated average", {Pixel{6, 0, 0}, black, black, black}, {17, 16, 16, 16}, 128, 128},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> bgra;
    for (const Pixel& p : c.pixels) bgra.insert(bgra.end(), {p.b, p.g, p.r, 0x5a});
    auto out = bgra_to_i420(bgra.data(), 8, 2, 2);
    ASSERT_EQ(out.size(), 6u);
    EXPECT_EQ((std::array<std::uint8_t, 4>{out[0], out[1], out[2], out[3]}), c.y) << c.name;
    EXPECT_EQ(out[4], c.u) << c.name;
    EXPECT_EQ(out[5], c.v) << c.name;
    EXPECT_EQ(out, reference(bgra, 8, 2, 2)) << c.name;
  }
}

TEST(BgraToI420, MatchesReferenceOnRandomImages) {
  struct Size {
    std::uint32_t w, h, padding;
  };
  // Widths around the vector lengths, odd numbers of blocks, padded rows, a full HD frame.
  const Size sizes[] = {{2, 2, 0},    {6, 4, 0},    {34, 2, 12},    {62, 6, 4},
                        {130, 10, 0}, {642, 8, 20}, {1920, 1080, 0}};
  std::mt19937 rng(20240611);
  for (const Size& s : sizes) {
    const std::uint32_t stride = s.w * 4 + s.padding;
    std::vector<std::uint8_t> bgra(std::size_t{stride} * s.h);
    // Random bytes, with runs of extremes so that the limits of every sum are reached.
    for (auto& byte : bgra) {
      const std::uint32_t pick = rng() % 8;
      byte = pick == 0 ? 0 : pick == 1 ? 255 : static_cast<std::uint8_t>(rng());
    }
    EXPECT_EQ(bgra_to_i420(bgra.data(), stride, s.w, s.h), reference(bgra, stride, s.w, s.h))
        << s.w << "x" << s.h << " stride " << stride;
  }
}

TEST(BgraToI420, NeverReadsTheFourthByte) {
  std::mt19937 rng(7);
  std::vector<std::uint8_t> a(64 * 4 * 4);
  for (auto& byte : a) byte = static_cast<std::uint8_t>(rng());
  auto b = a;
  for (std::size_t i = 3; i < b.size(); i += 4) b[i] = static_cast<std::uint8_t>(~b[i]);
  EXPECT_EQ(bgra_to_i420(a.data(), 256, 64, 4), bgra_to_i420(b.data(), 256, 64, 4));
}

}  // namespace
}  // namespace quorin_agent::media::encoder
