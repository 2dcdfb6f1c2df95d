// The heartbeat against the fake backend over mutual TLS, with the desktop's key store: turns,
// back-off, the re-pair answer and certificate rotation. The clock and the pauses are the test's,
// so no test waits for real minutes.
#include "backend/heartbeat.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/tcp.hpp>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>

#include "crypto/csr.h"
#include "crypto/ed25519.h"
#include "fixtures/backend_env.h"
#include "fixtures/captured_log.h"
#include "fixtures/fake_backend.h"
#include "json/value.h"
#include "runtime/event.h"
#include "runtime/join_handle.h"
#include "support/test_support.h"

namespace quorin_agent::backend {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;
using test::CapturedLog;
using test::ScopedEnv;
using test::ScriptedReply;

// The desktop's key store, with chosen writes failing.
class FaultyStore final : public KeyStore {
 public:
  // The `nth` write (counted from 1) of `name` from now on fails.
  void fail_write(KeyName name, int nth) {
    // Holds the lock so that a write on another thread cannot move the count between reading it
    // and recording the target.
    std::lock_guard lock(mutex_);
    // Stores an absolute write number, not a relative one: after 2 writes of `name`, `nth` = 1
    // marks write 3 to fail.
    failing_[name].push_back(writes_[name] + nth);
  }
  // Every call counts as a write of `name`, failed ones included. A write whose number was marked
  // fails before the real store is touched, so the stored value stays as it was.
  Result<void> set(KeyName name, std::span<const std::uint8_t> value) override {
    {
      std::lock_guard lock(mutex_);
      // Counted under the lock; the lock is released before the real write, so the desktop store
      // is never called while holding it.
      const int n = ++writes_[name];
      auto& failing = failing_[name];
      // Erasing the number makes each marked write fail once; the next write of the same name goes
      // through.
      if (std::erase(failing, n) > 0) {
        return std::unexpected(AgentError::key_store("set secret: injected failure"));
      }
    }
    return real_.set(name, value);
  }
  // Reads and deletes are never made to fail; they go straight to the desktop store.
  Result<std::optional<Bytes>> get(KeyName name) override { return real_.get(name); }
  Result<void> delete_(KeyName name) override { return real_.delete_(name); }

 private:
  // Every value that is actually written lives here; the wrapper only decides whether a write
  // reaches it.
  OsKeyStore real_;
  std::mutex mutex_;
  // Running count of set calls per slot since the store was made, which fail_write adds to.
  std::map<KeyName, int> writes_;
  // Absolute write numbers still due to fail, per slot.
  std::map<KeyName, std::vector<int>> failing_;
};

// The task's pauses: each one is recorded and lasts until the test releases it.
struct Pacer {
  // Guards `delays` and `gates`, which the task's thread appends to and the test's thread reads.
  std::mutex mutex;
  // Notified each time a pause begins, so a waiting test sees the new entry.
  std::condition_variable changed;
  // The seconds each pause asked for, in order; only recorded, never waited out.
  std::vector<std::uint64_t> delays;
  // One gate per pause, in the same order as `delays`; a pause ends only when its gate is set.
  std::vector<std::shared_ptr<runtime::Event>> gates;

  // Waits until `n` pauses have begun; false after 20 s.
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    // The predicate makes the wait immune to spurious wakeups and to pauses that began before the
    // call.
    return changed.wait_for(lock, 20s, [&] { return delays.size() >= n; });
  }
  void release() {
    std::lock_guard lock(mutex);
    // Opens only the newest pause, so call it after wait_for has seen that pause begin.
    gates.back()->set();
  }
  // Lets pauses pass one after the other until `n` have begun.
  bool run_until(std::size_t n) {
    // For n = 3: wait for pause 1, release it, wait for pause 2, release it, then wait for pause
    // 3. The last pause is left closed, which holds the task still while the test inspects it.
    for (std::size_t i = 1; i < n; ++i) {
      if (!wait_for(i)) return false;
      release();
    }
    return wait_for(n);
  }
  // Returns a copy, so the caller can compare it while the task keeps adding pauses.
  std::vector<std::uint64_t> seen() {
    std::lock_guard lock(mutex);
    return delays;
  }
};

