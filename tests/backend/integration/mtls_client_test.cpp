// The mutual-TLS client: identity from the key store, presented from memory to the fake
// backend's certificate-checking routes.
#include <gtest/gtest.h>

#include "backend/api_client.h"
#include "crypto/csr.h"
#include "crypto/ed25519.h"
#include "fixtures/backend_env.h"
#include "fixtures/fake_backend.h"
#include "support/test_support.h"

namespace quorin_agent::backend {
namespace {

using test::FakeBackend;
using test::ScopedEnv;

class MtlsClientTest : public ::testing::Test {
 protected:
  void store_identity(std::string_view cert, std::string_view key) {
    ASSERT_TRUE(store->set_string(KeyName::agent_cert, cert).has_value());
    ASSERT_TRUE(store->set_string(KeyName::agent_cert_key, key).has_value());
  }
  Result<HeartbeatResponse> heartbeat(HttpClient& client) {
    HeartbeatRequest request{"device-1", "0.2.6", "online", {1.5f, 2.5f, 3}};
    return test::block_on(rt, api.heartbeat(client, request));
  }

  test::EmptiedKeyStore emptied_;
  FakeBackend backend;
  test::BackendEnv env_{backend.ca_file()};
  runtime::Runtime rt{2, 2};
  std::shared_ptr<OsKeyStore> store = std::make_shared<OsKeyStore>();
  ApiClient api{AgentConfig{backend.base_url(), "0.2.6", 30}, store};
};

TEST_F(MtlsClientTest, MissingCertificateOrKeyIsNotPaired) {
  EXPECT_EQ(build_mtls_client(*store).error(), AgentError::not_paired());
  ASSERT_TRUE(store->set_string(KeyName::agent_cert, "cert").has_value());
  EXPECT_EQ(build_mtls_client(*store).error(), AgentError::not_paired());
  ASSERT_TRUE(store->delete_(KeyName::agent_cert).has_value());
  ASSERT_TRUE(store->set_string(KeyName::agent_cert_key, "key").has_value());
  EXPECT_EQ(build_mtls_client(*store).error(), AgentError::not_paired());
}

TEST_F(MtlsClientTest, PresentsCertificatesOfEveryKeyForm) {
  const std::pair<test::KeyKind, const char*> kinds[] = {
      {test::KeyKind::Rsa, "RSA PRIVATE KEY"},
      {test::KeyKind::Ec, "EC PRIVATE KEY"},
      {test::KeyKind::Ed25519, "BEGIN PRIVATE KEY"},
  };
  for (const auto& [kind, label] : kinds) {
    SCOPED_TRACE(label);
    const auto issued = test::issue_client_cert(backend.ca(), kind, label);
    ASSERT_NE(issued.key_pem.find(label), std::string::npos);
    store_identity(issued.cert_pem, issued.key_pem);
    auto client = build_mtls_client(*store);
    ASSERT_TRUE(client.has_value()) << client.error().display();
    auto reply = heartbeat(*client);
    ASSERT_TRUE(reply.has_value()) << reply.error().display();
    EXPECT_FALSE(reply->require_repair);
    const auto seen = backend.requests().back();
    EXPECT_EQ(seen.client_cert_cn, label);
    EXPECT_EQ(seen.header("User-Agent"), "quorin-agent/0.2.6 (mtls)");
    EXPECT_EQ(seen.body, R"({"deviceId":"device-1","agentVersion":"0.2.6","status":"online",)"
                         R"("metrics":{"cpuUsage":1.5,"ramUsage":2.5,"uptimeSeconds":3}})");
  }
}

TEST_F(MtlsClientTest, IdentityMadeAtPairingWorksWithoutFinalLineFeed) {
  const auto key = crypto::generate_csr_key().value();
  const std::string csr = crypto::build_device_csr(key, "dev-9", "dev-9").value();
  std::string why;
  const auto now = std::chrono::system_clock::now();
  std::string cert =
      test::sign_csr(backend.ca(), csr, {now - std::chrono::hours(1), now + std::chrono::hours(24)},
                     &why)
          .value();
  while (cert.back() == '\n') cert.pop_back();
  store_identity(cert, key.pem());  // the key in its 83-byte PKCS#8 v2 form

  auto client = build_mtls_client(*store);
  ASSERT_TRUE(client.has_value()) << client.error().display();
  ASSERT_TRUE(heartbeat(*client).has_value());
  EXPECT_EQ(backend.requests().back().client_cert_cn, "quorin-agent-dev-9");

  // Certificate refresh on the same client, still presenting this certificate.
  const auto next_key = crypto::generate_csr_key().value();
  CertRefreshRequest refresh{"dev-9", crypto::build_device_csr(next_key, "dev-9", "dev-9").value()};
  auto renewed = test::block_on(rt, api.cert_refresh(*client, refresh));
  ASSERT_TRUE(renewed.has_value()) << renewed.error().display();
  EXPECT_EQ(renewed->agent_certificate_fingerprint,
            test::cert_fingerprint(renewed->agent_certificate_pem));
  const auto seen = backend.requests().back();
  EXPECT_EQ(seen.target, "/api/agent/cert/refresh");
  EXPECT_EQ(seen.body, refresh.to_json());
  EXPECT_EQ(seen.client_cert_fingerprint, test::cert_fingerprint(cert));
}

TEST_F(MtlsClientTest, LastPrivateKeyIsTheOneUsed) {
  const auto right = test::issue_client_cert(backend.ca(), test::KeyKind::Ec, "right");
  const auto other = test::issue_client_cert(backend.ca(), test::KeyKind::Ec, "other");
  store_identity(right.cert_pem, other.key_pem + right.key_pem);
  auto good = build_mtls_client(*store);
  ASSERT_TRUE(good.has_value());
  EXPECT_TRUE(heartbeat(*good).has_value());

  store_identity(right.cert_pem, right.key_pem + other.key_pem);
  auto bad = build_mtls_client(*store);
  ASSERT_TRUE(bad.has_value());  // readable, but the key does not fit the certificate
  auto r = heartbeat(*bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), AgentError::Kind::Http);
}

TEST_F(MtlsClientTest, UnreadableIdentityIsACertificateError) {
  const auto issued = test::issue_client_cert(backend.ca(), test::KeyKind::Ec, "x");
  const auto csr_key = crypto::generate_csr_key().value();
  const std::string csr = crypto::build_device_csr(csr_key, "a", "b").value();
  struct Case {
    const char* name;
    std::string cert;
    std::string key;
    std::string reason;
  };
  const Case cases[] = {
      {"no key", issued.cert_pem, "", "no private key found"},
      {"no certificate", "", issued.key_pem, "no certificate found"},
      {"not PEM at all", "hello", "world", "no certificate found"},
      {"other section", issued.cert_pem, csr, "unsupported PEM section \"CERTIFICATE REQUEST\""},
      {"broken key", issued.cert_pem,
       "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
       "invalid private key (PRIVATE KEY)"},
      {"broken base64", issued.cert_pem,
       "-----BEGIN PRIVATE KEY-----\n!!!!\n-----END PRIVATE KEY-----\n", "invalid PEM"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_identity(c.cert, c.key);
    auto client = build_mtls_client(*store);
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error().kind(), AgentError::Kind::Certificate);
    EXPECT_TRUE(client.error().display().starts_with(
        "invalid certificate: client identity cannot be read: " + c.reason))
        << client.error().display();
  }
}

TEST_F(MtlsClientTest, CertificateRoutesRefuseOtherClients) {
  auto plain = build_http_client();
  ASSERT_TRUE(plain.has_value());
  auto without = heartbeat(*plain);
  ASSERT_FALSE(without.has_value());
  EXPECT_EQ(without.error().status(), 401);

  const auto stranger_ca = test::make_test_ca("Stranger CA");
  const auto stranger = test::issue_client_cert(stranger_ca, test::KeyKind::Ec, "stranger");
  store_identity(stranger.cert_pem, stranger.key_pem);
  auto client = build_mtls_client(*store);
  ASSERT_TRUE(client.has_value());
  auto refused = heartbeat(*client);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().status(), 401);
}

}  // namespace
}  // namespace quorin_agent::backend