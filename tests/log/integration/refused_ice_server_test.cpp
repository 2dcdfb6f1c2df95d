// Sessions whose ICE server URL carries a password: the peer refuses the URL and quotes it, and
// the quote ends up in the session's error status, in a refused start's answer and in the log,
// none of which may show the password. Its own executable: the captured log is installed once per
// process.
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

namespace quorin_agent::log {
namespace {

constexpr std::string_view kPassword = "tUrN-s3cr3t";

struct Refusal {
  const char* name;
  std::string url;
  std::string_view quote;  // the refusal's quote of the URL, as it must read
};

const Refusal kRefusals[] = {
    {"UserInformationWithAuthority",
     "turns://alice:" + std::string(kPassword) + "@turn.example.com:5349",
     R"("turns://alice:[redacted]@turn.example.com:5349": unexpected authority)"},
    {"UserInformationWithoutAuthority",
     "stun:bob:" + std::string(kPassword) + "@stun.example.com:3478",
     R"("stun:bob:[redacted]@stun.example.com:3478": invalid port)"},
    {"CredentialInTheQuery", "turn:turn.example.com:3478?credential=" + std::string(kPassword),
     R"("turn:turn.example.com:3478?credential=[redacted]": unsupported query)"},
};

void PrintTo(const Refusal& refusal, std::ostream* out) { *out << refusal.name; }

// start_session's arguments with `url` as the only ICE server.
std::string params_with_ice_server(std::string_view session_id, const std::string& signaling_url,
                                   const std::string& url) {
  auto args = nlohmann::json::parse(test::session_params_json(session_id, signaling_url, "tok"));
  args["params"]["iceServers"] = nlohmann::json::array({url});
  return args.dump();
}

class RefusedIceServer : public testing::TestWithParam<Refusal> {};

TEST_P(RefusedIceServer, ThePasswordReachesNeitherTheLogNorTheSessionStatus) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under scripts/with-desktop";
  auto& log = test::CapturedLog::instance();
  log.clear();

  test::AgentCommands agent;
  test::SignalingServer server;
  ASSERT_TRUE(agent
                  .invoke("start_session",
                          params_with_ice_server("S1", server.url("/signal"), GetParam().url))
                  .ok);
  auto connection = server.accept();
  ASSERT_NE(connection, nullptr) << "the agent did not connect";
  test::ViewerSignaling side(connection, nullptr, "S1");
  ASSERT_TRUE(side.wait_message("register_device"));

  const std::string status = agent.wait_error_status();
  ASSERT_TRUE(status.starts_with(R"({"kind":"error")")) << status;
  EXPECT_TRUE(side.wait_closed());
  // The status as a refused start shows it.
  const std::string refused =
      agent
          .invoke("start_session",
                  params_with_ice_server("S2", server.url("/signal"), GetParam().url))
          .text;
  const std::vector<std::string> lines = log.lines();
  EXPECT_EQ(agent.invoke("stop_session").text, R"({"kind":"idle"})");

  EXPECT_EQ(status.find(kPassword), std::string::npos) << status;
  EXPECT_EQ(refused.find(kPassword), std::string::npos) << refused;
  for (const auto& line : lines) EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
  // The refusal names the URL, its password redacted, in all three places; the status and the
  // answer are JSON, where the quote's own quotes come escaped once more.
  const std::string quote(GetParam().quote);
  std::string in_json = quote;
  for (auto at = in_json.find('"'); at != std::string::npos; at = in_json.find('"', at + 2)) {
    in_json.insert(at, "\\");
  }
  const auto failed = log.matching("WARN session task failed error=");
  ASSERT_EQ(failed.size(), 1u);
  for (const std::string_view text :
       {std::string_view(status), std::string_view(refused), std::string_view(failed[0])}) {
    EXPECT_NE(text.find("invalid ICE server URL "), std::string::npos) << text;
    EXPECT_TRUE(text.find(quote) != std::string::npos || text.find(in_json) != std::string::npos)
        << text;
  }
}

INSTANTIATE_TEST_SUITE_P(Urls, RefusedIceServer, testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorin_agent::log
