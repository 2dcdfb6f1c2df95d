// The two random sources: the operating system's (getrandom) and OpenSSL's system generator.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/error.h"

namespace quorin_agent::crypto {

// Fills `out` from the kernel's cryptographic random source.
Result<void> os_random(std::span<std::uint8_t> out);
// Fills `out` from OpenSSL's generator.
Result<void> library_random(std::span<std::uint8_t> out);

// A random version-4 UUID in the lower-case hyphenated form (36 characters).
Result<std::string> random_uuid_v4();

}  // namespace quorin_agent::crypto
