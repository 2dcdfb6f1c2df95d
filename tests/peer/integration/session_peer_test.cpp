// The agent's peer against a real second webrtcbin on 127.0.0.1 that offers, receives and
// decodes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "fixtures/pattern_stream.h"
#include "fixtures/session_harness.h"
#include "fixtures/viewer_peer.h"
#include "peer/gst_handles.h"
#include "peer/peer.h"
#include "peer/video_track_sender.h"
#include "runtime/join_handle.h"
#include "runtime/runtime.h"
#include "support/test_support.h"

namespace quorin_agent::peer {
namespace {

using namespace std::chrono_literals;
using test::block_on;
using test::ViewerPeer;
using ViewerState = PeerConnectionState;

// create_peer's result has no default value, which a future needs.
Result<CreatedPeer> create(runtime::Runtime& rt, std::vector<std::string> urls) {
  auto task = [](std::vector<std::string> urls) -> awaitable<std::optional<Result<CreatedPeer>>> {
    co_return co_await create_peer(std::move(urls));
  };
  return std::move(*block_on(rt, task(std::move(urls))));
}

// Everything the agent's peer reported, in order, and whether the channel has ended. Notified
// under the lock: a waiter that sees the end may destroy the log at once.
class EventLog {
 public:
  void add(SessionEvent event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    changed_.notify_all();
  }
  void end() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }
  template <class T>
  bool wait_for(std::size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return count_locked<T>() >= n; });
  }
  bool wait_end(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return ended_; });
  }
  template <class T>
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return count_locked<T>();
  }
  template <class T>
  std::vector<T> all() {
    std::lock_guard lock(mutex_);
    std::vector<T> out;
    for (auto& e : events_) {
      if (auto* v = std::get_if<T>(&e.value)) out.push_back(*v);
    }
    return out;
  }
  // Variant indices without the candidates, whose number depends on the machine.
  std::vector<std::size_t> states() {
    std::lock_guard lock(mutex_);
    std::vector<std::size_t> out;
    for (auto& e : events_) {
      if (!std::holds_alternative<SessionEvent::LocalIceCandidate>(e.value)) {
        out.push_back(e.value.index());
      }
    }
    return out;
  }

 private:
  template <class T>
  std::size_t count_locked() {
    std::size_t n = 0;
    for (auto& e : events_) n += std::holds_alternative<T>(e.value) ? 1 : 0;
    return n;
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<SessionEvent> events_;
  bool ended_ = false;
};

// The agent's peer and a viewer, wired as the session wires them: the agent's candidates go to
// the viewer, the viewer's come back through add_remote_candidate.
class PeerHarness {
 public:
  explicit PeerHarness(test::ViewerOptions options = {}) : viewer(patient(std::move(options))) {
    auto created = create(rt, {});
    if (!created) throw std::runtime_error(created.error().display());
    peer = std::make_shared<WebRtcPeer>(std::move(created->peer));
    collector = runtime::spawn(rt.executor(), collect(std::move(created->events), log, viewer));
  }
  // The collector writes to the log and the viewer until the channel ends, which it does once
  // the peer is gone.
  ~PeerHarness() {
    peer.reset();
    EXPECT_TRUE(log.wait_end());
  }
  PeerHarness(const PeerHarness&) = delete;
  PeerHarness& operator=(const PeerHarness&) = delete;

  Result<SessionDescription> negotiate() {
    auto answer = block_on(rt, peer->accept_offer(viewer.create_offer()));
    if (answer) viewer.set_answer(answer->sdp);
    return answer;
  }

  void trickle() {
    viewer.on_local_candidate([this](signaling::IceCandidatePayload c) {
      asio::co_spawn(
          rt.executor(),
          [](std::shared_ptr<WebRtcPeer> peer, signaling::IceCandidatePayload c,
             std::shared_ptr<std::atomic<int>> failures) -> awaitable<void> {
            if (!co_await peer->add_remote_candidate(std::move(c))) ++*failures;
          }(peer, std::move(c), candidate_failures),
          asio::detached);
    });
  }

  void connect() {
    auto answer = negotiate();
    ASSERT_TRUE(answer.has_value()) << answer.error().display();
    trickle();
    ASSERT_TRUE(viewer.wait_state(ViewerState::Connected, 20s));
    EXPECT_EQ(*candidate_failures, 0);
    // The agent's side sends once it has seen the connection come up too.
    ASSERT_TRUE(wait_sending());
  }

  bool wait_sending() {
    return wait_for([&] { return peer->send_stats().sending; });
  }

