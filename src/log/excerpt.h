// Outside text cut to a size fit for one log line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorin_agent::log {

inline constexpr std::size_t kExcerptBytes = 4096;

// `text` itself when it holds at most `limit` bytes; otherwise its first bytes up to `limit`
// (never splitting a UTF-8 sequence) followed by "… (N bytes)", N being `original_size`: the
// size of what was received, before redaction changed it. Cut only after redacting: a secret
// split by the cut would no longer be recognised.
std::string excerpt(std::string_view text, std::size_t original_size,
                    std::size_t limit = kExcerptBytes);
inline std::string excerpt(std::string_view text) { return excerpt(text, text.size()); }

}  // namespace quorin_agent::log
