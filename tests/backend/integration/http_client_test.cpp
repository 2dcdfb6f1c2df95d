// What a request operation of HttpClient owns: it runs only when awaited, so the "name it first"
// form (auto op = client.post(...); co_await std::move(op);) must not depend on the request
// expression or on the client object still being there at that point.
#include "backend/http_client.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "backend/api_client.h"
#include "fixtures/backend_env.h"
#include "fixtures/fake_backend.h"
#include "support/test_support.h"

namespace quorin_agent::backend {
namespace {

constexpr const char* kLogin = "/api/auth/login";
constexpr const char* kPair = "/api/agent/pair";  // as long as kLogin
constexpr const char* kBody = R"({"email":"user@example.com","password":"correct horse"})";
constexpr const char* kOtherBody = R"({"email":"someone@else.example","password":"123456789"})";

HttpRequest json_request(const std::string& url, std::string body) {
  HttpRequest request;
  request.url = url;
  request.headers.push_back({"Content-Type", "application/json", false});
  request.body = std::move(body);
  return request;
}

class HttpClientTest : public ::testing::Test {
 protected:
  HttpClient plain() {
    auto client = build_http_client();
    EXPECT_TRUE(client.has_value()) << client.error().display();
    return std::move(*client);
  }
  // The one request the backend saw, which must be the sign-in sent above.
  void expect_only_the_sign_in() {
    const auto seen = backend.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, kLogin);
    EXPECT_EQ(seen[0].body, kBody);
  }

  test::FakeBackend backend;
  test::BackendEnv env_{backend.ca_file()};
  runtime::Runtime rt{2, 1};
};

TEST_F(HttpClientTest, NamedOperationOwnsARequestGivenAsATemporary) {
  static_assert(std::char_traits<char>::length(kBody) ==
                std::char_traits<char>::length(kOtherBody));
  HttpClient client = plain();
  auto task = [&]() -> awaitable<Result<HttpResponse>> {
    auto op = client.post(json_request(backend.base_url() + kLogin, kBody));
    // Allocated after the temporary request has gone, with the same sizes: they take its memory,
    // which an operation that only referred to the request would then read.
    const HttpRequest other = json_request(backend.base_url() + kPair, kOtherBody);
    auto reply = co_await std::move(op);
    co_return reply;
  };
  const auto reply = test::block_on(rt, task());
  ASSERT_TRUE(reply.has_value()) << reply.error().display();
  EXPECT_EQ(reply->status, 200);
  expect_only_the_sign_in();
}

TEST_F(HttpClientTest, NamedOperationOutlivesItsClient) {
  std::optional<HttpClient> client = plain();
  const HttpRequest request = json_request(backend.base_url() + kLogin, kBody);
  auto task = [&]() -> awaitable<Result<HttpResponse>> {
    auto op = client->post(request);
    // Moved into another owner, which is gone before the operation runs.
    std::optional<HttpClient> moved = std::move(client);
    moved.reset();
    auto reply = co_await std::move(op);
    co_return reply;
  };
  const auto reply = test::block_on(rt, task());
  ASSERT_TRUE(reply.has_value()) << reply.error().display();
  EXPECT_EQ(reply->status, 200);
  expect_only_the_sign_in();
}

// A server may send a body without end, or announce one far larger than any reply of the API:
// the client reads at most kMaxReplyBodyBytes and fails naming that limit, and stops reading as
// soon as a body passes it.
TEST_F(HttpClientTest, ReplyBodyIsReadUpToTheLimit) {
  using test::ScriptedReply;
  struct Case {
    const char* name;
    ScriptedReply reply;
  };
  const Case cases[] = {
      {"one byte too many", {.status = 200, .body = std::string(kMaxReplyBodyBytes + 1, 'x')}},
      {"1 GiB announced",
       {.raw = "HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n" + std::string(1000, 'x')}},
      {"chunked without end",
       {.status = 200, .body = std::string(64 * 1024, 'x'), .endless = true}},
  };
  // The limit of the plain client would do; a shorter one bounds a client that reads on.
  auto options = http_client_options();
  options.timeout = std::chrono::seconds(10);
  const std::string url = backend.base_url() + kLogin;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend.script(kLogin, c.reply);
    auto client = HttpClient::build(options);
    ASSERT_TRUE(client.has_value());
    const auto reply = test::block_on(rt, client->post(json_request(url, kBody)));
    if (reply.has_value()) {
      ADD_FAILURE() << "a body of " << reply->body.size() << " bytes was read";
      continue;
    }
    EXPECT_EQ(reply.error().kind(), AgentError::Kind::Http);
    EXPECT_EQ(reply.error().display(),
              "http error: request or response body error for url (" + url +
                  "): reply body larger than the limit of 4 MiB (4194304 bytes)");
  }
  // What was sent before the client stopped: the limit, the sockets' buffers, and no more.
  EXPECT_LT(backend.endless_bytes_sent(), 64u * 1024 * 1024);

  backend.script(kLogin, {.status = 200, .body = std::string(kMaxReplyBodyBytes, 'x')});
  HttpClient client = plain();
  const auto whole = test::block_on(rt, client.post(json_request(url, kBody)));
  ASSERT_TRUE(whole.has_value()) << whole.error().display();
  EXPECT_EQ(whole->body.size(), kMaxReplyBodyBytes);
}

// A reply that is not HTTP, or whose status is no HTTP status, is the server's fault: a failed
// request, not a client that cannot be built.
TEST_F(HttpClientTest, ReplyThatIsNotHttpFailsTheRequest) {
  const std::string replies[] = {
      "HTTP/1.1 600 Odd\r\nContent-Length: 2\r\n\r\n{}",
      "HTTP/1.1 099 Odd\r\nContent-Length: 2\r\n\r\n{}",
      "HTTP/1.1 1000 Odd\r\nContent-Length: 2\r\n\r\n{}",
      "HTTP/1.1 abc Odd\r\nContent-Length: 2\r\n\r\n{}",
      "HTTP/7.0 200 OK\r\nContent-Length: 2\r\n\r\n{}",
      "SSH-2.0-OpenSSH_9.2\r\n",
  };
  const std::string url = backend.base_url() + kLogin;
  const std::string expected =
      "http error: error sending request for url (" + url + "): invalid HTTP reply";
  for (const auto& raw : replies) {
    SCOPED_TRACE(raw);
    backend.script(kLogin, {.raw = raw});
    HttpClient client = plain();
    const auto reply = test::block_on(rt, client.post(json_request(url, kBody)));
    if (reply.has_value()) {
      ADD_FAILURE() << "read as a reply of status " << reply->status;
      continue;
    }
    EXPECT_EQ(reply.error().display().substr(0, expected.size()), expected)
        << reply.error().display();
  }
}

}  // namespace
}  // namespace quorin_agent::backend