// The capture loop with the real X11 capturer, the real OpenH264 encoder and a real peer. Probes
// around the capturer and the encoder record every call and fail the ones a test names.
#include "session/capture_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "fixtures/captured_log.h"
#include "fixtures/h264_decoder.h"
#include "fixtures/session_harness.h"
#include "fixtures/test_images.h"
#include "fixtures/viewer_peer.h"
#include "fixtures/x_client.h"
#include "fixtures/xvfb_server.h"
#include "media/capture/x11.h"
#include "media/encoder/bgra_to_i420.h"
#include "media/encoder/openh264.h"
#include "runtime/event.h"
#include "runtime/join_handle.h"
#include "runtime/runtime.h"
#include "session/quality_presets.h"
#include "support/test_support.h"

namespace quorin_agent::session {
namespace {

using namespace std::chrono_literals;
using test::CapturedLog;

CapturedLog& log() { return CapturedLog::instance(); }
std::size_t lines_with(std::string_view text) { return log().matching(text).size(); }

AgentError injected(std::string_view what) {
  return AgentError::internal("injected " + std::string(what) + " failure");
}

// What the loop did to the capturer, and which of its calls fail (numbers count from 1).
struct CaptureProbe {
  std::mutex mutex;
  bool fail_start = false;
  std::set<int> fail_captures;
  std::optional<StopFlag> raise_at_capture_flag;  // raised inside capture `raise_at_capture`
  int raise_at_capture = 0;
  std::shared_ptr<runtime::Event> start_gate;  // when present, start waits until it is set
  std::vector<media::capture::CaptureSettings> starts;
  int captures = 0;
  int stops = 0;
};

class ProbeCapturer final : public media::capture::ScreenCapturer {
 public:
  ProbeCapturer(std::unique_ptr<media::capture::ScreenCapturer> real,
                std::shared_ptr<CaptureProbe> probe)
      : real_(std::move(real)), probe_(std::move(probe)) {}

  awaitable<Result<void>> start(media::capture::CaptureSettings settings) override {
    std::shared_ptr<runtime::Event> gate;
    {
      std::lock_guard lock(probe_->mutex);
      probe_->starts.push_back(settings);
      if (probe_->fail_start) co_return std::unexpected(injected("start"));
      gate = probe_->start_gate;
    }
    if (gate) co_await gate->wait();
    co_return co_await real_->start(settings);
  }
  awaitable<Result<media::capture::CapturedFrame>> capture_frame() override {
    bool fail = false;
    {
      std::lock_guard lock(probe_->mutex);
      const int n = ++probe_->captures;
      fail = probe_->fail_captures.contains(n);
      if (n == probe_->raise_at_capture && probe_->raise_at_capture_flag) {
        probe_->raise_at_capture_flag->set();
      }
    }
    if (fail) co_return std::unexpected(injected("capture"));
    co_return co_await real_->capture_frame();
  }
  awaitable<Result<void>> stop() override {
    {
      std::lock_guard lock(probe_->mutex);
      ++probe_->stops;
    }
    co_return co_await real_->stop();
  }

 private:
  std::unique_ptr<media::capture::ScreenCapturer> real_;
  std::shared_ptr<CaptureProbe> probe_;
};

struct EncoderProbe {
  std::mutex mutex;
  std::set<int> fail_configures;
  std::set<int> fail_encodes;
  std::vector<media::encoder::EncoderSettings> configures;  // every call, failed ones included
  std::vector<std::size_t> encodes_before_configure;        // per configure call
  std::vector<bool> forced;                                 // the force flag of every encode call
  std::vector<bool> produced_key;  // per successful encode: an intra picture came out
  int flushes = 0;
};

class ProbeEncoder final : public media::encoder::VideoEncoder {
 public:
  explicit ProbeEncoder(std::shared_ptr<EncoderProbe> probe)
      : real_(media::encoder::OpenH264Encoder::create()), probe_(std::move(probe)) {}