  // When a write began and when it returned: the frame is stamped in between.
  struct WriteWindow {
    std::chrono::steady_clock::time_point begun, returned;
  };

  Result<void> write(media::encoder::EncodedFrame frame, std::uint64_t duration_us = 33'333) {
    const auto begun = std::chrono::steady_clock::now();
    auto written = block_on(rt, peer->write_encoded_frame(std::move(frame), duration_us));
    writes.push_back({begun, std::chrono::steady_clock::now()});
    return written;
  }

  // Streams pictures first..first+count-1 (the first an IDR when `idr` is set), 5 ms apart or
  // more, and returns how many access units went out (the encoder may skip some). Each is written
  // once the one before has left for webrtcbin: on a busy machine the path can stall for a
  // moment, and a backlog is dropped up to the next IDR picture, which the capture loop would
  // force on request but this stream does not.
  std::size_t stream(test::PatternStream& video, std::uint32_t first, std::uint32_t count,
                     bool idr = false, std::uint64_t duration_us = 33'333) {
    std::size_t written = 0;
    for (std::uint32_t i = first; i < first + count; ++i) {
      auto frame = video.encode(i, idr && i == first);
      if (!frame) continue;
      auto r = write(std::move(*frame), duration_us);
      EXPECT_TRUE(r.has_value()) << r.error().display();
      ++written;
      EXPECT_TRUE(paced()) << "frame " << i << " did not leave";
    }
    return written;
  }

  // After a write: 5 ms, and until the frame has left for webrtcbin.
  bool paced() {
    std::this_thread::sleep_for(5ms);
    return wait_for([&] { return peer->send_stats().frames_waiting == 0; });
  }

  // Streams from picture `first` on as the capture loop does, a picture forced whole whenever the
  // agent's peer asks for a key frame, until the viewer has decoded `count` pictures more, the
  // last `count` of them in a row (a loss on the way is repaired as a browser has it repaired, by
  // a picture-loss request); false after `bound`.
  bool stream_until_decoded(test::PatternStream& video, std::uint32_t first, std::size_t count,
                            std::chrono::milliseconds bound = 20s) {
    const std::size_t target = viewer.decoded_count() + count;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    const auto played = [&] {
      return viewer.decoded_count() >= target && viewer.wait_decoded_in_a_row(count, 0ms);
    };
    for (std::uint32_t i = first; !played(); ++i) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      auto frame = video.encode(i, peer->key_frame_request()->take());
      if (!frame) continue;
      if (auto written = write(std::move(*frame)); !written) {
        ADD_FAILURE() << written.error().display();
        return false;
      }
      if (!paced()) {
        ADD_FAILURE() << "frame " << i << " did not leave";
        return false;
      }
    }
    return true;
  }

  // What went out and what arrived, for a failure's message.
  std::string describe() {
    const auto sent = peer->send_stats();
    return "sent " + std::to_string(sent.frames_sent) + ", discarded " +
           std::to_string(sent.frames_discarded) + ", waiting " +
           std::to_string(sent.frames_waiting) + "; the viewer received " +
           std::to_string(viewer.frames_received()) + ", decoded " +
           std::to_string(viewer.decoded_count()) + ", refused " +
           std::to_string(viewer.decode_errors());
  }

  // Looks every 2 ms (a frame is written as soon as the one before has left) for at most 10 s.
  static bool wait_for(const std::function<bool()>& done) {
    return test::wait_until(done, 10s, 2ms);
  }

  runtime::Runtime rt{2};
  ViewerPeer viewer;
  EventLog log;
  std::shared_ptr<WebRtcPeer> peer;
  std::shared_ptr<std::atomic<int>> candidate_failures = std::make_shared<std::atomic<int>>(0);
  std::optional<runtime::JoinHandle<void>> collector;
  std::vector<WriteWindow> writes;  // every write, in order

 private:
  // These tests count every picture: a packet lost on a loaded machine must be repaired by a
  // retransmission, which a slow build (ThreadSanitizer's) may not get within webrtcbin's 200 ms.
  static test::ViewerOptions patient(test::ViewerOptions options) {
    options.jitter_latency_ms = 1000;
    return options;
  }

  static awaitable<void> collect(SessionEventReceiver events, EventLog& log, ViewerPeer& viewer) {
    while (auto event = co_await events.recv()) {
      if (auto* c = std::get_if<SessionEvent::LocalIceCandidate>(&event->value)) {
        viewer.add_remote_candidate(c->candidate);
      }
      log.add(std::move(*event));
    }
    log.end();
  }
};

