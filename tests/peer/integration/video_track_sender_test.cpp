// The video track's sending end against a plain pipeline (appsrc ! identity ! fakesink) in place
// of webrtcbin: when frames are stamped, what may wait in front of a stalled path, and what
// happens to that backlog when the path moves again.
#include "peer/video_track_sender.h"

#include <gst/app/gstappsrc.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "fixtures/session_harness.h"

namespace quorin_agent::peer {
namespace {

using namespace std::chrono_literals;
using media::capture::SharedBytes;

// An access unit of one NAL unit: an IDR slice (type 5) or a non-IDR slice (type 1).
SharedBytes access_unit(bool idr, std::uint8_t tag) {
  return SharedBytes(
      std::vector<std::uint8_t>{0, 0, 0, 1, static_cast<std::uint8_t>(idr ? 0x65 : 0x41), tag});
}

class Stream {
 public:
  Stream() {
    gst_init(nullptr, nullptr);
    GError* error = nullptr;
    pipeline_ = gst_parse_launch(
        "appsrc name=video is-live=true format=time "
        "caps=video/x-h264,stream-format=byte-stream,alignment=au "
        "! identity name=gate ! fakesink name=out sync=false async=false signal-handoffs=true",
        &error);
    if (pipeline_ == nullptr) throw std::runtime_error(error ? error->message : "no pipeline");
    GstElement* out = gst_bin_get_by_name(GST_BIN(pipeline_), "out");
    g_signal_connect(out, "handoff", G_CALLBACK(on_handoff), this);
    gst_object_unref(out);
    appsrc_ = gst_bin_get_by_name(GST_BIN(pipeline_), "video");
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
    sender = std::make_unique<VideoTrackSender>(pipeline_, appsrc_, key_frame);
  }
  ~Stream() {
    unblock();
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    sender.reset();
    gst_object_unref(appsrc_);
    gst_object_unref(pipeline_);
  }

  GstClockTime running_time() const { return gst_element_get_current_running_time(pipeline_); }

