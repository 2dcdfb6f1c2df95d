// The heartbeat's pure rules: metrics from the kernel's files, the back-off, the pause, and the
// reading of a certificate's remaining validity.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/asio/use_future.hpp>
#include <cstdint>
#include <fstream>
#include <limits>

#include "backend/cert_refresh.h"
#include "backend/heartbeat.h"
#include "crypto/openssl.h"
#include "fixtures/test_pki.h"
#include "support/test_support.h"

namespace quorin_agent::backend {
namespace {

using namespace std::chrono_literals;

// Writes per-case proc files under a temporary directory. Passing nullopt for a file leaves its
// path nonexistent, so collect_metrics sees a missing file.
class MetricsFiles {
 public:
  MetricsFiles() : dir_(test::make_temp_dir("metrics")) {}

  // A file holding `text`, or a path that does not exist when `text` is nullopt.
  std::string file(const std::string& name, std::optional<std::string> text) {
    const std::string path = dir_ + "/" + name;
    if (text) std::ofstream(path) << *text;
    return path;
  }
  heartbeat::ProcFiles files(std::optional<std::string> stat, std::optional<std::string> meminfo,
                             std::optional<std::string> uptime) {
    // The pre-increment numbers the first set stat1, meminfo1 and uptime1. Each later call gets
    // fresh names, so loop iterations never overwrite each other's files.
    const auto n = std::to_string(++count_);
    return {file("stat" + n, std::move(stat)), file("meminfo" + n, std::move(meminfo)),
            file("uptime" + n, std::move(uptime))};
  }

 private:
  std::string dir_;
  int count_ = 0;
};

// The expected values follow one rule. Guest and guest_nice are subtracted from user and nice,
// clamped at zero, then added back once to the total. Busy is user, nice, system, irq and softirq,
// while idle, iowait and steal are not busy. Row one: busy 200+0+50+25+25=300 over a total of 1000
// gives 30. Row two: user clamps to 0, so busy 50 over 0+0+50+395+50+5=500 gives 10. A zero total,
// non-numbers, an empty file or a missing file give 0.
TEST(HeartbeatMetrics, CpuUseOverTheTimeSinceBoot) {
  struct Case {
    const char* name;
    std::optional<std::string> stat;
    float expected;
  };
  const Case cases[] = {
      // user nice system idle iowait irq softirq steal guest guest_nice
      {"guest time counted once", "cpu  250 10 50 600 40 25 25 0 50 10\ncpu0 1 2 3 4\n", 30.0f},
      {"guest above user counts as 0", "cpu  10 0 50 395 0 0 0 0 50 5\n", 10.0f},
      {"steal is idle time", "cpu  100 0 0 300 0 0 0 100 0 0\n", 20.0f},
      {"older kernel with four counters", "cpu 10 0 10 80\n", 20.0f},
      {"all busy", "cpu  100 0 0 0 0 0 0 0 0 0\n", 100.0f},
      {"zero total", "cpu  0 0 0 0 0 0 0 0 0 0\n", 0.0f},
      {"not numbers", "cpu  x y z\n", 0.0f},
      {"empty file", "", 0.0f},
      {"no file", std::nullopt, 0.0f},
  };
  MetricsFiles files;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the stat file varies here; meminfo and uptime are empty so they cannot affect
    // cpu_usage.
    EXPECT_FLOAT_EQ(heartbeat::collect_metrics(files.files(c.stat, "", "")).cpu_usage, c.expected);
  }
}

// Use is 100*(total-available)/total. With MemAvailable: (1000-250)/1000 gives 75. Without it,
// available is MemFree+Buffers+Cached+SReclaimable-Shmem, which is 100+50+300+50-100=400, giving
// 60; SwapCached and Active are ignored. A negative estimate clamps to 0, giving 100. A missing or
// zero total gives 0.
TEST(HeartbeatMetrics, MemoryUseFromTheKernelTotals) {
  struct Case {
    const char* name;
    std::optional<std::string> meminfo;
    float expected;
  };
  const Case cases[] = {
      {"available given", "MemTotal:  1000 kB\nMemFree:  10 kB\nMemAvailable:  250 kB\n", 75.0f},
      {"no available line",
       "MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 50 kB\nCached: 300 kB\nSwapCached: 999 kB\n"
       "Active: 5 kB\nShmem: 100 kB\nSReclaimable: 50 kB\n",
       60.0f},
      {"shared memory above the rest", "MemTotal: 1000 kB\nMemFree: 10 kB\nShmem: 500 kB\n",
       100.0f},
      {"no total", "MemFree: 500 kB\nCached: 20 kB\n", 0.0f},
      {"zero total", "MemTotal: 0 kB\nMemAvailable: 0 kB\n", 0.0f},
      {"a third in use", "MemTotal: 3 kB\nMemAvailable: 2 kB\n",
       static_cast<float>(100.0 * 1.0 / 3.0)},
      {"no file", std::nullopt, 0.0f},
  };
  MetricsFiles files;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FLOAT_EQ(heartbeat::collect_metrics(files.files("", c.meminfo, "")).ram_usage,
                    c.expected);
  }
}