// Stands in for the task's sleep: the requested seconds are recorded and the coroutine then waits
// on its own gate rather than on a timer.
awaitable<void> paced_sleep(std::shared_ptr<Pacer> pacer, std::uint64_t seconds) {
  // A fresh gate per pause, so releasing one pause never lets a later pause pass.
  auto gate = std::make_shared<runtime::Event>();
  {
    std::lock_guard lock(pacer->mutex);
    pacer->delays.push_back(seconds);
    pacer->gates.push_back(gate);
  }
  // Notified after the lock is dropped; the entry is already in place, so a waiter that wakes
  // finds it.
  pacer->changed.notify_all();
  co_await gate->wait();
}

// One issued client identity; `not_after` is read back as seconds since the epoch to set the test
// clock relative to the end of the certificate.
struct Identity {
  std::string cert_pem;
  std::string key_pem;
  std::string fingerprint;
  std::int64_t not_after = 0;
};

// Gives an absent slot a visible text, so a missing value shows in a failed comparison instead of
// looking like an empty one.
std::string text_of(const std::optional<Bytes>& bytes) {
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("(none)");
}

// commonName and the DNS name of a certificate request.
std::pair<std::string, std::string> request_names(const std::string& pem) {
  // Parses a PEM certificate request; if it cannot be parsed, the result is a pair of empty
  // strings.
  crypto::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  crypto::X509ReqPtr req(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
  if (!req) return {};
  // Zero-filled, so a request without a commonName yields an empty name.
  char cn[256] = {};
  X509_NAME_get_text_by_NID(X509_REQ_get_subject_name(req.get()), NID_commonName, cn, sizeof cn);
  std::string dns;
  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req.get());
  if (auto* names = static_cast<GENERAL_NAMES*>(
          X509V3_get_d2i(exts, NID_subject_alt_name, nullptr, nullptr))) {
    // A DNS name is taken only when the alternative names hold exactly one entry and that entry is
    // of DNS type; in any other case it stays empty.
    if (sk_GENERAL_NAME_num(names) == 1) {
      const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, 0);
      if (name->type == GEN_DNS) {
        dns.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)),
                   ASN1_STRING_length(name->d.dNSName));
      }
    }
    GENERAL_NAMES_free(names);
  }
  // The extension stack belongs to the caller, so it is freed together with its entries.
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  return {cn, dns};
}

// Reads a quoted log field: for `x fingerprint="ab" y` and name "fingerprint" it gives "ab". The
// leading space in the search keeps "xfingerprint=" from matching, and a missing field gives an
// empty string.
std::string field(const std::string& line, const std::string& name) {
  const auto start = line.find(" " + name + "=\"");
  if (start == std::string::npos) return {};
  // Skips the name plus three characters: the space, the equals sign and the opening quote.
  const auto from = start + name.size() + 3;
  return line.substr(from, line.find('"', from) - from);
}

class HeartbeatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The captured log is one shared instance, so lines from an earlier test are dropped first.
    log.clear();
    const std::string dir = test::make_temp_dir("proc");
    proc = {dir + "/stat", dir + "/meminfo", dir + "/uptime"};
    // Fixed cpu counters; the first heartbeat reports them as cpuUsage 25.0.
    std::ofstream(proc.stat) << "cpu  250 10 50 650 40 0 0 0 50 10\n";
    // The expected ramUsage of 60.0 matches (1000 − 400) / 1000 of these values, i.e. MemAvailable
    // is what counts, not MemFree.
    std::ofstream(proc.meminfo) << "MemTotal: 1000 kB\nMemFree: 100 kB\nMemAvailable: 400 kB\n";
    // Reported as uptimeSeconds 12345, the fraction dropped.
    std::ofstream(proc.uptime) << "12345.67 99.00\n";
  }
  // A client certificate of the backend's CA for a new key, made from the request the agent
  // itself would send.
  Identity issue(const std::string& device_id, std::chrono::seconds valid_for) {
    const auto key = crypto::generate_csr_key().value();
    const std::string csr = crypto::build_device_csr(key, device_id, device_id).value();
    const auto now = system_clock::now();
    std::string why;
    auto cert = test::sign_csr(backend.ca(), csr, {now - 1h, now + valid_for}, &why);
    EXPECT_TRUE(cert.has_value()) << why;
    // The fingerprint and notAfter are read from the signed certificate, so tests compare against
    // what the backend will see.
    return {*cert, key.pem(), test::cert_fingerprint(*cert), test::cert_not_after(*cert)};
  }
  // Writes the three slots the heartbeat reads (certificate, key, device id) through the faulty
  // store, so these writes count toward fail_write targets set later.
  Identity pair(const std::string& device_id, std::chrono::seconds valid_for = 24h * 365) {
    Identity identity = issue(device_id, valid_for);
    EXPECT_TRUE(store->set_string(KeyName::agent_cert, identity.cert_pem).has_value());
    EXPECT_TRUE(store->set_string(KeyName::agent_cert_key, identity.key_pem).has_value());
    EXPECT_TRUE(store->set_string(KeyName::device_id, device_id).has_value());
    return identity;
  }

  heartbeat::Environment env() {
    heartbeat::Environment e;
    e.key_store = store;
    e.proc = proc;
    // Captures the shared clock, so a clock->store made later by the test changes the time the
    // running task sees.
    e.now = [clock = clock] { return clock->load(); };
    // Every pause of the task goes through the fixture's pacer, so the task only moves on when the
    // test releases it.
    e.sleep = [pacer = pacer](std::uint64_t seconds) { return paced_sleep(pacer, seconds); };
    return e;
  }
  // The handle is kept so the task stays tied to the fixture's runtime for the whole test.
  void start() { task = runtime::spawn(rt.executor(), heartbeat::task(env())); }
  // The task on a runtime of its own, so that a row of a table ends with that runtime.
  std::shared_ptr<Pacer> start_on(runtime::Runtime& own) {
    auto own_pacer = std::make_shared<Pacer>();
    heartbeat::Environment e = env();
    e.sleep = [own_pacer](std::uint64_t seconds) { return paced_sleep(own_pacer, seconds); };
    runtime::spawn(own.executor(), heartbeat::task(std::move(e))).detach();
    return own_pacer;
  }
  // Reads the backend URL and other settings from the environment, so any ScopedEnv in effect at
  // the call applies.
  ApiClient api() { return ApiClient(AgentConfig::from_env(), store); }
  // Runs a single heartbeat turn without the loop, so no pause is recorded.
  Result<void> turn(const ApiClient& client_api, const std::string& device_id) {
    return test::block_on(rt, heartbeat::beat_once(client_api, device_id, env()));
  }

  std::vector<test::RecordedRequest> heartbeats() {
    return backend.requests_to("/api/agent/heartbeat");
  }
  std::vector<test::RecordedRequest> refreshes() {
    return backend.requests_to("/api/agent/cert/refresh");
  }
  // Fails the test through value() if the store itself reports an error; an empty slot gives
  // "(none)".
  std::string stored(KeyName name) { return text_of(store->get(name).value()); }

  CapturedLog& log = CapturedLog::instance();
  test::EmptiedKeyStore emptied_;
  // Declared before the members that take its CA file and URL, since members are built in
  // declaration order.
  test::FakeBackend backend;
  test::BackendEnv backend_env_{backend.ca_file()};
  // Points the agent at the fake backend; a test may override it with a ScopedEnv of its own.
  ScopedEnv base_url_{"QUORIN_API_BASE_URL", backend.base_url()};
  // The pause after a successful turn; failures start their back-off from twice this value.
  ScopedEnv secs_{"QUORIN_HEARTBEAT_SECS", "30"};
  heartbeat::ProcFiles proc;
  std::shared_ptr<FaultyStore> store = std::make_shared<FaultyStore>();
  std::shared_ptr<Pacer> pacer = std::make_shared<Pacer>();
  // Shared with every environment made by env(), so all copies read the same time.
  std::shared_ptr<std::atomic<system_clock::time_point>> clock =
      std::make_shared<std::atomic<system_clock::time_point>>(system_clock::now());
  runtime::Runtime rt{2, 2};
  std::optional<runtime::JoinHandle<void>> task;
};

