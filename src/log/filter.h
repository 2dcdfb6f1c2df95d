// The level filter: directives "level" or "target=level", comma-separated. The directive with the
// longest target that prefixes an event's target decides; an event no directive covers is dropped.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/level.h"

namespace quorin_agent::log {

class Filter {
 public:
  struct Directive {
    std::string target;          // empty: every target
    std::optional<Level> level;  // nullopt: "off"
  };

  // INFO and above for every target.
  static Filter info();
  // Parses a directive list; nullopt when any directive does not parse. Empty segments are
  // skipped, so the empty text gives a filter without directives.
  static std::optional<Filter> parse(std::string_view spec);
  // The filter for a variable's value: nullptr (unset) or an unusable value gives info().
  static Filter from_env_value(const char* value);

  bool enabled(Level level, std::string_view target) const;
  // The most verbose level that any target beginning with `prefix` can pass; nullopt when none
  // can pass at all.
  std::optional<Level> most_verbose_under(std::string_view prefix) const;

 private:
  std::vector<Directive> directives_;  // sorted by target length, longest first
};

}  // namespace quorin_agent::log
