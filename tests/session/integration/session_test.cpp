// Whole sessions through the agent's command dispatcher: the in-process signaling server on
// 127.0.0.1 carries the session, a webrtcbin viewer answers as the remote supporter and decodes
// the screen of the test's Xvfb display, and its input moves that display's pointer.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "fixtures/captured_log.h"
#include "fixtures/h264_decoder.h"
#include "fixtures/manager_state.h"
#include "fixtures/session_harness.h"
#include "fixtures/signaling_server.h"
#include "fixtures/test_images.h"
#include "fixtures/viewer_peer.h"
#include "fixtures/x_client.h"
#include "fixtures/xvfb_server.h"
#include "media/encoder/bgra_to_i420.h"
#include "runtime/event.h"
#include "runtime/join_handle.h"
#include "session/background_loops.h"
#include "support/test_support.h"

namespace quorin_agent::session {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::CapturedLog;
using ViewerState = peer::PeerConnectionState;

constexpr std::string_view kToken = "tok+en";

CapturedLog& log() { return CapturedLog::instance(); }

// How many captured lines contain `text` (a message, or "message field=value").
std::size_t lines_with(std::string_view text) { return log().matching(text).size(); }

bool wait_line(std::string_view text, std::size_t count = 1, std::chrono::milliseconds t = 20s) {
  return test::wait_until([&] { return lines_with(text) >= count; }, t);
}

// The pixels the test puts on the screen, and their luma as an encoder sees it.
struct ScreenPicture {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> bgra;
  std::vector<std::uint8_t> luma() const {
    auto i420 = media::encoder::bgra_to_i420(bgra.data(), width * 4, width, height);
    i420.resize(std::size_t{width} * height);
    return i420;
  }
};

ScreenPicture paint_screen(test::XClient& x) {
  ScreenPicture picture{x.screen().width_in_pixels, x.screen().height_in_pixels, {}};
  picture.bgra = test::desktop_like_bgra(picture.width, picture.height, 3);
  x.paint_root(picture.bgra);
  x.sync();
  return picture;
}

// The stream has ended: the frames still in flight arrive, then nothing decodes for a whole
// second, which a session streaming at the rates these tests use never does. A viewer on a loaded
// machine may take a while to work through its backlog; `bound` limits that wait.
bool goes_quiet(const test::ViewerPeer& viewer, std::chrono::milliseconds bound = 20s) {
  constexpr auto kQuiet = 1s;
  auto decoded = viewer.decoded_count();
  auto changed = std::chrono::steady_clock::now();
  const auto deadline = changed + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    const auto now = std::chrono::steady_clock::now();
    if (const auto n = viewer.decoded_count(); n != decoded) {
      decoded = n;
      changed = now;
    } else if (now - changed >= kQuiet) {
      return true;
    }
  }
  return false;
}

// A viewer that, like a browser, asks for a key frame when packets of a frame were lost: a large
// key frame is a burst that a busy machine's loopback may not carry whole.
test::ViewerOptions browser_like() {
  test::ViewerOptions options;
  options.request_key_frame_on_loss = true;
  return options;
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under scripts/with-desktop";
    log().clear();
  }

  void TearDown() override {
    // Ends whatever still runs before the fixtures go.
    agent.invoke("stop_session");
  }

  std::string params(std::string_view id, std::uint32_t fps = 30) {
    return test::session_params_json(id, server.url("/signal"), kToken, fps);
  }

  // start_session, then the agent's connection on the server with its register_device.
  void start(std::string id = "S1", std::uint32_t fps = 30) {
    auto reply = agent.invoke("start_session", params(id, fps));
    ASSERT_TRUE(reply.ok) << reply.text;
    auto connection = server.accept();
    ASSERT_NE(connection, nullptr) << "the agent did not connect";
    side = std::make_unique<test::ViewerSignaling>(connection, &viewer, id);
    auto hello = side->wait_message("register_device");
    ASSERT_TRUE(hello);
    EXPECT_EQ(*hello, (json{{"type", "register_device"}, {"sessionId", id}}));
  }

  // The viewer's offer, the agent's answer, and ICE through to a connected peer.
  void connect_viewer() {
    side->send_offer();
    ASSERT_TRUE(side->wait_message("answer"));
    ASSERT_TRUE(viewer.wait_state(ViewerState::Connected, 30s));
  }

  std::string status() { return agent.invoke("get_session_status").text; }

  // More than a few frames arrive within `bound`; a lost key frame is asked for again by the
  // viewer, so a stream may need a moment to recover.
  bool streaming(std::chrono::milliseconds bound = 15s) {
    const auto before = viewer.decoded_count();
    return test::wait_until([&] { return viewer.decoded_count() > before + 3; }, bound);
  }

  test::AgentCommands agent;
  test::SignalingServer server;
  test::ViewerPeer viewer{browser_like()};
  std::unique_ptr<test::ViewerSignaling> side;  // goes before the viewer it relays to
};