// Each row pairs fully, then deletes or corrupts only the device id: the task must end before any
// request and before any pause.
TEST_F(HeartbeatTest, WithoutAPairingTheTaskEndsWithOneWarning) {
  struct Case {
    const char* name;
    std::optional<std::string> device_id;  // raw bytes, or nothing stored
    std::string expected;
  };
  const Case cases[] = {
      {"never paired", std::nullopt,
       "WARN heartbeat task exited (agent likely not paired yet) error=not paired \u2014 call "
       "`pair_device` first"},
      {"unreadable device id", std::string("dev-\xff"),
       "WARN heartbeat task exited (agent likely not paired yet) error=key store error: "
       "non-utf8 in slot device_id: invalid utf-8 sequence of 1 bytes from index 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    pair("dev-1");
    if (c.device_id) {
      // 0xff is not valid UTF-8; it sits at index 4 of the stored bytes, as the expected message
      // says.
      const Bytes bytes(c.device_id->begin(), c.device_id->end());
      ASSERT_TRUE(store->set(KeyName::device_id, bytes).has_value());
    } else {
      ASSERT_TRUE(store->delete_(KeyName::device_id).has_value());
    }
    // The task returns on its own; the 20 s bound only stops a task that would loop forever.
    test::block_on(rt, heartbeat::task(env()), 20s);
    EXPECT_EQ(log.lines(), std::vector<std::string>{c.expected});
    EXPECT_TRUE(backend.requests().empty());
    EXPECT_TRUE(pacer->seen().empty());
  }
}

TEST_F(HeartbeatTest, APairedAgentReportsItsMetricsOverItsClientCertificate) {
  const Identity identity = pair("dev-1");
  start();
  // The first pause begins only after the first heartbeat has been answered, so the request and
  // the log can be checked from here on.
  ASSERT_TRUE(pacer->wait_for(1));
  // Success is followed by the configured 30 s.
  EXPECT_EQ(pacer->seen(), std::vector<std::uint64_t>{30});

  const auto seen = heartbeats();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, R"({"deviceId":"dev-1","agentVersion":"0.2.6","status":"online",)"
                          R"("metrics":{"cpuUsage":25.0,"ramUsage":60.0,"uptimeSeconds":12345}})");
  // The request was made over mutual TLS with the certificate that was paired.
  EXPECT_EQ(seen[0].client_cert_fingerprint, identity.fingerprint);
  EXPECT_EQ(seen[0].header("User-Agent"), "quorin-agent/0.2.6 (mtls)");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_TRUE(refreshes().empty());

  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("INFO heartbeat ok server_time=\"")) << lines[0];
  EXPECT_TRUE(field(lines[0], "server_time").ends_with("Z")) << lines[0];

  // Releasing the first pause starts the second turn, which again pauses for 30.
  pacer->release();
  ASSERT_TRUE(pacer->wait_for(2));
  EXPECT_EQ(pacer->seen(), (std::vector<std::uint64_t>{30, 30}));
  EXPECT_EQ(heartbeats().size(), 2u);
}

TEST_F(HeartbeatTest, BacksOffWhileTheBackendIsUnreachable) {
  std::uint16_t closed;
  {
    // Binding port 0 takes a free port; the acceptor closes at the end of the block, so
    // connections to that port are refused.
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    closed = acceptor.local_endpoint().port();
  }
  ScopedEnv unreachable("QUORIN_API_BASE_URL", "https://127.0.0.1:" + std::to_string(closed));
  pair("dev-1");
  start();
  // Back-off starts at twice the 30 s interval and doubles with each failure until it is capped at
  // 300: 60, 120, 240, 300, 300.
  ASSERT_TRUE(pacer->run_until(5));
  EXPECT_EQ(pacer->seen(), (std::vector<std::uint64_t>{60, 120, 240, 300, 300}));
  const auto warnings = log.matching("heartbeat failed; backing off");
  ASSERT_EQ(warnings.size(), 5u);
  for (const auto& line : warnings) {
    EXPECT_TRUE(line.starts_with("WARN heartbeat failed; backing off err=Http(")) << line;
  }
  EXPECT_TRUE(log.matching("heartbeat ok").empty());
}

