#include "media/encoder/bgra_to_i420.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "media/encoder/bgra_to_i420_paths.h"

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

// The whole image through one kernel, packed as bgra_to_i420 packs it.
std::vector<std::uint8_t> convert_via(const detail::ConversionPath& path,
                                      const std::vector<std::uint8_t>& bgra, std::uint32_t stride,
                                      std::uint32_t w, std::uint32_t h) {
  const std::size_t luma = std::size_t{w} * h, chroma = std::size_t{w / 2} * (h / 2);
  std::vector<std::uint8_t> out(luma + 2 * chroma);
  detail::bgra_to_i420_via(path, bgra.data(), stride, w, h, out.data(), out.data() + luma,
                           out.data() + luma + chroma);
  return out;
}

TEST(BgraToI420, PathsEndWithThePortableOneAndTheBestIsChosen) {
  const auto paths = detail::supported_conversion_paths();
  ASSERT_FALSE(paths.empty());
  EXPECT_EQ(paths.back().name, "portable");
  EXPECT_EQ(detail::conversion_path().name, paths.front().name);
#if defined(__x86_64__) && defined(__GNUC__)
  __builtin_cpu_init();
  const bool has_avx2 = __builtin_cpu_supports("avx2"), has_ssse3 = __builtin_cpu_supports("ssse3");
  EXPECT_EQ(paths.front().name, has_avx2 ? "avx2" : has_ssse3 ? "ssse3" : "portable");
  EXPECT_EQ(paths.size(), 1u + has_avx2 + has_ssse3);
#endif
}

// Every kernel the CPU runs, on every 24-bit colour: a 2 x 2 block of each, 256 blocks of blue
// across and 256 of green down, one image per red. Covers Y of every pixel value and U and V of
// every block average, the ends of the clamp included.
TEST(BgraToI420, EveryPathMatchesTheReferenceOnEveryColour) {
  constexpr std::uint32_t w = 512, h = 512, stride = w * 4 + 3;
  std::vector<std::uint8_t> bgra(std::size_t{stride} * h, 0xa5);
  for (std::uint32_t red = 0; red < 256; ++red) {
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        std::uint8_t* p = &bgra[std::size_t{y} * stride + 4 * x];
        p[0] = static_cast<std::uint8_t>(x / 2);
        p[1] = static_cast<std::uint8_t>(y / 2);
        p[2] = static_cast<std::uint8_t>(red);
      }
    }
    const auto expected = reference(bgra, stride, w, h);
    for (const auto& path : detail::supported_conversion_paths()) {
      ASSERT_EQ(convert_via(path, bgra, stride, w, h), expected) << path.name << ", red " << red;
    }
  }
}

// Every kernel on random images whose blocks mix their pixels (the averages' truncation), at
// widths around and between the vector lengths and with odd row strides.
TEST(BgraToI420, EveryPathMatchesTheReferenceOnRandomImages) {
  struct Size {
    std::uint32_t w, h, padding;
  };
  const Size sizes[] = {{2, 2, 0},    {2, 4, 1},    {6, 2, 3},    {14, 2, 0},   {16, 4, 5},
                        {18, 2, 1},   {30, 6, 7},   {32, 2, 0},   {34, 4, 9},   {62, 2, 3},
                        {64, 4, 0},   {66, 6, 1},   {98, 8, 11},  {1920, 4, 0}, {1922, 6, 3},
                        {1950, 2, 1}, {3840, 2, 0}, {3842, 4, 13}};
  // Channel values: any byte, or runs of the extremes and their neighbours.
  const std::uint8_t extremes[] = {0, 1, 2, 3, 252, 253, 254, 255};
  std::mt19937 rng(90210);
  for (const auto& path : detail::supported_conversion_paths()) {
    for (const Size& s : sizes) {
      const std::uint32_t stride = s.w * 4 + s.padding;
      for (int round = 0; round < 4; ++round) {
        std::vector<std::uint8_t> bgra(std::size_t{stride} * s.h);
        for (auto& byte : bgra) {
          byte = rng() % 2 == 0 ? extremes[rng() % 8] : static_cast<std::uint8_t>(rng());
        }
        EXPECT_EQ(convert_via(path, bgra, stride, s.w, s.h), reference(bgra, stride, s.w, s.h))
            << path.name << ": " << s.w << "x" << s.h << " stride " << stride;
      }
    }
  }
}

TEST(BgraToI420, NoPathReadsTheFourthByteOrWritesPastItsPlanes) {
  constexpr std::uint32_t w = 98, h = 4, stride = w * 4;
  std::mt19937 rng(7);
  std::vector<std::uint8_t> a(std::size_t{stride} * h);
  for (auto& byte : a) byte = static_cast<std::uint8_t>(rng());
  auto b = a;
  for (std::size_t i = 3; i < b.size(); i += 4) b[i] = static_cast<std::uint8_t>(~b[i]);
  const std::size_t luma = w * h, chroma = (w / 2) * (h / 2);
  for (const auto& path : detail::supported_conversion_paths()) {
    EXPECT_EQ(convert_via(path, a, stride, w, h), convert_via(path, b, stride, w, h)) << path.name;
    // Planes apart in one buffer with guard bytes around each.
    constexpr std::uint8_t guard = 0x3c;
    std::vector<std::uint8_t> out(luma + 2 * chroma + 4 * 64, guard);
    std::uint8_t* y = out.data() + 64;
    std::uint8_t* u = y + luma + 64;
    std::uint8_t* v = u + chroma + 64;
    detail::bgra_to_i420_via(path, a.data(), stride, w, h, y, u, v);
    std::vector<std::uint8_t> planes(y, y + luma);
    planes.insert(planes.end(), u, u + chroma);
    planes.insert(planes.end(), v, v + chroma);
    EXPECT_EQ(planes, reference(a, stride, w, h)) << path.name;
    auto untouched = [&](const std::uint8_t* from, std::size_t n) {
      return std::all_of(from, from + n, [](std::uint8_t c) { return c == guard; });
    };
    EXPECT_TRUE(untouched(out.data(), 64) && untouched(y + luma, 64) && untouched(u + chroma, 64) &&
                untouched(v + chroma, 64))
        << path.name;
  }
}

}  // namespace
}  // namespace quorin_agent::media::encoder
