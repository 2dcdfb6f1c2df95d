// The agent process starts the heartbeat from its setup hook: with a pairing in the key store it
// reaches the backend over its client certificate; without one the task ends with its warning.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <string_view>

#include "backend/keystore.h"
#include "crypto/csr.h"
#include "crypto/ed25519.h"
#include "fixtures/backend_env.h"
#include "fixtures/fake_backend.h"
#include "support/test_support.h"

namespace quorin_agent::backend {
namespace {

class AgentHeartbeatTest : public ::testing::Test {
 protected:
  test::ProcessResult run_agent_until(const std::string& text,
                                      const std::map<std::string, std::string>& more_env = {}) {
    test::ProcessOptions options;
    options.env = {{"QUORIN_API_BASE_URL", backend.base_url()},
                   {"QUORIN_HEARTBEAT_SECS", "30"},
                   {"QUORIN_LOG", "info"},
                   {"NO_COLOR", "1"}};
    for (const auto& [name, value] : more_env) options.env[name] = value;
    options.timeout = std::chrono::seconds(40);
    options.stop_when_out_contains = text;
    return test::run_process({QUORIN_AGENT_BINARY}, options);
  }

  // Stores the pairing of device "dev-7" with a certificate of the backend's CA; returns the
  // certificate, empty (test failed) when that did not work.
  std::string pair() {
    const auto key = crypto::generate_csr_key().value();
    const std::string csr = crypto::build_device_csr(key, "dev-7", "dev-7").value();
    const auto now = std::chrono::system_clock::now();
    std::string why;
    const auto cert = test::sign_csr(
        backend.ca(), csr, {now - std::chrono::hours(1), now + std::chrono::hours(24 * 90)}, &why);
    EXPECT_TRUE(cert.has_value()) << why;
    if (!cert || !store.set_string(KeyName::agent_cert, *cert).has_value() ||
        !store.set_string(KeyName::agent_cert_key, key.pem()).has_value() ||
        !store.set_string(KeyName::device_id, "dev-7").has_value()) {
      ADD_FAILURE() << "the pairing was not stored";
      return {};
    }
    return *cert;
  }

  test::EmptiedKeyStore emptied_;
  test::FakeBackend backend;
  test::BackendEnv backend_env_{backend.ca_file()};  // inherited by the agent process
  OsKeyStore store;
};

TEST_F(AgentHeartbeatTest, APairedAgentSendsItsFirstHeartbeatAtStart) {
  const std::string cert = pair();
  ASSERT_FALSE(cert.empty());

  const auto run = run_agent_until("heartbeat ok");
  ASSERT_FALSE(run.timed_out) << run.out << run.err;
  EXPECT_TRUE(std::regex_search(run.out, std::regex(R"(  INFO heartbeat ok server_time="[^"]+Z")")))
      << run.out;
  const auto seen = backend.requests_to("/api/agent/heartbeat");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].client_cert_fingerprint, test::cert_fingerprint(cert));
  EXPECT_TRUE(seen[0].body.starts_with(R"({"deviceId":"dev-7","agentVersion":"0.2.6",)"))
      << seen[0].body;
}

TEST_F(AgentHeartbeatTest, AnUnpairedAgentLogsThatTheHeartbeatEnded) {
  const auto run = run_agent_until("heartbeat task exited");
  ASSERT_FALSE(run.timed_out) << run.out << run.err;
  EXPECT_NE(run.out.find("  WARN heartbeat task exited (agent likely not paired yet) error=not "
                         "paired \u2014 call `pair_device` first\n"),
            std::string::npos)
      << run.out;
  EXPECT_TRUE(backend.requests().empty());
}

// A proxy variable with a password, in a URL libcurl refuses: each failed heartbeat's warning
// quotes libcurl's complaint, which names the proxy by its URL, and only the password goes.
TEST_F(AgentHeartbeatTest, AProxyPasswordReachesNoLineOfAFailedHeartbeat) {
  ASSERT_FALSE(pair().empty());
  for (const auto& c : test::refused_proxies()) {
    SCOPED_TRACE(c.proxy);
    const auto run = run_agent_until("heartbeat failed", {{"HTTPS_PROXY", c.proxy}});
    ASSERT_FALSE(run.timed_out) << run.out << run.err;
    EXPECT_EQ(run.out.find(test::kProxyPassword), std::string::npos) << run.out;
    EXPECT_EQ(run.err.find(test::kProxyPassword), std::string::npos) << run.err;
    const auto warning = run.out.find("  WARN heartbeat failed; backing off err=");
    ASSERT_NE(warning, std::string::npos) << run.out;
    const std::string line = run.out.substr(warning, run.out.find('\n', warning) - warning);
    EXPECT_NE(line.find(c.complaint), std::string::npos) << line;
  }
  EXPECT_TRUE(backend.requests().empty());
}

}  // namespace
}  // namespace quorin_agent::backend