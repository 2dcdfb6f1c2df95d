// One image of a whole root window, taken either with a core GetImage (its reply copied out) or
// with MIT-SHM's GetImage into a shared segment, and written into a frame buffer as opaque BGRA.
// Both give the same bytes and fail with the same texts.
#pragma once

#include <xcb/xcb.h>

#include <cstddef>
#include <cstdint>

#include "core/error.h"
#include "media/x11/shm_segment.h"

namespace quorin_agent::media::x11 {

struct ImageArea {
  xcb_window_t root = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t bytes() const { return std::size_t{width} * height * 4; }
};

// Writes `area.bytes()` bytes to `out`. An X error of the request is an "X11 GetImage reply
// failed: …" failure.
Result<void> get_image(xcb_connection_t* connection, const ImageArea& area, std::uint8_t* out);
// The same through `segment`, which holds at least `area.bytes()` bytes.
Result<void> shm_get_image(xcb_connection_t* connection, const ImageArea& area,
                           const ShmSegment& segment, std::uint8_t* out);

// Copies `pixels` 32-bit pixels with the fourth byte of each set to 255.
void copy_opaque(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels);

}  // namespace quorin_agent::media::x11