TEST_F(SessionTest, AWholeSessionStreamsTheScreenTakesInputAndStopsInOrder) {
  test::XClient x;
  const ScreenPicture picture = paint_screen(x);

  const auto before = static_cast<std::uint64_t>(std::time(nullptr));
  auto reply = agent.invoke("start_session", params("S1"));
  ASSERT_TRUE(reply.ok) << reply.text;
  EXPECT_EQ(reply.text, R"({"sessionId":"S1","state":{"kind":"connecting","session_id":"S1"}})");
  auto connection = server.accept();
  ASSERT_NE(connection, nullptr);
  EXPECT_EQ(connection->request().target, "/signal?token=tok%2Ben&role=device&sessionId=S1");
  side = std::make_unique<test::ViewerSignaling>(connection, &viewer, "S1");
  ASSERT_TRUE(side->wait_message("register_device"));

  connect_viewer();
  const auto connected = json::parse(status());
  EXPECT_EQ(connected.at("kind"), "connected");
  EXPECT_EQ(connected.at("session_id"), "S1");
  const auto started_at = connected.at("started_at").get<std::uint64_t>();
  EXPECT_GE(started_at, before);
  EXPECT_LE(started_at, static_cast<std::uint64_t>(std::time(nullptr)));

  // The agent's candidates went out as ice_candidate with the session's id, after the answer.
  auto candidate = side->wait_message("ice_candidate");
  ASSERT_TRUE(candidate);
  EXPECT_EQ(side->messages().at(1).at("type"), "answer");
  EXPECT_EQ(candidate->at("sessionId"), "S1");
  EXPECT_TRUE(
      candidate->at("candidate").at("candidate").get<std::string>().starts_with("candidate:"));

  // The screen arrives as drawn. A busy machine's loopback may drop packets of the large first
  // key frame, which the viewer then asks for again: what matters is that the stream recovers,
  // with a run of pictures decoded since the last refused one, and then shows the screen.
  ASSERT_TRUE(viewer.wait_decoded_in_a_row(20, 30s))
      << viewer.decoded_count() << " decoded, " << viewer.decode_errors() << " refused";
  std::this_thread::sleep_for(1s);  // a static screen converges on its picture
  auto shown = viewer.last_picture();
  ASSERT_TRUE(shown);
  ASSERT_EQ(shown->width, picture.width);
  ASSERT_EQ(shown->height, picture.height);
  EXPECT_GT(test::psnr(shown->y, picture.luma()), 30.0);
  const std::vector<std::uint8_t> grey(shown->y.size(), 128);
  EXPECT_LT(test::psnr(shown->y, grey), 20.0);

  // Input on "input" moves the pointer and presses keys on the display.
  ASSERT_TRUE(viewer.wait_channel_open("input", 10s));
  viewer.send_text("input", R"({"kind":"mouse","x":0.25,"y":0.5,"action":"move"})");
  EXPECT_TRUE(test::wait_until(
      [&] {
        return x.pointer() == std::pair{320, 400};
      },
      10s))
      << x.pointer().first << "," << x.pointer().second;
  constexpr xcb_keysym_t kA = 0x61;
  viewer.send_text("input", R"({"kind":"key","code":"KeyA","action":"down"})");
  EXPECT_TRUE(test::wait_until([&] { return x.key_down(kA); }, 10s));
  viewer.send_text("input", R"({"kind":"key","code":"KeyA","action":"up"})");
  EXPECT_TRUE(test::wait_until([&] { return !x.key_down(kA); }, 10s));

  // A quality change reaches the encoder.
  side->send(
      R"({"type":"quality-change","sessionId":"S1","profile":"LOW","initiatedBy":"viewer"})");
  EXPECT_TRUE(wait_line(R"(INFO quality-change received profile="LOW" initiated_by="viewer")"));
  EXPECT_TRUE(wait_line(R"(INFO encoder reconfigured profile="LOW")"));
  EXPECT_TRUE(streaming());

  // The stop: bye with client_stop, the capture loop ends, the connection closes, Idle.
  auto stopped = agent.invoke("stop_session");
  ASSERT_TRUE(stopped.ok);
  EXPECT_EQ(stopped.text, R"({"kind":"idle"})");
  auto bye = side->wait_message("bye");
  ASSERT_TRUE(bye);
  EXPECT_EQ(*bye, (json{{"type", "bye"}, {"sessionId", "S1"}, {"reason", "client_stop"}}));
  EXPECT_EQ(lines_with("INFO stop requested session_id=S1"), 1u);
  EXPECT_EQ(status(), R"({"kind":"idle"})");
  EXPECT_TRUE(side->wait_closed());
  EXPECT_TRUE(goes_quiet(viewer));
  EXPECT_EQ(lines_with("session task failed"), 0u);
}

