// Base64 forms and PEM text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorin_agent::crypto {

// RFC 4648 base64 with "=" padding.
std::string base64(std::span<const std::uint8_t> data);
// RFC 4648 base64url without padding.
std::string base64url_nopad(std::span<const std::uint8_t> data);

// RFC 7468 text: begin line, base64 in lines of 64 characters, end line; every line ends with a
// line feed.
std::string pem_encode(std::string_view label, std::span<const std::uint8_t> der);

}  // namespace quorin_agent::crypto
