// Backend requests wait on the runtime's reactor, never on its blocking pool: a backend that
// never answers holds no thread a screen grab needs, a request's time limit counts from its own
// start, and a request whose task is cancelled or dropped ends at once, also in the middle of a
// name lookup that hangs.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "backend/api_client.h"
#include "fixtures/backend_env.h"
#include "fixtures/fake_backend.h"
#include "fixtures/session_harness.h"
#include "fixtures/test_pki.h"
#include "media/capture/x11.h"
#include "runtime/select.h"
#include "support/test_support.h"

namespace quorin_agent::backend {
namespace {

using namespace std::chrono_literals;
using test::wait_until;

constexpr const char* kLogin = "/api/auth/login";
constexpr const char* kHeartbeat = "/api/agent/heartbeat";

// Every thread of a pool held by a job of its own until `release`.
class BusyPool {
 public:
  BusyPool(asio::any_io_executor pool, int threads) {
    for (int i = 0; i < threads; ++i) {
      asio::post(pool, [state = state_] {
        ++state->started;
        state->gate.wait();
      });
    }
  }
  ~BusyPool() { release(); }
  BusyPool(const BusyPool&) = delete;
  BusyPool& operator=(const BusyPool&) = delete;

  int started() const { return state_->started; }
  void release() {
    if (!released_) state_->open.set_value();
    released_ = true;
  }

 private:
  struct State {
    std::promise<void> open;
    std::shared_future<void> gate = open.get_future().share();
    std::atomic<int> started{0};
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  bool released_ = false;
};

// The milliseconds of curl's "Operation timed out after N milliseconds ...", or -1.
long timed_out_after_ms(const std::string& text) {
  constexpr std::string_view kMarker = "Operation timed out after ";
  const auto at = text.find(kMarker);
  if (at == std::string::npos) return -1;
  return std::strtol(text.c_str() + at + kMarker.size(), nullptr, 10);
}

// A sign-in on a plain client of its own.
awaitable<Result<LoginResponse>> sign_in(const ApiClient& api) {
  auto client = build_http_client();
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto login = api.login(*client, "user@example.com", "correct horse");
  co_return co_await std::move(login);
}

// Completes once `count` requests to `path` have reached the backend.
awaitable<void> arrived(const test::FakeBackend& backend, const char* path, std::size_t count) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (backend.requests_to(path).size() < count) {
    timer.expires_after(10ms);
    co_await timer.async_wait(use_awaitable);
  }
}

awaitable<Result<media::capture::CapturedFrame>> grab_once(
    media::capture::ScreenCapturer& capturer) {
  auto start = capturer.start({});
  auto started = co_await std::move(start);
  if (!started) co_return std::unexpected(std::move(started.error()));
  auto frame = capturer.capture_frame();
  co_return co_await std::move(frame);
}

class BackendIsolationTest : public ::testing::Test {
 protected:
  void store_identity() {
    const auto issued = test::issue_client_cert(backend.ca(), test::KeyKind::Ec, "device-1");
    ASSERT_TRUE(store->set_string(KeyName::agent_cert, issued.cert_pem).has_value());
    ASSERT_TRUE(store->set_string(KeyName::agent_cert_key, issued.key_pem).has_value());
  }
  std::string url(const char* path) const { return backend.base_url() + path; }
  // The heartbeat or the sign-in, as `path` says.
  Result<void> send(HttpClient& client, std::string_view path) {
    if (path == kHeartbeat) {
      const HeartbeatRequest request{"device-1", "0.2.6", "online", {1.5f, 2.5f, 3}};
      auto reply = test::block_on(rt, api.heartbeat(client, request));
      if (!reply) return std::unexpected(std::move(reply.error()));
      return {};
    }
    auto reply = test::block_on(rt, api.login(client, "user@example.com", "correct horse"));
    if (!reply) return std::unexpected(std::move(reply.error()));
    return {};
  }