// ---- the answer ----

struct VideoSection {
  std::vector<std::string> formats;
  std::vector<std::string> attributes;  // "key:value"
};

VideoSection video_section(const std::string& sdp) {
  GstSDPMessage* raw = nullptr;
  EXPECT_EQ(gst_sdp_message_new_from_text(sdp.c_str(), &raw), GST_SDP_OK);
  gst::SdpMessagePtr message(raw);
  VideoSection out;
  for (guint m = 0; m < gst_sdp_message_medias_len(raw); ++m) {
    const GstSDPMedia* media = gst_sdp_message_get_media(raw, m);
    if (g_strcmp0(gst_sdp_media_get_media(media), "video") != 0) continue;
    for (guint f = 0; f < gst_sdp_media_formats_len(media); ++f) {
      out.formats.emplace_back(gst_sdp_media_get_format(media, f));
    }
    for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
      const GstSDPAttribute* attr = gst_sdp_media_get_attribute(media, a);
      const bool bare = attr->value == nullptr || *attr->value == '\0';
      out.attributes.push_back(std::string(attr->key) +
                               (bare ? std::string() : std::string(":") + attr->value));
    }
  }
  return out;
}

bool has(const std::vector<std::string>& v, const std::string& item) {
  return std::find(v.begin(), v.end(), item) != v.end();
}

TEST(PeerAnswer, IsSendonlyH264WithAPayloadTypeOfTheOffer) {
  PeerHarness h;
  auto answer = h.negotiate();
  ASSERT_TRUE(answer.has_value()) << answer.error().display();
  EXPECT_EQ(answer->type, "answer");
  const auto video = video_section(answer->sdp);
  // 127 (packetization mode 0) comes first in the offer but cannot carry fragmented NAL units.
  ASSERT_FALSE(video.formats.empty());
  EXPECT_EQ(video.formats.front(), "102");
  EXPECT_TRUE(has(video.attributes, "rtpmap:102 H264/90000"));
  EXPECT_TRUE(has(video.attributes, "sendonly"));
  EXPECT_FALSE(has(video.attributes, "rtpmap:96 VP8/90000"));
  EXPECT_FALSE(has(video.attributes, "rtpmap:127 H264/90000"));
  EXPECT_TRUE(has(video.attributes, "rtcp-fb:102 nack"));
  EXPECT_TRUE(has(video.attributes, "rtcp-fb:102 nack pli"));
  EXPECT_TRUE(has(video.attributes, "rtcp-fb:102 transport-cc"));
  EXPECT_TRUE(
      has(video.attributes,
          "extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01"));
  // The track "video" of the stream "quorin-screen".
  EXPECT_TRUE(std::ranges::any_of(video.attributes, [](const std::string& a) {
    return a.starts_with("ssrc:") && a.ends_with(" msid:quorin-screen video");
  }));
  // Retransmission for the chosen format: the agent answers NACKs.
  EXPECT_TRUE(has(video.attributes, "rtpmap:103 rtx/90000"));
  EXPECT_TRUE(has(video.attributes, "fmtp:103 apt=102"));
}

TEST(PeerAnswer, OfferWithoutASendableH264FormatFails) {
  test::ViewerOptions options;
  options.video_caps =
      "application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=127,"
      "packetization-mode=(string)0,profile-level-id=(string)42001f";
  PeerHarness h(options);
  auto answer = h.negotiate();
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(answer.error().display().starts_with("internal: create_answer: "))
      << answer.error().display();
}

TEST(PeerAnswer, TextThatIsNotSdpFailsToParse) {
  PeerHarness h;
  for (std::string text : {"hello", "", "v=0\r\nhello\r\n"}) {
    auto answer = block_on(h.rt, h.peer->accept_offer(text));
    ASSERT_FALSE(answer.has_value());
    EXPECT_TRUE(answer.error().display().starts_with("internal: parse offer: "))
        << answer.error().display();
  }
  // The peer is still usable.
  EXPECT_TRUE(h.negotiate().has_value());
}

