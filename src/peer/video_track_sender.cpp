#include "peer/video_track_sender.h"

#include <gst/app/gstappsrc.h>

#include <string>
#include <utility>

#include "peer/annexb.h"
#include "runtime/hand_off.h"

namespace quorin_agent::peer {
namespace {

AgentError write_failure(std::string_view text) {
  return AgentError::internal("write_sample: " + std::string(text));
}

gst::ElementPtr referenced(GstElement* element) {
  return gst::ElementPtr(GST_ELEMENT(gst_object_ref(element)));
}

}  // namespace

VideoTrackSender::VideoTrackSender(GstElement* pipeline, GstElement* appsrc,
                                   std::shared_ptr<KeyFrameRequest> key_frame)
    : pipeline_(referenced(pipeline)),
      appsrc_(referenced(appsrc)),
      key_frame_(std::move(key_frame)),
      src_pad_(gst_element_get_static_pad(appsrc, "src")) {
  probe_ = gst_pad_add_probe(src_pad_.get(), GST_PAD_PROBE_TYPE_BUFFER, on_buffer_leaving, this,
                             nullptr);
}

VideoTrackSender::~VideoTrackSender() { gst_pad_remove_probe(src_pad_.get(), probe_); }

void VideoTrackSender::answered() {
  std::lock_guard lock(mutex_);
  answered_ = true;
}

void VideoTrackSender::connected() {
  std::lock_guard lock(mutex_);
  connected_ = true;
}

bool VideoTrackSender::close() {
  std::lock_guard lock(mutex_);
  return !std::exchange(closed_, true);
}

bool VideoTrackSender::is_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

Result<void> VideoTrackSender::push(const media::capture::SharedBytes& bytes,
                                    std::uint64_t duration_us) {
  std::lock_guard lock(mutex_);
  if (closed_) return std::unexpected(write_failure("the connection is closed"));
  if (bytes.empty()) return {};
  if (!answered_ || !connected_) {
    ++discarded_;
    return {};
  }

  GstClockTime now = gst_element_get_current_running_time(pipeline_.get());
  if (!GST_CLOCK_TIME_IS_VALID(now)) now = GST_CLOCK_TIME_IS_VALID(last_pts_) ? last_pts_ : 0;
  auto* appsrc = GST_APP_SRC(appsrc_.get());

  if (gst_app_src_get_current_level_buffers(appsrc) >= kMaxWaitingFrames) {
    // Everything waiting was stamped before now and is dropped as it leaves; the stream resumes
    // at the next IDR picture once the path moves again. No key frame is asked for while it is
    // stalled: it would only join the backlog.
    // Past the newest stamp as well: the clock may not have moved since the last push.
    const GstClockTime cut =
        GST_CLOCK_TIME_IS_VALID(last_pts_) && last_pts_ >= now ? last_pts_ + 1 : now;
    discard_before_.store(cut);
    last_pts_ = cut;
    awaiting_idr_ = true;
    ++discarded_;
    return {};
  }
  if (awaiting_idr_) {
    if (!has_idr_slice(bytes.span())) {
      key_frame_->raise();
      ++discarded_;
      return {};
    }
    awaiting_idr_ = false;
  }

  // Strictly increasing, so that every frame has an RTP timestamp of its own.
  const GstClockTime pts =
      GST_CLOCK_TIME_IS_VALID(last_pts_) && now <= last_pts_ ? last_pts_ + 1 : now;
  last_pts_ = pts;

  // The buffer borrows the frame's bytes and keeps them alive until GStreamer is done.
  using Bytes = media::capture::SharedBytes;
  GstBuffer* buffer = gst_buffer_new_wrapped_full(
      GST_MEMORY_FLAG_READONLY, const_cast<std::uint8_t*>(bytes.data()), bytes.size(), 0,
      bytes.size(), new Bytes(bytes), [](gpointer data) { delete static_cast<Bytes*>(data); });
  // GLib reuses a buffer's memory for the next without a word to the sanitizer: the last read
  // of the memory's previous buffer comes first.
  runtime::hand_off_acquire(buffer);
  GST_BUFFER_PTS(buffer) = pts;
  GST_BUFFER_DURATION(buffer) = duration_us * GST_USECOND;
  // The buffer reaches on_buffer_leaving on a streaming thread through appsrc's queue.
  runtime::hand_off_release(buffer);
  const GstFlowReturn flow = gst_app_src_push_buffer(appsrc, buffer);
  if (flow != GST_FLOW_OK) return std::unexpected(write_failure(gst_flow_get_name(flow)));
  return {};
}

VideoSendStats VideoTrackSender::stats() const {
  VideoSendStats stats;
  {
    std::lock_guard lock(mutex_);
    stats.sending = answered_ && connected_ && !closed_;
  }
  stats.frames_sent = sent_.load();
  stats.frames_discarded = discarded_.load();
  stats.frames_waiting =
      static_cast<std::uint32_t>(gst_app_src_get_current_level_buffers(GST_APP_SRC(appsrc_.get())));
  return stats;
}

GstPadProbeReturn VideoTrackSender::on_buffer_leaving(GstPad*, GstPadProbeInfo* info,
                                                      gpointer data) {
  auto* self = static_cast<VideoTrackSender*>(data);
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  const runtime::HandOffScope use(buffer);
  if (buffer != nullptr && GST_BUFFER_PTS(buffer) < self->discard_before_.load()) {
    ++self->discarded_;
    return GST_PAD_PROBE_DROP;
  }
  ++self->sent_;
  return GST_PAD_PROBE_OK;
}

}  // namespace quorin_agent::peer