  test::EmptiedKeyStore emptied_;
  test::FakeBackend backend;
  test::BackendEnv env_{backend.ca_file()};
  std::shared_ptr<OsKeyStore> store = std::make_shared<OsKeyStore>();
  const ApiClient api{AgentConfig{backend.base_url(), "0.2.6", 30}, store};
  // As in the agent: a worker per hardware thread and a blocking pool of four.
  runtime::Runtime rt;
};

TEST_F(BackendIsolationTest, ScreenGrabIsNotHeldUpByRequestsThatNeverEnd) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under scripts/with-desktop";
  backend.hang(kLogin);
  constexpr std::size_t kHung = 8;
  std::vector<std::future<Result<LoginResponse>>> hung;
  for (std::size_t i = 0; i < kHung; ++i) {
    hung.push_back(asio::co_spawn(rt.executor(), sign_in(api), asio::use_future));
  }
  // All of them are out at once: none waits for a thread.
  EXPECT_TRUE(wait_until([&] { return backend.requests_to(kLogin).size() == kHung; }))
      << backend.requests_to(kLogin).size() << " requests reached the backend";

  auto capturer = media::capture::X11Capturer::create(rt.blocking_executor());
  auto grab = asio::co_spawn(rt.executor(), grab_once(*capturer), asio::use_future);
  EXPECT_EQ(grab.wait_for(5s), std::future_status::ready) << "the grab waited behind the requests";
  auto frame = grab.get();
  ASSERT_TRUE(frame) << frame.error().display();
  EXPECT_GT(frame->width, 0u);
  EXPECT_EQ(frame->data.size(), std::size_t{frame->stride} * frame->height);
  for (auto& request : hung) {
    EXPECT_EQ(request.wait_for(0s), std::future_status::timeout) << "still waiting for a reply";
  }
}

TEST_F(BackendIsolationTest, MutualTlsTimeLimitCountsFromTheRequestsOwnStart) {
  store_identity();
  backend.hang(kHeartbeat);
  auto client = build_mtls_client(*store);
  ASSERT_TRUE(client.has_value()) << client.error().display();
  BusyPool busy(rt.blocking_executor(), 4);
  ASSERT_TRUE(wait_until([&] { return busy.started() == 4; }));

  const HeartbeatRequest request{"device-1", "0.2.6", "online", {1.5f, 2.5f, 3}};
  auto beat = asio::co_spawn(rt.executor(), api.heartbeat(*client, request), asio::use_future);
  // Sent at once although no pool thread is free...
  EXPECT_TRUE(wait_until([&] { return backend.requests_to(kHeartbeat).size() == 1; }));
  // ...and over, by its own limit, while the pool is still busy.
  EXPECT_EQ(beat.wait_for(40s), std::future_status::ready) << "the request waited for a thread";
  busy.release();
  const auto reply = beat.get();
  ASSERT_FALSE(reply.has_value());
  const std::string text = reply.error().display();
  EXPECT_TRUE(text.starts_with("http error: error sending request for url (" + url(kHeartbeat) +
                               "): Operation timed out after "))
      << text;
  EXPECT_GE(timed_out_after_ms(text), 15000) << text;
  EXPECT_EQ(backend.requests_to(kHeartbeat).size(), 1u);
}

TEST_F(BackendIsolationTest, SilentBackendEndsInTheTimeLimitError) {
  store_identity();
  auto mtls = mtls_client_options(*store);
  ASSERT_TRUE(mtls.has_value()) << mtls.error().display();
  struct Case {
    const char* name;
    HttpClientOptions options;
    const char* path;
  };
  const Case cases[] = {
      {"plain", http_client_options(), kLogin},
      {"mutual TLS", *mtls, kHeartbeat},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend.hang(c.path);
    HttpClientOptions options = c.options;
    options.timeout = 1s;
    auto client = HttpClient::build(options).value();
    const auto reply = send(client, c.path);
    ASSERT_FALSE(reply.has_value());
    const std::string text = reply.error().display();
    EXPECT_TRUE(text.starts_with("http error: error sending request for url (" + url(c.path) +
                                 "): Operation timed out after "))
        << text;
    EXPECT_GE(timed_out_after_ms(text), 1000) << text;
    EXPECT_EQ(backend.requests_to(c.path).size(), 1u);  // it got there and was never answered
  }
}

TEST_F(BackendIsolationTest, CancelledRequestEndsAtOnceAndItsClientServesTheNext) {
  backend.hang(kLogin);
  auto client = build_http_client().value();
  // The request is cancelled once the backend holds it.
  auto race = [&]() -> awaitable<bool> {
    auto request = api.login(client, "user@example.com", "correct horse");
    auto held = arrived(backend, kLogin, 1);
    const auto winner = co_await runtime::select(std::move(request), std::move(held));
    co_return winner.index() == 1;
  };
  // The losing request ends with the race, not at its 30 s limit.
  EXPECT_TRUE(test::block_on(rt, race(), 10s));
  EXPECT_EQ(backend.requests_to(kLogin).size(), 1u);

  auto next = test::block_on(rt, api.quick_support_code(client, "unknown-token", "device-1"));
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error().display(),
            AgentError::backend(401, "missing or invalid access token").display());
}