  awaitable<Result<void>> configure(media::encoder::EncoderSettings settings) override {
    {
      std::lock_guard lock(probe_->mutex);
      probe_->configures.push_back(settings);
      probe_->encodes_before_configure.push_back(probe_->forced.size());
      if (probe_->fail_configures.contains(static_cast<int>(probe_->configures.size()))) {
        co_return std::unexpected(injected("configure"));
      }
    }
    co_return co_await real_->configure(settings);
  }
  awaitable<Result<std::vector<media::encoder::EncodedFrame>>> encode(
      media::capture::CapturedFrame frame, bool force_keyframe) override {
    {
      std::lock_guard lock(probe_->mutex);
      probe_->forced.push_back(force_keyframe);
      if (probe_->fail_encodes.contains(static_cast<int>(probe_->forced.size()))) {
        co_return std::unexpected(injected("encode"));
      }
    }
    auto encoded = co_await real_->encode(std::move(frame), force_keyframe);
    if (encoded) {
      std::lock_guard lock(probe_->mutex);
      probe_->produced_key.push_back(!encoded->empty() && encoded->front().keyframe);
    }
    co_return encoded;
  }
  awaitable<Result<std::vector<media::encoder::EncodedFrame>>> flush() override {
    {
      std::lock_guard lock(probe_->mutex);
      ++probe_->flushes;
    }
    co_return co_await real_->flush();
  }

 private:
  std::unique_ptr<media::encoder::VideoEncoder> real_;
  std::shared_ptr<EncoderProbe> probe_;
};

class CaptureLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under scripts/with-desktop";
    log().clear();
    auto task = []() -> awaitable<std::optional<Result<peer::CreatedPeer>>> {
      std::vector<std::string> no_servers;
      co_return co_await peer::create_peer(std::move(no_servers));
    };
    auto created = test::block_on(rt, task());
    ASSERT_TRUE(created && *created) << (*created).error().display();
    peer = std::make_shared<peer::WebRtcPeer>(std::move((*created)->peer));
    events.emplace(std::move((*created)->events));
  }

  void TearDown() override {
    stop.set();
    if (loop) {
      EXPECT_TRUE(wait_finished(30s)) << "the loop did not end";
    }
  }

  // Starts the loop over the probes at `fps` with the given session size.
  void run(std::uint32_t fps = 30, std::uint32_t width = 1280, std::uint32_t height = 800,
           std::uint32_t bitrate_kbps = 2500) {
    auto capturer = std::make_unique<ProbeCapturer>(
        media::capture::X11Capturer::create(rt.blocking_executor()), capture_probe);
    auto encoder = std::make_unique<ProbeEncoder>(encoder_probe);
    // The profile the cell holds now counts as applied, as when a session spawns the loop.
    loop = runtime::spawn(rt.executor(),
                          capture_loop(std::move(capturer), std::move(encoder), width, height, fps,
                                       bitrate_kbps, quality, quality.load(), stop, peer));
  }

  bool wait_finished(std::chrono::milliseconds timeout) {
    return test::wait_until([&] { return loop->is_finished(); }, timeout);
  }
  bool wait_encodes(std::size_t n, std::chrono::milliseconds timeout = 20s) {
    return test::wait_until(
        [&] {
          std::lock_guard lock(encoder_probe->mutex);
          return encoder_probe->forced.size() >= n;
        },
        timeout);
  }
  template <class F>
  auto with_encoder(F f) {
    std::lock_guard lock(encoder_probe->mutex);
    return f(*encoder_probe);
  }
  template <class F>
  auto with_capturer(F f) {
    std::lock_guard lock(capture_probe->mutex);
    return f(*capture_probe);
  }

  runtime::Runtime rt{4};
  std::shared_ptr<peer::WebRtcPeer> peer;
  std::optional<peer::SessionEventReceiver> events;
  QualityCell quality;
  StopFlag stop;
  std::shared_ptr<CaptureProbe> capture_probe = std::make_shared<CaptureProbe>();
  std::shared_ptr<EncoderProbe> encoder_probe = std::make_shared<EncoderProbe>();
  std::optional<runtime::JoinHandle<void>> loop;
};

