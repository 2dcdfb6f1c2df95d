// The agent's only persistent storage: seven entries in the desktop's Secret Service, addressed
// by the service "quorin-agent" and an account equal to the entry's name.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace quorin_agent::backend {

enum class KeyName : std::uint8_t {
  identity_private,
  identity_public,
  agent_cert,
  agent_cert_key,
  device_id,
  saved_email,
  saved_password,
};

inline constexpr std::array kAllKeyNames = {
    KeyName::identity_private, KeyName::identity_public, KeyName::agent_cert,
    KeyName::agent_cert_key,   KeyName::device_id,       KeyName::saved_email,
    KeyName::saved_password,
};

// The entry's account name in the secret store.
std::string_view key_name_text(KeyName name);

using Bytes = std::vector<std::uint8_t>;

// Synchronous operations; each one goes to the store afresh.
class KeyStore {
 public:
  virtual ~KeyStore() = default;

  // Replaces any earlier value.
  virtual Result<void> set(KeyName name, std::span<const std::uint8_t> value) = 0;
  // nullopt when the entry does not exist.
  virtual Result<std::optional<Bytes>> get(KeyName name) = 0;
  // A missing entry counts as deleted. (`delete` itself is a keyword.)
  virtual Result<void> delete_(KeyName name) = 0;

  // The text's UTF-8 bytes through `set`.
  Result<void> set_string(KeyName name, std::string_view text);
  // The stored bytes as text; bytes that are not valid UTF-8 fail with "non-utf8 in slot ...".
  Result<std::optional<std::string>> get_string(KeyName name);
};

// The Secret Service of the session bus, through libsecret. Carries no data.
class OsKeyStore final : public KeyStore {
 public:
  Result<void> set(KeyName name, std::span<const std::uint8_t> value) override;
  Result<std::optional<Bytes>> get(KeyName name) override;
  Result<void> delete_(KeyName name) override;
};

}  // namespace quorin_agent::backend