// The REST client against the fake backend over HTTPS on 127.0.0.1.
#include "backend/api_client.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <fstream>

#include "crypto/csr.h"
#include "crypto/ed25519.h"
#include "fixtures/backend_env.h"
#include "fixtures/fake_backend.h"
#include "support/test_support.h"

namespace quorin_agent::backend {
namespace {

using test::FakeBackend;
using test::ScopedEnv;
using test::ScriptedReply;

std::uint16_t closed_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// Each test gets its own fake backend, an environment pointing at that backend's CA file, a
// two-thread runtime, and one key store that every client from api() shares.
class ApiClientTest : public ::testing::Test {
 protected:
  // The fake backend's own URL. The overload takes any base, so tests can pass a bad one.
  ApiClient api() { return api(backend.base_url()); }
  ApiClient api(std::string base_url) {
    return ApiClient(AgentConfig{std::move(base_url), "0.2.6", 30}, store);
  }
  // Blocks on the fixture's runtime until the task finishes, so each test reads a plain result.
  template <class T>
  T run(awaitable<T> task) {
    return test::block_on(rt, std::move(task));
  }
  // A failed build is recorded with its error text before the client is unwrapped.
  HttpClient plain() {
    auto client = build_http_client();
    EXPECT_TRUE(client.has_value()) << client.error().display();
    return std::move(*client);
  }
  // A client like the plain one, with a short time limit.
  HttpClient quick(std::chrono::milliseconds limit) {
    // Starts from the same options as the plain client and changes only the time limit. value()
    // throws if that build fails.
    auto options = http_client_options();
    options.timeout = limit;
    return std::move(HttpClient::build(options).value());
  }
  // Signs in as the one user the fake backend knows. The default password is accepted; "wrong"
  // gets 401, as the replies test shows.
  Result<LoginResponse> login(const ApiClient& a, HttpClient& client,
                              std::string password = "correct horse") {
    return run(a.login(client, "user@example.com", std::move(password)));
  }

  FakeBackend backend;
  // Declared after backend because it reads backend.ca_file(). Members are built in declaration
  // order, so moving it up would read an unbuilt backend.
  test::BackendEnv env_{backend.ca_file()};
  runtime::Runtime rt{2, 2};
  std::shared_ptr<OsKeyStore> store = std::make_shared<OsKeyStore>();
};

// The quotes in device_name force escaping in the JSON body. The body seen by the backend is
// compared with to_json(), so both must escape the same way.
PairRequest pair_request(const crypto::CsrKey& key) {
  PairRequest request;
  request.device_name = "host \"1\"";
  request.hostname = "host-1";
  request.os_name = "Debian GNU/Linux";
  request.os_version = "12";
  request.agent_version = "0.2.6";
  request.device_fingerprint_hash = "fingerprint";
  request.device_public_key = "public-key";
  request.csr_pem = crypto::build_device_csr(key, "san-label", "cn-label").value();
  return request;
}

// Sign-in and pairing share the first client. The code request uses a second client, which is what
// keeps the sign-in cookie off it.
TEST_F(ApiClientTest, SignInPairAndCodeSendExactRequests) {
  const ApiClient a = api();
  HttpClient first = plain();
  auto token = login(a, first);
  ASSERT_TRUE(token.has_value()) << token.error().display();
  EXPECT_EQ(token->access_token, "access-token-1");

  const auto key = crypto::generate_csr_key().value();
  const PairRequest request = pair_request(key);
  auto paired = run(a.pair(first, token->access_token, request));
  ASSERT_TRUE(paired.has_value()) << paired.error().display();
  EXPECT_EQ(paired->device_id, backend.paired_device_ids().back());
  EXPECT_NE(paired->agent_certificate_pem.find("BEGIN CERTIFICATE"), std::string::npos);

  HttpClient second = plain();
  auto code = run(a.quick_support_code(second, token->access_token, paired->device_id));
  ASSERT_TRUE(code.has_value()) << code.error().display();
  EXPECT_EQ(code->code.size(), 6u);

  // The backend records requests in arrival order: sign-in, pairing, code.
  const auto requests = backend.requests();
  ASSERT_EQ(requests.size(), 3u);
  const auto& [login_req, pair_req, code_req] = std::tie(requests[0], requests[1], requests[2]);
  EXPECT_EQ(login_req.target, "/api/auth/login");
  EXPECT_EQ(login_req.body, R"({"email":"user@example.com","password":"correct horse"})");
  EXPECT_EQ(pair_req.target, "/api/agent/pair");
  EXPECT_EQ(pair_req.body, request.to_json());
  EXPECT_EQ(code_req.target, "/api/quick-support/code");
  EXPECT_EQ(code_req.body, R"({"deviceId":")" + paired->device_id + R"("})");
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("User-Agent"), "quorin-agent/0.2.6");
    // Plain clients carry no client certificate, so the backend sees no certificate name.
    EXPECT_FALSE(r.client_cert_cn.has_value());
  }
  EXPECT_FALSE(login_req.header("Authorization"));
  EXPECT_EQ(pair_req.header("Authorization"), "Bearer access-token-1");
  EXPECT_EQ(code_req.header("Authorization"), "Bearer access-token-1");
  // The sign-in's cookie goes with pairing on the same client, not with the code request.
  EXPECT_FALSE(login_req.header("Cookie"));
  EXPECT_EQ(pair_req.header("Cookie"), "qsession=s1");
  EXPECT_FALSE(code_req.header("Cookie"));
}

