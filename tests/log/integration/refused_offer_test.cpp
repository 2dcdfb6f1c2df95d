// Offers that the agent refuses with a text that quotes ICE passwords: webrtcbin's, when the
// bundled media carry two, names both; the agent's own parser quotes an invalid line whole. The
// text ends up in the session's error status and in the log, and no password may show in either
// place. Its own executable: the captured log is installed once per process.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "fixtures/captured_log.h"
#include "fixtures/session_harness.h"
#include "fixtures/signaling_server.h"
#include "fixtures/viewer_peer.h"

namespace quorin_agent::log {
namespace {

// ICE characters, as long as a browser's passwords, and in no other part of the offer.
constexpr std::string_view kOtherPassword = "Qx7vN2pLr9Tz4WmK8sYb3HdF6jGc1AeU";

struct MungedOffer {
  std::string sdp;
  std::string first_password;  // of the first media section, as the viewer made it
};

// How the second media section's a=ice-pwd line is changed, and what the agent's refusal then
// says (passwords redacted).
struct Refusal {
  const char* name;
  std::string second_line;
  std::string_view text;
};

const Refusal kRefusals[] = {
    {"DifferentPasswordsInOneBundle", "a=ice-pwd:" + std::string(kOtherPassword),
     "media 1 has different ice-pwd values in bundle. [redacted] != [redacted]"},
    {"AnInvalidLine", " a=ice-pwd:" + std::string(kOtherPassword), "parse offer: invalid line "},
};

// The offer with the second media section's a=ice-pwd line replaced; the sections stay in one
// bundle. Empty when the offer lacks what that needs.
MungedOffer with_second_line(const std::string& sdp, const std::string& second_line) {
  constexpr std::string_view kPwd = "a=ice-pwd:";
  MungedOffer out;
  if (sdp.find("a=group:BUNDLE ") == std::string::npos) return {};
  std::size_t section = 0;
  std::size_t at = 0;
  while (at < sdp.size()) {
    std::size_t end = sdp.find("\r\n", at);
    if (end == std::string::npos) end = sdp.size();
    std::string line = sdp.substr(at, end - at);
    if (line.starts_with("m=")) ++section;
    if (line.starts_with(kPwd)) {
      if (section == 1) out.first_password = line.substr(kPwd.size());
      if (section == 2) line = second_line;
    }
    out.sdp += line;
    if (end < sdp.size()) out.sdp += "\r\n";
    at = end + 2;
  }
  if (section < 2 || out.first_password.empty()) return {};
  return out;
}

void PrintTo(const Refusal& refusal, std::ostream* out) { *out << refusal.name; }

class RefusedOffer : public testing::TestWithParam<Refusal> {};

TEST_P(RefusedOffer, NeitherIcePasswordReachesTheLogOrTheSessionStatus) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under scripts/with-desktop";
  auto& log = test::CapturedLog::instance();
  log.clear();

  test::AgentCommands agent;
  test::SignalingServer server;
  test::ViewerPeer viewer;  // video and the "input" data channel: two bundled sections
  ASSERT_TRUE(
      agent.invoke("start_session", test::session_params_json("S1", server.url("/signal"), "tok"))
          .ok);
  auto connection = server.accept();
  ASSERT_NE(connection, nullptr) << "the agent did not connect";
  test::ViewerSignaling side(connection, &viewer, "S1");
  ASSERT_TRUE(side.wait_message("register_device"));

  const MungedOffer offer = with_second_line(viewer.create_offer(), GetParam().second_line);
  ASSERT_FALSE(offer.sdp.empty()) << "the viewer's offer has no two bundled sections";
  ASSERT_NE(offer.first_password, kOtherPassword);
  side.send(
      nlohmann::json{{"type", "offer"}, {"sessionId", "S1"}, {"sdp", offer.sdp}, {"from", "viewer"}}
          .dump());

  const std::string status = agent.wait_error_status();
  ASSERT_TRUE(status.starts_with(R"({"kind":"error")")) << status;
  EXPECT_TRUE(side.wait_closed());
  // The status as a refused start shows it.
  const std::string refused =
      agent.invoke("start_session", test::session_params_json("S2", server.url("/signal"), "tok"))
          .text;
  const std::vector<std::string> lines = log.lines();
  EXPECT_EQ(agent.invoke("stop_session").text, R"({"kind":"idle"})");

  for (const std::string_view password : {std::string_view(offer.first_password), kOtherPassword}) {
    EXPECT_EQ(status.find(password), std::string::npos) << status;
    EXPECT_EQ(refused.find(password), std::string::npos) << refused;
    for (const auto& line : lines) {
      EXPECT_EQ(line.find(password), std::string::npos) << line;
    }
  }
  // The refusal is the one this offer calls for, and it reached both places with the password
  // it quotes redacted.
  const auto failed = log.matching("WARN session task failed error=");
  ASSERT_EQ(failed.size(), 1u);
  for (const std::string_view text :
       {std::string_view(status), std::string_view(refused), std::string_view(failed[0])}) {
    EXPECT_NE(text.find(GetParam().text), std::string::npos) << text;
    EXPECT_NE(text.find("[redacted]"), std::string::npos) << text;
  }
}

INSTANTIATE_TEST_SUITE_P(Offers, RefusedOffer, testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorin_agent::log
