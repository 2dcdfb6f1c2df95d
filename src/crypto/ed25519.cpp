/*
 * Derives Ed25519 public keys from a secret seed and wraps the seed in two holders. DeviceIdentity
 * takes its seed from os_random. CsrKey takes its seed from library_random and also carries a
 * PKCS#8 DER copy and a PEM copy of the private key. Both destructors overwrite their secret
 * buffers.
 */
#include "crypto/ed25519.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "crypto/encoding.h"
#include "crypto/random.h"

namespace quorin_agent::crypto {
namespace {

constexpr std::array<std::uint8_t, 16> kPkcs8Prefix = {
    0x30, 0x51, 0x02, 0x01, 0x01, 0x30, 0x05, 0x06, 0x03, 0x2B, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
constexpr std::array<std::uint8_t, 3> kPublicKeyTag = {0x81, 0x21, 0x00};

}  // namespace

Result<EvpPkeyPtr> ed25519_private_key(const Ed25519Seed& seed) {
  // The seed is the raw private key; OpenSSL derives the public half from it.
  EvpPkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) return std::unexpected(AgentError::crypto("ed25519 key: " + openssl_error_text()));
  return key;
}

Result<Ed25519PublicKey> ed25519_public_key(const Ed25519Seed& seed) {
  auto key = ed25519_private_key(seed);
  if (!key) return std::unexpected(std::move(key.error()));
  Ed25519PublicKey out{};
  std::size_t len = out.size();
  // len must come back equal to the array's size; otherwise the key is treated as unusable.
  if (EVP_PKEY_get_raw_public_key(key->get(), out.data(), &len) != 1 || len != out.size()) {
    return std::unexpected(AgentError::crypto("ed25519 public key: " + openssl_error_text()));
  }
  return out;
}

Result<DeviceIdentity> DeviceIdentity::generate() {
  DeviceIdentity identity;
  if (auto r = os_random(identity.seed_); !r) return std::unexpected(std::move(r.error()));
  auto pub = ed25519_public_key(identity.seed_);
  if (!pub) return std::unexpected(std::move(pub.error()));
  identity.public_key_ = *pub;
  return identity;
}

DeviceIdentity::~DeviceIdentity() { OPENSSL_cleanse(seed_.data(), seed_.size()); }

std::string DeviceIdentity::public_key_text() const { return base64url_nopad(public_key_); }

Result<CsrKey> CsrKey::from_seed(const Ed25519Seed& seed) {
  CsrKey key;
  key.seed_ = seed;
  auto pub = ed25519_public_key(seed);
  if (!pub) return std::unexpected(std::move(pub.error()));
  key.public_key_ = *pub;
  // pkcs8_ is filled in order: the 16 prefix bytes, the seed, the 3 tag bytes, then the public
  // key; each copy returns the position where the next one begins.
  auto out = std::copy(kPkcs8Prefix.begin(), kPkcs8Prefix.end(), key.pkcs8_.begin());
  out = std::copy(seed.begin(), seed.end(), out);
  out = std::copy(kPublicKeyTag.begin(), kPublicKeyTag.end(), out);
  std::copy(key.public_key_.begin(), key.public_key_.end(), out);
  key.pem_ = pem_encode("PRIVATE KEY", key.pkcs8_);
  return key;
}

CsrKey::~CsrKey() {
  OPENSSL_cleanse(seed_.data(), seed_.size());
  OPENSSL_cleanse(pkcs8_.data(), pkcs8_.size());
  // pem_ is empty only when from_seed returned before setting it.
  if (!pem_.empty()) OPENSSL_cleanse(pem_.data(), pem_.size());
}

Result<CsrKey> generate_csr_key() {
  Ed25519Seed seed{};
  if (auto r = library_random(seed); !r) {
    return std::unexpected(
        AgentError::crypto("certificate key generation failed: " + r.error().text()));
  }
  auto key = CsrKey::from_seed(seed);
  // from_seed has copied the seed into the key, so the local copy is cleared before either outcome
  // is returned.
  OPENSSL_cleanse(seed.data(), seed.size());
  if (!key) {
    // Errors from either step are rewrapped with one prefix, e.g. "certificate key generation
    // failed: ed25519 key: ...".
    return std::unexpected(
        AgentError::crypto("certificate key generation failed: " + key.error().text()));
  }
  return key;
}

}  // namespace quorin_agent::crypto
