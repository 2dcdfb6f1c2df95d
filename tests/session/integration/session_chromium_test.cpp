// A whole session viewed by headless Debian Chromium: the agent streams the test's Xvfb screen
// through the in-process signaling server to tests/browser/viewer_page.html, which plays it,
// sends input on its "input" channel, and hears the agent's bye when the session stops.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/captured_log.h"
#include "fixtures/chromium_viewing.h"
#include "fixtures/h264_decoder.h"
#include "fixtures/headless_chromium.h"
#include "fixtures/session_harness.h"
#include "fixtures/signaling_relay.h"
#include "fixtures/signaling_server.h"
#include "fixtures/test_images.h"
#include "fixtures/x_client.h"
#include "support/required_tool.h"

namespace quorin_agent::session {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Side = test::SignalingRelay::Side;

// The picture is compared as the luma of squares this wide, which evens out coding noise.
constexpr int kBlock = 16;

test::CapturedLog& log() { return test::CapturedLog::instance(); }

// The luma of kBlock x kBlock squares of a packed BGRA picture, as the page computes it from
// the RGB it shows.
std::vector<std::uint8_t> block_luma(const std::vector<std::uint8_t>& bgra, int width, int height) {
  const int columns = width / kBlock;
  const int rows = height / kBlock;
  std::vector<double> sums(static_cast<std::size_t>(columns) * rows, 0.0);
  for (int y = 0; y < rows * kBlock; ++y) {
    for (int x = 0; x < columns * kBlock; ++x) {
      const std::uint8_t* p = &bgra[(static_cast<std::size_t>(y) * width + x) * 4];
      sums[static_cast<std::size_t>(y / kBlock) * columns + x / kBlock] +=
          0.299 * p[2] + 0.587 * p[1] + 0.114 * p[0];
    }
  }
  std::vector<std::uint8_t> luma;
  for (double s : sums) luma.push_back(static_cast<std::uint8_t>(s / (kBlock * kBlock) + 0.5));
  return luma;
}

class SessionChromiumTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUORIN_REQUIRE_TOOL(test::ChromiumViewing::available(), test::HeadlessChromium::kExecutable);
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under scripts/with-desktop";
    log().clear();
  }

  void TearDown() override {
    if (IsSkipped()) return;
    agent.invoke("stop_session");
    // Nothing to show when the browser never started (it is missing, or SetUp failed).
    if (const auto output = viewing.browser_output(); HasFailure() && !output.empty()) {
      ADD_FAILURE() << "the browser wrote:\n" << output;
    }
  }

  // Starts session `id` on the whole screen and opens the page on it, relaying its signaling.
  void start_viewing(const std::string& id, int width, int height) {
    try {
      viewing.start(agent, server, id, width, height);
    } catch (const std::runtime_error& e) {
      FAIL() << e.what();
    }
  }

  test::ViewerPage& page() { return viewing.page(); }
  test::SignalingRelay& relay() { return viewing.relay(); }

  test::AgentCommands agent;
  test::SignalingServer server;
  test::ChromiumViewing viewing;
};

