// The page opened in an ordinary browser, where it calls the backend's REST API itself: headless
// Chromium, driven by tests/browser/fallback_driver.mjs, against the fake backend.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fixtures/fake_backend.h"
#include "runtime/asio.h"
#include "support/test_support.h"

namespace quorin_agent::test {
namespace {

using nlohmann::json;

// Path to the Node driver script, built from the source-directory macro.
constexpr const char* kDriver = QUORIN_SOURCE_DIR "/tests/browser/fallback_driver.mjs";

// What the page shows for a 401 whose body is not JSON, instead of the HTTP status fallback.
const std::string kBadCredentials = "E-posta veya şifre hatalı.";

// Runs the page once: fills the form, clicks the buttons in order and returns what the page
// showed after each click.
std::vector<json> run_page(const std::string& query, const std::string& email,
                           const std::string& password, const std::vector<std::string>& clicks) {
  // The whole scenario goes to the driver as a single JSON command-line argument.
  const json scenario = {
      {"query", query}, {"email", email}, {"password", password}, {"clicks", clicks}};
  ProcessOptions options;
  // Generous, because starting headless Chromium and clicking through can take a while.
  options.timeout = std::chrono::seconds(120);
  const ProcessResult run =
      run_process({"/usr/bin/env", "node", kDriver, scenario.dump()}, options);
  // EXPECT rather than ASSERT, so that output from a failed run is still parsed and reported.
  EXPECT_TRUE(run.exited && run.exit_code == 0) << run.err;
  // Parses without throwing: bad input yields a discarded value, which is checked next.
  const json out = json::parse(run.out, nullptr, false);
  if (out.is_discarded() || !out.contains("results")) {
    ADD_FAILURE() << "driver output: " << run.out << "\n" << run.err;
    // An empty result makes the callers' size assertions fail.
    return {};
  }
  // Any script error raised inside the page fails the test, even when the shown values match.
  EXPECT_EQ(out["errors"], json::array()) << "script errors in the page";
  return out["results"].get<std::vector<json>>();
}

// Builds a scripted reply; the content type defaults to JSON.
ScriptedReply reply(unsigned status, std::string body, std::string type = "application/json") {
  return ScriptedReply{status, std::move(body), {{"Content-Type", std::move(type)}}};
}

// An expiry ten minutes ahead, written in UTC as YYYY-MM-DDTHH:MM:SSZ (20 characters, which fits
// the 32-byte buffer).
std::string in_ten_minutes() {
  const auto t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() +
                                                      std::chrono::minutes(10));
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
  return text;
}

// Keeps only POSTs, in order, so other requests a browser may send, such as OPTIONS preflights, do
// not disturb the counts.
std::vector<RecordedRequest> posts(const FakeBackend& backend) {
  std::vector<RecordedRequest> out;
  for (auto& request : backend.requests()) {
    if (request.method == "POST") out.push_back(request);
  }
  return out;
}

// Two replies are scripted per path, and the test expects them to be used in order: the first
// click gets tok-1 and "482 913", the second gets tok-2 and "ABC12".
TEST(PageFallbackTest, SignsInAndShowsTheCodeAtTheApiAddressWithoutTrailingSlashes) {
  FakeBackend backend;
  backend.script("/api/auth/login",
                 reply(200, R"({"success":true,"data":{"accessToken":"tok-1"}})"));
  backend.script("/api/quick-support/code",
                 reply(200, R"({"success":true,"data":{"code":"482 913","expiresAt":")" +
                                in_ten_minutes() + R"("}})"));
  // A reply without the envelope is taken whole.
  backend.script("/api/auth/login", reply(200, R"({"accessToken":"tok-2"})"));
  backend.script("/api/quick-support/code", reply(200, R"({"code":"ABC12"})"));

  // The trailing slashes on the API address must not reach the request paths. The page trims the
  // email but sends the password as typed, spaces included.
  const auto shown = run_page("?api=" + backend.base_url() + "///", "  user@example.com ",
                              " pass word ", {"getBtn", "newBtn"});
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0]["views"], json::array({"view-code"}));
  // The space in "482 913" is shown as a hyphen; "ABC12" is shown unchanged.
  EXPECT_EQ(shown[0]["codeValue"], "482-913");
  // Some seconds pass between building the expiry and the page drawing it, so the countdown reads
  // either 9:xx or 10:00.
  EXPECT_TRUE(shown[0]["countdown"].get<std::string>().starts_with("Geçerlilik: 9:") ||
              shown[0]["countdown"] == "Geçerlilik: 10:00")
      << shown[0]["countdown"];
  EXPECT_EQ(shown[0]["loginStatus"], "");
  EXPECT_EQ(shown[0]["storage"], 0);
  EXPECT_EQ(shown[1]["codeValue"], "ABC12");
  EXPECT_EQ(shown[1]["countdown"], "") << "no expiry: no countdown of the previous code";
  EXPECT_EQ(shown[1]["codeStatus"], "");

  const auto requests = posts(backend);
  // Each click signs in again before asking for a code, so two clicks give four POSTs.
  ASSERT_EQ(requests.size(), 4u);
  const char* paths[] = {"/api/auth/login", "/api/quick-support/code", "/api/auth/login",
                         "/api/quick-support/code"};
  const char* tokens[] = {"tok-1", "tok-2"};
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const RecordedRequest& request = requests[i];
    SCOPED_TRACE(request.target);
    EXPECT_EQ(request.target, paths[i]);
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    // The Origin header shows that the browser page made the request itself.
    EXPECT_TRUE(request.header("Origin").has_value()) << "the page's own request";
    // Even indices are sign-ins, which carry no token. Odd indices are code requests that use the
    // token just obtained: i=1 uses tokens[0] ("tok-1") and i=3 uses tokens[1] ("tok-2").
    if (i % 2 == 0) {
      EXPECT_EQ(json::parse(request.body),
                json({{"email", "user@example.com"}, {"password", " pass word "}}));
      EXPECT_FALSE(request.header("Authorization").has_value());
    } else {
      EXPECT_EQ(request.body, "{}");
      EXPECT_EQ(request.header("Authorization"), std::string("Bearer ") + tokens[i / 2]);
    }
  }
}