TEST_F(ApiClientTest, TrailingSlashesOfTheBaseUrlAreRemoved) {
  // "", "/" and "///" after the base must all yield the same target, with no doubled slash.
  for (const std::string suffix : {"", "/", "///"}) {
    HttpClient client = plain();
    ASSERT_TRUE(login(api(backend.base_url() + suffix), client).has_value()) << suffix;
  }
  for (const auto& r : backend.requests()) EXPECT_EQ(r.target, "/api/auth/login");
}

TEST_F(ApiClientTest, BackendRepliesBecomeResultsOverTheWire) {
  // Scripted replies for a path are used one per request, in order. The fourth sign-in finds none
  // left and gets the backend's normal check of the password.
  backend.script("/api/auth/login",
                 {.body = R"({"success":false,"data":{"accessToken":"from-script"}})"});
  backend.script("/api/auth/login", {.status = 502,
                                     .body = "<html>Bad Gateway</html>",
                                     .headers = {{"Content-Type", "text/html"}}});
  backend.script("/api/auth/login", {.body = R"({"success":true})"});
  const ApiClient a = api();
  HttpClient client = plain();
  // A reply with "success":false but a data.accessToken still yields the token.
  EXPECT_EQ(login(a, client).value().access_token, "from-script");
  // A non-JSON error body is quoted as is, after its status.
  EXPECT_EQ(login(a, client).error().display(),
            "backend rejected request (502): <html>Bad Gateway</html>");
  EXPECT_EQ(login(a, client).error().display(), "json error: missing field `data`");
  auto rejected = login(a, client, "wrong");
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error(), AgentError::backend(401, "invalid email or password"));
}

TEST_F(ApiClientTest, TransportFailuresAreHttpErrorsNamingTheUrl) {
  // The closed port gives a sending error that names the full request URL. An empty base, a base
  // without a scheme, an empty host and a non-HTTP scheme each fail before sending, as builder
  // errors.
  const std::string dead = "https://127.0.0.1:" + std::to_string(closed_port());
  struct Case {
    std::string base;
    std::string prefix;
  };
  const Case cases[] = {
      {dead, "http error: error sending request for url (" + dead + "/api/auth/login): "},
      {"", "http error: builder error: "},
      {"127.0.0.1", "http error: builder error: "},
      {"https://", "http error: builder error"},
      {"ftp://127.0.0.1", "http error: builder error for url (ftp://127.0.0.1/api/auth/login)"},
  };
  for (const auto& c : cases) {
    HttpClient client = plain();
    auto r = login(api(c.base), client, "s3cret-pass");
    ASSERT_FALSE(r.has_value()) << c.base;
    EXPECT_EQ(r.error().kind(), AgentError::Kind::Http) << c.base;
    EXPECT_TRUE(r.error().display().starts_with(c.prefix)) << r.error().display();
    // The password is in the request body and must never reach the error text.
    EXPECT_EQ(r.error().display().find("s3cret-pass"), std::string::npos);
  }
  EXPECT_TRUE(backend.requests().empty());
}

TEST_F(ApiClientTest, TimeLimitCoversTheReplyHeadAndBody) {
  const ApiClient a = api();
  const std::string url = backend.base_url() + "/api/auth/login";
  // delay holds back the reply head. The second script uses body_delay, which sends the head and
  // then holds the body. A 700 ms limit against 5 s shows the limit covers both stages.
  backend.script("/api/auth/login", {.body = "{}", .delay = std::chrono::seconds(5)});
  HttpClient slow_head = quick(std::chrono::milliseconds(700));
  auto head = login(a, slow_head);
  ASSERT_FALSE(head);
  EXPECT_TRUE(head.error().display().starts_with("http error: error sending request for url (" +
                                                 url + "): "))
      << head.error().display();

  backend.script("/api/auth/login", {.body = R"({"success":true,"data":{"accessToken":"late"}})",
                                     .body_delay = std::chrono::seconds(5)});
  HttpClient slow_body = quick(std::chrono::milliseconds(700));
  auto body = login(a, slow_body);
  ASSERT_FALSE(body);
  EXPECT_TRUE(body.error().display().starts_with(
      "http error: request or response body error for url (" + url + "): "))
      << body.error().display();
}

