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

}  // namespace
}  // namespace quorin_agent::backend