TEST_F(SessionChromiumTest, ChromiumPlaysTheScreenSendsInputAndHearsTheBye) {
  test::XClient x;
  const int width = x.screen().width_in_pixels;
  const int height = x.screen().height_in_pixels;
  const auto painted = test::desktop_like_bgra(width, height, 5);
  x.paint_root(painted);
  x.sync();

  ASSERT_NO_FATAL_FAILURE(start_viewing("S1", width, height));

  // The page's offer and candidates reach the agent in their wire forms, and the agent's answer
  // and candidates reach the page.
  auto offer = relay().wait_message(Side::Viewer, "offer");
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->at("sessionId"), "S1");
  auto answer = relay().wait_message(Side::Agent, "answer");
  ASSERT_TRUE(answer);
  EXPECT_EQ(relay().messages(Side::Agent).at(1), *answer) << "the answer comes before candidates";
  EXPECT_EQ(answer->at("sessionId"), "S1");
  EXPECT_NE(answer->at("sdp").get<std::string>().find("H264"), std::string::npos);
  auto candidate = relay().wait_message(Side::Agent, "ice_candidate");
  ASSERT_TRUE(candidate);
  EXPECT_EQ(candidate->at("sessionId"), "S1");
  EXPECT_TRUE(relay().wait_message(Side::Viewer, "ice_candidate"));

  // The video plays: Chromium decodes H.264 frames of the screen's size.
  json state;
  const bool playing = test::wait_until(
      [&] {
        state = page().state();
        return state.contains("inbound") && state["inbound"].is_object() &&
               state["inbound"].value("framesDecoded", 0) >= 60;
      },
      30s);
  ASSERT_TRUE(playing) << state.dump();
  const json& inbound = state["inbound"];
  EXPECT_EQ(inbound["codec"], "video/H264");
  EXPECT_EQ(inbound["frameWidth"], width);
  EXPECT_EQ(inbound["frameHeight"], height);
  EXPECT_GE(inbound["keyFramesDecoded"].get<int>(), 1);
  EXPECT_EQ(state["video"], (json{{"width", width}, {"height", height}}));
  EXPECT_EQ(state["connection"], "connected");
  for (const auto& address : state["localCandidates"]) {
    EXPECT_FALSE(address.get<std::string>().ends_with(".local")) << "candidate names hidden";
  }
  EXPECT_EQ(json::parse(agent.invoke("get_session_status").text).at("kind"), "connected");

  // What it shows is what the test drew.
  const auto expected = block_luma(painted, width, height);
  double quality = 0;
  const bool shown = test::wait_until(
      [&] {
        const json picture = page().picture(kBlock);
        if (picture.value("width", 0) != width || picture.value("height", 0) != height) {
          return false;
        }
        const auto luma = picture["luma"].get<std::vector<std::uint8_t>>();
        if (luma.size() != expected.size()) return false;
        quality = test::psnr(luma, expected);
        return quality > 30.0;
      },
      10s);
  EXPECT_TRUE(shown) << "luma PSNR " << quality;
  std::cout << "Chromium decoded " << inbound["framesDecoded"] << " H.264 frames ("
            << inbound["keyFramesDecoded"] << " key frames); picture luma PSNR " << quality
            << " dB\n";
  const std::vector<std::uint8_t> flat(expected.size(), 128);
  EXPECT_LT(test::psnr(expected, flat), 20.0) << "the painted picture is not distinctive";

  // Input from the page moves the pointer and presses keys on the display.
  ASSERT_TRUE(test::wait_until([&] { return page().state().value("channel", "") == "open"; }, 10s));
  struct Move {
    double x, y;
    std::pair<int, int> at;
  };
  for (const Move& move :
       {Move{0.25, 0.5, {width / 4, height / 2}}, Move{0.75, 0.125, {width * 3 / 4, height / 8}}}) {
    page().send_input(
        json{{"kind", "mouse"}, {"x", move.x}, {"y", move.y}, {"action", "move"}}.dump());
    EXPECT_TRUE(test::wait_until([&] { return x.pointer() == move.at; }, 10s))
        << x.pointer().first << "," << x.pointer().second;
  }
  constexpr xcb_keysym_t kA = 0x61;
  page().send_input(R"({"kind":"key","code":"KeyA","action":"down"})");
  EXPECT_TRUE(test::wait_until([&] { return x.key_down(kA); }, 10s));
  page().send_input(R"({"kind":"key","code":"KeyA","action":"up"})");
  EXPECT_TRUE(test::wait_until([&] { return !x.key_down(kA); }, 10s));

  // The stop: the page hears the agent's bye, and the agent leaves the signaling server.
  EXPECT_EQ(agent.invoke("stop_session").text, R"({"kind":"idle"})");
  ASSERT_TRUE(
      test::wait_until([&] { return !page().state().value("byes", json::array()).empty(); }, 20s));
  state = page().state();
  EXPECT_EQ(state["byes"],
            json::array({{{"type", "bye"}, {"sessionId", "S1"}, {"reason", "client_stop"}}}));
  EXPECT_TRUE(relay().wait_closed(Side::Agent));

  // Chromium took every message of the agent: a candidate before the answer would be refused.
  EXPECT_EQ(state["errors"], json::array());
  EXPECT_EQ(relay().messages(Side::Agent).front(),
            (json{{"type", "register_device"}, {"sessionId", "S1"}}));
  for (const char* line : {"session task failed", "invalid input JSON", "input dispatch failed"}) {
    EXPECT_TRUE(log().matching(line).empty()) << line;
  }
}

// The picture is BT.601 limited-range YUV; a browser that took it for another matrix would show
// every colour shifted (as BT.709, #c03030 comes out as about #cc3e31).
TEST_F(SessionChromiumTest, ChromiumShowsThePaintedColours) {
  test::XClient x;
  const int width = x.screen().width_in_pixels;
  const int height = x.screen().height_in_pixels;
  auto paint = [&](const std::vector<int>& rgb) {
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4, 255);
    for (std::size_t p = 0; p < pixels.size(); p += 4) {
      pixels[p] = static_cast<std::uint8_t>(rgb[2]);
      pixels[p + 1] = static_cast<std::uint8_t>(rgb[1]);
      pixels[p + 2] = static_cast<std::uint8_t>(rgb[0]);
    }
    x.paint_root(pixels);
    x.sync();
  };
  auto distance = [](const std::vector<int>& a, const std::vector<int>& b) {
    int sum = 0;
    for (std::size_t c = 0; c < 3; ++c) sum += std::abs(a[c] - b[c]);
    return sum;
  };
  // Waits until the page shows a colour nearer `target` than `previous` that holds while at
  // least five more frames are decoded; that colour, or empty.
  auto settled_colour = [&](const std::vector<int>& target, const std::vector<int>& previous) {
    test::ViewerPage::Reading first;
    std::vector<int> settled;
    test::wait_until(
        [&] {
          const auto now = page().centre();
          if (now.rgb.size() != 3 || distance(now.rgb, target) >= distance(now.rgb, previous) ||
              now.rgb != first.rgb) {
            first = now;
            return false;
          }
          if (now.frames - first.frames < 5) return false;
          settled = now.rgb;
          return true;
        },
        20s);
    return settled;
  };

  std::vector<int> previous = {0, 0, 0};
  paint(previous);
  ASSERT_NO_FATAL_FAILURE(start_viewing("S1", width, height));
  ASSERT_FALSE(settled_colour(previous, {255, 255, 255}).empty()) << "the black screen";

  struct Case {
    const char* name;
    std::vector<int> rgb;
  };
  for (const Case& c : {Case{"#c03030", {192, 48, 48}}, Case{"#30c030", {48, 192, 48}},
                        Case{"#3030c0", {48, 48, 192}}, Case{"#808080", {128, 128, 128}}}) {
    paint(c.rgb);
    const auto shown = settled_colour(c.rgb, previous);
    ASSERT_EQ(shown.size(), 3u) << c.name << " was not shown";
    std::cout << c.name << " shown as (" << shown[0] << ", " << shown[1] << ", " << shown[2]
              << ")\n";
    for (std::size_t channel = 0; channel < 3; ++channel) {
      EXPECT_NEAR(shown[channel], c.rgb[channel], 8) << c.name << " channel " << channel;
    }
    previous = c.rgb;
  }
}

}  // namespace
}  // namespace quorin_agent::session
