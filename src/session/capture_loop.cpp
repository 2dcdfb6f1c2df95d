#include "session/capture_loop.h"

#include <algorithm>

#include "log/log.h"
#include "runtime/interval.h"
#include "session/quality_presets.h"

namespace quorin_agent::session {
namespace {

log::Field error_field(const AgentError& error) { return log::display("error", error.display()); }

// Flushed frames are dropped unwritten; the capturer's stop result does not matter at the end.
awaitable<void> end_capture(media::capture::ScreenCapturer& capturer,
                            media::encoder::VideoEncoder& encoder) {
  (void)co_await encoder.flush();
  (void)co_await capturer.stop();
}

}  // namespace

std::chrono::milliseconds capture_tick_period(std::uint32_t fps) {
  if (fps < 2) return std::chrono::seconds(1);
  return std::chrono::milliseconds(std::max<std::uint32_t>(1000 / fps, 1));
}

std::uint64_t frame_duration_us(std::uint32_t fps) { return 1'000'000 / std::max(fps, 1U); }

awaitable<void> capture_loop(std::unique_ptr<media::capture::ScreenCapturer> capturer,
                             std::unique_ptr<media::encoder::VideoEncoder> encoder,
                             std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                             std::uint32_t bitrate_kbps, QualityCell quality,
                             std::uint8_t applied_profile, StopFlag stop,
                             std::shared_ptr<peer::WebRtcPeer> peer) {
  const media::capture::CaptureSettings capture_settings{0, width, height, fps};
  if (auto started = co_await capturer->start(capture_settings); !started) {
    log::warn(kManagerTarget, "capture start failed; loop exiting", {error_field(started.error())});
    co_return;
  }
  const media::encoder::EncoderSettings session_settings{width, height, fps, bitrate_kbps,
                                                         kSessionKeyframeIntervalSec};
  if (auto configured = co_await encoder->configure(session_settings); !configured) {
    log::warn(kManagerTarget, "encoder init failed; loop exiting",
              {error_field(configured.error())});
    (void)co_await capturer->stop();
    co_return;
  }

  runtime::Interval ticks(co_await asio::this_coro::executor, capture_tick_period(fps));
  const std::uint64_t duration_us = frame_duration_us(fps);
  const std::shared_ptr<peer::KeyFrameRequest> key_frame_request = peer->key_frame_request();
  std::uint32_t consecutive_errors = 0;
  bool force_keyframe = true;

  while (true) {
    if (stop.is_set()) {
      log::info(kManagerTarget, "capture loop cancelled");
      break;
    }
    co_await ticks.tick();
    if (stop.is_set()) break;

    const std::uint8_t requested = quality.load();
    if (requested < kQualityProfileCount && requested != applied_profile) {
      const media::encoder::EncoderSettings preset = QUALITY_PRESETS[requested].encoder_settings();
      const auto profile = log::text("profile", profile_name(requested));
      if (auto configured = co_await encoder->configure(preset); configured) {
        log::info(kManagerTarget, "encoder reconfigured", {profile});
        force_keyframe = true;
        applied_profile = requested;
      } else {
        // Tried again on the next round.
        log::warn(kManagerTarget, "encoder reconfigure failed",
                  {error_field(configured.error()), profile});
      }
    }

    {  // the grab's pixels live until the end of this block
      auto frame = co_await capturer->capture_frame();
      if (!frame) {
        log::warn(kManagerTarget, "capture failed", {error_field(frame.error())});
        ++consecutive_errors;
      } else {
        // A viewer's picture-loss request becomes a forced key frame; it stays forced until an
        // encode succeeds.
        if (key_frame_request->take()) force_keyframe = true;
        auto encoded = co_await encoder->encode(std::move(*frame), force_keyframe);
        if (!encoded) {
          log::warn(kManagerTarget, "encode failed", {error_field(encoded.error())});
          ++consecutive_errors;
        } else {
          consecutive_errors = 0;
          force_keyframe = false;
          for (auto& unit : *encoded) {
            auto written = co_await peer->write_encoded_frame(std::move(unit), duration_us);
            if (!written) {
              log::warn(kManagerTarget, "write_encoded_frame failed",
                        {error_field(written.error())});
              ++consecutive_errors;
              break;  // the rest of this round's frames are dropped
            }
          }
        }
      }
    }

    if (consecutive_errors >= kCaptureErrorLimit) {
      log::error(kManagerTarget, "consecutive capture errors exceeded threshold; loop exiting",
                 {log::num("consecutive_errors", consecutive_errors)});
      break;
    }
  }
  co_await end_capture(*capturer, *encoder);
}

}  // namespace quorin_agent::session
