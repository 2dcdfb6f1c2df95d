#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <regex>
#include <string>
#include <vector>

#include "crypto/csr.h"
#include "crypto/ed25519.h"
#include "crypto/encoding.h"
#include "crypto/random.h"
#include "crypto/sha256.h"

namespace quorin_agent::crypto {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The DER inside a PEM text, read by OpenSSL.
std::vector<std::uint8_t> pem_der(const std::string& pem, std::string* label) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  EXPECT_EQ(PEM_read_bio(bio.get(), &name, &header, &data, &len), 1);
  std::vector<std::uint8_t> der(data, data + len);
  if (label) *label = name;
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return der;
}

TEST(Encoding, Base64FormsFollowRfc4648) {
  const std::pair<std::string, std::pair<std::string, std::string>> cases[] = {
      {"", {"", ""}},
      {"f", {"Zg==", "Zg"}},
      {"fo", {"Zm8=", "Zm8"}},
      {"foo", {"Zm9v", "Zm9v"}},
      {"foob", {"Zm9vYg==", "Zm9vYg"}},
      {"\xfb\xff\xfe", {"+//+", "-__-"}},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(base64(bytes(input)), expected.first) << input;
    EXPECT_EQ(base64url_nopad(bytes(input)), expected.second) << input;
  }
}

TEST(Encoding, PemWrapsAt64AndEndsEveryLine) {
  std::vector<std::uint8_t> der(100, 0xab);  // 136 base64 characters: 64 + 64 + 8
  const auto lines = lines_of(pem_encode("TEST", der));
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "-----BEGIN TEST-----");
  EXPECT_EQ(lines[1].size(), 64u);
  EXPECT_EQ(lines[2].size(), 64u);
  EXPECT_EQ(lines[3].size(), 8u);
  EXPECT_EQ(lines[4], "-----END TEST-----");
  EXPECT_EQ(pem_encode("TEST", der).back(), '\n');
}

TEST(Sha256, KnownAnswer) {
  const auto d = sha256(bytes("abc"));
  EXPECT_EQ(std::vector<std::uint8_t>(d.begin(), d.end()),
            from_hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

TEST(Ed25519, CertificateKeyDocumentLayout) {
  // RFC 8032, test 1.
  Ed25519Seed seed{};
  const auto s = from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  std::copy(s.begin(), s.end(), seed.begin());
  const auto pub = from_hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");

  auto key = CsrKey::from_seed(seed);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(std::vector<std::uint8_t>(key->public_key().begin(), key->public_key().end()), pub);

  std::vector<std::uint8_t> expected = from_hex("3051020101300506032b657004220420");
  expected.insert(expected.end(), s.begin(), s.end());
  expected.insert(expected.end(), {0x81, 0x21, 0x00});
  expected.insert(expected.end(), pub.begin(), pub.end());
  ASSERT_EQ(expected.size(), 83u);
  EXPECT_EQ(std::vector<std::uint8_t>(key->pkcs8().begin(), key->pkcs8().end()), expected);

  const auto lines = lines_of(key->pem());
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "-----BEGIN PRIVATE KEY-----");
  EXPECT_EQ(lines[1].size(), 64u);
  EXPECT_EQ(lines[2].size(), 48u);
  EXPECT_EQ(lines[3], "-----END PRIVATE KEY-----");
  EXPECT_EQ(key->pem().back(), '\n');
  std::string label;
  EXPECT_EQ(pem_der(key->pem(), &label), expected);
  EXPECT_EQ(label, "PRIVATE KEY");
}

TEST(Ed25519, FreshKeysDiffer) {
  auto a = generate_csr_key();
  auto b = generate_csr_key();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->seed(), b->seed());
  EXPECT_EQ(a->pem().size(), b->pem().size());
  auto pub = ed25519_public_key(a->seed());
  ASSERT_TRUE(pub);
  EXPECT_EQ(*pub, a->public_key());

  auto id1 = DeviceIdentity::generate();
  auto id2 = DeviceIdentity::generate();
  ASSERT_TRUE(id1 && id2);
  EXPECT_NE(id1->public_key(), id2->public_key());
  EXPECT_EQ(id1->public_key_text().size(), 43u);
  EXPECT_EQ(id1->public_key_text(), base64url_nopad(*ed25519_public_key(id1->seed())));
}

TEST(Uuid, RandomVersion4Form) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  auto a = random_uuid_v4();
  auto b = random_uuid_v4();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(std::regex_match(*a, form)) << *a;
  EXPECT_NE(*a, *b);
}

struct ParsedRequest {
  X509ReqPtr req;
  std::string pem;
};

ParsedRequest parse_request(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  X509ReqPtr req(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
  EXPECT_NE(req, nullptr);
  return {std::move(req), pem};
}

std::string entry_text(X509_NAME* name, int index, int* type) {
  X509_NAME_ENTRY* e = X509_NAME_get_entry(name, index);
  ASN1_STRING* s = X509_NAME_ENTRY_get_data(e);
  *type = ASN1_STRING_type(s);
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<std::size_t>(ASN1_STRING_length(s)));
}

