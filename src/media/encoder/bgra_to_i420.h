// BGRA to planar I420 with integer BT.601 arithmetic (studio range), bit-exact:
//   Y = ((66 R + 129 G + 25 B + 128) >> 8) + 16 for every pixel;
//   U = clamp(((112 B - 74 G - 38 R + 128) >> 8) + 128, 16, 240) and
//   V = clamp(((112 R - 94 G - 18 B + 128) >> 8) + 128, 16, 240) on each 2 x 2 block whose
//   channels are averaged first (sum / 4, truncated). Shifts are arithmetic (towards minus
//   infinity).
#pragma once

#include <cstdint>
#include <vector>

namespace quorin_agent::media::encoder {

// `width` and `height` are even and at least 2, `stride` >= width * 4 and `bgra` holds
// stride * height bytes. The fourth byte of each pixel never affects the result. Writes width *
// height bytes to `y` and (width / 2) * (height / 2) bytes each to `u` and `v`.
void bgra_to_i420(const std::uint8_t* bgra, std::uint32_t stride, std::uint32_t width,
                  std::uint32_t height, std::uint8_t* y, std::uint8_t* u, std::uint8_t* v);

// The same into a new buffer: the Y plane, then U, then V, rows without padding.
std::vector<std::uint8_t> bgra_to_i420(const std::uint8_t* bgra, std::uint32_t stride,
                                       std::uint32_t width, std::uint32_t height);

}  // namespace quorin_agent::media::encoder
