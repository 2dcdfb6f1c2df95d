#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quorin_agent::log {

// Ordered by verbosity: a filter at level L passes every event whose level is L or less verbose.
enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// The five-character, right-aligned form used in log lines: "TRACE", " INFO" ...
std::string_view padded_name(Level level);

}  // namespace quorin_agent::log
