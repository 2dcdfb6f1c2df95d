// media/encoder/: video encoding, the encoder interface, colour conversion, OpenH264.
// May use: core/, runtime/, media/capture/ (the frames it encodes).

// The video-encoder interface of a session and the access units it produces.
#pragma once

#include <cstdint>
#include <vector>

#include "core/error.h"
#include "media/capture/capturer.h"
#include "runtime/asio.h"

namespace quorin_agent::media::encoder {

struct EncoderSettings {
  std::uint32_t width = 0;   // requested; pictures always have the size of the frame encoded
  std::uint32_t height = 0;  // as for width
  std::uint32_t fps = 0;
  std::uint32_t bitrate_kbps = 0;
  std::uint32_t keyframe_interval_sec = 0;  // requested; no intra period is set
};

// One H.264 access unit (Annex B byte stream) with the timestamp of its source frame.
struct EncodedFrame {
  media::capture::SharedBytes data;
  std::uint64_t timestamp_us = 0;
  bool keyframe = false;  // IDR or I picture
};

// Each operation takes the encoder exclusively: one task at a time.
class VideoEncoder {
 public:
  virtual ~VideoEncoder() = default;
  virtual awaitable<Result<void>> configure(EncoderSettings settings) = 0;
  // At most one frame; none when the encoder skipped the picture.
  virtual awaitable<Result<std::vector<EncodedFrame>>> encode(media::capture::CapturedFrame frame,
                                                              bool force_keyframe) = 0;
  virtual awaitable<Result<std::vector<EncodedFrame>>> flush() = 0;
};

}  // namespace quorin_agent::media::encoder
