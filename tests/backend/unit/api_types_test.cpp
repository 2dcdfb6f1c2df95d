// Request bodies and reply envelopes of the backend API, without a network.
#include "backend/api_types.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "backend/api_client.h"

namespace quorin_agent::backend {
namespace {

TEST(ApiRequestBodies, CompactInKeyOrder) {
  EXPECT_EQ((LoginRequest{"a\"b@example.com", "p\\w\n\x01"}).to_json(),
            R"({"email":"a\"b@example.com","password":"p\\w\n\u0001"})");

  PairRequest pair{"host-1",
                   "host-1",
                   "Debian GNU/Linux",
                   "12",
                   "0.2.6",
                   "fp",
                   "pub",
                   std::string("-----BEGIN CERTIFICATE REQUEST-----\nAA\n"),
                   false};
  EXPECT_EQ(pair.to_json(),
            R"({"deviceName":"host-1","hostname":"host-1","osName":"Debian GNU/Linux",)"
            R"("osVersion":"12","agentVersion":"0.2.6","deviceFingerprintHash":"fp",)"
            R"("devicePublicKey":"pub","csrPem":"-----BEGIN CERTIFICATE REQUEST-----\nAA\n",)"
            R"("persistentAccessEnabled":false})");
  pair.csr_pem.reset();
  EXPECT_NE(pair.to_json().find(R"("csrPem":null,)"), std::string::npos);

  EXPECT_EQ((QuickSupportCodeRequest{"dev-1"}).to_json(), R"({"deviceId":"dev-1"})");
  EXPECT_EQ((CertRefreshRequest{"dev-1", "PEM"}).to_json(),
            R"({"deviceId":"dev-1","csrPem":"PEM"})");
}

TEST(ApiRequestBodies, HeartbeatFloatsAndIntegers) {
  struct Case {
    float cpu;
    float ram;
    std::uint64_t uptime;
    std::string metrics;
  };
  const Case cases[] = {
      {100.0f, 0.0f, 0, R"({"cpuUsage":100.0,"ramUsage":0.0,"uptimeSeconds":0})"},
      {12.5f, 0.1f, 3600, R"({"cpuUsage":12.5,"ramUsage":0.1,"uptimeSeconds":3600})"},
      {1.0f / 3.0f, 1e-7f, 1, R"({"cpuUsage":0.33333334,"ramUsage":1e-07,"uptimeSeconds":1})"},
      {std::nanf(""), std::numeric_limits<float>::infinity(),
       std::numeric_limits<std::uint64_t>::max(),
       R"({"cpuUsage":null,"ramUsage":null,"uptimeSeconds":18446744073709551615})"},
  };
  for (const auto& c : cases) {
    HeartbeatRequest request{"dev-1", "0.2.6", "online", {c.cpu, c.ram, c.uptime}};
    EXPECT_EQ(request.to_json(), R"({"deviceId":"dev-1","agentVersion":"0.2.6","status":"online",)"
                                 R"("metrics":)" +
                                     c.metrics + "}");
  }
}

TEST(ApiUrl, TrailingSlashesRemovedAndBasePathKept) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://api.example", "https://api.example/api/auth/login"},
      {"https://api.example/", "https://api.example/api/auth/login"},
      {"https://api.example///", "https://api.example/api/auth/login"},
      {"https://api.example/base/", "https://api.example/base/api/auth/login"},
      {"", "/api/auth/login"},
      {"///", "/api/auth/login"},
  };
  for (const auto& [base, url] : cases) {
    AgentConfig config{base, "0.2.6", 30};
    ApiClient api(config, nullptr);
    EXPECT_EQ(api.url("/api/auth/login"), url) << base;
  }
}

// What a reply of a status and body becomes.
struct EnvelopeCase {
  const char* name;
  std::uint16_t status;
  std::string body;
  std::string expect;   // "ok:<accessToken>" or the error's display text
  bool prefix = false;  // `expect` is only the beginning of the text
};

std::string outcome(const Result<LoginResponse>& r) {
  return r ? "ok:" + r->access_token : r.error().display();
}

