// The task that produces a session's video: once per tick it grabs the screen, encodes the image
// and writes the access units to the peer's track. It applies quality-profile changes from the
// session's QualityCell and ends when the StopFlag is raised or after three consecutive failures.
// Its end stops the video only; the session goes on without it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "media/capture/capturer.h"
#include "media/encoder/encoder.h"
#include "peer/peer.h"
#include "runtime/asio.h"
#include "session/manager.h"

namespace quorin_agent::session {

inline constexpr std::uint32_t kCaptureErrorLimit = 3;
inline constexpr std::uint32_t kSessionKeyframeIntervalSec = 60;

// 1 s below 2 frames a second, else 1000 / fps ms (at least 1 ms).
std::chrono::milliseconds capture_tick_period(std::uint32_t fps);
// 1,000,000 / fps microseconds; `fps` is at least 1.
std::uint64_t frame_duration_us(std::uint32_t fps);

// `fps` is the session's frame rate, already raised to 1 when it was 0. `applied_profile` is the
// profile the session's own settings stand for: what `quality` held when the loop was spawned, read
// by the spawner (the task's first step runs later, maybe after a change). Any other value the cell
// takes later reaches the encoder, one stored while the capturer and the encoder start included.
awaitable<void> capture_loop(std::unique_ptr<media::capture::ScreenCapturer> capturer,
                             std::unique_ptr<media::encoder::VideoEncoder> encoder,
                             std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                             std::uint32_t bitrate_kbps, QualityCell quality,
                             std::uint8_t applied_profile, StopFlag stop,
                             std::shared_ptr<peer::WebRtcPeer> peer);

}  // namespace quorin_agent::session
