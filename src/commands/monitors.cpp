/*
 * Reports the displays for list_monitors. It opens an XCB connection for one call, reads the pixel
 * size of the default screen and writes the records as a JSON array. When no connection can be
 * made or the screen number is out of range, a single fixed 1920 × 1080 record is used instead.
 */
#include "commands/monitors.h"

#include <xcb/xcb.h>

#include <memory>
#include <optional>

#include "json/write.h"

namespace quorin_agent::commands {
namespace {

struct XcbDisconnect {
  void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};
using XcbConnection = std::unique_ptr<xcb_connection_t, XcbDisconnect>;

std::optional<MonitorInfo> default_screen() {
  int screen_number = 0;
  // xcb_connect always returns a connection object, which must be freed even when it failed.
  XcbConnection connection(xcb_connect(nullptr, &screen_number));
  if (xcb_connection_has_error(connection.get()) != 0 || screen_number < 0) return std::nullopt;
  const xcb_setup_t* setup = xcb_get_setup(connection.get());
  // The screen number comes from the display name, and it is checked against the count of roots
  // before the list is walked.
  if (screen_number >= xcb_setup_roots_length(setup)) return std::nullopt;
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
  // Screens are reached only by stepping the iterator, so screen 2 takes two steps from the first
  // root.
  for (int i = 0; i < screen_number; ++i) xcb_screen_next(&it);
  return MonitorInfo{0, "X11 root", it.data->width_in_pixels, it.data->height_in_pixels, true};
}

}  // namespace

MonitorInfo fallback_monitor() { return MonitorInfo{0, "primary", 1920, 1080, true}; }

std::vector<MonitorInfo> list_monitors() { return {default_screen().value_or(fallback_monitor())}; }

std::string monitors_json(const std::vector<MonitorInfo>& monitors) {
  json::Writer out;
  out.begin_array();
  for (const auto& m : monitors) {
    out.begin_object()
        .field_number("index", m.index)
        .field("name", m.name)
        .field_number("width", m.width)
        .field_number("height", m.height)
        .key("isPrimary")
        .boolean(m.is_primary)
        .end_object();
  }
  out.end_array();
  return out.take();
}

}  // namespace quorin_agent::commands