TEST_F(HeartbeatTest, AnUnreadableRootsFileFailsEachTurnBeforeAnyRequest) {
  pair("dev-1");
  ScopedEnv missing("SSL_CERT_FILE", "/nonexistent/roots.pem");
  // Two turns, to show that the roots file is read afresh each time and fails each time, before
  // any request leaves.
  for (int i = 0; i < 2; ++i) {
    auto r = turn(api(), "dev-1");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().display().starts_with(
        R"(http error: builder error: cannot read SSL_CERT_FILE "/nonexistent/roots.pem": )"))
        << r.error().display();
  }
  EXPECT_TRUE(backend.requests().empty());
}

TEST_F(HeartbeatTest, PausesFollowTheOutcomeOfEachTurn) {
  struct Case {
    const char* secs;
    // Outcomes are queued in order; each turn takes the next scripted reply.
    std::string outcomes;  // F: the backend answers 503, S: it accepts
    std::vector<std::uint64_t> pauses;
  };
  // With 30: 60, 120, 240, and a success returns to 30, the next failure to 60 again. With 1000:
  // twice that would be 2000, capped at 300. With 0: every pause is 0, as doubling 0 stays 0.
  const Case cases[] = {
      {"30", "FFFSF", {60, 120, 240, 30, 60}},
      {"30", "FFFFFFS", {60, 120, 240, 300, 300, 300, 30}},
      {"1000", "FS", {300, 1000}},
      {"0", "FFSF", {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.secs) + " " + c.outcomes);
    ScopedEnv secs("QUORIN_HEARTBEAT_SECS", c.secs);
    // Declared inside the loop, so the row's detached task ends when the row's scope closes.
    runtime::Runtime own{2, 2};
    for (char outcome : c.outcomes) {
      backend.script("/api/agent/heartbeat",
                     outcome == 'F'
                         ? ScriptedReply{503, "<html>maintenance</html>"}
                         : ScriptedReply{200, R"({"success":true,"data":{)"
                                              R"("serverTime":"t","requireRepair":false}})"});
    }
    pair("dev-1");
    const auto own_pacer = start_on(own);
    // One pause per scripted outcome; the task is left held in the last one.
    ASSERT_TRUE(own_pacer->run_until(c.pauses.size()));
    EXPECT_EQ(own_pacer->seen(), c.pauses);
    const auto warnings = log.matching("heartbeat failed; backing off");
    ASSERT_FALSE(warnings.empty());
    // The 503 body is carried as the error's message.
    EXPECT_EQ(warnings.back(),
              "WARN heartbeat failed; backing off err=Backend { status: 503, message: "
              "\"<html>maintenance</html>\" }");
    log.clear();
  }
}

TEST_F(HeartbeatTest, ARequestToRepairFailsTheTurnAndKeepsThePairing) {
  const Identity identity = pair("dev-1");
  backend.script("/api/agent/heartbeat",
                 {200, R"({"success":true,"data":{"serverTime":"t","requireRepair":true}})"});
  start();
  ASSERT_TRUE(pacer->wait_for(1));
  // A reply of 200 that asks for re-pairing is turned into a failed turn with status 401, so it
  // backs off like any failure.
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "ERROR backend asked the agent to re-pair (cert revoked or device deleted)",
                "WARN heartbeat failed; backing off err=Backend { status: 401, message: "
                "\"require_repair\" }"}));
  EXPECT_EQ(pacer->seen(), std::vector<std::uint64_t>{60});
  // Nothing is rotated and none of the three slots is cleared.
  EXPECT_TRUE(refreshes().empty());
  EXPECT_EQ(stored(KeyName::device_id), "dev-1");
  EXPECT_EQ(stored(KeyName::agent_cert), identity.cert_pem);
  EXPECT_EQ(stored(KeyName::agent_cert_key), identity.key_pem);

  // The loop goes on with the same pairing.
  pacer->release();
  ASSERT_TRUE(pacer->wait_for(2));
  // The scripted reply is used up, so the second turn is accepted and followed by the normal 30.
  EXPECT_EQ(pacer->seen(), (std::vector<std::uint64_t>{60, 30}));
  EXPECT_EQ(heartbeats().back().client_cert_fingerprint, identity.fingerprint);
}

