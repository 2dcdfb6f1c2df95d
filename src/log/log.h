// log/: the structured logger, its QUORIN_LOG filter, the GLib and GStreamer bridges.
// May use: core/.

// Structured logging: one line per event on standard output, filtered by target and level.
//
//   log::info("quorin_agent::heartbeat", "heartbeat ok", {log::num("status", 200)});
//
// Targets only feed the filter; they are never printed.
#pragma once

#include <chrono>
#include <concepts>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "log/filter.h"
#include "log/level.h"

namespace quorin_agent::log {

struct Field {
  std::string_view name;
  std::string value;
  bool quoted = false;  // text values are written in double quotes with escapes
};

inline Field text(std::string_view name, std::string_view value) {
  return {name, std::string(value), true};
}
// A value recorded in its display form, written bare.
inline Field display(std::string_view name, std::string_view value) {
  return {name, std::string(value), false};
}
template <std::integral T>
Field num(std::string_view name, T value) {
  if constexpr (std::same_as<T, bool>) {
    return {name, value ? "true" : "false", false};
  } else {
    return {name, std::to_string(value), false};
  }
}
// Shortest text that reads back as the same value (a float as a float); integral values keep a
// ".0".
Field num(std::string_view name, double value);
Field num(std::string_view name, float value);

class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;

  // The sink receives whole lines including the final line feed.
  Logger(Filter filter, bool colour, Sink sink);

  bool enabled(Level level, std::string_view target) const {
    return filter_.enabled(level, target);
  }
  std::optional<Level> most_verbose_under(std::string_view prefix) const {
    return filter_.most_verbose_under(prefix);
  }
  void write(Level level, std::string_view target, std::string_view message,
             std::span<const Field> fields) const;
  // The finished line, its secrets redacted (log/key_material.h) whatever the text came from.
  std::string format(Level level, std::string_view message, std::span<const Field> fields,
                     std::chrono::system_clock::time_point when) const;

 private:
  Filter filter_;
  bool colour_;
  Sink sink_;
};

// The settings of the process-wide log from the environment: QUORIN_LOG and NO_COLOR.
std::unique_ptr<Logger> logger_from_env();
// Installs the process-wide log; false when one is already installed.
bool install(std::unique_ptr<Logger> logger);

// Process-wide log. Before install, every event is dropped.
bool enabled(Level level, std::string_view target);
// The most verbose level any target beginning with `prefix` can pass; nullopt before install.
std::optional<Level> most_verbose_under(std::string_view prefix);
void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

inline void trace(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  event(Level::Trace, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  event(Level::Debug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  event(Level::Info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  event(Level::Warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  event(Level::Error, target, message, fields);
}

// Routes GLib's structured log (and through it GTK, WebKit, libsecret) into the process-wide log
// under the target "glib::<domain>".
void route_glib_log();

// Routes GStreamer's debug log into the process-wide log under the target
// "gstreamer::<category>". Call once, after GStreamer is initialised.
void route_gstreamer_log();

}  // namespace quorin_agent::log