TEST_F(ApiClientTest, ServerIsVerifiedAgainstTheConfiguredRoots) {
  {
    // Without SSL_CERT_FILE, the fake backend's CA is not among the roots, so verification fails
    // before the login is sent.
    ScopedEnv none("SSL_CERT_FILE", std::nullopt);
    HttpClient client = plain();
    auto r = login(api(), client);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().display().starts_with("http error: error sending request for url ("))
        << r.error().display();
  }
  {
    // A hashed directory of roots, as SSL_CERT_DIR names one.
    const std::string dir = test::make_temp_dir("roots");
    // A length of -1 makes OpenSSL take the length of the NUL-terminated PEM text.
    crypto::BioPtr bio(BIO_new_mem_buf(backend.ca().cert_pem.data(), -1));
    X509* ca = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    char name[16];
    // In a hashed directory, OpenSSL finds a root by file name: the subject hash as eight hex
    // digits plus ".0".
    std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(ca));
    X509_free(ca);
    std::ofstream(dir + "/" + name) << backend.ca().cert_pem;
    ScopedEnv no_file("SSL_CERT_FILE", std::nullopt);
    ScopedEnv with_dir("SSL_CERT_DIR", dir);
    HttpClient client = plain();
    EXPECT_TRUE(login(api(), client).has_value());
  }
  {
    // A roots file that does not exist fails when the client is built, not later on a request.
    ScopedEnv missing("SSL_CERT_FILE", "/nonexistent/roots.pem");
    auto client = build_http_client();
    ASSERT_FALSE(client);
    EXPECT_TRUE(client.error().display().starts_with("http error: builder error: "));
  }
}

TEST_F(ApiClientTest, ProxyVariablesAreHonoured) {
  // A closed port used as a proxy makes every proxied request fail. So a success shows the proxy
  // was bypassed.
  const std::string dead_proxy = "http://127.0.0.1:" + std::to_string(closed_port());
  // Each of the four names, upper or lower case, must route HTTPS through the proxy.
  for (const char* variable : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
    SCOPED_TRACE(variable);
    ScopedEnv proxy(variable, dead_proxy);
    HttpClient through_proxy = plain();
    auto r = login(api(), through_proxy);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().display().starts_with("http error: error sending request"));
    for (const char* exempt : {"NO_PROXY", "no_proxy"}) {
      ScopedEnv no_proxy(exempt, "127.0.0.1");
      HttpClient direct = plain();
      EXPECT_TRUE(login(api(), direct).has_value()) << exempt;
    }
  }
  // A proxy for plain HTTP does not apply to HTTPS.
  ScopedEnv http_only("HTTP_PROXY", dead_proxy);
  // With only HTTP_PROXY set, the HTTPS sign-in goes direct and succeeds.
  HttpClient client = plain();
  EXPECT_TRUE(login(api(), client).has_value());
}

// A proxy URL libcurl refuses is quoted in its complaint, which becomes the error a sign-in shows
// in the window: the proxy's password must not be in it.
TEST_F(ApiClientTest, AProxyPasswordIsInNoErrorText) {
  // For each proxy URL that libcurl refuses, both error texts must quote libcurl's complaint and
  // leave out the password. No request reaches the backend.
  for (const auto& c : test::refused_proxies()) {
    ScopedEnv proxy("HTTPS_PROXY", c.proxy);
    HttpClient client = plain();
    auto r = login(api(), client);
    ASSERT_FALSE(r) << c.proxy;
    for (const std::string& text : {r.error().display(), r.error().debug()}) {
      EXPECT_EQ(text.find(test::kProxyPassword), std::string::npos) << text;
      EXPECT_NE(text.find(c.complaint), std::string::npos) << text;
    }
  }
  EXPECT_TRUE(backend.requests().empty());
}

TEST_F(ApiClientTest, TokenThatWouldSplitTheHeaderIsRefused) {
  HttpClient client = plain();
  // The CR LF in the token would start a new header line. The request must fail as a builder
  // error, and neither error text may hold any part of the token.
  auto r = run(api().quick_support_code(client, "tok\r\nX-Injected: 1", "dev"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().display().starts_with("http error: builder error for url ("));
  EXPECT_EQ(r.error().display().find("tok"), std::string::npos);
  EXPECT_EQ(r.error().debug().find("tok"), std::string::npos);
  EXPECT_TRUE(backend.requests().empty());
}

TEST_F(ApiClientTest, WaitingForTheNetworkHoldsNoTaskWorker) {
  // A runtime with one worker: if the pending sign-in blocked it, the second task could not run
  // within its 2 s wait.
  runtime::Runtime one_worker(1, 1);
  const ApiClient a(AgentConfig{backend.base_url(), "0.2.6", 30}, store);
  // The 3 s delay keeps the sign-in pending while the other task runs.
  backend.script("/api/auth/login", {.body = R"({"success":true,"data":{"accessToken":"slow"}})",
                                     .delay = std::chrono::seconds(3)});
  HttpClient client = plain();
  auto pending = asio::co_spawn(one_worker.executor(), a.login(client, "u", "p"), asio::use_future);
  // The only worker stays free for other tasks while the request waits.
  auto other = asio::co_spawn(
      one_worker.executor(), []() -> awaitable<int> { co_return 7; }, asio::use_future);
  ASSERT_EQ(other.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  EXPECT_EQ(other.get(), 7);
  // Checked after the other task finished, this shows it ran while the request was still waiting,
  // not after it.
  EXPECT_NE(pending.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(pending.get().value().access_token, "slow");
}

}  // namespace
}  // namespace quorin_agent::backend