TEST_F(HeartbeatTest, RotatesWhenThirtyOrFewerWholeDaysRemain) {
  struct Case {
    const char* name;
    // Negative values put "now" after notAfter.
    std::chrono::milliseconds before_end;  // how long before notAfter "now" is
    std::optional<int> days_remaining;     // nullopt: not due
  };
  // Remaining time is cut to whole days toward zero: 31 days less 500 ms gives 30, 30 days 23
  // hours gives 30, minus 12 hours gives 0, minus 5 days 1 hour gives -5. Rotation happens when
  // the result is 30 or fewer.
  const Case cases[] = {
      {"31 days", 31 * 24h, std::nullopt},
      {"half a second under 31 days", 31 * 24h - 500ms, 30},
      {"30 days 23 hours", 30 * 24h + 23h, 30},
      {"expired 12 hours ago", -12h, 0},
      {"expired 5 days 1 hour ago", -(5 * 24h + 1h), -5},
  };
  // One client for all rows: it must pick up the certificate stored by a later pair() or rotation
  // rather than keep the first.
  const ApiClient client_api = api();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    backend.clear_requests();
    // A 60-day certificate issued at the real time; only the clock given to the turn is moved.
    const Identity old = pair("dev-1", 24h * 60);
    // The test clock is set relative to notAfter, so the days computed by the turn do not depend
    // on when the test runs.
    clock->store(system_clock::time_point(std::chrono::seconds(old.not_after)) - c.before_end);

    ASSERT_TRUE(turn(client_api, "dev-1").has_value());
    ASSERT_EQ(heartbeats().size(), 1u);
    if (!c.days_remaining) {
      EXPECT_TRUE(refreshes().empty());
      EXPECT_EQ(log.lines().size(), 1u);  // "heartbeat ok" alone
      EXPECT_EQ(stored(KeyName::agent_cert), old.cert_pem);
      EXPECT_EQ(stored(KeyName::agent_cert_key), old.key_pem);
      continue;
    }
    const auto refresh = refreshes();
    ASSERT_EQ(refresh.size(), 1u);
    // The refresh is authenticated with the certificate about to be replaced.
    EXPECT_EQ(refresh[0].client_cert_fingerprint, old.fingerprint);
    const auto body = json::parse(refresh[0].body).value();
    const json::Object& members = *body.object();
    // The body holds exactly two members, deviceId then csrPem, in that order.
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members[0].first, "deviceId");
    EXPECT_EQ(*members[0].second.string(), "dev-1");
    EXPECT_EQ(members[1].first, "csrPem");
    // The new request names the device as commonName "quorin-agent-<id>" and DNS name
    // "agent.<id>.local".
    EXPECT_EQ(request_names(*members[1].second.string()),
              std::make_pair(std::string("quorin-agent-dev-1"), std::string("agent.dev-1.local")));

    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_TRUE(lines[0].starts_with("INFO heartbeat ok")) << lines[0];
    EXPECT_EQ(lines[1], "INFO cert refresh threshold reached; rotating days_remaining=" +
                            std::to_string(*c.days_remaining) + " device_id=\"dev-1\"");
    EXPECT_TRUE(lines[2].starts_with("INFO cert rotated successfully expires_at=\"")) << lines[2];
    EXPECT_EQ(lines[3], "INFO mTLS cert rotated");

    // The new pair is stored, belongs together, and is presented from the next turn.
    const std::string renewed = stored(KeyName::agent_cert);
    EXPECT_NE(renewed, old.cert_pem);
    EXPECT_NE(stored(KeyName::agent_cert_key), old.key_pem);
    // The fingerprint logged at rotation is that of the certificate now stored.
    EXPECT_EQ(field(lines[2], "fingerprint"), test::cert_fingerprint(renewed));
    ASSERT_TRUE(turn(client_api, "dev-1").has_value());
    EXPECT_EQ(heartbeats().back().client_cert_fingerprint, test::cert_fingerprint(renewed));
    EXPECT_EQ(refreshes().size(), 1u);  // the renewed certificate is far from its end
  }
}

