#include <gst/gst.h>

#include <cstdlib>
#include <string>

#include "log/log.h"

namespace quorin_agent::log {
namespace {

constexpr std::string_view kTargetPrefix = "gstreamer::";

// GStreamer's warnings and errors are the agent's; everything below (FIXME notes about
// GStreamer's own code, INFO and the rest) is library detail, shown only at the agent's debug
// level and below. The logger redacts the keys some of them print (the SRTP keys in caps).
Level level_of(GstDebugLevel level) {
  switch (level) {
    case GST_LEVEL_ERROR:
      return Level::Error;
    case GST_LEVEL_WARNING:
      return Level::Warn;
    case GST_LEVEL_FIXME:
    case GST_LEVEL_INFO:
    case GST_LEVEL_DEBUG:
      return Level::Debug;
    default:
      return Level::Trace;
  }
}

void write_gst(GstDebugCategory* category, GstDebugLevel level, const gchar*, const gchar*, gint,
               GObject*, GstDebugMessage* message, gpointer) {
  std::string target(kTargetPrefix);
  target += category != nullptr ? gst_debug_category_get_name(category) : "default";
  const Level ours = level_of(level);
  if (!enabled(ours, target)) return;
  const gchar* text = gst_debug_message_get(message);
  event(ours, target, text != nullptr ? text : "");
}

// GStreamer formats a message only when its category's threshold lets it through, so the
// threshold follows the most verbose level the filter passes for any GStreamer target; the
// filter then decides per category.
GstDebugLevel threshold() {
  auto most = most_verbose_under("gstreamer");
  if (!most) return GST_LEVEL_NONE;
  switch (*most) {
    case Level::Trace:
      return GST_LEVEL_MEMDUMP;
    case Level::Debug:
      return GST_LEVEL_DEBUG;
    case Level::Info:
    case Level::Warn:
      return GST_LEVEL_WARNING;
    case Level::Error:
      return GST_LEVEL_ERROR;
  }
  return GST_LEVEL_NONE;
}

}  // namespace

void route_gstreamer_log() {
  gst_debug_remove_log_function(gst_debug_log_default);
  gst_debug_add_log_function(write_gst, nullptr, nullptr);
  // GST_DEBUG, when set, keeps choosing the categories and their levels.
  const char* explicit_levels = std::getenv("GST_DEBUG");
  if (explicit_levels == nullptr || *explicit_levels == '\0') {
    gst_debug_set_default_threshold(threshold());
  }
}

}  // namespace quorin_agent::log
