#include "media/encoder/bgra_to_i420.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <span>
#include <vector>

#include "media/encoder/bgra_to_i420_paths.h"

// The portable kernel is plain loops with no branch per pixel, written for the auto-vectoriser
// (this file is built with -O3). The x86-64 kernels with intrinsics are in bgra_to_i420_x86.cpp.

namespace quorin_agent::media::encoder {
namespace {

// A pixel is read as two 16-bit words, B | G << 8 and R | A << 8 (little-endian), which the
// vectoriser splits with cheap even/odd shuffles. Every intermediate fits 16 bits: luma sums stay
// below 65536 and the chroma sums within +-28688, so 16-bit lanes give the exact 32-bit results.
inline std::uint16_t load16(const std::uint8_t* p) {
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  if constexpr (std::endian::native == std::endian::big)
    v = static_cast<std::uint16_t>(v << 8 | v >> 8);
  return v;
}

inline void luma_row(const std::uint8_t* __restrict src, std::uint8_t* __restrict dst,
                     std::size_t width) {
  for (std::size_t x = 0; x < width; ++x) {
    const std::uint16_t bg = load16(src + 4 * x);
    const std::uint16_t ra = load16(src + 4 * x + 2);
    const std::uint16_t b = bg & 0xff;
    const std::uint16_t g = bg >> 8;
    const std::uint16_t r = ra & 0xff;
    const std::uint16_t sum = static_cast<std::uint16_t>(66 * r + 129 * g + 25 * b + 128);
    dst[x] = static_cast<std::uint8_t>((sum >> 8) + 16);
  }
}

inline void chroma_row(const std::uint8_t* __restrict row0, const std::uint8_t* __restrict row1,
                       std::uint8_t* __restrict u, std::uint8_t* __restrict v,
                       std::size_t half_width) {
  for (std::size_t i = 0; i < half_width; ++i) {
    const std::uint8_t* a = row0 + 8 * i;
    const std::uint8_t* c = row1 + 8 * i;
    const std::uint16_t bg0 = load16(a), ra0 = load16(a + 2), bg1 = load16(a + 4),
                        ra1 = load16(a + 6);
    const std::uint16_t bg2 = load16(c), ra2 = load16(c + 2), bg3 = load16(c + 4),
                        ra3 = load16(c + 6);
    const auto b =
        static_cast<std::int16_t>(((bg0 & 0xff) + (bg1 & 0xff) + (bg2 & 0xff) + (bg3 & 0xff)) >> 2);
    const auto g =
        static_cast<std::int16_t>(((bg0 >> 8) + (bg1 >> 8) + (bg2 >> 8) + (bg3 >> 8)) >> 2);
    const auto r =
        static_cast<std::int16_t>(((ra0 & 0xff) + (ra1 & 0xff) + (ra2 & 0xff) + (ra3 & 0xff)) >> 2);
    // Arithmetic shifts: negative sums round towards minus infinity.
    const auto cu = static_cast<std::int16_t>(
        (static_cast<std::int16_t>(112 * b - 74 * g - 38 * r + 128) >> 8) + 128);
    const auto cv = static_cast<std::int16_t>(
        (static_cast<std::int16_t>(112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
    u[i] = static_cast<std::uint8_t>(std::clamp<std::int16_t>(cu, 16, 240));
    v[i] = static_cast<std::uint8_t>(std::clamp<std::int16_t>(cv, 16, 240));
  }
}

std::vector<detail::ConversionPath> detect_paths() {
  std::vector<detail::ConversionPath> paths;
#ifdef QUORIN_X86_CONVERSION_KERNELS
  // Checked here, at first use, never in a load-time resolver (ifunc, target_clones): a sanitizer
  // runtime is not set up yet when those run.
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) paths.push_back({"avx2", detail::convert_rows_avx2});
  if (__builtin_cpu_supports("ssse3")) paths.push_back({"ssse3", detail::convert_rows_ssse3});
#endif
  paths.push_back({"portable", detail::convert_rows_portable});
  return paths;
}

}  // namespace

namespace detail {

void convert_rows_portable(const std::uint8_t* row0, const std::uint8_t* row1, std::uint8_t* y0,
                           std::uint8_t* y1, std::uint8_t* u, std::uint8_t* v, std::size_t width) {
  luma_row(row0, y0, width);
  luma_row(row1, y1, width);
  chroma_row(row0, row1, u, v, width / 2);
}

std::span<const ConversionPath> supported_conversion_paths() {
  static const std::vector<ConversionPath> paths = detect_paths();
  return paths;
}

const ConversionPath& conversion_path() { return supported_conversion_paths().front(); }

void bgra_to_i420_via(const ConversionPath& path, const std::uint8_t* bgra, std::uint32_t stride,
                      std::uint32_t width, std::uint32_t height, std::uint8_t* y, std::uint8_t* u,
                      std::uint8_t* v) {
  const std::size_t half_width = width / 2;
  for (std::size_t row = 0; row + 1 < height; row += 2) {
    const std::uint8_t* row0 = bgra + row * stride;
    std::uint8_t* y0 = y + row * width;
    path.kernel(row0, row0 + stride, y0, y0 + width, u + row / 2 * half_width,
                v + row / 2 * half_width, width);
  }
}

}  // namespace detail

void bgra_to_i420(const std::uint8_t* bgra, std::uint32_t stride, std::uint32_t width,
                  std::uint32_t height, std::uint8_t* y, std::uint8_t* u, std::uint8_t* v) {
  detail::bgra_to_i420_via(detail::conversion_path(), bgra, stride, width, height, y, u, v);
}

std::vector<std::uint8_t> bgra_to_i420(const std::uint8_t* bgra, std::uint32_t stride,
                                       std::uint32_t width, std::uint32_t height) {
  const std::size_t luma = std::size_t{width} * height;
  const std::size_t chroma = std::size_t{width / 2} * (height / 2);
  std::vector<std::uint8_t> out(luma + 2 * chroma);
  bgra_to_i420(bgra, stride, width, height, out.data(), out.data() + luma,
               out.data() + luma + chroma);
  return out;
}

}  // namespace quorin_agent::media::encoder
