#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace quorin_agent::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::span<const std::uint8_t> data);

}  // namespace quorin_agent::crypto
