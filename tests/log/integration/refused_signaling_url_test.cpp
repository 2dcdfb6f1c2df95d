// A session whose signaling URL carries a password and cannot be used: the refusal quotes the
// URL, and the session's error status, a refused start's answer and the log must not show the
// password. Its own executable: the captured log is installed once per process.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "fixtures/captured_log.h"
#include "fixtures/session_harness.h"

namespace quorin_agent::log {
namespace {

constexpr std::string_view kPassword = "s1gn4l-s3cr3t";

TEST(RefusedSignalingUrl, ThePasswordReachesNeitherTheLogNorTheSessionStatus) {
  auto& log = test::CapturedLog::instance();
  log.clear();
  // A port out of range: refused before any connection is tried.
  const std::string url = "ws://alice:" + std::string(kPassword) + "@127.0.0.1:99999/signal";

  test::AgentCommands agent;
  const auto started = agent.invoke("start_session", test::session_params_json("S1", url, "tok"));
  const std::string status = agent.wait_error_status();
  ASSERT_TRUE(status.starts_with(R"({"kind":"error")")) << status;
  const std::string refused =
      agent.invoke("start_session", test::session_params_json("S2", url, "tok")).text;
  const std::vector<std::string> lines = log.lines();
  EXPECT_EQ(agent.invoke("stop_session").text, R"({"kind":"idle"})");

  for (const std::string_view text :
       {std::string_view(started.text), std::string_view(status), std::string_view(refused)}) {
    EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
  }
  for (const auto& line : lines) EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
  // The refusal names the URL with its password redacted, in the status and in the log.
  const std::string quote = "invalid signaling url: ws://alice:[redacted]@127.0.0.1:99999/signal";
  EXPECT_NE(status.find(quote), std::string::npos) << status;
  EXPECT_NE(refused.find(quote), std::string::npos) << refused;
  const auto failed = log.matching("WARN session task failed error=");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find(quote), std::string::npos) << failed[0];
}

}  // namespace
}  // namespace quorin_agent::log