TEST_F(HeartbeatTest, AFailedWriteLeavesTheOldPairInPlace) {
  struct Case {
    const char* name;
    // Pairs of slot and write number, counted from the moment the pair was stored.
    std::vector<std::pair<KeyName, int>> failing_writes;
    std::string error;
  };
  const Case cases[] = {
      {"key write",
       {{KeyName::agent_cert_key, 1}},
       "key store error: set secret: injected failure"},
      {"certificate write",
       {{KeyName::agent_cert, 1}},
       "key store error: set secret: injected failure"},
  };
  const ApiClient client_api = api();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    backend.clear_requests();
    // A 10-day certificate, so the first turn is due to rotate.
    const Identity old = pair("dev-1", 24h * 10);
    // Marked after pair(), so pairing's own writes are not counted and write 1 is the first write
    // made during rotation.
    for (const auto& [name, nth] : c.failing_writes) store->fail_write(name, nth);

    ASSERT_TRUE(turn(client_api, "dev-1").has_value());  // a failed rotation does not fail it
    // The refresh was sent and answered; only storing its result failed.
    EXPECT_EQ(refreshes().size(), 1u);
    EXPECT_EQ(
        log.matching("WARN cert refresh check failed (non-fatal)"),
        std::vector<std::string>{"WARN cert refresh check failed (non-fatal) error=" + c.error});
    EXPECT_TRUE(log.matching("rotated").empty());
    EXPECT_EQ(stored(KeyName::agent_cert), old.cert_pem);
    EXPECT_EQ(stored(KeyName::agent_cert_key), old.key_pem);

    // The pair still works; the next turn rotates again.
    ASSERT_TRUE(turn(client_api, "dev-1").has_value());
    EXPECT_EQ(heartbeats().back().client_cert_fingerprint, old.fingerprint);
    EXPECT_EQ(refreshes().size(), 2u);
    EXPECT_EQ(log.matching("INFO mTLS cert rotated").size(), 1u);
  }
}

TEST_F(HeartbeatTest, AFailedRestoreIsReported) {
  const ApiClient client_api = api();
  pair("dev-1", 24h * 10);
  store->fail_write(KeyName::agent_cert, 1);
  // Key write 1 is the new key; after the certificate write fails, write 2 is the one that puts
  // the old key back.
  store->fail_write(KeyName::agent_cert_key, 2);  // the write that puts the old key back
  ASSERT_TRUE(turn(client_api, "dev-1").has_value());
  // Both failures are reported in one line; the turn itself still succeeds.
  EXPECT_EQ(log.matching("WARN cert refresh check failed"),
            std::vector<std::string>{
                "WARN cert refresh check failed (non-fatal) error=key store error: set secret: "
                "injected failure; previous key not restored: set secret: injected failure"});
}