TEST(ApiEnvelope, StatusAndBodyTable) {
  const std::string ok_data = R"("data":{"accessToken":"tok"})";
  const EnvelopeCase cases[] = {
      {"success value not examined", 200, R"({"success":false,)" + ok_data + "}", "ok:tok"},
      {"keys in any order", 201, "{" + ok_data + R"(,"success":true,"extra":[1]})", "ok:tok"},
      {"299 is success", 299, R"({"success":true,)" + ok_data + "}", "ok:tok"},
      {"optional keys null", 200,
       R"({"success":true,"data":{"accessToken":"tok","userId":null,"expiresAt":null}})", "ok:tok"},
      {"no data", 200, R"({"success":true})", "json error: missing field `data`"},
      {"data null", 200, R"({"success":true,"data":null})",
       "json error: invalid type: null, expected struct LoginResponse"},
      {"no success", 200, "{" + ok_data + "}", "json error: missing field `success`"},
      {"success not a boolean", 200, R"({"success":"yes",)" + ok_data + "}",
       "json error: invalid type: string \"yes\", expected a boolean"},
      {"userId a number", 200, R"({"success":true,"data":{"accessToken":"t","userId":5}})",
       "json error: invalid type: integer `5`, expected a string"},
      {"duplicate key", 200, R"({"success":true,"success":true,)" + ok_data + "}",
       "json error: duplicate field `success`"},
      {"not JSON", 200, "<html>", "json error: ", true},
      {"401 ApiErr", 401,
       R"({"success":false,"error":{"code":"INVALID_CREDENTIALS","message":"bad password"}})",
       "backend rejected request (401): bad password"},
      {"403 without success", 403, R"({"error":{"code":"X","message":"m"}})",
       R"(backend rejected request (403): {"error":{"code":"X","message":"m"}})"},
      {"error without code", 403, R"({"success":false,"error":{"message":"m"}})",
       R"(backend rejected request (403): {"success":false,"error":{"message":"m"}})"},
      {"502 HTML", 502, "<html><body>Bad Gateway</body></html>",
       "backend rejected request (502): <html><body>Bad Gateway</body></html>"},
      {"500 empty", 500, "", "backend rejected request (500): "},
      {"300 is an error", 300, R"({"success":true,)" + ok_data + "}",
       R"(backend rejected request (300): {"success":true,)" + ok_data + "}"},
      {"invalid UTF-8 replaced", 500, "bad \xff\xfe end",
       "backend rejected request (500): bad \xef\xbf\xbd\xef\xbf\xbd end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = outcome(read_reply<LoginResponse>({c.status, c.body}));
    if (c.prefix) {
      EXPECT_TRUE(got.starts_with(c.expect) && got.size() > c.expect.size()) << got;
    } else {
      EXPECT_EQ(got, c.expect);
    }
  }
}

// Texts taken from a reply become part of an error the page shows: a long one is cut (never
// inside a character) and says how long it was.
TEST(ApiEnvelope, TextsFromTheReplyAreCutToAReadableLength) {
  const std::string page = "<html>" + std::string(kMaxReplyBodyBytes - 6, 'x');
  const std::string message(100 * 1024, 'm');
  std::string accents = "x";
  for (int i = 0; i < 2000; ++i) accents += "\u00e9";
  const std::string whole(kMaxErrorTextBytes, 'w');
  struct Case {
    const char* name;
    unsigned status;
    std::string body;
    std::string expect;
  };
  const Case cases[] = {
      {"HTML page", 502, page,
       "backend rejected request (502): " + page.substr(0, kMaxErrorTextBytes) +
           "\u2026 (4194304 bytes)"},
      {"ApiErr message", 401,
       R"({"success":false,"error":{"code":"X","message":")" + message + R"("}})",
       "backend rejected request (401): " + message.substr(0, kMaxErrorTextBytes) +
           "\u2026 (102400 bytes)"},
      {"cut before a character", 500, accents,
       "backend rejected request (500): " + accents.substr(0, kMaxErrorTextBytes - 1) +
           "\u2026 (4001 bytes)"},
      {"at the limit kept whole", 500, whole, "backend rejected request (500): " + whole},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(read_reply<LoginResponse>({static_cast<std::uint16_t>(c.status), c.body})),
              c.expect);
  }
  // The JSON reader quotes what it read last: a long token is cut as well.
  const std::string unreadable = R"({"success":true,"data":")" + message + "\x01\"}";
  const std::string got = outcome(read_reply<LoginResponse>({200, unreadable}));
  EXPECT_TRUE(got.starts_with("json error: syntax error")) << got.substr(0, 200);
  EXPECT_LE(got.size(), kMaxErrorTextBytes + 64) << got.substr(0, 200);
  EXPECT_TRUE(got.ends_with(" bytes)"))
      << got.substr(got.size() - std::min<std::size_t>(got.size(), 100));
}

TEST(ApiEnvelope, ReplyTypes) {
  auto hb = read_reply<HeartbeatResponse>(
      {200, R"({"success":true,"data":{"serverTime":"t","requireRepair":true,"more":{}}})"});
  ASSERT_TRUE(hb);
  EXPECT_EQ(hb->server_time, "t");
  EXPECT_TRUE(hb->require_repair);
  auto no_flag =
      read_reply<HeartbeatResponse>({200, R"({"success":true,"data":{"serverTime":"t"}})"});
  ASSERT_FALSE(no_flag);
  EXPECT_EQ(no_flag.error().display(), "json error: missing field `requireRepair`");

  const std::string pair_data =
      R"("deviceId":"d","agentCertificatePem":"C","agentCertificateFingerprint":"F","expiresAt":"E")";
  auto pair = read_reply<PairResponse>({200, R"({"success":true,"data":{)" + pair_data + "}}"});
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->device_id, "d");
  EXPECT_FALSE(pair->agent_certificate_key_pem);
  auto with_key = read_reply<PairResponse>(
      {200, R"({"success":true,"data":{)" + pair_data + R"(,"agentCertificateKeyPem":"K"}})"});
  ASSERT_TRUE(with_key);
  EXPECT_EQ(with_key->agent_certificate_key_pem, "K");
  auto no_fp = read_reply<PairResponse>(
      {200,
       R"({"success":true,"data":{"deviceId":"d","agentCertificatePem":"C","expiresAt":"E"}})"});
  EXPECT_FALSE(no_fp);

  auto code = read_reply<QuickSupportCodeResponse>(
      {200, R"({"success":true,"data":{"code":"123456","expiresAt":"2030-01-01T00:00:00Z"}})"});
  ASSERT_TRUE(code);
  EXPECT_EQ(code->code, "123456");
  auto refresh = read_reply<CertRefreshResponse>(
      {200,
       R"({"success":true,"data":{"agentCertificatePem":"C","agentCertificateFingerprint":"F","expiresAt":"E"}})"});
  ASSERT_TRUE(refresh);
  EXPECT_EQ(refresh->agent_certificate_fingerprint, "F");
}

}  // namespace
}  // namespace quorin_agent::backend