// Packets of the first key frame lost on the way: the viewer cannot show it and asks for another,
// and the agent's next key frame brings the picture back.
TEST_F(SessionTest, AStreamThatLostItsKeyFrameRecoversOnTheViewersRequest) {
  test::XClient x;
  const ScreenPicture picture = paint_screen(x);
  test::ViewerOptions options = browser_like();
  options.lose_video_packets = 3;
  test::ViewerPeer lossy{options};
  ASSERT_TRUE(agent.invoke("start_session", params("S1")).ok);
  auto connection = server.accept();
  ASSERT_NE(connection, nullptr);
  test::ViewerSignaling lossy_side(connection, &lossy, "S1");
  ASSERT_TRUE(lossy_side.wait_message("register_device"));
  lossy_side.send_offer();
  ASSERT_TRUE(lossy_side.wait_message("answer"));

  ASSERT_TRUE(lossy.wait_decoded_in_a_row(20, 30s))
      << lossy.decoded_count() << " decoded, " << lossy.decode_errors() << " refused";
  EXPECT_GT(lossy.decode_errors(), 0u) << "the loss went unnoticed";
  std::this_thread::sleep_for(1s);  // a static screen converges on its picture
  auto shown = lossy.last_picture();
  ASSERT_TRUE(shown);
  ASSERT_EQ(shown->width, picture.width);
  EXPECT_GT(test::psnr(shown->y, picture.luma()), 30.0);
  EXPECT_EQ(agent.invoke("stop_session").text, R"({"kind":"idle"})");
}

TEST_F(SessionTest, AViewerByeEndsTheSessionWithoutABye) {
  start();
  connect_viewer();
  ASSERT_TRUE(viewer.wait_decoded(5, 30s));
  side->send(R"({"type":"bye","sessionId":"another","from":"server"})");
  ASSERT_TRUE(wait_line("INFO viewer requested bye"));
  EXPECT_TRUE(test::wait_until([&] { return status() == R"({"kind":"idle"})"; }));
  EXPECT_TRUE(goes_quiet(viewer));
  EXPECT_TRUE(side->wait_closed());
  EXPECT_EQ(side->count("bye"), 0u);
  // Idle again: a new session may start.
  EXPECT_TRUE(agent.invoke("start_session", params("S2")).ok);
}

TEST_F(SessionTest, FailuresEndTheSessionWithTheirTextAndStopEverything) {
  struct Case {
    std::string name;
    bool viewer_connected;
    std::function<void(test::ViewerSignaling&)> fail;
    std::string message;
  };
  const Case cases[] = {
      {"inbound error", true,
       [](test::ViewerSignaling& s) {
         s.send(R"({"type":"error","code":"SESSION_ENDED","message":"gone away"})");
       },
       "internal: signaling error SessionEnded: gone away"},
      {"socket closed", true,
       [](test::ViewerSignaling& s) { s.connection().close(1000, "bye now"); },
       "internal: signaling closed unexpectedly"},
      {"early candidate", false,
       [](test::ViewerSignaling& s) {
         s.send(R"({"type":"ice_candidate","sessionId":"S1","from":"viewer","candidate":)"
                R"({"candidate":"candidate:1 1 UDP 2015363327 127.0.0.1 40000 typ host",)"
                R"("sdpMLineIndex":0}})");
       },
       "internal: add_ice_candidate: remote description is not set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log().clear();
    test::ViewerPeer case_viewer{browser_like()};
    auto reply = agent.invoke("start_session", params("S1"));
    ASSERT_TRUE(reply.ok) << reply.text;
    auto connection = server.accept();
    ASSERT_NE(connection, nullptr);
    test::ViewerSignaling case_side(connection, &case_viewer, "S1");
    ASSERT_TRUE(case_side.wait_message("register_device"));
    if (c.viewer_connected) {
      case_side.send_offer();
      ASSERT_TRUE(case_side.wait_message("answer"));
      ASSERT_TRUE(case_viewer.wait_decoded(5, 30s));
    }

    c.fail(case_side);
    const std::string error = json{{"kind", "error"}, {"message", c.message}}.dump();
    ASSERT_TRUE(test::wait_until([&] { return status() == error; })) << status();
    EXPECT_EQ(lines_with("WARN session task failed error=" + c.message), 1u);
    // Nothing of the failed session goes on: no video, no connection, no bye.
    if (c.viewer_connected) {
      EXPECT_TRUE(goes_quiet(case_viewer));
    }
    EXPECT_TRUE(case_side.wait_closed());
    EXPECT_EQ(case_side.count("bye"), 0u);

    // The error blocks new sessions until stop_session.
    auto refused = agent.invoke("start_session", params("S2"));
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.text,
              "internal: session already in state Error { message: \"" + c.message + "\" }");
    EXPECT_EQ(agent.invoke("stop_session").text, R"({"kind":"idle"})");
    EXPECT_EQ(status(), R"({"kind":"idle"})");
  }
}

