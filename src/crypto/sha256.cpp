#include "crypto/sha256.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

namespace quorin_agent::crypto {

Sha256Digest sha256(std::span<const std::uint8_t> data) {
  Sha256Digest digest{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1 ||
      len != digest.size()) {
    // SHA-256 over memory cannot fail short of a broken library.
    std::fputs("quorin-agent: SHA-256 failed\n", stderr);
    std::abort();
  }
  return digest;
}

}  // namespace quorin_agent::crypto
