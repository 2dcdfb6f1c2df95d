/*
 * Turns PEM text into a client identity. Every PEM section is decoded up front. Certificates are
 * re-encoded in order into one chain, and each private-key section is parsed according to its
 * label, with the last key kept. The kept key is written out again as unencrypted PEM, so one form
 * goes out whatever form came in. Decoded bodies, intermediate DER copies and the key's BIO buffer
 * are wiped before their memory is released.
 */
#include "backend/client_identity.h"

#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <vector>

#include "crypto/openssl.h"

namespace quorin_agent::backend {
namespace {

using crypto::BioPtr;
using crypto::EvpPkeyPtr;
using crypto::openssl_error_text;

AgentError unreadable(const std::string& why) {
  return AgentError::certificate("client identity cannot be read: " + why);
}

// One decoded PEM block, holding its label and DER body; the body is wiped on destruction, since
// it may be a private key.
struct PemSection {
  std::string label;
  std::vector<unsigned char> der;
  ~PemSection() { OPENSSL_cleanse(der.data(), der.size()); }
};

struct SequenceDeleter {
  void operator()(ASN1_SEQUENCE_ANY* s) const { sk_ASN1_TYPE_pop_free(s, ASN1_TYPE_free); }
};
using SequencePtr = std::unique_ptr<ASN1_SEQUENCE_ANY, SequenceDeleter>;

// Parses PKCS#8 version 1 DER; null when the bytes are not readable as that form.
EvpPkeyPtr pkcs8_key(const std::vector<unsigned char>& der) {
  const unsigned char* p = der.data();
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, crypto::OpenSslDeleter<PKCS8_PRIV_KEY_INFO_free>> info(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  if (!info) return nullptr;
  return EvpPkeyPtr(EVP_PKCS82PKEY(info.get()));
}

// OpenSSL 3.0 reads only version 1 of PKCS#8. A version 2 document (RFC 5958) differs by its
// version number and a trailing [1] publicKey; without them it is the same key in version 1.
EvpPkeyPtr pkcs8_v2_key(const std::vector<unsigned char>& der) {
  const unsigned char* p = der.data();
  SequencePtr seq(d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(der.size())));
  // Requires at least four elements: version, algorithm, key and one trailing field.
  if (!seq || sk_ASN1_TYPE_num(seq.get()) < 4) return nullptr;
  ASN1_TYPE* version = sk_ASN1_TYPE_value(seq.get(), 0);
  if (ASN1_TYPE_get(version) != V_ASN1_INTEGER || ASN1_INTEGER_get(version->value.integer) != 1) {
    return nullptr;
  }
  // Rewrites the version in place to 0, the number version 1 documents carry.
  ASN1_INTEGER_set(version->value.integer, 0);
  // Drop the [1] publicKey (primitive 0x81 or constructed 0xa1); keep [0] attributes.
  for (int i = sk_ASN1_TYPE_num(seq.get()) - 1; i >= 3; --i) {
    ASN1_TYPE* item = sk_ASN1_TYPE_value(seq.get(), i);
    if (ASN1_TYPE_get(item) != V_ASN1_OTHER) continue;
    const ASN1_STRING* raw = item->value.asn1_string;
    // The low five bits of the identifier octet hold the tag number, so [1] matches in either form
    // while [0] (0x80 or 0xa0) stays.
    if (ASN1_STRING_length(raw) > 0 && (ASN1_STRING_get0_data(raw)[0] & 0x1f) == 1) {
      ASN1_TYPE_free(sk_ASN1_TYPE_delete(seq.get(), i));
    }
  }
  unsigned char* v1 = nullptr;
  const int len = i2d_ASN1_SEQUENCE_ANY(seq.get(), &v1);
  if (len <= 0) return nullptr;
  // The re-encoded DER is copied so OpenSSL's buffer can be wiped and freed at once; the copy is
  // wiped after parsing.
  std::vector<unsigned char> copy(v1, v1 + len);
  OPENSSL_clear_free(v1, static_cast<std::size_t>(len));
  EvpPkeyPtr key = pkcs8_key(copy);
  OPENSSL_cleanse(copy.data(), copy.size());
  return key;
}

// Parses a key of the given type from its own DER form: PKCS#1 for RSA, SEC1 for EC.
EvpPkeyPtr typed_key(int type, const std::vector<unsigned char>& der) {
  const unsigned char* p = der.data();
  return EvpPkeyPtr(d2i_PrivateKey(type, nullptr, &p, static_cast<long>(der.size())));
}

Result<std::vector<PemSection>> read_sections(std::string_view pem) {
  std::vector<PemSection> sections;
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return std::unexpected(unreadable(openssl_error_text()));
  ERR_clear_error();
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // At the end of input PEM_read_bio fails with PEM_R_NO_START_LINE. Only that error ends the
    // loop, so empty text yields no sections, while any other error fails the whole read.
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
      const unsigned long err = ERR_peek_last_error();
      if (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        break;  // no further section
      }
      return std::unexpected(unreadable("invalid PEM: " + openssl_error_text()));
    }
    // The body is copied into the section, and OpenSSL's buffer is wiped before it is freed.
    PemSection section{name, std::vector<unsigned char>(data, data + len)};
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_clear_free(data, static_cast<std::size_t>(len));
    sections.push_back(std::move(section));
  }
  return sections;
}

}  // namespace