TEST_F(SessionTest, SecondStartWhileConnectingIsRefused) {
  start("S1");
  auto second = agent.invoke("start_session", params("S2"));
  EXPECT_FALSE(second.ok);
  EXPECT_EQ(second.text, R"(internal: session already in state Connecting { session_id: "S1" })");
  EXPECT_EQ(status(), R"({"kind":"connecting","session_id":"S1"})");
  EXPECT_EQ(server.accept(200ms), nullptr) << "the refused start connected";
}

TEST_F(SessionTest, AStopRightAfterTheStartEndsTheSessionInOrder) {
  // start_session answers once the task is spawned, while it is still connecting. The stop meets
  // either the connect (nothing is owed to a server never joined: no bye) or a later step of the
  // set-up (the main loop then takes it up: a bye follows the registration); in order either way.
  ASSERT_TRUE(agent.invoke("start_session", params("S1")).ok);
  EXPECT_EQ(agent.invoke("stop_session").text, R"({"kind":"idle"})");
  EXPECT_EQ(status(), R"({"kind":"idle"})");
  EXPECT_EQ(lines_with("INFO stop requested session_id=S1"), 1u);
  EXPECT_EQ(lines_with("session task failed"), 0u);
  if (auto connection = server.accept(2s)) {
    test::ViewerSignaling s(connection, nullptr, "S1");
    EXPECT_TRUE(s.wait_closed());
    EXPECT_EQ(s.count("bye"), s.count("register_device"));
    for (const auto& message : s.messages()) {
      if (message.at("type") == "bye") {
        EXPECT_EQ(message.at("reason"), "client_stop");
      }
    }
  }
}

