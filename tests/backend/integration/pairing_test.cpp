// Pairing against the fake backend, with the Secret Service of the test session as key store.
#include "backend/pairing.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "backend/device_facts.h"
#include "crypto/ed25519.h"
#include "crypto/encoding.h"
#include "fixtures/backend_env.h"
#include "fixtures/fake_backend.h"
#include "support/test_support.h"

namespace quorin_agent::backend {
namespace {

using nlohmann::json;
using test::FakeBackend;
using test::ScopedEnv;

// The real key store, with the writes it sees counted and the n-th one failing.
class WriteCountingStore final : public KeyStore {
 public:
  explicit WriteCountingStore(int fail_at) : fail_at_(fail_at) {}
  Result<void> set(KeyName name, std::span<const std::uint8_t> value) override {
    written.push_back(name);
    if (static_cast<int>(written.size()) == fail_at_) {
      return std::unexpected(AgentError::key_store("set secret: injected failure"));
    }
    return inner_.set(name, value);
  }
  Result<std::optional<Bytes>> get(KeyName name) override { return inner_.get(name); }
  Result<void> delete_(KeyName name) override { return inner_.delete_(name); }

  std::vector<KeyName> written;

 private:
  int fail_at_;
  OsKeyStore inner_;
};

struct CsrFacts {
  std::string cn;
  std::string dns;
  std::vector<std::uint8_t> public_key;
};

CsrFacts read_csr(const std::string& pem) {
  crypto::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  crypto::X509ReqPtr req(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
  EXPECT_NE(req, nullptr);
  CsrFacts facts;
  X509_NAME* name = X509_REQ_get_subject_name(req.get());
  ASN1_STRING* cn = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, 0));
  facts.cn.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(cn)), ASN1_STRING_length(cn));
  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req.get());
  auto* names = static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(sk_X509_EXTENSION_value(exts, 0)));
  int type = 0;
  auto* dns =
      static_cast<ASN1_STRING*>(GENERAL_NAME_get0_value(sk_GENERAL_NAME_value(names, 0), &type));
  facts.dns.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                   ASN1_STRING_length(dns));
  GENERAL_NAMES_free(names);
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  crypto::EvpPkeyPtr pub(X509_REQ_get_pubkey(req.get()));
  facts.public_key.resize(32);
  std::size_t len = 32;
  EVP_PKEY_get_raw_public_key(pub.get(), facts.public_key.data(), &len);
  return facts;
}

class PairingTest : public ::testing::Test {
 protected:
  ApiClient api_with(std::shared_ptr<KeyStore> store) {
    return ApiClient(AgentConfig{backend.base_url(), "0.2.6", 30}, std::move(store));
  }
  // Signs in on a new plain client and pairs on the same client.
  Result<PairResponse> pair(const ApiClient& api) {
    auto client = build_http_client().value();
    auto login = test::block_on(rt, api.login(client, "user@example.com", "correct horse"));
    EXPECT_TRUE(login.has_value());
    return test::block_on(rt, pair_device(api, client, login->access_token, "my-device"));
  }
  std::string stored(KeyName name) { return os_store->get_string(name).value().value_or("<none>"); }

  test::EmptiedKeyStore emptied_;
  FakeBackend backend;
  test::BackendEnv env_{backend.ca_file()};
  runtime::Runtime rt{2, 2};
  std::shared_ptr<OsKeyStore> os_store = std::make_shared<OsKeyStore>();
};

TEST_F(PairingTest, SendsTheDeviceFactsAndStoresWhatBelongsTogether) {
  const ApiClient api = api_with(os_store);
  auto reply = pair(api);
  ASSERT_TRUE(reply.has_value()) << reply.error().display();

  const auto sent = backend.requests_to("/api/agent/pair");
  ASSERT_EQ(sent.size(), 1u);
  const json body = json::parse(sent[0].body);
  const OsRelease os = read_os_release();
  EXPECT_EQ(body["deviceName"], "my-device");
  EXPECT_EQ(body["hostname"], host_name().value_or("unknown"));
  EXPECT_EQ(body["osName"], os.name);
  EXPECT_EQ(body["osVersion"], os.version);
  EXPECT_EQ(body["agentVersion"], "0.2.6");
  EXPECT_EQ(body["deviceFingerprintHash"], device_fingerprint_hash());
  EXPECT_EQ(body["persistentAccessEnabled"], false);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer access-token-1");

  // The identity: seed in identity_private, its public key as text in identity_public and sent.
  const Bytes seed = os_store->get(KeyName::identity_private).value().value();
  ASSERT_EQ(seed.size(), 32u);
  crypto::Ed25519Seed seed_array{};
  std::copy(seed.begin(), seed.end(), seed_array.begin());
  const std::string public_text =
      crypto::base64url_nopad(crypto::ed25519_public_key(seed_array).value());
  EXPECT_EQ(stored(KeyName::identity_public), public_text);
  EXPECT_EQ(body["devicePublicKey"], public_text);

  // The request: two different random labels, signed by the stored certificate key.
  const CsrFacts csr = read_csr(body["csrPem"]);
  EXPECT_EQ(csr.cn.size(), 49u);
  EXPECT_TRUE(csr.cn.starts_with("quorin-agent-"));
  EXPECT_EQ(csr.dns.size(), 48u);
  EXPECT_NE(csr.dns.substr(6, 36), csr.cn.substr(13));
  const std::string key_pem = stored(KeyName::agent_cert_key);
  const std::string cert_pem = stored(KeyName::agent_cert);
  crypto::BioPtr bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  char* label = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long der_len = 0;
  ASSERT_EQ(PEM_read_bio(bio.get(), &label, &header, &der, &der_len), 1);
  ASSERT_EQ(der_len, 83);
  EXPECT_TRUE(std::equal(csr.public_key.begin(), csr.public_key.end(), der + 51));
  OPENSSL_free(label);
  OPENSSL_free(header);
  OPENSSL_free(der);

  EXPECT_EQ(cert_pem, reply->agent_certificate_pem);
  EXPECT_EQ(stored(KeyName::device_id), reply->device_id);
  EXPECT_EQ(reply->device_id, backend.paired_device_ids().back());
  // What was stored is a working client identity.
  auto mtls = build_mtls_client(*os_store);
  ASSERT_TRUE(mtls.has_value()) << mtls.error().display();
  auto beat = test::block_on(rt, api.heartbeat(*mtls, {reply->device_id, "0.2.6", "online", {}}));
  EXPECT_TRUE(beat.has_value());
}

