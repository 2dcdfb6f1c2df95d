// What a streamed session writes to the log at the default filter: no warning that repeats while
// the stream runs, and none of GStreamer's informational detail. Its own executable: the log is
// installed with the default filter, once per process.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "fixtures/chromium_viewing.h"
#include "fixtures/headless_chromium.h"
#include "fixtures/installed_lines.h"
#include "fixtures/session_harness.h"
#include "fixtures/signaling_server.h"
#include "fixtures/test_images.h"
#include "fixtures/x_client.h"
#include "log/filter.h"
#include "support/required_tool.h"
#include "support/test_support.h"

namespace quorin_agent::session {
namespace {

using namespace std::chrono_literals;

// The level and message of a line "2026-…Z  WARN message field=…": what tells kinds apart.
struct LineKind {
  std::string level;
  std::string message;
};

LineKind kind_of(const std::string& line) {
  // Timestamp, then the level right-aligned in five characters, then the message.
  const auto z = line.find("Z ");
  if (z == std::string::npos) return {};
  std::string rest = line.substr(z + 2);
  LineKind kind;
  kind.level = rest.substr(0, 5);
  rest = rest.substr(std::min<std::size_t>(6, rest.size()));
  // Fields start at the first " name=" after the message; GStreamer's messages carry none.
  kind.message = rest.substr(0, rest.find('\n'));
  return kind;
}

TEST(SessionLog, AStreamedSessionRepeatsNoWarningAndKeepsLibraryDetailOut) {
  QUORIN_REQUIRE_TOOL(test::ChromiumViewing::available(), test::HeadlessChromium::kExecutable);
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under scripts/with-desktop";
  test::ScopedEnv no_gst_debug("GST_DEBUG", std::nullopt);
  auto filter = log::Filter::parse("info");
  ASSERT_TRUE(filter);
  test::InstalledLines* out = test::InstalledLines::install(*filter);
  ASSERT_NE(out, nullptr);

  test::XClient x;
  x.paint_root(test::desktop_like_bgra(x.screen().width_in_pixels, x.screen().height_in_pixels, 3));
  x.sync();

  test::AgentCommands agent;
  test::SignalingServer server;
  // A browser views the session: a second webrtcbin in this process would write its own
  // GStreamer log into the same lines.
  test::ChromiumViewing viewing;
  viewing.start(agent, server, "S1", x.screen().width_in_pixels, x.screen().height_in_pixels);
  auto frames = [&] {
    const auto inbound = viewing.page().state().value("inbound", nlohmann::json());
    return inbound.is_object() ? inbound.value("framesDecoded", 0) : 0;
  };
  ASSERT_TRUE(test::wait_until([&] { return frames() >= 10; }, 30s)) << viewing.browser_output();
  // Long enough for what recurs every half minute of a session.
  std::this_thread::sleep_for(40s);
  EXPECT_GT(frames(), 600);
  EXPECT_TRUE(agent.invoke("stop_session").ok);

  std::map<std::string, int> warnings;
  std::vector<std::string> info;
  std::string warning_lines;
  for (const auto& line : out->take()) {
    const auto kind = kind_of(line);
    if (kind.level == " WARN") {
      ++warnings[kind.message];
      warning_lines += line;
    }
    if (kind.level == " INFO") info.push_back(line);
  }
  SCOPED_TRACE("the warnings:\n" + warning_lines);
  for (const auto& [message, count] : warnings) {
    EXPECT_EQ(count, 1) << "repeated warning: " << message;
  }
  // The session's own events at INFO are a handful (the stop, the capture loop's end); library
  // detail used to add hundreds.
  std::string all;
  for (const auto& line : info) all += line;
  EXPECT_LT(info.size(), 10u) << all;
}

}  // namespace
}  // namespace quorin_agent::session