ClientIdentity::~ClientIdentity() {
  // Wipes the key text before the string releases it; the certificate chain is not wiped.
  if (!private_key_pem.empty()) OPENSSL_cleanse(private_key_pem.data(), private_key_pem.size());
}

Result<ClientIdentity> client_identity_from_pem(std::string_view pem) {
  auto sections = read_sections(pem);
  if (!sections) return std::unexpected(std::move(sections.error()));

  BioPtr chain = crypto::memory_bio();
  bool have_certificate = false;
  EvpPkeyPtr key;
  for (const PemSection& s : *sections) {
    if (s.label == "CERTIFICATE") {
      const unsigned char* p = s.der.data();
      crypto::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(s.der.size())));
      // Each certificate is parsed and written back as PEM, so only readable certificates enter
      // the chain, in the order given.
      if (!cert || PEM_write_bio_X509(chain.get(), cert.get()) != 1) {
        return std::unexpected(unreadable("invalid certificate: " + openssl_error_text()));
      }
      have_certificate = true;
      continue;
    }
    EvpPkeyPtr parsed;
    if (s.label == "PRIVATE KEY") {
      parsed = pkcs8_key(s.der);
      // A body that is not readable as PKCS#8 version 1 is retried as version 2.
      if (!parsed) parsed = pkcs8_v2_key(s.der);
    } else if (s.label == "RSA PRIVATE KEY") {
      parsed = typed_key(EVP_PKEY_RSA, s.der);
    } else if (s.label == "EC PRIVATE KEY") {
      parsed = typed_key(EVP_PKEY_EC, s.der);
    } else {
      // Any other label fails the whole read rather than being skipped.
      return std::unexpected(unreadable("unsupported PEM section \"" + s.label + "\""));
    }
    if (!parsed) {
      return std::unexpected(
          unreadable("invalid private key (" + s.label + "): " + openssl_error_text()));
    }
    key = std::move(parsed);  // the last key wins
  }
  // Drops errors left by a failed version 1 attempt that the version 2 parse recovered from.
  ERR_clear_error();
  if (!have_certificate) return std::unexpected(unreadable("no certificate found"));
  if (!key) return std::unexpected(unreadable("no private key found"));

  BioPtr key_bio = crypto::memory_bio();
  // Written with no cipher and no passphrase.
  if (PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
      1) {
    return std::unexpected(unreadable("private key cannot be encoded: " + openssl_error_text()));
  }
  ClientIdentity identity;
  identity.certificate_chain_pem = crypto::bio_contents(chain.get());
  identity.private_key_pem = crypto::bio_contents(key_bio.get());
  // The memory BIO's buffer held the key too.
  char* data = nullptr;
  // BIO_get_mem_data exposes the BIO's buffer itself, so the wipe reaches the bytes the BIO later
  // frees.
  const long len = BIO_get_mem_data(key_bio.get(), &data);
  if (len > 0) OPENSSL_cleanse(data, static_cast<std::size_t>(len));
  return identity;
}

}  // namespace quorin_agent::backend