TEST(PeerAnswer, SecondOfferRenegotiatesTheSameConnection) {
  test::ViewerOptions options;
  options.request_key_frame_on_loss = true;
  PeerHarness h(options);
  h.connect();
  test::PatternStream video(320, 240);
  const auto first = h.stream(video, 0, 10);
  ASSERT_TRUE(h.viewer.wait_decoded(first, 10s)) << h.describe();

  auto second = h.negotiate();
  ASSERT_TRUE(second.has_value()) << second.error().display();
  EXPECT_EQ(video_section(second->sdp).formats.front(), "102");
  // The stream goes on over the same connection. A frame lost on the way (on a loaded machine,
  // now and then one right after the new answer) is asked for again, as a browser does.
  ASSERT_TRUE(h.stream_until_decoded(video, 10, 10)) << h.describe();
  EXPECT_EQ(h.viewer.state(), ViewerState::Connected);
}

// ---- video ----

TEST(PeerVideo, WrittenFramesDecodeToThePattern) {
  PeerHarness h;
  h.connect();
  test::PatternStream video(320, 240);
  constexpr std::uint32_t kFrames = 40;
  const auto written = h.stream(video, 0, kFrames - 1);
  // The last picture is forced out whole, so that it is the one the viewer shows.
  auto last_frame = video.encode(kFrames - 1, true);
  ASSERT_TRUE(last_frame.has_value());
  ASSERT_TRUE(h.write(std::move(*last_frame)).has_value());
  ASSERT_TRUE(h.viewer.wait_decoded(written + 1, 10s)) << h.describe();
  EXPECT_EQ(h.viewer.decode_errors(), 0u);
  auto last = h.viewer.last_picture();
  ASSERT_TRUE(last.has_value());
  EXPECT_GT(test::luma_psnr(*last, video.expected(kFrames - 1)), 30.0);
  // The comparison tells pictures apart.
  EXPECT_LT(test::luma_psnr(*last, video.expected(kFrames - 4)), 25.0);
}

