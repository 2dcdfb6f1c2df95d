// The support-code commands end to end: fake backend over HTTPS, the session's Secret Service.
#include "commands/support_code.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backend/device_facts.h"
#include "commands/saved_session.h"
#include "fixtures/backend_env.h"
#include "fixtures/fake_backend.h"
#include "support/test_support.h"

namespace quorin_agent::commands {
namespace {

using nlohmann::json;
using test::FakeBackend;
using test::ScopedEnv;

constexpr const char* kEmail = "user@example.com";
constexpr const char* kPassword = "correct horse";

// Runs each command to completion on rt through block_on. stored reads the key store back.
// remember writes saved credentials directly, as an earlier remembered sign-in would.
class SupportCodeTest : public ::testing::Test {
 protected:
  SupportCodeOutcome get(std::string email, std::string password, std::optional<bool> remember) {
    return test::block_on(rt, get_support_code(std::move(email), std::move(password), remember));
  }
  SupportCodeOutcome get_auto() { return test::block_on(rt, auto_support_code()); }
  std::optional<std::string> stored(backend::KeyName name) {
    return store.get_string(name).value();
  }
  void remember(const std::string& email, const std::string& password) {
    ASSERT_TRUE(store.set_string(backend::KeyName::saved_email, email).has_value());
    ASSERT_TRUE(store.set_string(backend::KeyName::saved_password, password).has_value());
  }

  // Declaration order matters: the key store is emptied first, and the backend exists before env_
  // and base_url_ use its CA file and URL.
  test::EmptiedKeyStore emptied_;
  FakeBackend backend;
  test::BackendEnv env_{backend.ca_file()};
  // Each command reads its configuration afresh: a base URL with trailing slashes works too.
  ScopedEnv base_url_{"QUORIN_API_BASE_URL", backend.base_url() + "/"};
  runtime::Runtime rt{2, 2};
  backend::OsKeyStore store;
};

TEST_F(SupportCodeTest, CodeWithRememberedSignIn) {
  backend.script("/api/quick-support/code",
                 {.body = R"({"success":true,"data":{"code":" 12-34 ","expiresAt":"soon"}})"});
  auto result = get(kEmail, kPassword, true);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->code, " 12-34 ");
  EXPECT_EQ(result->expires_at, "soon");
  EXPECT_EQ(result->device_id, backend.paired_device_ids().back());
  EXPECT_EQ(stored(backend::KeyName::device_id), result->device_id);
  // Member order is code, expiresAt, deviceId, and the device id is the latest pairing stored in
  // the key store.
  EXPECT_EQ(result->to_json(),
            R"({"code":" 12-34 ","expiresAt":"soon","deviceId":")" + result->device_id + R"("})");
  EXPECT_EQ(stored(backend::KeyName::saved_email), kEmail);
  EXPECT_EQ(stored(backend::KeyName::saved_password), kPassword);
  EXPECT_TRUE(has_saved_session(store));

  // Sign-in and pairing share a client (and its cookie); the code request has a new one.
  const auto requests = backend.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, "/api/auth/login");
  EXPECT_EQ(requests[1].target, "/api/agent/pair");
  EXPECT_EQ(requests[2].target, "/api/quick-support/code");
  // The cookie set at login is sent with pairing but not with the code request, which uses a
  // separate client.
  EXPECT_EQ(requests[1].header("Cookie"), "qsession=s1");
  EXPECT_FALSE(requests[2].header("Cookie"));
  // The pairing names the device after the host name, or "Quorin Agent" when there is none.
  EXPECT_EQ(json::parse(requests[1].body)["deviceName"],
            backend::host_name().value_or("Quorin Agent"));
  EXPECT_EQ(json::parse(requests[2].body)["deviceId"], result->device_id);
}

TEST_F(SupportCodeTest, WithoutRememberNothingIsRememberedAndEarlierSignInStays) {
  // Both false and an absent value leave nothing saved.
  for (std::optional<bool> remember : {std::optional<bool>(false), std::optional<bool>()}) {
    auto result = get(kEmail, kPassword, remember);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->code.size(), 6u);
    EXPECT_FALSE(stored(backend::KeyName::saved_email));
    EXPECT_FALSE(stored(backend::KeyName::saved_password));
  }
  // An earlier remembered sign-in is neither replaced nor cleared by a call that does not ask to
  // remember.
  remember("earlier@example.com", "earlier");
  ASSERT_TRUE(get(kEmail, kPassword, false).has_value());
  EXPECT_EQ(stored(backend::KeyName::saved_email), "earlier@example.com");
  EXPECT_EQ(stored(backend::KeyName::saved_password), "earlier");
}

// A 401 at login stops before pairing, and the earlier saved values stay untouched.
TEST_F(SupportCodeTest, RejectedSignInRemembersNothing) {
  remember("earlier@example.com", "earlier");
  auto result = get(kEmail, "wrong", true);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "backend rejected request (401): invalid email or password");
  EXPECT_EQ(stored(backend::KeyName::saved_email), "earlier@example.com");
  EXPECT_EQ(stored(backend::KeyName::saved_password), "earlier");
  EXPECT_TRUE(backend.requests_to("/api/agent/pair").empty());
}

