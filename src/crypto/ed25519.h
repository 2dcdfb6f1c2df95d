// Ed25519 key pairs: the device identity and the certificate key with its PKCS#8 v2 document.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "core/error.h"
#include "crypto/openssl.h"

namespace quorin_agent::crypto {

using Ed25519Seed = std::array<std::uint8_t, 32>;
using Ed25519PublicKey = std::array<std::uint8_t, 32>;
// PKCS#8 version 2 (RFC 5958) with the public key: 16-byte prefix, seed, 3-byte tag, public key.
using Pkcs8V2Document = std::array<std::uint8_t, 83>;

// The 32-byte public key of a seed.
Result<Ed25519PublicKey> ed25519_public_key(const Ed25519Seed& seed);
// An OpenSSL key object for a seed (for signing).
Result<EvpPkeyPtr> ed25519_private_key(const Ed25519Seed& seed);

// The device's identity key pair, made from the operating system's random source. The seed is
// wiped when the object goes away.
class DeviceIdentity {
 public:
  static Result<DeviceIdentity> generate();
  ~DeviceIdentity();
  DeviceIdentity(const DeviceIdentity&) = default;
  DeviceIdentity& operator=(const DeviceIdentity&) = default;

  const Ed25519Seed& seed() const { return seed_; }
  const Ed25519PublicKey& public_key() const { return public_key_; }
  // base64url without padding of the public key: 43 characters.
  std::string public_key_text() const;

 private:
  DeviceIdentity() = default;
  Ed25519Seed seed_{};
  Ed25519PublicKey public_key_{};
};

// The key of the client certificate, made from OpenSSL's generator. Secrets are wiped when the
// object goes away.
class CsrKey {
 public:
  static Result<CsrKey> from_seed(const Ed25519Seed& seed);
  ~CsrKey();
  CsrKey(const CsrKey&) = default;
  CsrKey& operator=(const CsrKey&) = default;

  const Ed25519Seed& seed() const { return seed_; }
  const Ed25519PublicKey& public_key() const { return public_key_; }
  const Pkcs8V2Document& pkcs8() const { return pkcs8_; }
  // PEM with the label "PRIVATE KEY" of the 83-byte document: 4 lines.
  const std::string& pem() const { return pem_; }

 private:
  CsrKey() = default;
  Ed25519Seed seed_{};
  Ed25519PublicKey public_key_{};
  Pkcs8V2Document pkcs8_{};
  std::string pem_;
};

// A new certificate key; a failing random generator is AgentError::Crypto.
Result<CsrKey> generate_csr_key();

}  // namespace quorin_agent::crypto
