/*
 * Sends GLib's structured log messages into the agent's logger. route_glib_log installs write_glib
 * as GLib's writer. write_glib maps the level flags to an agent level and emits each message under
 * the target "glib::" followed by the log domain, or "glib::default" when there is none.
 */
#include <glib.h>

#include <string>

#include "log/log.h"

namespace quorin_agent::log {
namespace {

// Checked from most to least severe; any other flag, such as debug, becomes Debug.
Level level_of(GLogLevelFlags flags) {
  if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return Level::Error;
  if (flags & G_LOG_LEVEL_WARNING) return Level::Warn;
  if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return Level::Info;
  return Level::Debug;
}

GLogWriterOutput write_glib(GLogLevelFlags flags, const GLogField* fields, gsize n_fields,
                            gpointer) {
  std::string_view domain = "default";
  std::string_view message;
  for (gsize i = 0; i < n_fields; ++i) {
    std::string_view key(fields[i].key);
    // A negative length marks a NUL-terminated string; only such fields are read as text.
    if (fields[i].length >= 0) continue;  // binary field, not text
    const char* value = static_cast<const char*>(fields[i].value);
    if (key == "GLIB_DOMAIN" && value) domain = value;
    if (key == "MESSAGE" && value) message = value;
  }
  std::string target = "glib::" + std::string(domain);
  event(level_of(flags), target, message);
  // G_LOG_LEVEL_ERROR aborts inside GLib after the writer returns.
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

void route_glib_log() { g_log_set_writer_func(write_glib, nullptr, nullptr); }

}  // namespace quorin_agent::log