TEST(Csr, ParsesBackWithSubjectSanAndValidSignature) {
  auto key = generate_csr_key();
  ASSERT_TRUE(key);
  const std::string san = "6f1c1d2e-8a3b-4c5d-9e0f-112233445566";
  const std::string cn = "0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3";
  auto pem = build_device_csr(*key, san, cn);
  ASSERT_TRUE(pem.has_value()) << pem.error().display();

  for (const auto& line : lines_of(*pem)) EXPECT_LE(line.size(), 64u);
  EXPECT_EQ(pem->rfind("-----BEGIN CERTIFICATE REQUEST-----\n", 0), 0u);
  EXPECT_TRUE(pem->ends_with("-----END CERTIFICATE REQUEST-----\n"));

  auto parsed = parse_request(*pem);
  X509_REQ* req = parsed.req.get();
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(X509_REQ_get_version(req), 0);

  X509_NAME* subject = X509_REQ_get_subject_name(req);
  ASSERT_EQ(X509_NAME_entry_count(subject), 2);
  int type = 0;
  EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(X509_NAME_get_entry(subject, 0))),
            NID_commonName);
  const std::string cn_text = entry_text(subject, 0, &type);
  EXPECT_EQ(cn_text, "quorin-agent-" + cn);
  EXPECT_EQ(cn_text.size(), 49u);
  EXPECT_EQ(type, V_ASN1_UTF8STRING);
  EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(X509_NAME_get_entry(subject, 1))),
            NID_organizationName);
  EXPECT_EQ(entry_text(subject, 1, &type), "Quorin");
  EXPECT_EQ(type, V_ASN1_UTF8STRING);

  EvpPkeyPtr pub(X509_REQ_get_pubkey(req));
  ASSERT_NE(pub, nullptr);
  EXPECT_EQ(EVP_PKEY_get_id(pub.get()), EVP_PKEY_ED25519);
  Ed25519PublicKey raw{};
  std::size_t len = raw.size();
  ASSERT_EQ(EVP_PKEY_get_raw_public_key(pub.get(), raw.data(), &len), 1);
  EXPECT_EQ(raw, key->public_key());
  EXPECT_EQ(X509_REQ_verify(req, pub.get()), 1);
  const X509_ALGOR* sig_alg = nullptr;
  X509_REQ_get0_signature(req, nullptr, &sig_alg);
  const ASN1_OBJECT* sig_oid = nullptr;
  X509_ALGOR_get0(&sig_oid, nullptr, nullptr, sig_alg);
  EXPECT_EQ(OBJ_obj2nid(sig_oid), NID_ED25519);

  // Exactly one attribute: the extension request with one non-critical subjectAltName.
  EXPECT_EQ(X509_REQ_get_attr_count(req), 1);
  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req);
  ASSERT_NE(exts, nullptr);
  ASSERT_EQ(sk_X509_EXTENSION_num(exts), 1);
  X509_EXTENSION* ext = sk_X509_EXTENSION_value(exts, 0);
  EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(ext)), NID_subject_alt_name);
  EXPECT_EQ(X509_EXTENSION_get_critical(ext), 0);
  auto* names = static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(ext));
  ASSERT_EQ(sk_GENERAL_NAME_num(names), 1);
  int gen_type = 0;
  auto* dns = static_cast<ASN1_IA5STRING*>(
      GENERAL_NAME_get0_value(sk_GENERAL_NAME_value(names, 0), &gen_type));
  EXPECT_EQ(gen_type, GEN_DNS);
  const std::string dns_text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                             static_cast<std::size_t>(ASN1_STRING_length(dns)));
  EXPECT_EQ(dns_text, "agent." + san + ".local");
  EXPECT_EQ(dns_text.size(), 48u);
  GENERAL_NAMES_free(names);
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
}

TEST(Csr, DifferentKeysAndLabelsGiveDifferentRequests) {
  auto k1 = generate_csr_key();
  auto k2 = generate_csr_key();
  ASSERT_TRUE(k1 && k2);
  auto a = build_device_csr(*k1, "a", "b");
  auto b = build_device_csr(*k2, "a", "b");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
}

TEST(Csr, LabelOutsideAsciiIsACryptoError) {
  auto key = generate_csr_key();
  ASSERT_TRUE(key);
  for (std::string_view label : {"dev-\xc3\xa9", "\xe2\x82\xac", "bad\xff"}) {
    auto pem = build_device_csr(*key, label, label);
    ASSERT_FALSE(pem.has_value()) << label;
    EXPECT_EQ(pem.error().kind(), AgentError::Kind::Crypto);
    EXPECT_EQ(
        pem.error().display().rfind("crypto error: invalid certificate request parameters", 0), 0u)
        << pem.error().display();
  }
  // A non-ASCII common name alone is fine: it is a UTF8String.
  EXPECT_TRUE(build_device_csr(*key, "ascii", "d\xc3\xa9vice").has_value());
}

}  // namespace
}  // namespace quorin_agent::crypto
