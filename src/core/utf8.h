// UTF-8 checks that describe what is wrong, and the lossy conversion that replaces each invalid
// sequence with U+FFFD.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorin_agent {

bool is_valid_utf8(std::string_view bytes);

// nullopt for valid UTF-8; otherwise a description of the first invalid sequence, such as
// "invalid utf-8 sequence of 1 bytes from index 3" or "incomplete utf-8 byte sequence from
// index 7".
std::optional<std::string> utf8_error(std::string_view bytes);

// Valid sequences kept, every maximal invalid subpart replaced by one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace quorin_agent
