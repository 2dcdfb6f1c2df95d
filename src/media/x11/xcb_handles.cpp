/*
 * Opens the X connection and turns xcb's numeric failures into readable texts. open_display wraps
 * the connection in its owning handle before checking it, so even an error connection is
 * disconnected. round_trip_error_text chooses between a protocol error and the connection's own
 * error code. screen_of walks the set-up's screen list to the numbered screen.
 */
#include "media/x11/xcb_handles.h"

#include <array>
#include <cstdio>

namespace quorin_agent::media::x11 {

std::expected<OpenedDisplay, std::string> open_display() {
  int screen = 0;
  // xcb_connect always returns an object; on failure it is an error connection to be released.
  XcbConnection connection(xcb_connect(nullptr, &screen));
  // A nonzero code means the connection cannot be used; returning here drops the handle, which
  // still disconnects it.
  if (int code = xcb_connection_has_error(connection.get()); code != 0) {
    return std::unexpected(connection_error_text(code));
  }
  // screen is the one xcb_connect read from the display name, e.g. 0 for ":0" or 1 for ":0.1".
  return OpenedDisplay{std::move(connection), screen};
}

std::string connection_error_text(int code) {
  switch (code) {
    case XCB_CONN_ERROR:
      return "socket, pipe or other stream error";
    case XCB_CONN_CLOSED_EXT_NOTSUPPORTED:
      return "extension not supported";
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT:
      return "insufficient memory";
    case XCB_CONN_CLOSED_REQ_LEN_EXCEED:
      return "request length exceeded";
    case XCB_CONN_CLOSED_PARSE_ERR:
      return "display name could not be parsed (is DISPLAY set?)";
    case XCB_CONN_CLOSED_INVALID_SCREEN:
      return "the display has no such screen";
    case XCB_CONN_CLOSED_FDPASSING_FAILED:
      return "file descriptor passing failed";
    default:
      // Codes without a case, such as 99, become "connection error 99".
      return "connection error " + std::to_string(code);
  }
}

std::string x_error_text(const xcb_generic_error_t& error) {
  // Indexed by the core protocol's error code. Slot 0 stays empty because core errors start at 1,
  // and codes past 17 (extension errors) fall through to "unknown error".
  static constexpr std::array<const char*, 18> kNames = {
      nullptr,     "BadRequest", "BadValue",    "BadWindow",   "BadPixmap", "BadAtom",
      "BadCursor", "BadFont",    "BadMatch",    "BadDrawable", "BadAccess", "BadAlloc",
      "BadColor",  "BadGC",      "BadIDChoice", "BadName",     "BadLength", "BadImplementation"};
  const char* name = error.error_code < kNames.size() ? kNames[error.error_code] : nullptr;
  // snprintf cuts a longer text to 159 characters plus the terminator instead of overflowing.
  char text[160];
  std::snprintf(text, sizeof text, "%s (X error %u) for request %u.%u, resource 0x%x",
                name ? name : "unknown error", static_cast<unsigned>(error.error_code),
                static_cast<unsigned>(error.major_code), static_cast<unsigned>(error.minor_code),
                static_cast<unsigned>(error.resource_id));
  return text;
}

std::string round_trip_error_text(xcb_connection_t* connection, const xcb_generic_error_t* error) {
  // An X error wins. Without one, a missing reply is put down to the connection's error code, or
  // to plain silence when there is none.
  if (error != nullptr) return x_error_text(*error);
  if (int code = xcb_connection_has_error(connection); code != 0) {
    return connection_error_text(code);
  }
  return "no reply from the X server";
}

const xcb_screen_t* screen_of(xcb_connection_t* connection, int number) {
  // Negative numbers are refused at once, since the counter starts at 0 and could never match
  // them.
  if (number < 0) return nullptr;
  auto it = xcb_setup_roots_iterator(xcb_get_setup(connection));
  // rem counts the screens left. Number 1 returns the second screen, and a number past the last
  // ends the loop with nullptr.
  for (int i = 0; it.rem > 0; xcb_screen_next(&it), ++i) {
    if (i == number) return it.data;
  }
  return nullptr;
}

}  // namespace quorin_agent::media::x11