bool same(const media::encoder::EncoderSettings& a, const media::encoder::EncoderSettings& b) {
  return a.width == b.width && a.height == b.height && a.fps == b.fps &&
         a.bitrate_kbps == b.bitrate_kbps && a.keyframe_interval_sec == b.keyframe_interval_sec;
}

TEST(CaptureLoopRules, TickPeriodAndFrameDuration) {
  struct Case {
    std::uint32_t fps;
    std::chrono::milliseconds period;
    std::uint64_t duration_us;
  };
  for (const Case c : {Case{30, 33ms, 33'333}, Case{1, 1000ms, 1'000'000}, Case{2000, 1ms, 500},
                       Case{2, 500ms, 500'000}, Case{5000, 1ms, 200}}) {
    EXPECT_EQ(capture_tick_period(c.fps), c.period) << c.fps;
    EXPECT_EQ(frame_duration_us(c.fps), c.duration_us) << c.fps;
  }
}

TEST_F(CaptureLoopTest, StreamsTheScreenToTheViewer) {
  test::XClient x;
  const auto screen =
      test::desktop_like_bgra(x.screen().width_in_pixels, x.screen().height_in_pixels, 5);
  x.paint_root(screen);
  x.sync();
  // Like a browser, the viewer asks for a key frame when packets were lost: a large key frame is
  // a burst that a busy machine's loopback may not carry whole.
  test::ViewerOptions options;
  options.request_key_frame_on_loss = true;
  test::ViewerPeer viewer(options);
  auto answer = test::block_on(rt, peer->accept_offer(viewer.create_offer()));
  ASSERT_TRUE(answer) << answer.error().display();
  viewer.set_answer(answer->sdp);
  viewer.on_local_candidate([&](signaling::IceCandidatePayload c) {
    (void)test::block_on(rt, peer->add_remote_candidate(std::move(c)));
  });
  auto relay = runtime::spawn(
      rt.executor(),
      [](peer::SessionEventReceiver events, test::ViewerPeer& viewer) -> awaitable<void> {
        while (auto event = co_await events.recv()) {
          if (auto* c = std::get_if<peer::SessionEvent::LocalIceCandidate>(&event->value)) {
            viewer.add_remote_candidate(c->candidate);
          }
        }
      }(std::move(*events), viewer));
  events.reset();

  run(30, 1280, 800, 2500);
  ASSERT_TRUE(viewer.wait_decoded(20, 30s)) << viewer.decoded_count();
  std::this_thread::sleep_for(1s);
  auto shown = viewer.last_picture();
  ASSERT_TRUE(shown);
  const std::uint32_t w = x.screen().width_in_pixels, h = x.screen().height_in_pixels;
  auto expected = media::encoder::bgra_to_i420(screen.data(), w * 4, w, h);
  expected.resize(std::size_t{w} * h);
  EXPECT_GT(test::psnr(shown->y, expected), 30.0);

  // The session's own settings reach the capturer and the encoder; the first picture is forced.
  with_capturer([](CaptureProbe& p) {
    ASSERT_EQ(p.starts.size(), 1u);
    EXPECT_EQ(p.starts[0].monitor_index, 0u);
    EXPECT_EQ(p.starts[0].width, 1280u);
    EXPECT_EQ(p.starts[0].height, 800u);
    EXPECT_EQ(p.starts[0].fps, 30u);
  });
  with_encoder([](EncoderProbe& p) {
    ASSERT_FALSE(p.configures.empty());
    EXPECT_TRUE(same(p.configures[0], {1280, 800, 30, 2500, 60}));
    EXPECT_EQ(p.configures.size(), 1u) << "BALANCED at the start is no change";
    ASSERT_GE(p.forced.size(), 2u);
    EXPECT_TRUE(p.forced[0]);
    // Later pictures are forced only when the viewer asked (after a loss).
    EXPECT_LT(std::count(p.forced.begin() + 1, p.forced.end(), true), p.forced.size() - 1);
  });

  // A picture-loss request from the viewer forces the next picture.
  const auto encodes = with_encoder([](EncoderProbe& p) { return p.forced.size(); });
  viewer.request_key_frame();
  EXPECT_TRUE(test::wait_until([&] {
    return with_encoder([&](EncoderProbe& p) {
      for (std::size_t i = encodes; i < p.forced.size(); ++i) {
        if (p.forced[i] && p.produced_key.size() > i && p.produced_key[i]) return true;
      }
      return false;
    });
  }));

  stop.set();
  ASSERT_TRUE(wait_finished(10s));
  with_capturer([](CaptureProbe& p) { EXPECT_EQ(p.stops, 1); });
  with_encoder([](EncoderProbe& p) { EXPECT_EQ(p.flushes, 1); });
  (void)test::block_on(rt, peer->close());
  peer.reset();
  test::block_on(rt, relay.join());
}

TEST_F(CaptureLoopTest, QualityProfilesReconfigureTheEncoder) {
  encoder_probe->fail_configures = {3, 4};  // the change to MEETING fails twice
  run();
  ASSERT_TRUE(wait_encodes(3));
  quality.store(signaling::QualityProfile::Low);
  ASSERT_TRUE(test::wait_until([&] { return lines_with("encoder reconfigured"); }));
  EXPECT_EQ(lines_with(R"(INFO encoder reconfigured profile="LOW")"), 1u);
  const auto after_low = with_encoder([](EncoderProbe& p) {
    EXPECT_EQ(p.configures.size(), 2u);
    EXPECT_TRUE(same(p.configures.back(), {1280, 720, 20, 1150, 15}));
    return p.encodes_before_configure.back();
  });
  ASSERT_TRUE(wait_encodes(after_low + 3));
  with_encoder([&](EncoderProbe& p) {
    // The first picture after the change is forced, the ones after it are not.
    EXPECT_TRUE(p.forced[after_low]);
    EXPECT_TRUE(p.produced_key[after_low]);
    EXPECT_FALSE(p.forced[after_low + 1]);
  });

  // The same profile again, or a value beyond the table: nothing.
  quality.store(signaling::QualityProfile::Low);
  quality.store(static_cast<std::uint8_t>(9));
  ASSERT_TRUE(wait_encodes(after_low + 6));
  EXPECT_EQ(with_encoder([](EncoderProbe& p) { return p.configures.size(); }), 2u);

  // A failing change is tried again on every round until it takes.
  quality.store(signaling::QualityProfile::Meeting);
  ASSERT_TRUE(test::wait_until(
      [&] { return lines_with(R"(INFO encoder reconfigured profile="MEETING")") == 1; }));
  EXPECT_EQ(lines_with("WARN encoder reconfigure failed error=internal: injected configure "
                       "failure profile=\"MEETING\""),
            2u);
  with_encoder([](EncoderProbe& p) {
    ASSERT_EQ(p.configures.size(), 5u);
    for (std::size_t i = 2; i < 5; ++i) {
      EXPECT_TRUE(same(p.configures[i], QUALITY_PRESETS[5].encoder_settings()));
    }
  });
}

// A profile the cell holds before the loop starts (a quality change before the first offer)
// counts as applied: the session's own settings stay until the cell changes.
TEST_F(CaptureLoopTest, TheProfileHeldAtTheStartCountsAsApplied) {
  quality.store(signaling::QualityProfile::Low);
  run(30, 1280, 800, 2500);
  ASSERT_TRUE(wait_encodes(4));
  with_encoder([](EncoderProbe& p) {
    ASSERT_EQ(p.configures.size(), 1u);
    EXPECT_TRUE(same(p.configures[0], {1280, 800, 30, 2500, 60}));
  });
  quality.store(signaling::QualityProfile::Balanced);
  EXPECT_TRUE(test::wait_until(
      [&] { return lines_with(R"(INFO encoder reconfigured profile="BALANCED")") == 1; }));
  with_encoder([](EncoderProbe& p) {
    ASSERT_EQ(p.configures.size(), 2u);
    EXPECT_TRUE(same(p.configures[1], QUALITY_PRESETS[2].encoder_settings()));
  });
}

// A change made once the loop is spawned, while its capturer is still starting (a viewer's request
// right after the answer), is applied on the first round like any later change.
TEST_F(CaptureLoopTest, AChangeWhileTheCapturerStartsReachesTheEncoder) {
  capture_probe->start_gate = std::make_shared<runtime::Event>();
  run(30, 1280, 800, 2500);
  quality.store(signaling::QualityProfile::Low);
  capture_probe->start_gate->set();
  ASSERT_TRUE(wait_encodes(1));
  EXPECT_EQ(lines_with(R"(INFO encoder reconfigured profile="LOW")"), 1u);
  with_encoder([](EncoderProbe& p) {
    ASSERT_EQ(p.configures.size(), 2u);
    EXPECT_TRUE(same(p.configures[0], {1280, 800, 30, 2500, 60}));
    EXPECT_TRUE(same(p.configures[1], {1280, 720, 20, 1150, 15}));
    EXPECT_EQ(p.encodes_before_configure[1], 0u) << "applied before the first picture";
    EXPECT_TRUE(p.forced[0]);
  });
}

TEST_F(CaptureLoopTest, ThreeFailuresInARowEndTheLoop) {
  // Grabs 1-3 ok with the first encode failing, 4-5 fail, 6 ok, 7-9 fail: only the last run of
  // three ends the loop, since every successful encode starts the count again.
  capture_probe->fail_captures = {4, 5, 7, 8, 9};
  encoder_probe->fail_encodes = {1};
  run(100);
  ASSERT_TRUE(wait_finished(20s));
  EXPECT_EQ(lines_with("ERROR consecutive capture errors exceeded threshold; loop exiting "
                       "consecutive_errors=3"),
            1u);
  EXPECT_EQ(lines_with("WARN capture failed error=internal: injected capture failure"), 5u);
  EXPECT_EQ(lines_with("WARN encode failed error=internal: injected encode failure"), 1u);
  EXPECT_EQ(lines_with("capture loop cancelled"), 0u);
  with_capturer([](CaptureProbe& p) {
    EXPECT_EQ(p.captures, 9);
    EXPECT_EQ(p.stops, 1);
  });
  with_encoder([](EncoderProbe& p) {
    EXPECT_EQ(p.flushes, 1);
    // A failed encode keeps the key frame forced for the next one.
    EXPECT_EQ(p.forced, (std::vector<bool>{true, true, false, false}));
  });
}

TEST_F(CaptureLoopTest, FailedWritesNeverEndTheLoop) {
  ASSERT_TRUE(test::block_on(rt, peer->close()));
  run(100);
  ASSERT_TRUE(test::wait_until([&] { return lines_with("write_encoded_frame failed") >= 8; }));
  EXPECT_FALSE(loop->is_finished());
  EXPECT_EQ(lines_with("WARN write_encoded_frame failed error=internal: write_sample: "),
            lines_with("write_encoded_frame failed"));
  EXPECT_EQ(lines_with("consecutive capture errors"), 0u);
}

TEST_F(CaptureLoopTest, AFlagRaisedInARoundEndsTheNextRoundWithALogLine) {
  capture_probe->raise_at_capture = 3;
  capture_probe->raise_at_capture_flag = stop;
  run();
  ASSERT_TRUE(wait_finished(20s));
  EXPECT_EQ(lines_with("INFO capture loop cancelled"), 1u);
  // The round of the raise ran to its end.
  EXPECT_EQ(with_encoder([](EncoderProbe& p) { return p.forced.size(); }), 3u);
  with_capturer([](CaptureProbe& p) { EXPECT_EQ(p.captures, 3); });
}

TEST_F(CaptureLoopTest, AFlagRaisedWhileWaitingForATickEndsWithoutALogLine) {
  run(1);  // one tick a second
  ASSERT_TRUE(wait_encodes(1));
  // The first round's frame has been written (and discarded: no viewer); the loop goes on to
  // wait for its next tick, which it reaches well within this pause even on a slow build.
  ASSERT_TRUE(test::wait_until([&] { return peer->send_stats().frames_discarded >= 1; }));
  std::this_thread::sleep_for(200ms);
  stop.set();
  ASSERT_TRUE(wait_finished(5s));
  EXPECT_EQ(lines_with("capture loop cancelled"), 0u);
  with_capturer([](CaptureProbe& p) {
    EXPECT_EQ(p.captures, 1);
    EXPECT_EQ(p.stops, 1);
  });
  with_encoder([](EncoderProbe& p) { EXPECT_EQ(p.flushes, 1); });
}

TEST_F(CaptureLoopTest, StartFailures) {
  {
    SCOPED_TRACE("capturer");
    capture_probe->fail_start = true;
    run();
    ASSERT_TRUE(wait_finished(10s));
    EXPECT_EQ(lines_with("WARN capture start failed; loop exiting error=internal: injected start "
                         "failure"),
              1u);
    with_capturer([](CaptureProbe& p) { EXPECT_EQ(p.stops, 0); });
    with_encoder([](EncoderProbe& p) {
      EXPECT_TRUE(p.configures.empty());
      EXPECT_EQ(p.flushes, 0);
    });
  }
  {
    SCOPED_TRACE("encoder");
    capture_probe = std::make_shared<CaptureProbe>();
    encoder_probe = std::make_shared<EncoderProbe>();
    encoder_probe->fail_configures = {1};
    run();
    ASSERT_TRUE(wait_finished(10s));
    EXPECT_EQ(lines_with("WARN encoder init failed; loop exiting error=internal: injected "
                         "configure failure"),
              1u);
    with_capturer([](CaptureProbe& p) {
      EXPECT_EQ(p.stops, 1);
      EXPECT_EQ(p.captures, 0);
    });
    with_encoder([](EncoderProbe& p) { EXPECT_EQ(p.flushes, 0); });
  }
}

// Real failures of the real parts: a display the encoder cannot take (odd size), and a display
// that is gone.
TEST_F(CaptureLoopTest, AnOddSizedScreenFailsEveryEncode) {
  test::XvfbServer display("321x241x24");
  test::ScopedEnv env("DISPLAY", display.display());
  run(100, 321, 241);
  ASSERT_TRUE(wait_finished(20s));
  EXPECT_EQ(lines_with("WARN encode failed error=internal: openh264 requires even dimensions, got "
                       "321x241"),
            3u);
  EXPECT_EQ(lines_with("consecutive_errors=3"), 1u);
}

TEST_F(CaptureLoopTest, AVanishedDisplayFailsEveryGrab) {
  test::XvfbServer display("320x240x24");
  test::ScopedEnv env("DISPLAY", display.display());
  run(50, 320, 240);
  ASSERT_TRUE(wait_encodes(2));
  display.kill();
  ASSERT_TRUE(wait_finished(20s));
  EXPECT_EQ(lines_with("consecutive_errors=3"), 1u);
  EXPECT_GE(lines_with("WARN capture failed error=internal: X11 GetImage"), 3u);
}

// A display that stops answering mid-stream (stopped like a hung X server): the grab in flight
// fails at its time limit, and a raised flag ends the loop without waiting for the server.
TEST_F(CaptureLoopTest, AFrozenDisplayDoesNotHoldTheLoopAfterAStop) {
  test::XvfbServer display("320x240x24");
  test::ScopedEnv env("DISPLAY", display.display());
  run(30, 320, 240);
  ASSERT_TRUE(wait_encodes(3));
  const auto frozen = display.freeze();
  const auto grabs = [&] { return with_capturer([](CaptureProbe& p) { return p.captures; }); };
  const int before = grabs();
  // A grab that started after the freeze waits for the server.
  ASSERT_TRUE(test::wait_until([&] { return grabs() > before; }));
  stop.set();
  ASSERT_TRUE(wait_finished(10s)) << "the loop waited for the frozen display";
  EXPECT_EQ(lines_with("WARN capture failed error=internal: X11 GetImage timed out after 2000 ms"),
            1u);
  EXPECT_EQ(lines_with("INFO capture loop cancelled"), 1u);
  with_capturer([&](CaptureProbe& p) {
    EXPECT_EQ(p.captures, before + 1);
    EXPECT_EQ(p.stops, 1);
  });
}

}  // namespace
}  // namespace quorin_agent::session
