// One image of a whole root window, taken either with core GetImage (its replies copied out) or
// with MIT-SHM's GetImage into a shared segment, and written into a frame buffer as opaque BGRA.
// Both give the same bytes and fail with the same texts.
//
// Either way the screen is asked for in bands of rows, all requested at once: while the X server
// prepares one band, the band before it is copied out, still in cache, so a grab takes about as
// long as the server's side alone, and no reply is the size of a frame.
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

// Rows asked for in one request (the last band may have fewer).
inline constexpr std::uint32_t kBandRows = 128;

// How a copy writes: through the cache, or around it (streaming stores), which spares reading
// in destination lines that the copy overwrites whole and that would not stay in cache anyway.
enum class Stores { Cached, Streaming };

// Frames larger than this are written with streaming stores: they do not fit in a desktop's
// last-level cache beside the X server's framebuffer, so nothing is lost by bypassing it.
inline constexpr std::size_t kStreamingFrameBytes = std::size_t{16} << 20;

inline Stores stores_for(std::size_t frame_bytes) {
  return frame_bytes > kStreamingFrameBytes ? Stores::Streaming : Stores::Cached;
}

// Copies `pixels` 32-bit pixels with the fourth byte of each set to 255. Streaming stores are
// ordered before the function returns.
void copy_opaque(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels,
                 Stores stores = Stores::Cached);

}  // namespace quorin_agent::media::x11
