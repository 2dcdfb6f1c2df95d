/*
 * Parses a log filter spec into directives and decides whether an event at a given level and
 * target passes. parse splits the spec on commas and turns each segment into a target and an
 * optional level. It keeps only the last directive for each target and sorts the list longest
 * target first. enabled and most_verbose_under both rely on that order.
 */
#include "log/filter.h"

#include <algorithm>
#include <cctype>

#include "core/utf8.h"

namespace quorin_agent::log {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// A level name, or "off" (which leaves `out` empty). False: not a level at all.
bool parse_level(std::string_view text, std::optional<Level>& out) {
  // Matching is case-insensitive, so "WARN" and "Warn" both give Warn.
  static constexpr std::pair<std::string_view, Level> kNames[] = {
      {"trace", Level::Trace}, {"debug", Level::Debug}, {"info", Level::Info},
      {"warn", Level::Warn},   {"error", Level::Error},
  };
  for (auto [name, level] : kNames) {
    if (iequals(text, name)) {
      out = level;
      return true;
    }
  }
  out.reset();
  // "off" leaves `out` empty but still counts as a level.
  return iequals(text, "off");
}

bool valid_target(std::string_view target) {
  // Targets such as "quorin_agent::net" are allowed; a blank inside a target makes the whole spec
  // invalid.
  return !target.empty() && std::all_of(target.begin(), target.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' ||
           c == '.';
  });
}

}  // namespace

// Each name is five characters wide, so levels line up in output columns.
std::string_view padded_name(Level level) {
  switch (level) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return " INFO";
    case Level::Warn:
      return " WARN";
    case Level::Error:
      return "ERROR";
  }
  // Reached only for a value outside the listed enumerators.
  return "ERROR";
}

Filter Filter::info() {
  Filter f;
  f.directives_.push_back({"", Level::Info});
  return f;
}

std::optional<Filter> Filter::parse(std::string_view spec) {
  Filter f;
  while (true) {
    auto comma = spec.find(',');
    auto segment = trim(spec.substr(0, comma));
    if (!segment.empty()) {
      Directive d;
      auto eq = segment.find('=');
      if (eq == std::string_view::npos) {
        if (parse_level(segment, d.level)) {
          // a level for every target
        } else if (valid_target(segment)) {
          // A bare target passes everything for it, so "net" alone means net=trace.
          d.target = std::string(segment);
          d.level = Level::Trace;
        } else {
          return std::nullopt;
        }
      } else {
        auto target = trim(segment.substr(0, eq));
        // Both sides are trimmed, so " net = debug " equals "net=debug". "=debug" has an empty
        // target, which fails valid_target.
        if (!parse_level(trim(segment.substr(eq + 1)), d.level) || !valid_target(target)) {
          return std::nullopt;
        }
        d.target = std::string(target);
      }
      // A later directive for the same target replaces the earlier one.
      std::erase_if(f.directives_, [&](const Directive& e) { return e.target == d.target; });
      f.directives_.push_back(std::move(d));
    }
    if (comma == std::string_view::npos) break;
    spec.remove_prefix(comma + 1);
  }
  // Two different targets of equal length cannot both prefix one event target, so only the length
  // order matters for matching.
  std::stable_sort(
      f.directives_.begin(), f.directives_.end(),
      [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return f;
}

Filter Filter::from_env_value(const char* value) {
  // An unset variable, non-UTF-8 text and an unparsable spec all give info(). An empty string
  // parses to a filter with no directives, which drops every event.
  if (value == nullptr) return info();
  std::string_view text(value);
  if (!is_valid_utf8(text)) return info();
  return parse(text).value_or(info());
}

bool Filter::enabled(Level level, std::string_view target) const {
  for (const auto& d : directives_) {
    // The match is on raw text, so directive "net" also covers "network". With [net=debug,
    // ""=info], (Debug, "net::tcp") passes through the first directive and (Debug, "app") fails at
    // the second. An off directive drops everything it matches.
    if (target.starts_with(d.target)) return d.level && level >= *d.level;
  }
  // No directive prefixes the target; this is always the case for a filter with no directives.
  return false;
}

std::optional<Level> Filter::most_verbose_under(std::string_view prefix) const {
  std::optional<Level> most;
  // Longest first: the directives at or below the prefix, then the longest one above it, which
  // shadows the shorter ones for every target under the prefix.
  for (const auto& d : directives_) {
    // With prefix "gstreamer" and directives [gstreamer::rtp=trace, gstreamer=warn, ""=info], the
    // first is below the prefix (Trace) and the second above it. The scan yields Trace and stops
    // before ""=info.
    const bool below = std::string_view(d.target).starts_with(prefix);
    const bool above = prefix.starts_with(d.target);
    if (!below && !above) continue;
    // A lower level is more verbose. An off directive adds nothing, yet still stops the scan when
    // above, so "gstreamer=off" alone gives nullopt.
    if (d.level && (!most || *d.level < *most)) most = d.level;
    if (above) break;
  }
  return most;
}

}  // namespace quorin_agent::log