  // The payload tags of the frames that came out, in order, with their timestamps.
  std::vector<std::uint8_t> tags() const {
    std::lock_guard lock(mutex_);
    return tags_;
  }
  std::vector<GstClockTime> stamps() const {
    std::lock_guard lock(mutex_);
    return stamps_;
  }
  bool wait_out(std::size_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (tags().size() < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  bool wait_waiting(std::uint32_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (sender->stats().frames_waiting != count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  // Holds every frame at the gate, as a stack that cannot send holds the streaming thread.
  void block() {
    GstElement* gate = gst_bin_get_by_name(GST_BIN(pipeline_), "gate");
    gate_pad_ = gst_element_get_static_pad(gate, "src");
    gst_object_unref(gate);
    block_ = gst_pad_add_probe(gate_pad_, GST_PAD_PROBE_TYPE_BLOCK_DOWNSTREAM, nullptr, nullptr,
                               nullptr);
  }
  void unblock() {
    if (gate_pad_ == nullptr) return;
    gst_pad_remove_probe(gate_pad_, block_);
    gst_object_unref(gate_pad_);
    gate_pad_ = nullptr;
  }

  std::shared_ptr<KeyFrameRequest> key_frame = std::make_shared<KeyFrameRequest>();
  std::unique_ptr<VideoTrackSender> sender;

 private:
  static void on_handoff(GstElement*, GstBuffer* buffer, GstPad*, gpointer data) {
    auto* self = static_cast<Stream*>(data);
    std::uint8_t bytes[6] = {};
    gst_buffer_extract(buffer, 0, bytes, sizeof bytes);
    std::lock_guard lock(self->mutex_);
    self->tags_.push_back(bytes[5]);
    self->stamps_.push_back(GST_BUFFER_PTS(buffer));
  }

  GstElement* pipeline_ = nullptr;
  GstElement* appsrc_ = nullptr;
  GstPad* gate_pad_ = nullptr;
  gulong block_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::uint8_t> tags_;
  std::vector<GstClockTime> stamps_;
};

TEST(VideoTrackSender, NothingGoesOutBeforeTheAnswerAndTheConnection) {
  Stream s;
  for (int step = 0; step < 2; ++step) {
    ASSERT_TRUE(s.sender->push(access_unit(true, 1), 33'333).has_value());
    EXPECT_FALSE(s.sender->stats().sending);
    if (step == 0) s.sender->answered();
  }
  s.sender->connected();
  EXPECT_TRUE(s.sender->stats().sending);
  ASSERT_TRUE(s.sender->push(access_unit(true, 2), 33'333).has_value());
  ASSERT_TRUE(s.wait_out(1));
  EXPECT_EQ(s.tags(), std::vector<std::uint8_t>{2});
  EXPECT_EQ(s.sender->stats().frames_discarded, 2u);
}

TEST(VideoTrackSender, FramesAreStampedWithTheRunningTimeOfTheirWrite) {
  Stream s;
  s.sender->answered();
  s.sender->connected();
  std::vector<std::pair<GstClockTime, GstClockTime>> windows;
  for (std::uint8_t i = 0; i < 6; ++i) {
    // Not faster than the path drains (a slow build's may not keep up), or the sender would drop
    // the backlog.
    ASSERT_TRUE(test::wait_until(
        [&] { return s.sender->stats().frames_waiting < kMaxWaitingFrames; }, 10s));
    const GstClockTime before = s.running_time();
    // A claimed duration of a whole second changes nothing: the next frame is not held back.
    ASSERT_TRUE(s.sender->push(access_unit(i == 0, i), 1'000'000).has_value());
    windows.emplace_back(before, s.running_time());
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(s.wait_out(6));
  const auto stamps = s.stamps();
  for (std::size_t i = 0; i < stamps.size(); ++i) {
    EXPECT_GE(stamps[i], windows[i].first) << i;
    EXPECT_LE(stamps[i], windows[i].second) << i;
    if (i > 0) {
      EXPECT_GT(stamps[i], stamps[i - 1]) << i;
    }
  }
}

TEST(VideoTrackSender, AStalledPathKeepsNoBacklogAndResumesAtAFreshKeyFrame) {
  Stream s;
  s.sender->answered();
  s.sender->connected();
  ASSERT_TRUE(s.sender->push(access_unit(true, 0), 33'333).has_value());
  ASSERT_TRUE(s.wait_out(1));

  s.block();
  // Frame 1 is held at the gate; what comes after waits in front of it, up to the bound.
  ASSERT_TRUE(s.sender->push(access_unit(false, 1), 33'333).has_value());
  ASSERT_TRUE(s.wait_waiting(0));
  for (std::uint8_t i = 2; i <= 30; ++i) {
    ASSERT_TRUE(s.sender->push(access_unit(i == 10, i), 33'333).has_value());
    EXPECT_LE(s.sender->stats().frames_waiting, kMaxWaitingFrames) << "frame " << int(i);
    std::this_thread::sleep_for(1ms);
  }
  // No key frame is asked for while nothing can be sent.
  EXPECT_FALSE(s.key_frame->pending());
  EXPECT_GE(s.sender->stats().frames_discarded, 29u - kMaxWaitingFrames);

  s.unblock();
  // The held frame goes; the stale ones behind it are dropped as they leave.
  ASSERT_TRUE(s.wait_out(2));
  ASSERT_TRUE(s.wait_waiting(0));
  EXPECT_EQ(s.tags(), (std::vector<std::uint8_t>{0, 1}));

  // The stream resumes at the next IDR picture: a P picture asks for it.
  ASSERT_TRUE(s.sender->push(access_unit(false, 40), 33'333).has_value());
  EXPECT_TRUE(s.key_frame->take());
  ASSERT_TRUE(s.sender->push(access_unit(true, 41), 33'333).has_value());
  ASSERT_TRUE(s.sender->push(access_unit(false, 42), 33'333).has_value());
  ASSERT_TRUE(s.wait_out(4));
  EXPECT_EQ(s.tags(), (std::vector<std::uint8_t>{0, 1, 41, 42}));
  const auto stamps = s.stamps();
  for (std::size_t i = 1; i < stamps.size(); ++i) EXPECT_GT(stamps[i], stamps[i - 1]) << i;
}

TEST(VideoTrackSender, AClosedSenderRefusesFrames) {
  Stream s;
  s.sender->answered();
  s.sender->connected();
  EXPECT_TRUE(s.sender->close());
  EXPECT_FALSE(s.sender->close()) << "closed once";
  auto pushed = s.sender->push(access_unit(true, 1), 33'333);
  ASSERT_FALSE(pushed.has_value());
  EXPECT_EQ(pushed.error().display(), "internal: write_sample: the connection is closed");
  EXPECT_FALSE(s.sender->stats().sending);
}

}  // namespace
}  // namespace quorin_agent::peer
