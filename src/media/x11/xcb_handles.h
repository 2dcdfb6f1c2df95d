// Owning handles for xcb objects and the texts of xcb's connection and protocol errors, shared
// by the capturer and the input injector.
#pragma once

#include <xcb/xcb.h>

#include <cstdlib>
#include <expected>
#include <memory>
#include <string>

namespace quorin_agent::media::x11 {

struct XcbDisconnect {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using XcbConnection = std::unique_ptr<xcb_connection_t, XcbDisconnect>;

// Replies and errors are malloc'd by xcb and released with free().
struct XcbFree {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using XcbReply = std::unique_ptr<T, XcbFree>;
using XcbError = std::unique_ptr<xcb_generic_error_t, XcbFree>;

struct OpenedDisplay {
  XcbConnection connection;
  int screen = 0;  // the screen the display name selects
};

// Connects to the display named by DISPLAY; on failure, the connection error's text.
std::expected<OpenedDisplay, std::string> open_display();

// "socket, pipe or other stream error", ... for xcb_connection_has_error's codes.
std::string connection_error_text(int code);

// "BadMatch (X error 8) for request 73.0, resource 0x1e7": an X protocol error.
std::string x_error_text(const xcb_generic_error_t& error);

// The text for a failed round trip: the X error when there is one, else the connection's state.
std::string round_trip_error_text(xcb_connection_t* connection, const xcb_generic_error_t* error);

// The screen with the given number in the connection set-up, or nullptr when there is none.
const xcb_screen_t* screen_of(xcb_connection_t* connection, int number);

}  // namespace quorin_agent::media::x11
