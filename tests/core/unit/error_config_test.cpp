#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "core/config.h"
#include "core/error.h"
#include "support/test_support.h"

namespace quorin_agent {
namespace {

TEST(AgentError, DisplayAndDebugTexts) {
  struct Case {
    AgentError error;
    std::string display;
    std::string debug;
  };
  const Case cases[] = {
      {AgentError::config("bad"), "config error: bad", "Config(\"bad\")"},
      {AgentError::io("No such file or directory (os error 2)"),
       "io error: No such file or directory (os error 2)",
       "Io(\"No such file or directory (os error 2)\")"},
      {AgentError::http("error sending request for url (https://x/api)"),
       "http error: error sending request for url (https://x/api)",
       "Http(\"error sending request for url (https://x/api)\")"},
      {AgentError::json("expected value at line 1 column 1"),
       "json error: expected value at line 1 column 1",
       "Json(\"expected value at line 1 column 1\")"},
      {AgentError::crypto("keygen"), "crypto error: keygen", "Crypto(\"keygen\")"},
      {AgentError::key_store("keyring entry: locked"), "key store error: keyring entry: locked",
       "KeyStore(\"keyring entry: locked\")"},
      {AgentError::not_paired(), "not paired \u2014 call `pair_device` first", "NotPaired"},
      {AgentError::backend(401, "require_repair"), "backend rejected request (401): require_repair",
       "Backend { status: 401, message: \"require_repair\" }"},
      {AgentError::certificate("no PEM"), "invalid certificate: no PEM", "Certificate(\"no PEM\")"},
      {AgentError::fence("stale"), "fencing token rejected: stale", "Fence(\"stale\")"},
      {AgentError::internal("ws connect failed: refused"), "internal: ws connect failed: refused",
       "Internal(\"ws connect failed: refused\")"},
      {AgentError::internal("say \"hi\"\n\\"), "internal: say \"hi\"\n\\",
       "Internal(\"say \\\"hi\\\"\\n\\\\\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(AgentError, KindsKeepDeclarationOrder) {
  EXPECT_EQ(static_cast<int>(AgentError::Kind::Config), 0);
  EXPECT_EQ(static_cast<int>(AgentError::Kind::NotPaired), 6);
  EXPECT_EQ(static_cast<int>(AgentError::Kind::Internal), 10);
}

TEST(AgentConfig, HeartbeatSecsParseTable) {
  const std::string max = std::to_string(std::numeric_limits<std::uint64_t>::max());
  struct Case {
    std::optional<std::string> value;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {"45", 45},
      {"+45", 45},
      {"007", 7},
      {"0", 0},
      {"", 30},
      {"+", 30},
      {"-", 30},
      {"-5", 30},
      {" 45", 30},
      {"45s", 30},
      {max, std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", 30},
      {"\xff\xfe", 30},  // not valid text
      {"++45", 30},
      {"45 ", 30},
      {std::nullopt, 30},
  };
  for (const auto& c : cases) {
    test::ScopedEnv env("QUORIN_HEARTBEAT_SECS", c.value);
    EXPECT_EQ(AgentConfig::from_env().heartbeat_secs, c.expected)
        << "value: " << c.value.value_or("<unset>");
  }
}

TEST(AgentConfig, ApiBaseUrlTakenVerbatim) {
  struct Case {
    std::optional<std::string> value;
    std::string expected;
  };
  const Case cases[] = {
      {std::nullopt, "https://api.quorin.example"},         {"", ""},
      {"https://b.example/api/", "https://b.example/api/"}, {" http://x ", " http://x "},
      {"\xc3\x28", "https://api.quorin.example"},  // not valid text
  };
  for (const auto& c : cases) {
    test::ScopedEnv env("QUORIN_API_BASE_URL", c.value);
    auto config = AgentConfig::from_env();
    EXPECT_EQ(config.api_base_url, c.expected);
    EXPECT_EQ(config.agent_version, "0.2.6");
  }
}

}  // namespace
}  // namespace quorin_agent