TEST_F(BackendIsolationTest, RuntimeGoesAwayPromptlyWithRequestsInFlight) {
  backend.hang(kLogin);
  auto own = std::make_unique<runtime::Runtime>(2, 4);
  for (int i = 0; i < 4; ++i) asio::co_spawn(own->executor(), sign_in(api), asio::detached);
  ASSERT_TRUE(wait_until([&] { return backend.requests_to(kLogin).size() == 4; }));
  // Its tasks are dropped with it; curl lets go of each transfer before the handles go.
  auto ending = std::async(std::launch::async, [&own] { own.reset(); });
  EXPECT_EQ(ending.wait_for(5s), std::future_status::ready);
  ending.get();

  auto client = build_http_client().value();
  auto next = test::block_on(rt, api.quick_support_code(client, "unknown-token", "device-1"));
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error().status(), 401);
}

// The probe's line "NAME=value", or "".
std::string probe_line(const std::string& out, const std::string& name) {
  const auto at = out.find(name + "=");
  if (at == std::string::npos) return {};
  const auto begin = at + name.size() + 1;
  return out.substr(begin, out.find('\n', begin) - begin);
}

// A name lookup that hangs for 60 s (in a probe process whose getaddrinfo is slowed for one name)
// holds no runtime worker: the request ends by its time limit of 1 s, by a cancelled wait or with
// its runtime, and curl's resolver thread is left to finish by itself. Nothing may wait for it,
// neither the request nor any teardown: the runtime's (timed by the probe) or the process's own
// at exit (the probe is stopped long before the lookup would end).
TEST(HungNameLookupTest, RequestEndsWithoutWaitingForTheLookup) {
  const std::string probe = std::string(QUORIN_BUILD_DIR) + "/tests/slow_lookup_probe";
  const std::string host = "slow-lookup.test";
  struct Case {
    const char* mode;
    std::string outcome;  // how the probe's outcome begins
  };
  const Case cases[] = {
      {"limit", "http error: error sending request for url (https://" + host +
                    ":9/api/auth/login): Resolving timed out after "},
      {"cancel", "cancelled"},
      {"drop", "dropped"},
  };
  const std::string dir = test::make_temp_dir("slow-lookup");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const std::string started = dir + "/" + c.mode + "-started";
    test::ProcessOptions options;
    options.timeout = 30s;
    options.env = {{"LD_PRELOAD", QUORIN_SLOW_RESOLVER},
                   {"QUORIN_SLOW_RESOLVE_HOST", host},
                   {"QUORIN_SLOW_RESOLVE_SECONDS", "60"},
                   {"QUORIN_SLOW_RESOLVE_STARTED", started}};
    for (const char* proxy : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
      options.env[proxy] = std::nullopt;
    }
    const auto result = test::run_process({probe, c.mode}, options);
    ASSERT_FALSE(result.timed_out) << "the probe was still running after 30 s: something waited "
                                      "for the lookup\n"
                                   << result.out << result.err;
    ASSERT_TRUE(result.exited && result.exit_code == 0) << result.out << result.err;
    EXPECT_TRUE(std::filesystem::exists(started)) << "the lookup never began";
    const std::string outcome = probe_line(result.out, "outcome");
    EXPECT_TRUE(outcome.starts_with(c.outcome)) << outcome;
    const long elapsed_ms = std::strtol(probe_line(result.out, "elapsed_ms").c_str(), nullptr, 10);
    EXPECT_LT(elapsed_ms, 10000) << "the request waited for the lookup";
  }
}

}  // namespace
}  // namespace quorin_agent::backend