// Frames are stamped when they are written, whatever duration they claim: a frame never waits
// for the previous one's duration to pass, and the RTP timestamps follow the write times.
TEST(PeerVideo, FramesLeaveWhenWrittenAndRtpTimestampsFollowTheWrites) {
  struct Case {
    std::uint64_t duration_us;  // as the capture loop would give it
    std::uint32_t frames;
  };
  // 90 kHz ticks; the pipeline's clock and steady_clock are both the monotonic clock.
  const auto ticks = [](std::chrono::steady_clock::duration d) {
    return std::chrono::duration_cast<std::chrono::microseconds>(d).count() * 9 / 100;
  };
  for (const Case c : {Case{33'333, 8}, Case{1'000'000, 4}}) {
    PeerHarness h;
    h.connect();
    test::PatternStream video(160, 120);
    const auto written = h.stream(video, 0, c.frames, false, c.duration_us);
    // Paced by their durations these would take (frames - 1) seconds in the second case.
    ASSERT_TRUE(h.viewer.wait_decoded(written, 10s)) << h.describe();
    const auto ts = h.viewer.rtp_frame_timestamps();
    ASSERT_EQ(ts.size(), written);
    ASSERT_EQ(h.writes.size(), written);
    // Never zero or backwards, and each stamped during its own write: counted from the first
    // frame's, its RTP time lies between the earliest and the latest the two writes allow, a tick
    // either way for rounding. A frame stamped from the durations would run a duration ahead.
    const auto& w = h.writes;
    for (std::size_t i = 1; i < ts.size(); ++i) {
      EXPECT_GT(static_cast<std::int32_t>(ts[i] - ts[i - 1]), 0) << "frame " << i;
      const std::int64_t rtp = static_cast<std::int32_t>(ts[i] - ts[0]);
      EXPECT_GE(rtp, ticks(w[i].begun - w[0].returned) - 1) << "frame " << i;
      EXPECT_LE(rtp, ticks(w[i].returned - w[0].begun) + 1) << "frame " << i;
    }
  }
}

// Frames written after the answer but before the connection is up are not held back to be sent
// late: none of them reaches the viewer, and the stream starts at the first IDR picture written
// once the connection is up.
TEST(PeerVideo, FramesWrittenBeforeTheConnectionAreNeverSentLate) {
  PeerHarness h;
  test::PatternStream video(160, 120);
  ASSERT_TRUE(h.negotiate().has_value());
  const auto early = h.stream(video, 0, 20, /*idr=*/true);
  const auto before = h.peer->send_stats();
  EXPECT_FALSE(before.sending);
  EXPECT_EQ(before.frames_waiting, 0u);
  EXPECT_EQ(before.frames_discarded, early);
  EXPECT_FALSE(h.peer->key_frame_request()->pending());

  h.trickle();
  ASSERT_TRUE(h.viewer.wait_state(ViewerState::Connected, 20s));
  ASSERT_TRUE(h.wait_sending());
  // The next picture cannot start the stream; it asks for a key frame, which does.
  ASSERT_TRUE(h.write(*video.encode(20)).has_value());
  EXPECT_TRUE(h.peer->key_frame_request()->take());
  const auto fresh = h.stream(video, 21, 5, /*idr=*/true);
  ASSERT_TRUE(h.viewer.wait_decoded(fresh, 10s)) << h.describe();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(h.viewer.frames_received(), fresh) << "an early frame was sent late";
  auto last = h.viewer.last_picture();
  ASSERT_TRUE(last.has_value());
  EXPECT_GT(test::luma_psnr(*last, video.expected(25)), 30.0);
}

TEST(PeerVideo, NothingIsSentBeforeTheAnswerAndTheStreamStartsAtAnIdr) {
  PeerHarness h;
  test::PatternStream video(160, 120);
  // Before any answer: accepted, sent nowhere.
  ASSERT_TRUE(h.write(*video.encode(0)).has_value());
  h.connect();
  EXPECT_FALSE(h.peer->key_frame_request()->pending());

  // The encoder's next picture is a P picture: it cannot start the stream, and asks for an IDR.
  ASSERT_TRUE(h.write(*video.encode(1)).has_value());
  EXPECT_TRUE(h.peer->key_frame_request()->take());
  const auto written = h.stream(video, 2, 5, /*idr=*/true);
  ASSERT_TRUE(h.viewer.wait_decoded(written, 10s)) << h.describe();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(h.viewer.decoded_count(), written);
  EXPECT_EQ(h.viewer.decode_errors(), 0u);
  EXPECT_FALSE(h.peer->key_frame_request()->pending());
}

TEST(PeerVideo, PictureLossRequestRaisesTheKeyFrameRequest) {
  PeerHarness h;
  h.connect();
  test::PatternStream video(160, 120);
  ASSERT_TRUE(h.viewer.wait_decoded(h.stream(video, 0, 5), 10s)) << h.describe();
  auto request = h.peer->key_frame_request();
  ASSERT_FALSE(request->pending());

  h.viewer.request_key_frame();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!request->pending() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  // (Whether take() clears the flag is a unit test's; here a second feedback message from the
  // viewer's stack could raise it again at any moment.)
  EXPECT_TRUE(request->take());
}

// ---- candidates ----

TEST(PeerCandidates, LocalCandidatesCarryTheFixedMidAndIndex) {
  PeerHarness h;
  h.connect();
  const auto candidates = h.log.all<SessionEvent::LocalIceCandidate>();
  ASSERT_FALSE(candidates.empty());
  for (const auto& c : candidates) {
    EXPECT_TRUE(c.candidate.candidate.starts_with("candidate:")) << c.candidate.candidate;
    EXPECT_NE(c.candidate.candidate.find(" typ "), std::string::npos);
    EXPECT_EQ(c.candidate.sdp_mid, std::optional<std::string>(""));
    EXPECT_EQ(c.candidate.sdp_m_line_index, std::optional<std::uint16_t>(0));
    EXPECT_FALSE(c.candidate.username_fragment.has_value());
  }
}

TEST(PeerCandidates, RemoteCandidateRules) {
  PeerHarness h;
  const signaling::IceCandidatePayload host{"candidate:1 1 UDP 2015363327 127.0.0.1 40000 typ host",
                                            "0", 0, std::nullopt};
  auto early = block_on(h.rt, h.peer->add_remote_candidate(host));
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().display(), "internal: add_ice_candidate: remote description is not set");

  ASSERT_TRUE(h.negotiate().has_value());
  struct Case {
    signaling::IceCandidatePayload candidate;
    bool ok;
  };
  const Case cases[] = {
      {host, true},
      {{"2 1 UDP 2015363327 127.0.0.1 40001 typ host", std::nullopt, 0, std::nullopt}, true},
      {{"candidate:3 1 UDP 2015363327 127.0.0.1 40002 typ host", "video0", std::nullopt, "ufrag"},
       true},
      {{"", std::nullopt, 0, std::nullopt}, true},  // end of the viewer's candidates
      {{"candidate:garbage", std::nullopt, 0, std::nullopt}, false},
      {{"candidate:4 1 UDP 1 127.0.0.1 40003 typ host", std::nullopt, 7, std::nullopt}, false},
  };
  for (const auto& c : cases) {
    auto r = block_on(h.rt, h.peer->add_remote_candidate(c.candidate));
    EXPECT_EQ(r.has_value(), c.ok) << c.candidate.candidate;
    if (!r) {
      EXPECT_TRUE(r.error().display().starts_with("internal: add_ice_candidate: "))
          << r.error().display();
    }
  }
}

// ---- the input channel ----

TEST(PeerInput, MessagesOnInputArriveAsInputEventsWhateverTheirKind) {
  test::ViewerOptions options;
  options.channel_labels = {"input", "Input", "input "};
  PeerHarness h(options);
  h.connect();
  for (const auto* label : {"input", "Input", "input "}) {
    ASSERT_TRUE(h.viewer.wait_channel_open(label, 10s)) << label;
  }

  const std::string json = R"({"type":"mouse_move","x":1,"y":2})";
  h.viewer.send_text("Input", "ignored");
  h.viewer.send_text("input ", "ignored too");
  h.viewer.send_text("input", json);
  h.viewer.send_binary("input",
                       std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
  h.viewer.send_text("input", "hello");
  ASSERT_TRUE(h.log.wait_for<SessionEvent::Input>(3));
  std::this_thread::sleep_for(300ms);

  const auto inputs = h.log.all<SessionEvent::Input>();
  ASSERT_EQ(inputs.size(), 3u);
  auto text = [](const SessionEvent::Input& in) {
    return std::string(reinterpret_cast<const char*>(in.payload.data()), in.payload.size());
  };
  EXPECT_EQ(text(inputs[0]), json);
  EXPECT_EQ(text(inputs[1]), json);  // sent as binary
  EXPECT_EQ(text(inputs[2]), "hello");
}

// ---- closing and failure ----

TEST(PeerLifecycle, CloseReportsClosedOnceAndTheChannelEndsWithThePeer) {
  PeerHarness h;
  h.connect();
  ASSERT_TRUE(block_on(h.rt, h.peer->close()).has_value());
  ASSERT_TRUE(h.log.wait_for<SessionEvent::Closed>(1));
  ASSERT_TRUE(block_on(h.rt, h.peer->close()).has_value());

  auto write = h.write(media::encoder::EncodedFrame{
      media::capture::SharedBytes(std::vector<std::uint8_t>{0, 0, 0, 1, 0x65, 0}), 0, true});
  ASSERT_FALSE(write.has_value());
  EXPECT_TRUE(write.error().display().starts_with("internal: write_sample: "));
  auto offer = block_on(h.rt, h.peer->accept_offer(h.viewer.create_offer()));
  ASSERT_FALSE(offer.has_value());
  EXPECT_TRUE(offer.error().display().starts_with("internal: set_remote_description: "));

  EXPECT_FALSE(h.log.wait_end(200ms));
  h.peer.reset();
  ASSERT_TRUE(h.log.wait_end());
  EXPECT_EQ(h.log.states(), std::vector<std::size_t>{3});  // Closed, and nothing else
}

TEST(PeerLifecycle, AViewerThatVanishesIsReportedAsIceFailed) {
  PeerHarness h;
  h.connect();
  test::PatternStream video(160, 120);
  h.stream(video, 0, 3);
  h.viewer.vanish();
  // libnice gives up on a silent peer after about 50 seconds.
  ASSERT_TRUE(h.log.wait_for<SessionEvent::IceFailed>(1, 90s));
  EXPECT_EQ(h.log.count<SessionEvent::Closed>(), 0u);
}

TEST(PeerCreate, IceServerUrls) {
  runtime::Runtime rt(2);
  struct Case {
    std::vector<std::string> urls;
    std::string error;  // empty: succeeds
  };
  const Case cases[] = {
      {{}, ""},
      {{"stun:127.0.0.1:3478", "stun:127.0.0.1:3479"}, ""},
      {{"turn:127.0.0.1:3478"}, "internal: new_peer_connection: turn server credentials required"},
      {{"stun:127.0.0.1", "turns:127.0.0.1:5349?transport=tcp"},
       "internal: new_peer_connection: turn server credentials required"},
      {{"http://127.0.0.1"},
       "internal: new_peer_connection: invalid ICE server URL \"http://127.0.0.1\": unknown "
       "scheme"},
  };
  for (const auto& c : cases) {
    auto created = create(rt, c.urls);
    if (c.error.empty()) {
      EXPECT_TRUE(created.has_value()) << created.error().display();
    } else {
      ASSERT_FALSE(created.has_value());
      EXPECT_EQ(created.error().display(), c.error);
    }
  }
}

}  // namespace
}  // namespace quorin_agent::peer