TEST_F(SessionTest, SignalingMessagesDriveTheStoresAndTheLog) {
  start();
  const std::string rec = "6f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
  struct Step {
    std::string message;
    std::string line;  // a line that must follow (without timestamp)
  };
  const Step steps[] = {
      {R"({"type":"peer_ready","sessionId":"S1","peer":"viewer"})", ""},
      {R"({"type":"answer","sessionId":"S1","sdp":"v=0","from":"viewer"})",
       "WARN unexpected answer from gateway"},
      {R"({"type":"room_joined","roomId":"r1","participantId":"p1"})",
       "INFO joined meeting room room_id=r1 participant_id=p1"},
      {R"({"type":"room_participant_left","roomId":"r1","participantId":"p2"})",
       "INFO participant left room room_id=r1 participant_id=p2"},
      {R"({"type":"screen_share_start","roomId":"r1","screenShareId":"ss1","participantId":"p1"})",
       "INFO screen share started room_id=r1 screen_share_id=ss1 participant_id=p1"},
      {R"({"type":"control_request","screenShareId":"ss1","requesterParticipantId":"p2"})",
       "INFO control requested screen_share_id=ss1 requester_participant_id=p2"},
      {R"({"type":"control_grant","screenShareId":"ss1","participantId":"p2","fenceToken":"FENCE-SECRET","fencingVersion":2,"sequenceNo":5,"ttlSeconds":30})",
       "DEBUG control_grant accepted (watermark advanced) screen_share_id=ss1 participant_id=p2"},
      {R"({"type":"control_grant","screenShareId":"ss1","participantId":"p3","fenceToken":"FENCE-SECRET","fencingVersion":2,"sequenceNo":5,"ttlSeconds":30})",
       "WARN control_grant rejected: stale sequence_no screen_share_id=ss1 participant_id=p3 "
       "sequence_no=5"},
      {R"({"type":"control_revoke","screenShareId":"ss1","reason":"done"})",
       "INFO control revoked screen_share_id=ss1 reason=done"},
      {R"({"type":"control_grant","screenShareId":"ss1","participantId":"p3","fenceToken":"FENCE-SECRET","fencingVersion":3,"sequenceNo":1,"ttlSeconds":30})",
       "INFO control grant received screen_share_id=ss1 participant_id=p3 fencing_version=3 "
       "sequence_no=1 ttl_seconds=30"},
      {R"({"type":"screen_share_stop","roomId":"r1","screenShareId":"ss1","reason":"ended"})",
       "INFO screen share stopped room_id=r1 screen_share_id=ss1 reason=ended"},
      {R"({"type":"multi_stream_offer","roomId":"r1","participantId":"p4","sdp":""})",
       "WARN multi_stream_offer apply failed error=internal: apply_remote_offer for p4: empty SDP"},
      {R"({"type":"multi_stream_answer","roomId":"r1","participantId":"p4","sdp":"v=0"})",
       "INFO multi_stream_answer received room_id=r1 participant_id=p4"},
      {R"({"type":"multi_stream_ice","roomId":"r1","participantId":"p4","candidate":{"candidate":"c1"}})",
       "DEBUG multi_stream_ice received room_id=r1 participant_id=p4"},
      {R"({"type":"quality-change","sessionId":"S1","profile":"MEETING"})",
       R"(INFO quality-change received profile="MEETING" initiated_by="unknown")"},
      {R"({"type":"recording_start","recordingId":")" + rec +
           R"(","sessionId":"other","segmentMs":10000})",
       "INFO recording.start signaling recording_id=" + rec + " segment_ms=10000"},
      {R"({"type":"recording_consent_response","recordingId":")" + rec +
           R"(","participantId":"p1","decision":"CONSENTED"})",
       "DEBUG recording.consent: all decisions in recording_id=" + rec},
      {R"({"type":"recording_stop","recordingId":")" + rec + R"(","reason":"user"})",
       "INFO recording.stop signaling recording_id=" + rec + R"( reason=Some("user"))"},
      {R"({"type":"recording_cancelled","recordingId":")" + rec + R"("})",
       "INFO recording.cancelled signaling recording_id=" + rec + " reason=None"},
  };
  for (const auto& step : steps) {
    side->send(step.message);
    if (!step.line.empty()) {
      EXPECT_TRUE(wait_line(step.line, 1, 10s)) << step.message;
    }
  }
  // Fields the steps above did not look at.
  EXPECT_EQ(lines_with("INFO multi_stream_offer received room_id=r1 participant_id=p4"), 1u);
  EXPECT_EQ(lines_with("INFO recording.consent recording_id=" + rec +
                       " participant_id=p1 decision=Consented"),
            1u);
  // The stores saw what the messages said.
  const SessionManager& m = agent.manager_handle();
  auto entry = test::block_on(agent.runtime(), m.streams()->entry("p4"));
  ASSERT_TRUE(entry);
  EXPECT_FALSE(entry->remote_offer);
  EXPECT_EQ(entry->remote_answer, std::optional<std::string>("v=0"));
  ASSERT_EQ(entry->pending_candidates.size(), 1u);
  EXPECT_FALSE(test::block_on(agent.runtime(), m.control_grants()->watermark("ss1")));
  EXPECT_EQ(agent.invoke("get_recording_state").text, R"({"kind":"idle"})");
  EXPECT_TRUE(log().matching("FENCE-SECRET").empty());

  // A start the recorder refuses leaves it failed with the refusal.
  side->send(R"({"type":"recording_start","recordingId":")" + rec +
             R"(","sessionId":"S1","segmentMs":1})");
  ASSERT_TRUE(wait_line("WARN recording.start rejected recording_id=" + rec));
  auto state = json::parse(agent.invoke("get_recording_state").text);
  EXPECT_EQ(state.at("kind"), "failed");
  // Nothing of this ended the session.
  EXPECT_EQ(status(), R"({"kind":"connecting","session_id":"S1"})");
}

