// The sign-in and support-code commands as the page calls them: through the dispatcher, with
// JSON arguments, against the fake backend and the session's Secret Service.
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "backend/keystore.h"
#include "commands/dispatch.h"
#include "fixtures/backend_env.h"
#include "fixtures/fake_backend.h"
#include "support/test_support.h"

namespace quorin_agent::commands {
namespace {

using Json = nlohmann::json;

// What the Responder delivered: resolved is true only from the success callback, and text holds
// the JSON or the error text.
struct Answer {
  bool resolved = false;
  std::string text;
};

class SupportCodeDispatch : public ::testing::Test {
 protected:
  // Dispatches one call and waits for its answer.
  Answer call(const std::string& command, const std::string& args = "{}") {
    // Shared ownership keeps the promise alive inside both callbacks even after call has returned
    // on a timeout.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto answer = promise->get_future();
    // Whichever callback fires first fulfils the one future, so resolved records which path the
    // command took.
    shell::Invocation invocation{command, json_value(args),
                                 shell::Responder(
                                     [promise](std::string j) {
                                       promise->set_value({true, std::move(j)});
                                     },
                                     [promise](std::string t) {
                                       promise->set_value({false, std::move(t)});
                                     })};
    // The return value only says whether the dispatcher knew the command name; the answer arrives
    // through the callbacks.
    EXPECT_TRUE(dispatch_ui_command(app, invocation)) << command;
    if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << command << " got no answer";
      // On timeout the default Answer is returned, unresolved and with empty text, and the test
      // continues with a recorded failure.
      return {};
    }
    return answer.get();
  }
  static quorin_agent::json::Value json_value(const std::string& text) {
    // value() unwraps the parse result, so every argument text given to call must be well-formed
    // JSON.
    return json::parse(text).value();
  }
  std::optional<std::string> stored(backend::KeyName name) {
    return store.get_string(name).value();
  }

  // Members are built in declaration order. The key store is emptied first. The backend exists
  // before env_ and base_url_ read its CA file and URL. state and runtime exist before app takes
  // both.
  test::EmptiedKeyStore emptied_;
  test::FakeBackend backend;
  test::BackendEnv env_{backend.ca_file()};
  test::ScopedEnv base_url_{"QUORIN_API_BASE_URL", backend.base_url()};
  shell::StateRegistry state;
  runtime::Runtime runtime{2, 2};
  shell::AppHandle app{state, runtime};
  backend::OsKeyStore store;
};

// Written without braces so cases can append a remember member before closing the object.
const std::string kSignIn = R"("email":"user@example.com","password":"correct horse")";

// has_saved_session ignores extra arguments and answers JSON text. forget_session resolves with
// null even when nothing is saved, and afterwards has_saved_session answers false.
TEST_F(SupportCodeDispatch, SavedSessionCommandsNeverFail) {
  EXPECT_EQ(call("has_saved_session").text, "false");
  ASSERT_TRUE(store.set_string(backend::KeyName::saved_email, "a@example.com").has_value());
  Answer saved = call("has_saved_session", R"({"ignored":1})");
  EXPECT_TRUE(saved.resolved);
  EXPECT_EQ(saved.text, "true");
  ASSERT_TRUE(store.set_string(backend::KeyName::saved_password, "pw").has_value());
  Answer forgot = call("forget_session");
  EXPECT_TRUE(forgot.resolved);
  EXPECT_EQ(forgot.text, "null");
  EXPECT_FALSE(stored(backend::KeyName::saved_password));
  EXPECT_EQ(call("has_saved_session").text, "false");
  EXPECT_EQ(call("forget_session").text, "null");
}

// Only remember:true saves the sign-in; a missing, null or false member does not. Deleting
// saved_email before each case stops one case's save from leaking into the next.
TEST_F(SupportCodeDispatch, RememberDecidesWhatIsSaved) {
  struct Case {
    std::string remember;  // the member as sent, or empty for none
    bool saved;
  };
  const Case cases[] = {{"", false},
                        {R"(,"remember":null)", false},
                        {R"(,"remember":false)", false},
                        {R"(,"remember":true)", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remember);
    ASSERT_TRUE(store.delete_(backend::KeyName::saved_email).has_value());
    Answer answer = call("get_support_code", "{" + kSignIn + c.remember + "}");
    ASSERT_TRUE(answer.resolved) << answer.text;
    const Json result = Json::parse(answer.text);
    ASSERT_EQ(result.size(), 3u);
    // A match at position 0 checks member order: code must be the first member of the serialized
    // answer.
    EXPECT_EQ(answer.text.find(R"({"code":")"), 0u);
    EXPECT_EQ(result["deviceId"], stored(backend::KeyName::device_id).value());
    EXPECT_EQ(stored(backend::KeyName::saved_email).has_value(), c.saved);
    EXPECT_EQ(call("has_saved_session").text, c.saved ? "true" : "false");
  }
}

// Pairing completes before the code request fails with 429. device_id therefore holds the new
// pairing, while the sign-in is still not remembered.
TEST_F(SupportCodeDispatch, FailedCodeRequestAfterPairing) {
  backend.script("/api/quick-support/code", {.status = 429, .body = "slow down"});
  Answer answer = call("get_support_code", "{" + kSignIn + R"(,"remember":true})");
  EXPECT_FALSE(answer.resolved);
  EXPECT_EQ(answer.text, "backend rejected request (429): slow down");
  EXPECT_EQ(stored(backend::KeyName::device_id), backend.paired_device_ids().back());
  EXPECT_FALSE(stored(backend::KeyName::saved_email));
  EXPECT_EQ(call("has_saved_session").text, "false");
}

// With nothing saved, auto answers no-saved-session without any HTTP request. After a remembered
// sign-in it logs in again, giving two login requests in total.
TEST_F(SupportCodeDispatch, AutoWithAndWithoutSavedSignIn) {
  Answer none = call("auto_support_code");
  EXPECT_FALSE(none.resolved);
  EXPECT_EQ(none.text, "no-saved-session");
  EXPECT_TRUE(backend.requests().empty());

  ASSERT_TRUE(call("get_support_code", "{" + kSignIn + R"(,"remember":true})").resolved);
  Answer automatic = call("auto_support_code");
  ASSERT_TRUE(automatic.resolved) << automatic.text;
  EXPECT_EQ(Json::parse(automatic.text)["deviceId"], stored(backend::KeyName::device_id).value());
  EXPECT_EQ(backend.requests_to("/api/auth/login").size(), 2u);
}

// Each error names the command and the argument, with the type detail for wrong types. The backend
// sees no request at all.
TEST_F(SupportCodeDispatch, ArgumentErrorsAreAnsweredBeforeAnyRequest) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"password":"p"})", R"(command get_support_code: missing required argument "email")"},
      {R"({"email":"e"})", R"(command get_support_code: missing required argument "password")"},
      {R"({"email":"e","password":7})",
       "command get_support_code: invalid argument \"password\": invalid type: integer `7`, "
       "expected a string"},
      {"{" + kSignIn + R"(,"remember":"yes"})",
       "command get_support_code: invalid argument \"remember\": invalid type: string \"yes\", "
       "expected a boolean"},
  };
  for (const auto& [args, text] : cases) {
    Answer answer = call("get_support_code", args);
    EXPECT_FALSE(answer.resolved) << args;
    EXPECT_EQ(answer.text, text);
  }
  EXPECT_TRUE(backend.requests().empty());
}

}  // namespace
}  // namespace quorin_agent::commands
