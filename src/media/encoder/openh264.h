// H.264 encoding with OpenH264 through its C entry points and the encoder's function table.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "media/encoder/encoder.h"

namespace quorin_agent::media::encoder {

// Converts each frame to I420 (bgra_to_i420) into planes kept across frames of one size and
// encodes it on the calling task; the library runs with its own default threading. The picture size
// is always the frame's own.
class OpenH264Encoder final : public VideoEncoder {
 public:
  static std::unique_ptr<VideoEncoder> create();

  OpenH264Encoder();
  ~OpenH264Encoder() override;
  OpenH264Encoder(const OpenH264Encoder&) = delete;
  OpenH264Encoder& operator=(const OpenH264Encoder&) = delete;

  // Makes a fresh library encoder with the settings' bitrate and frame rate, even when they are
  // unchanged; it is initialised for a picture size by the next encode.
  awaitable<Result<void>> configure(EncoderSettings settings) override;
  awaitable<Result<std::vector<EncodedFrame>>> encode(media::capture::CapturedFrame frame,
                                                      bool force_keyframe) override;
  // The encoder holds no delayed pictures: always empty.
  awaitable<Result<std::vector<EncodedFrame>>> flush() override;

  // The same operations without the task, for callers that are not coroutines.
  Result<void> configure_now(const EncoderSettings& settings);
  Result<std::vector<EncodedFrame>> encode_now(const media::capture::CapturedFrame& frame,
                                               bool force_keyframe);

  struct Library;

 private:
  std::optional<EncoderSettings> settings_;
  std::unique_ptr<Library> library_;
};

}  // namespace quorin_agent::media::encoder
