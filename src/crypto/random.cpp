#include "crypto/random.h"

#include <openssl/rand.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "crypto/openssl.h"
#include "json/read.h"

namespace quorin_agent::crypto {

Result<void> os_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(
          AgentError::crypto(std::string("os random source: ") + std::strerror(errno)));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<void> library_random(std::span<std::uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    return std::unexpected(AgentError::crypto("random generator: " + openssl_error_text()));
  }
  return {};
}

Result<std::string> random_uuid_v4() {
  json::Uuid uuid{};
  if (auto r = os_random(uuid); !r) return std::unexpected(std::move(r.error()));
  uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0f) | 0x40);  // version 4
  uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return json::format_uuid(uuid);
}

}  // namespace quorin_agent::crypto