// Only the first field counts, truncated toward zero, so 12345.67 gives 12345 and 0.99 gives 0.
// Text, negative values, an empty file or a missing file give 0.
TEST(HeartbeatMetrics, UptimeIsTheWholeSecondsOfTheFirstNumber) {
  struct Case {
    std::optional<std::string> uptime;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {"12345.67 54321.00\n", 12345},
      {"987\n", 987},
      {"0.99 1.00\n", 0},
      {"abc 1.00\n", 0},
      {"-5.00 1\n", 0},
      {"", 0},
      {std::nullopt, 0},
  };
  MetricsFiles files;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uptime.value_or("(no file)"));
    EXPECT_EQ(heartbeat::collect_metrics(files.files("", "", c.uptime)).uptime_seconds, c.expected);
  }
}

// Reads the machine's real kernel files through the default paths, so only ranges can be checked.
TEST(HeartbeatMetrics, ThisMachineGivesValuesInRange) {
  const HeartbeatMetrics m = heartbeat::collect_metrics();
  EXPECT_GT(m.cpu_usage, 0.0f);
  EXPECT_LE(m.cpu_usage, 100.0f);
  EXPECT_GT(m.ram_usage, 0.0f);
  EXPECT_LE(m.ram_usage, 100.0f);
  EXPECT_GT(m.uptime_seconds, 0u);
}

TEST(HeartbeatBackoff, DoublesUpToFiveMinutesWithoutOverflow) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Pairs are delay and next delay: doubling, capped at 300. Zero stays 0. 150 is the largest
  // input that doubles to exactly 300. Inputs of 1<<63 and the maximum would overflow if doubled
  // naively, yet still give 300.
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {0, 0},
      {1, 2},
      {30, 60},
      {60, 120},
      {120, 240},
      {149, 298},
      {150, 300},
      {240, 300},
      {300, 300},
      {1000, 300},
      {std::uint64_t{1} << 63, 300},
      {kMax, 300},
  };
  for (const auto& [delay, next] : cases) {
    EXPECT_EQ(heartbeat::backoff(delay), next) << delay;
  }
}

TEST(HeartbeatPause, ZeroOnlyYieldsAndHugeDelaysDoNotWrapAround) {
  runtime::Runtime rt{2, 1};
  // The 10s bound makes a hang fail the test instead of blocking it; a zero pause must still
  // complete.
  test::block_on(rt, heartbeat::sleep_seconds(0), 10s);
  test::block_on(rt, heartbeat::sleep_seconds(1), 10s);

  // Seconds beyond the clock's range must not turn into a past deadline.
  auto forever = asio::co_spawn(rt.executor(),
                                heartbeat::sleep_seconds(std::numeric_limits<std::uint64_t>::max()),
                                asio::use_future);
  // A timeout after 200ms shows the maximum-seconds pause did not finish at once, as it would if
  // its deadline wrapped into the past.
  EXPECT_EQ(forever.wait_for(200ms), std::future_status::timeout);
}

// Seconds since 1970 plus a fraction, as the system clock gives them.
std::chrono::system_clock::time_point at(std::int64_t seconds, std::chrono::milliseconds extra) {
  // For example, at(not_after, 500ms) is half a second past not_after.
  return std::chrono::system_clock::time_point(std::chrono::seconds(seconds)) + extra;
}