TEST_F(HeartbeatTest, RotationCheckFailuresDoNotFailTheTurn) {
  const ApiClient client_api = api();
  pair("dev-1", 24h * 10);
  // The refresh is rejected; the heartbeat before it is not affected.
  backend.script("/api/agent/cert/refresh",
                 {400, R"({"success":false,"error":{"code":"INVALID_CSR","message":"no"}})"});
  ASSERT_TRUE(turn(client_api, "dev-1").has_value());
  EXPECT_EQ(log.matching("WARN"),
            std::vector<std::string>{"WARN cert refresh check failed (non-fatal) error=backend "
                                     "rejected request (400): no"});

  // The check reads the device id afresh: without one it fails, after the heartbeat was made.
  log.clear();
  // The turn is still given "dev-1" for its heartbeat, but the rotation check reads the device id
  // from the store.
  ASSERT_TRUE(store->delete_(KeyName::device_id).has_value());
  ASSERT_TRUE(turn(client_api, "dev-1").has_value());
  EXPECT_EQ(log.matching("WARN"),
            std::vector<std::string>{"WARN cert refresh check failed (non-fatal) error=not paired "
                                     "\u2014 call `pair_device` first"});
}

TEST_F(HeartbeatTest, APairingMadeMeanwhileIsUsedFromTheNextTurn) {
  const Identity first = pair("dev-1");
  start();
  ASSERT_TRUE(pacer->wait_for(1));
  ASSERT_EQ(heartbeats().size(), 1u);
  EXPECT_EQ(heartbeats()[0].client_cert_fingerprint, first.fingerprint);

  // A support-code request pairs again while the task pauses; its certificate is near its end.
  const Identity second = pair("dev-2", 24h * 10);
  // Nine and a half days before the end of the second certificate, which is cut to 9 whole days,
  // due for rotation.
  clock->store(system_clock::time_point(std::chrono::seconds(second.not_after)) - 24h * 9 - 12h);
  pacer->release();
  ASSERT_TRUE(pacer->wait_for(2));
  const auto seen = heartbeats();
  ASSERT_EQ(seen.size(), 2u);
  // The certificate is read from the store on each turn, so the new one is presented right away.
  EXPECT_EQ(seen[1].client_cert_fingerprint, second.fingerprint);
  // The heartbeat body keeps the device id the task read when it started.
  EXPECT_TRUE(seen[1].body.starts_with(R"({"deviceId":"dev-1",)")) << seen[1].body;
  const auto refresh = refreshes();
  ASSERT_EQ(refresh.size(), 1u);
  // The rotation check reads the stored id, which is now "dev-2".
  EXPECT_TRUE(refresh[0].body.starts_with(R"({"deviceId":"dev-2",)")) << refresh[0].body;
  EXPECT_EQ(refresh[0].client_cert_fingerprint, second.fingerprint);
  EXPECT_EQ(
      log.matching("device_id="),
      std::vector<std::string>{"INFO cert refresh threshold reached; rotating days_remaining=9 "
                               "device_id=\"dev-2\""});
}

TEST_F(HeartbeatTest, MissingOrBrokenIdentityFailsTheTurn) {
  struct Case {
    const char* name;
    std::optional<std::string> cert;
    std::string err_prefix;
  };
  // A deleted certificate counts as not paired; one that cannot be parsed is a certificate error.
  // Both fail before any request is made.
  const Case cases[] = {
      {"certificate deleted", std::nullopt, "WARN heartbeat failed; backing off err=NotPaired"},
      {"certificate unreadable", "garbage",
       "WARN heartbeat failed; backing off err=Certificate(\"client identity cannot be read: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own runtime, so the task of the previous row has ended before this row
    // changes the store.
    runtime::Runtime own{2, 2};
    log.clear();
    backend.clear_requests();
    pair("dev-1");
    if (c.cert) {
      ASSERT_TRUE(store->set_string(KeyName::agent_cert, *c.cert).has_value());
    } else {
      ASSERT_TRUE(store->delete_(KeyName::agent_cert).has_value());
    }
    const auto own_pacer = start_on(own);
    ASSERT_TRUE(own_pacer->run_until(2));
    // The failures back off like unreachable backends: 60, then 120.
    EXPECT_EQ(own_pacer->seen(), (std::vector<std::uint64_t>{60, 120}));
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with(c.err_prefix)) << lines[0];
    EXPECT_TRUE(backend.requests().empty());
  }
}

}  // namespace
}  // namespace quorin_agent::backend
