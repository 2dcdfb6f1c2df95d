// Facts about this machine sent at pairing: host name, operating-system name and version from
// the release files, and the device fingerprint. Blocking reads; none of them fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorin_agent::backend {

inline constexpr const char* kOsReleasePath = "/etc/os-release";
inline constexpr const char* kLsbReleasePath = "/etc/lsb-release";
inline constexpr const char* kMachineIdPath = "/etc/machine-id";

// The system's host name up to the first zero byte, when it is valid UTF-8.
std::optional<std::string> host_name();
// The same rule over the raw bytes the system returned.
std::optional<std::string> host_name_from(std::string_view raw);

// The rest of the first line of `text` that begins with `key`, every '"' removed. Lines end at
// a line feed; a carriage return just before it is not part of the line.
std::optional<std::string> release_value(std::string_view text, std::string_view key);

struct OsRelease {
  std::string name;     // "unknown" when missing
  std::string version;  // "0" when missing
};
// NAME= / VERSION_ID= of the os-release file, each falling back to DISTRIB_ID= /
// DISTRIB_RELEASE= of the lsb-release file when that file cannot be read or lacks the line.
OsRelease read_os_release(const char* os_release = kOsReleasePath,
                          const char* lsb_release = kLsbReleasePath);

// The machine id with white space trimmed at both ends; "unknown" when it cannot be read as text.
std::string machine_id(const char* path = kMachineIdPath);

// base64url (no padding) of SHA-256 over host, 0, OS name, 0, machine id: 43 characters.
std::string fingerprint_of(std::string_view host, std::string_view os_name,
                           std::string_view machine_id);

// The fingerprint of this machine, with "unknown" for a missing host name or OS name.
std::string device_fingerprint_hash();

}  // namespace quorin_agent::backend