TEST_F(PairingTest, EveryPairingIsNewButTheFingerprintStays) {
  const ApiClient api = api_with(os_store);
  auto first = pair(api);
  auto second = pair(api);
  ASSERT_TRUE(first && second);
  const auto sent = backend.requests_to("/api/agent/pair");
  ASSERT_EQ(sent.size(), 2u);
  const json a = json::parse(sent[0].body);
  const json b = json::parse(sent[1].body);
  EXPECT_NE(a["devicePublicKey"], b["devicePublicKey"]);
  EXPECT_EQ(a["deviceFingerprintHash"], b["deviceFingerprintHash"]);
  const CsrFacts ca = read_csr(a["csrPem"]);
  const CsrFacts cb = read_csr(b["csrPem"]);
  EXPECT_NE(ca.cn, cb.cn);
  EXPECT_NE(ca.dns, cb.dns);
  EXPECT_NE(ca.public_key, cb.public_key);
  EXPECT_EQ(stored(KeyName::device_id), second->device_id);
  EXPECT_EQ(stored(KeyName::agent_cert), second->agent_certificate_pem);
}

TEST_F(PairingTest, KeyFromTheBackendIsNotUsed) {
  const ApiClient api = api_with(os_store);
  // A reply that carries a key of its own, which must not replace the agent's.
  const auto foreign = test::issue_client_cert(backend.ca(), test::KeyKind::Ec, "foreign");
  backend.script("/api/agent/pair", {.body = json{{"success", true},
                                                  {"data",
                                                   {{"deviceId", "dev-x"},
                                                    {"agentCertificatePem", foreign.cert_pem},
                                                    {"agentCertificateKeyPem", foreign.key_pem},
                                                    {"agentCertificateFingerprint", "fp"},
                                                    {"expiresAt", "2030-01-01T00:00:00Z"}}}}
                                                 .dump()});
  auto reply = pair(api);
  ASSERT_TRUE(reply.has_value()) << reply.error().display();
  EXPECT_EQ(reply->agent_certificate_key_pem, foreign.key_pem);
  const std::string key = stored(KeyName::agent_cert_key);
  EXPECT_NE(key, foreign.key_pem);
  EXPECT_TRUE(key.starts_with("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_EQ(stored(KeyName::device_id), "dev-x");
}

TEST_F(PairingTest, FailedPairingCallWritesNothing) {
  ASSERT_TRUE(os_store->set_string(KeyName::device_id, "earlier").has_value());
  ASSERT_TRUE(os_store->set_string(KeyName::agent_cert, "earlier-cert").has_value());
  backend.script("/api/agent/pair", {.status = 503, .body = "maintenance"});
  auto reply = pair(api_with(os_store));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().display(), "backend rejected request (503): maintenance");
  EXPECT_EQ(stored(KeyName::device_id), "earlier");
  EXPECT_EQ(stored(KeyName::agent_cert), "earlier-cert");
  EXPECT_FALSE(os_store->get(KeyName::identity_private).value().has_value());
  EXPECT_FALSE(os_store->get(KeyName::agent_cert_key).value().has_value());
}

TEST_F(PairingTest, WritesInOrderAndStopsAtTheFirstFailingWrite) {
  auto all = std::make_shared<WriteCountingStore>(0);
  ASSERT_TRUE(pair(api_with(all)).has_value());
  EXPECT_EQ(all->written, (std::vector<KeyName>{KeyName::identity_private, KeyName::identity_public,
                                                KeyName::agent_cert, KeyName::agent_cert_key,
                                                KeyName::device_id}));
  for (KeyName name : kAllKeyNames) ASSERT_TRUE(os_store->delete_(name).has_value());

  auto failing = std::make_shared<WriteCountingStore>(3);  // agent_cert
  auto reply = pair(api_with(failing));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().display(), "key store error: set secret: injected failure");
  EXPECT_EQ(failing->written.size(), 3u);
  EXPECT_TRUE(os_store->get(KeyName::identity_public).value().has_value());
  EXPECT_FALSE(os_store->get(KeyName::agent_cert).value().has_value());
  EXPECT_FALSE(os_store->get(KeyName::agent_cert_key).value().has_value());
  EXPECT_FALSE(os_store->get(KeyName::device_id).value().has_value());
}

}  // namespace
}  // namespace quorin_agent::backend