TEST_F(SessionTest, SecondOfferRenegotiatesWithoutASecondCaptureLoop) {
  start();
  connect_viewer();
  ASSERT_TRUE(viewer.wait_decoded(5, 30s));
  const auto first = json::parse(status()).at("started_at").get<std::uint64_t>();
  std::this_thread::sleep_for(1100ms);  // started_at is in whole seconds
  side->send_offer();
  ASSERT_TRUE(side->wait_message("answer"));
  const auto again = json::parse(status());
  EXPECT_EQ(again.at("kind"), "connected");
  EXPECT_GT(again.at("started_at").get<std::uint64_t>(), first);
  EXPECT_TRUE(streaming());
  agent.invoke("stop_session");
  // One loop, ended once.
  EXPECT_LE(lines_with("capture loop cancelled"), 1u);
  EXPECT_EQ(lines_with("capture start failed"), 0u);
}

// The AUTO loop's default sample, held back while the test says so.
class HeldSample final : public BweStatsSource {
 public:
  void hold() {
    std::lock_guard lock(mutex_);
    gate_ = std::make_shared<runtime::Event>();
  }
  void release() {
    std::shared_ptr<runtime::Event> gate;
    {
      std::lock_guard lock(mutex_);
      gate = std::exchange(gate_, nullptr);
    }
    if (gate) gate->set();
  }
  awaitable<std::optional<BweSample>> sample() override {
    std::shared_ptr<runtime::Event> gate;
    {
      std::lock_guard lock(mutex_);
      gate = gate_;
    }
    if (gate) co_await gate->wait();
    co_return kDefaultBweSample;
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<runtime::Event> gate_;
};

// The AUTO loop (at a short period) undoes a viewer's quality change on the running session,
// until the first stop_session ends it for the rest of the process.
TEST_F(SessionTest, TheAutoLoopUndoesQualityChangesUntilTheFirstStop) {
  auto stats = std::make_shared<HeldSample>();
  test::with_manager_state(agent.runtime(), agent.manager_handle(), [&](ManagerState& s) {
    s.stats_source = stats;
    return 0;
  });
  test::block_on(agent.runtime(),
                 SessionManager::start_background_loops(agent.manager(), {1s, 1s}));
  start();
  side->send_offer();
  ASSERT_TRUE(side->wait_message("answer"));
  ASSERT_TRUE(wait_line("TRACE auto-bwe stats observed (no profile change)"));
  // The AUTO loop may see HIGH at once, but its sample waits until the capture loop has applied
  // HIGH, so HIGH cannot be undone before it reached the encoder, however slow the machine.
  stats->hold();
  side->send(R"({"type":"quality-change","sessionId":"S1","profile":"HIGH"})");
  const bool high_applied = wait_line(R"(INFO encoder reconfigured profile="HIGH")");
  stats->release();
  EXPECT_TRUE(high_applied);
  EXPECT_TRUE(wait_line(R"(INFO AUTO BWE adapter requests profile change target="BALANCED")"));
  EXPECT_TRUE(wait_line(R"(INFO quality change requested profile="BALANCED")"));
  EXPECT_TRUE(wait_line(R"(INFO encoder reconfigured profile="BALANCED")"));

  EXPECT_EQ(agent.invoke("stop_session").text, R"({"kind":"idle"})");
  EXPECT_EQ(lines_with("DEBUG auto-bwe polling loop cancelled"), 1u);
  EXPECT_EQ(lines_with("DEBUG signaling reconnect watchdog cancelled"), 1u);

  side.reset();
  start("S2");
  side->send_offer();
  ASSERT_TRUE(side->wait_message("answer"));
  side->send(R"({"type":"quality-change","sessionId":"S2","profile":"HIGH"})");
  EXPECT_TRUE(wait_line(R"(INFO encoder reconfigured profile="HIGH")", 2));
  std::this_thread::sleep_for(3s);  // three periods of the ended loop
  EXPECT_EQ(lines_with("AUTO BWE adapter requests"), 1u);
  EXPECT_EQ(lines_with(R"(encoder reconfigured profile="BALANCED")"), 1u);
}

// The session's frame rate 0 counts as 1: one frame a second, 90000 RTP ticks apart.
TEST_F(SessionTest, FrameRateZeroStreamsOneFrameASecond) {
  start("S1", 0);
  connect_viewer();
  ASSERT_TRUE(viewer.wait_decoded(3, 30s));
  const auto ts = viewer.rtp_frame_timestamps();
  ASSERT_GE(ts.size(), 3u);
  // Frames are stamped when they are sent: about a second apart at 90 kHz, give or take how long
  // a grab and an encode took, never the 3000 ticks of 30 frames a second.
  EXPECT_GT(ts[2] - ts[1], 45'000u);
  EXPECT_LT(ts[2] - ts[1], 180'000u);
}

// stop_session keeps the manager mutex across its wait for the session and leaves the state
// mutex free: a session whose stop is held shows Disconnecting in the state, while a concurrent
// get_session_status waits for the stop and then reads Idle. The stop is held by the capture loop,
// whose grab in flight waits for an X server that has stopped answering until the grab's time
// limit (2 s); the session then ends in order, with a bye.
TEST(SessionStop, CommandsWaitForTheStopAndNeverSeeDisconnecting) {
  log().clear();
  test::XvfbServer display("640x480x24");
  test::ScopedEnv env("DISPLAY", display.display());
  test::SignalingServer server;
  test::AgentCommands agent;
  test::ViewerPeer viewer{browser_like()};
  ASSERT_TRUE(agent
                  .invoke("start_session", test::session_params_json("S1", server.url("/signal"),
                                                                     kToken, 30, 640, 480))
                  .ok);
  test::ViewerSignaling side(server.accept(), &viewer, "S1");
  side.send_offer();
  ASSERT_TRUE(viewer.wait_decoded(5, 30s));

  auto frozen = display.freeze();
  std::this_thread::sleep_for(200ms);  // the capture loop's next grab waits for the server
  auto stop = agent.start("stop_session");
  const auto disconnecting = [&] {
    return test::with_manager_state(agent.runtime(), agent.manager_handle(), [](ManagerState& s) {
      return s.status == SessionStatus{SessionStatus::Disconnecting{"S1"}};
    });
  };
  EXPECT_TRUE(test::wait_until(disconnecting));
  auto status = agent.start("get_session_status");
  EXPECT_EQ(status.wait_for(300ms), std::future_status::timeout) << "answered during the stop";
  EXPECT_EQ(stop.wait_for(0ms), std::future_status::timeout);

  ASSERT_EQ(stop.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(stop.get().text, R"({"kind":"idle"})");
  ASSERT_EQ(status.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(status.get().text, R"({"kind":"idle"})");
  auto bye = side.wait_message("bye");
  ASSERT_TRUE(bye);
  EXPECT_EQ(bye->at("reason"), "client_stop");
  EXPECT_EQ(lines_with("session task failed"), 0u);
}

// A server that accepts the TCP connection and never completes the opening (TLS or WebSocket)
// does not hold a stop: the session ends at once, in order, and lets go of the connection.
TEST(SessionStop, AStopEndsASessionStuckInItsHandshakeAtOnce) {
  test::AgentCommands agent;
  for (const auto& c : test::kStallCases) {
    SCOPED_TRACE(c.name);
    log().clear();
    test::StalledServer server(c.stall);
    ASSERT_TRUE(
        agent.invoke("start_session", test::session_params_json("S1", server.url(c.scheme), kToken))
            .ok);
    ASSERT_TRUE(server.wait_stalled(1));

    auto stop = agent.start("stop_session");
    ASSERT_EQ(stop.wait_for(5s), std::future_status::ready) << "the stop waits on the handshake";
    EXPECT_EQ(stop.get().text, R"({"kind":"idle"})");
    EXPECT_EQ(agent.invoke("get_session_status").text, R"({"kind":"idle"})");
    EXPECT_EQ(lines_with("INFO stop requested session_id=S1"), 1u);
    EXPECT_EQ(lines_with("session task failed"), 0u);
    EXPECT_TRUE(server.wait_closed(1)) << "the connection was left open";
  }
}

// Without a stop, a server that never completes the opening fails the session after the
// connect's time limit (10 s).
TEST(SessionStop, ASessionGivesUpOnAStalledServer) {
  log().clear();
  test::StalledServer server(test::StalledServer::Stall::Silent);
  test::AgentCommands agent;
  ASSERT_TRUE(
      agent.invoke("start_session", test::session_params_json("S1", server.url(), kToken)).ok);
  const std::string failed =
      R"({"kind":"error","message":"internal: ws connect failed: signaling connect timed out"})";
  EXPECT_TRUE(
      test::wait_until([&] { return agent.invoke("get_session_status").text == failed; }, 30s));
  EXPECT_TRUE(server.wait_closed(1));
  EXPECT_EQ(agent.invoke("stop_session").text, R"({"kind":"idle"})");
}

// Without XTEST the injector cannot open: video still streams, and input is dropped unread.
TEST(SessionWithoutInput, VideoStreamsAndInputIsIgnored) {
  log().clear();
  test::XvfbServer display("640x480x24", {"-extension", "XTEST"});
  test::ScopedEnv env("DISPLAY", display.display());
  test::AgentCommands agent;
  test::SignalingServer server;
  test::ViewerPeer viewer{browser_like()};
  auto reply = agent.invoke("start_session", test::session_params_json("S1", server.url("/signal"),
                                                                       kToken, 30, 640, 480));
  ASSERT_TRUE(reply.ok) << reply.text;
  test::ViewerSignaling side(server.accept(), &viewer, "S1");
  ASSERT_TRUE(wait_line("WARN input sink unavailable; viewer-side input ignored error=internal: "));
  side.send_offer();
  ASSERT_TRUE(viewer.wait_decoded(5, 30s));
  ASSERT_TRUE(viewer.wait_channel_open("input", 10s));
  viewer.send_text("input", "not json at all");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(lines_with("invalid input JSON"), 0u);
  EXPECT_EQ(agent.invoke("stop_session").text, R"({"kind":"idle"})");
}

// An X server that stops answering mid-session (stopped like a hung server) does not hold
// stop_session: the grab in flight fails at its time limit and the session ends in order.
TEST(SessionFrozenDisplay, StopAnswersWhileTheXServerIsStopped) {
  log().clear();
  test::XvfbServer display("640x480x24");
  test::ScopedEnv env("DISPLAY", display.display());
  test::AgentCommands agent;
  test::SignalingServer server;
  test::ViewerPeer viewer{browser_like()};
  auto reply = agent.invoke("start_session", test::session_params_json("S1", server.url("/signal"),
                                                                       kToken, 30, 640, 480));
  ASSERT_TRUE(reply.ok) << reply.text;
  test::ViewerSignaling side(server.accept(), &viewer, "S1");
  side.send_offer();
  ASSERT_TRUE(viewer.wait_decoded(5, 30s));

  auto frozen = display.freeze();
  std::this_thread::sleep_for(500ms);  // the capture loop's next grab waits for the server
  auto stop = agent.start("stop_session");
  const bool answered = stop.wait_for(10s) == std::future_status::ready;
  display.thaw();
  ASSERT_TRUE(answered) << "stop_session waited for the stopped X server";
  EXPECT_EQ(stop.get().text, R"({"kind":"idle"})");
  EXPECT_EQ(agent.invoke("get_session_status").text, R"({"kind":"idle"})");
  EXPECT_TRUE(side.wait_message("bye"));
  EXPECT_EQ(lines_with("WARN capture failed error=internal: X11 GetImage timed out after 2000 ms"),
            1u);
}

// An X server that has stopped answering before the session starts holds its set-up only until
// the input injector's connect reaches its time limit: a stop during that set-up answers within a
// few seconds, in order, with a bye, and the session goes on without input.
TEST(SessionFrozenDisplay, AStopDuringSetUpDoesNotWaitForTheInjector) {
  log().clear();
  test::XvfbServer display("640x480x24");
  test::ScopedEnv env("DISPLAY", display.display());
  test::AgentCommands agent;
  test::SignalingServer server;
  auto frozen = display.freeze();
  ASSERT_TRUE(agent
                  .invoke("start_session", test::session_params_json("S1", server.url("/signal"),
                                                                     kToken, 30, 640, 480))
                  .ok);
  test::ViewerSignaling side(server.accept(), nullptr, "S1");
  ASSERT_TRUE(side.wait_message("register_device"));

  auto stop = agent.start("stop_session");
  const bool answered = stop.wait_for(10s) == std::future_status::ready;
  display.thaw();
  ASSERT_TRUE(answered) << "stop_session waited for the stopped X server";
  EXPECT_EQ(stop.get().text, R"({"kind":"idle"})");
  EXPECT_EQ(agent.invoke("get_session_status").text, R"({"kind":"idle"})");
  auto bye = side.wait_message("bye");
  ASSERT_TRUE(bye);
  EXPECT_EQ(bye->at("reason"), "client_stop");
  EXPECT_EQ(lines_with("WARN input sink unavailable; viewer-side input ignored error=internal: "
                       "input backend initialisation failed: X11 connect timed out after 2000 ms"),
            1u);
  EXPECT_EQ(lines_with("session task failed"), 0u);
}

}  // namespace
}  // namespace quorin_agent::session