TEST(PageFallbackTest, FailedSignInsShowTheirMessageAndMakeNoCodeRequest) {
  FakeBackend backend;
  struct Case {
    ScriptedReply login;
    std::string message;
  };
  // Each case is one login reply. The code route is never scripted, because no sign-in here may
  // get as far as asking for a code.
  const std::vector<Case> cases = {
      // Not JSON: the page falls back to "HTTP " and the status.
      {reply(401, "<html><body>denied</body></html>", "text/html"), kBadCredentials},
      {reply(500, "", "text/plain"), "Hata: HTTP 500"},
      {reply(423,
             R"({"success":false,"error":{"code":"ACCOUNT_LOCKED","message":"ACCOUNT_LOCKED"}})"),
       "Çok fazla başarısız deneme. Birkaç dakika sonra tekrar deneyin."},
      {reply(409, R"({"message":"multiple devices"})"),
       "Birden fazla cihazınız var. Lütfen panelden bu cihaz için kod üretin."},
      {reply(200, R"({"success":true,"data":{"userId":"u-1"}})"),
       "Hata: Sunucu yanıtı beklenmedik."},
      {reply(200, R"({"success":true,"data":{"accessToken":""}})"),
       "Hata: Sunucu yanıtı beklenmedik."},
  };
  std::vector<std::string> clicks;
  for (const Case& c : cases) {
    backend.script("/api/auth/login", c.login);
    clicks.push_back("getBtn");
  }
  // Then the backend's own route: the password is wrong. The page shows the reply's
  // error.message; the status and error.code do not reach it.
  clicks.push_back("getBtn");

  // After the six scripted replies are used up, the seventh click reaches the backend's own login
  // route with the wrong password.
  const auto shown = run_page("?api=" + backend.base_url(), "user@example.com", "wrong", clicks);
  // One result per click.
  ASSERT_EQ(shown.size(), cases.size() + 1);
  for (std::size_t i = 0; i < shown.size(); ++i) {
    SCOPED_TRACE(i);
    // Only the last click gets the backend's own message.
    const std::string expected =
        i < cases.size() ? cases[i].message : "Hata: invalid email or password";
    EXPECT_EQ(shown[i]["views"], json::array({"view-login"}));
    EXPECT_EQ(shown[i]["loginStatus"], expected);
    EXPECT_EQ(shown[i]["loginStatusClass"], "status err");
  }
  const auto requests = posts(backend);
  // One POST per click, all to the login path: no failed sign-in went on to request a code.
  ASSERT_EQ(requests.size(), shown.size());
  for (const auto& request : requests) EXPECT_EQ(request.target, "/api/auth/login");
}

TEST(PageFallbackTest, AnUnreachableBackendIsReportedAsSuch) {
  // A port that was just free: nothing listens there.
  asio::io_context io;
  // Binding port 0 makes the OS pick a free port. Closing the acceptor leaves nothing listening on
  // it.
  asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = probe.local_endpoint().port();
  probe.close();

  // An https address on the closed port, so the page's fetch fails outright rather than getting an
  // HTTP error.
  const auto shown = run_page("?api=https://127.0.0.1:" + std::to_string(port) + "/", "a@b.example",
                              "pw", {"getBtn"});
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0]["views"], json::array({"view-login"}));
  EXPECT_EQ(shown[0]["loginStatus"],
            "Sunucuya ulaşılamadı. İnternet bağlantısını kontrol edin. [Failed to fetch]");
}

}  // namespace
}  // namespace quorin_agent::test
