// The sending end of the video track: the appsrc in front of webrtcbin, and the rules for what
// may enter it.
//
// Frames go out once an answer is applied and the connection is up (before that webrtcbin would
// only hold them back and send them late); the stream then starts at the next IDR picture.
//
// webrtcbin lets each buffer out when the pipeline's running time reaches its timestamp, so a
// frame is stamped with the running time at the moment it is handed over: it leaves at once,
// however the capture loop's ticks relate to the frame rate, and RTP timestamps follow the real
// capture times (strictly increasing). Only a few frames may wait in front of webrtcbin; a longer
// backlog means the path to the viewer stalled (a starved machine, a transport that blocks), and
// what waits is then dropped in favour of a fresh key frame rather than sent late.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/error.h"
#include "media/capture/capturer.h"
#include "peer/gst_handles.h"
#include "peer/key_frame_request.h"

namespace quorin_agent::peer {

// Frames that may wait in front of webrtcbin; the next one finds the path stalled.
inline constexpr std::uint32_t kMaxWaitingFrames = 3;

struct VideoSendStats {
  bool sending = false;                // answered and connected: frames go out
  std::uint64_t frames_sent = 0;       // handed on towards webrtcbin
  std::uint64_t frames_discarded = 0;  // dropped unsent: a stale backlog, or refused by its rules
  std::uint32_t frames_waiting = 0;    // queued in front of webrtcbin now
};

class VideoTrackSender {
 public:
  // `appsrc` is the track's source in `pipeline`. Nothing is sent before answered() and
  // connected().
  VideoTrackSender(GstElement* pipeline, GstElement* appsrc,
                   std::shared_ptr<KeyFrameRequest> key_frame);
  ~VideoTrackSender();
  VideoTrackSender(const VideoTrackSender&) = delete;
  VideoTrackSender& operator=(const VideoTrackSender&) = delete;

  // An answer is applied.
  void answered();
  // The connection is up and the pipeline knows its latency: frames go out from the next IDR
  // picture on.
  void connected();
  // Every later push fails with "write_sample: the connection is closed". False when it was
  // closed already.
  bool close();
  bool is_closed() const;

  // Sends one access unit lasting `duration_us` (its bytes are shared with GStreamer, not
  // copied). Before the answer and the connection it is accepted and dropped; a picture that
  // cannot start the stream raises the key-frame request instead. Error: "write_sample: …".
  Result<void> push(const media::capture::SharedBytes& bytes, std::uint64_t duration_us);

  VideoSendStats stats() const;

 private:
  static GstPadProbeReturn on_buffer_leaving(GstPad* pad, GstPadProbeInfo* info, gpointer data);

  gst::ElementPtr pipeline_;
  gst::ElementPtr appsrc_;
  std::shared_ptr<KeyFrameRequest> key_frame_;
  gst::PadPtr src_pad_;
  gulong probe_ = 0;

  mutable std::mutex mutex_;
  bool answered_ = false;
  bool connected_ = false;
  bool closed_ = false;
  bool awaiting_idr_ = true;
  GstClockTime last_pts_ = GST_CLOCK_TIME_NONE;

  // Buffers stamped before this running time are a discarded backlog: dropped as they leave.
  std::atomic<GstClockTime> discard_before_{0};
  std::atomic<std::uint64_t> sent_{0};
  std::atomic<std::uint64_t> discarded_{0};
};

}  // namespace quorin_agent::peer
