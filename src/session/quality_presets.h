// The encoder settings of each quality profile, indexed by the QualityProfile index that a
// session's QualityCell holds.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "media/encoder/encoder.h"
#include "signaling/types.h"

namespace quorin_agent::session {

struct QualityPreset {
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t fps;
  std::uint32_t bitrate_kbps_min;
  std::uint32_t bitrate_kbps_max;
  std::uint32_t keyframe_interval_sec;

  // What the encoder is asked for: the middle of the band.
  constexpr std::uint32_t bitrate_kbps() const { return (bitrate_kbps_min + bitrate_kbps_max) / 2; }
  media::encoder::EncoderSettings encoder_settings() const {
    return {width, height, fps, bitrate_kbps(), keyframe_interval_sec};
  }
};

inline constexpr std::size_t kQualityProfileCount = 7;

// AUTO, HIGH, BALANCED, LOW, FAST_CONTROL, MEETING, WSS_FALLBACK.
inline constexpr std::array<QualityPreset, kQualityProfileCount> QUALITY_PRESETS = {{
    {1920, 1080, 30, 500, 8000, 30},
    {3840, 2160, 60, 8000, 15000, 60},
    {1920, 1080, 30, 3000, 5000, 30},
    {1280, 720, 20, 800, 1500, 15},
    {1280, 720, 15, 600, 1000, 10},
    {1280, 720, 24, 1500, 2500, 8},
    {1024, 768, 5, 400, 800, 60},
}};

// The wire name of a profile index ("BALANCED"); indices above 6 have none.
constexpr std::string_view profile_name(std::uint8_t index) {
  return index < kQualityProfileCount ? signaling::kQualityProfileWire[index]
                                      : std::string_view("?");
}

}  // namespace quorin_agent::session