// The 502 body appears verbatim in the error. The device id and agent_cert from the completed
// pairing are kept, but the credentials are not saved.
TEST_F(SupportCodeTest, FailedCodeRequestKeepsTheNewPairingAndRemembersNothing) {
  backend.script("/api/quick-support/code", {.status = 502, .body = "<html>down</html>"});
  auto result = get(kEmail, kPassword, true);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "backend rejected request (502): <html>down</html>");
  EXPECT_FALSE(stored(backend::KeyName::saved_email));
  EXPECT_FALSE(stored(backend::KeyName::saved_password));
  EXPECT_EQ(stored(backend::KeyName::device_id), backend.paired_device_ids().back());
  EXPECT_TRUE(stored(backend::KeyName::agent_cert).has_value());
}

TEST_F(SupportCodeTest, UnreachableBackendGivesTheHttpText) {
  // Nothing listens on loopback port 1, so the connection fails and the HTTP error text comes
  // through.
  ScopedEnv dead("QUORIN_API_BASE_URL", "https://127.0.0.1:1");
  auto result = get(kEmail, kPassword, true);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with(
      "http error: error sending request for url (https://127.0.0.1:1/api/auth/login): "))
      << result.error();
  // The error text must not contain the password.
  EXPECT_EQ(result.error().find(kPassword), std::string::npos);
}

// Both commands fail while building the HTTP client from SSL_CERT_FILE. This happens before any
// request, so no device id is stored.
TEST_F(SupportCodeTest, UnreadableRootsFileFailsBothCommandsBeforeAnyRequest) {
  remember(kEmail, kPassword);
  ScopedEnv missing("SSL_CERT_FILE", "/nonexistent/roots.pem");
  const std::string expected =
      R"(http error: builder error: cannot read SSL_CERT_FILE "/nonexistent/roots.pem": )";
  auto signed_in = get(kEmail, kPassword, true);
  ASSERT_FALSE(signed_in.has_value());
  EXPECT_TRUE(signed_in.error().starts_with(expected)) << signed_in.error();
  auto remembered = get_auto();
  ASSERT_FALSE(remembered.has_value());
  EXPECT_TRUE(remembered.error().starts_with(expected)) << remembered.error();
  EXPECT_TRUE(backend.requests().empty());
  EXPECT_FALSE(stored(backend::KeyName::device_id));
}

// Each incomplete case reads as no saved session: e-mail only, unreadable password bytes, or
// password only. No request goes out in any of them.
TEST_F(SupportCodeTest, AutoWithoutUsableSignInMakesNoRequest) {
  EXPECT_EQ(get_auto().error(), "no-saved-session");
  ASSERT_TRUE(store.set_string(backend::KeyName::saved_email, kEmail).has_value());
  EXPECT_EQ(get_auto().error(), "no-saved-session");  // no password
  // Raw bytes that cannot be read as a string make the stored password count as unusable.
  ASSERT_TRUE(store.set(backend::KeyName::saved_password, backend::Bytes{0xff}).has_value());
  EXPECT_EQ(get_auto().error(), "no-saved-session");  // unreadable password
  ASSERT_TRUE(store.delete_(backend::KeyName::saved_email).has_value());
  ASSERT_TRUE(store.set_string(backend::KeyName::saved_password, kPassword).has_value());
  EXPECT_EQ(get_auto().error(), "no-saved-session");  // no e-mail address
  EXPECT_TRUE(backend.requests().empty());
}

TEST_F(SupportCodeTest, AutoUsesTheRememberedSignIn) {
  remember(kEmail, kPassword);
  auto result = get_auto();
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->device_id, stored(backend::KeyName::device_id));
  // Auto sends exactly the saved e-mail and password as the login body.
  EXPECT_EQ(json::parse(backend.requests_to("/api/auth/login").at(0).body),
            (json{{"email", kEmail}, {"password", kPassword}}));

  // Two calls in a row: the key store holds the second pairing.
  auto again = get_auto();
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(again->device_id, result->device_id);
  EXPECT_EQ(stored(backend::KeyName::device_id), again->device_id);
}

// A rejected saved password is kept rather than erased.
TEST_F(SupportCodeTest, AutoWithRejectedPasswordKeepsTheRememberedSignIn) {
  remember(kEmail, "changed-since");
  auto result = get_auto();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "backend rejected request (401): invalid email or password");
  EXPECT_EQ(stored(backend::KeyName::saved_email), kEmail);
  EXPECT_EQ(stored(backend::KeyName::saved_password), "changed-since");
}

// In a UTS namespace of its own, the probe gives itself a host name that is not UTF-8.
TEST_F(SupportCodeTest, HostNameThatIsNotUtf8) {
  const std::string probe = std::string(QUORIN_BUILD_DIR) + "/tests/support_code_probe";
  test::ProcessOptions options;
  // Unsets the base URL for the child process.
  options.env["QUORIN_API_BASE_URL"] = std::nullopt;
  auto run = test::run_process({"/usr/bin/unshare", "--uts", probe, "626164ff6e616d65"}, options);
  // Exit code 77 from the probe is treated as a skip, with its stderr as the reason.
  if (run.exited && run.exit_code == 77) GTEST_SKIP() << "no UTS namespace here: " << run.err;
  ASSERT_TRUE(run.exited && run.exit_code == 0) << run.out << run.err;
  // The device name falls back to "Quorin Agent", and the host name reads as unknown.
  EXPECT_EQ(run.out, "deviceName=Quorin Agent\nhostname=unknown\n");
}

}  // namespace
}  // namespace quorin_agent::commands
