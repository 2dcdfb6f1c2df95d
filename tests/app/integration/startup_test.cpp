// The agent as a black box under Xvfb: what it logs first, how it ends when its window is closed,
// and how it fails without a display.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <regex>
#include <thread>

#include "fixtures/x11_window.h"
#include "support/test_support.h"

namespace quorin_agent {
namespace {

struct AgentRun {
  test::ProcessResult process;
  bool window_closed = false;
};

// Starts the agent and, once its window is on the screen, closes it as a window manager would.
AgentRun run_agent_and_close_window(std::map<std::string, std::optional<std::string>> env) {
  AgentRun run;
  std::atomic<bool> finished = false;
  std::thread closer([&] {
    test::XConnection x;
    if (!x.ok()) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!finished && std::chrono::steady_clock::now() < deadline) {
      auto windows = x.find_by_title("Quorin Agent");
      if (!windows.empty()) {
        run.window_closed = x.request_close(windows.front());
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  test::ProcessOptions options;
  options.env = std::move(env);
  // Whatever the key store holds, the heartbeat stays on this machine.
  options.env.emplace("QUORIN_API_BASE_URL", "https://127.0.0.1:1");
  options.timeout = std::chrono::seconds(40);
  run.process = test::run_process({QUORIN_AGENT_BINARY}, options);
  finished = true;
  closer.join();
  return run;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

TEST(Startup, BannerAndBuildNoteComeFirstAndClosingTheWindowEndsTheProcess) {
  // Colours stay on although the output is a pipe.
  auto run = run_agent_and_close_window({{"QUORIN_LOG", std::nullopt}, {"NO_COLOR", std::nullopt}});
  ASSERT_TRUE(run.window_closed) << run.process.err;
  EXPECT_TRUE(run.process.exited) << "signal " << run.process.signal << "\n" << run.process.err;
  EXPECT_EQ(run.process.exit_code, 0);
  EXPECT_FALSE(run.process.timed_out);

  EXPECT_NE(run.process.out.find("\x1b["), std::string::npos);
  const std::string plain = std::regex_replace(run.process.out, std::regex("\x1b\\[[0-9;]*m"), "");
  auto lines = lines_of(plain);
  ASSERT_GE(lines.size(), 2u) << run.process.out;
  const std::string stamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)";
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(stamp + R"(  INFO quorin-agent v0\.2\.6 version="0\.2\.6")")))
      << lines[0];
  EXPECT_TRUE(
      std::regex_match(lines[1], std::regex(stamp + "  INFO Sprint 2B2 \u2014 quality profiles \\+ "
                                                    "AUTO BWE \\+ multi-monitor \\+ reconnect\\.")))
      << lines[1];
}

TEST(Startup, EmptyLogFilterLogsNothing) {
  auto run = run_agent_and_close_window({{"QUORIN_LOG", ""}, {"NO_COLOR", "1"}});
  ASSERT_TRUE(run.window_closed) << run.process.err;
  EXPECT_TRUE(run.process.exited);
  EXPECT_EQ(run.process.exit_code, 0);
  EXPECT_EQ(run.process.out, "");
}

TEST(Startup, TheSetupHookStartsTheSessionBackgroundLoops) {
  test::ProcessOptions options;
  options.env = {{"QUORIN_LOG", "info,quorin_agent::session::manager=trace"},
                 {"NO_COLOR", "1"},
                 {"QUORIN_API_BASE_URL", "https://127.0.0.1:1"}};
  options.stop_when_out_contains = "signaling reconnect watchdog tick (no active client)";
  auto result = test::run_process({QUORIN_AGENT_BINARY}, options);
  EXPECT_FALSE(result.timed_out) << result.out;
  EXPECT_NE(result.out.find(" INFO session background loops started (AUTO BWE 5s + signaling "
                            "reconnect)\n"),
            std::string::npos)
      << result.out;
  // No session yet: the quality loop has nothing to say.
  EXPECT_EQ(result.out.find("auto-bwe"), std::string::npos);
}

TEST(Startup, WithoutADisplayTheBuildStepAborts) {
  // The log is set up before the build step, so each run also shows the colour decision: only a
  // non-empty NO_COLOR that is valid text turns the colours off, whatever standard output is.
  struct Case {
    std::optional<std::string> no_color;
    bool colours;
  };
  const Case cases[] = {
      {std::nullopt, true}, {"", true}, {"1", false}, {"false", false}, {"\xff", true},
  };
  for (const auto& c : cases) {
    const std::string label = c.no_color ? "NO_COLOR=[" + *c.no_color + "]" : "NO_COLOR unset";
    test::ProcessOptions options;
    options.env = {{"DISPLAY", std::nullopt},
                   {"WAYLAND_DISPLAY", std::nullopt},
                   {"QUORIN_LOG", std::nullopt},
                   {"NO_COLOR", c.no_color}};
    auto result = test::run_process({QUORIN_AGENT_BINARY}, options);
    EXPECT_FALSE(result.timed_out) << label;
    EXPECT_FALSE(result.exited) << label << ": exit code " << result.exit_code;
    EXPECT_EQ(result.signal, SIGABRT) << label;
    EXPECT_NE(result.err.find("quorin-agent: failed to build the application"), std::string::npos)
        << label << ": " << result.err;
    EXPECT_NE(result.out.find("quorin-agent v0.2.6"), std::string::npos) << label;
    EXPECT_EQ(result.out.find("\x1b[") != std::string::npos, c.colours)
        << label << ": " << result.out;
  }
}

}  // namespace
}  // namespace quorin_agent