// Remaining validity is not_after minus now, truncated toward zero. 2678400 s before with 500ms
// extra leaves 2678399.5, giving 2678399. 43200 s after with 250ms extra gives -43200.25, which
// becomes -43200. 1 s before with 999ms extra leaves 0.001, which becomes 0.
TEST(CertRefreshThreshold, RemainingValidityIsRoundedTowardZero) {
  const std::int64_t not_after = 1'800'000'000;
  struct Case {
    std::int64_t seconds;
    std::chrono::milliseconds extra;
    std::int64_t remaining;
  };
  const Case cases[] = {
      {not_after - 2678400, 0ms, 2678400},
      {not_after - 2678400, 500ms, 2678399},
      {not_after - 2674800, 0ms, 2674800},
      {not_after, 0ms, 0},
      {not_after, 500ms, 0},
      {not_after + 43200, 0ms, -43200},
      {not_after + 43200, 250ms, -43200},
      {not_after - 1, 999ms, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cert_refresh::remaining_seconds(not_after, at(c.seconds, c.extra)), c.remaining)
        << c.seconds << " + " << c.extra.count() << " ms";
  }
}

// A self-signed certificate whose notAfter is the given ASN.1 time text.
std::string certificate_until(const char* not_after) {
  crypto::EvpPkeyPtr key(EVP_EC_gen("P-256"));
  crypto::X509Ptr cert(X509_new());
  // Version value 2 encodes an X.509 v3 certificate.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("until"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  ASN1_TIME_set_string(X509_getm_notBefore(cert.get()), "20200101000000Z");
  // Checks that the time text was accepted; otherwise notAfter would stay unset and the test would
  // read the wrong value.
  EXPECT_EQ(ASN1_TIME_set_string(X509_getm_notAfter(cert.get()), not_after), 1);
  X509_set_pubkey(cert.get(), key.get());
  X509_sign(cert.get(), key.get(), EVP_sha256());
  crypto::BioPtr bio = crypto::memory_bio();
  PEM_write_bio_X509(bio.get(), cert.get());
  return crypto::bio_contents(bio.get());
}

TEST(CertRefreshThreshold, NotAfterOfTheFirstPemBlock) {
  const std::string y2049 = certificate_until("20491231235959Z");
  const std::string y9999 = certificate_until("99991231235959Z");
  const std::string utc = certificate_until("300102030405Z");
  EXPECT_EQ(cert_refresh::certificate_not_after(y2049), 2524607999);
  // The end of validity of certificates that never expire, beyond a nanosecond clock's range.
  EXPECT_EQ(cert_refresh::certificate_not_after(y9999), 253402300799);
  EXPECT_EQ(cert_refresh::certificate_not_after(utc), 1893553445);
  // Only the first PEM block counts, and the text before it is skipped, so the UTC certificate's
  // value wins over y9999's.
  EXPECT_EQ(cert_refresh::certificate_not_after("text before\n" + utc + y9999), 1893553445);
}

// Every failure is of Certificate kind and is prefixed by the step that failed. The UTF-8 check
// comes first. PEM parsing then rejects empty text, text with no markers and a body that is not
// base64. X.509 decoding rejects not_der, whose body is valid base64 but not a certificate.
TEST(CertRefreshThreshold, UnreadableCertificatesNameTheirStep) {
  const std::string not_der =
      "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n";
  struct Case {
    std::string bytes;
    std::string prefix;
  };
  const Case cases[] = {
      {std::string("-----BEGIN \xff"), "invalid certificate: cert PEM not UTF-8: "},
      {"", "invalid certificate: parse PEM: "},
      {"hello", "invalid certificate: parse PEM: "},
      {"-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n",
       "invalid certificate: parse PEM: "},
      {not_der, "invalid certificate: parse X.509: "},
  };
  for (const auto& c : cases) {
    auto result = cert_refresh::certificate_not_after(c.bytes);
    ASSERT_FALSE(result.has_value()) << c.bytes;
    EXPECT_EQ(result.error().kind(), AgentError::Kind::Certificate);
    EXPECT_TRUE(result.error().display().starts_with(c.prefix)) << result.error().display();
    // A length greater than the prefix shows that a detail follows the step name.
    EXPECT_GT(result.error().display().size(), c.prefix.size()) << result.error().display();
  }
  // The exact text for a single byte pins the format of the UTF-8 detail.
  EXPECT_EQ(cert_refresh::certificate_not_after(std::string("\xff")).error().display(),
            "invalid certificate: cert PEM not UTF-8: invalid utf-8 sequence of 1 bytes from "
            "index 0");
}

}  // namespace
}  // namespace quorin_agent::backend
