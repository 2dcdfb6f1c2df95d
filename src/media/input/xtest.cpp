#include "media/input/xtest.h"

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "media/x11/xcb_handles.h"

namespace quorin_agent::media::input {
namespace {

struct KeySymbolsFree {
  void operator()(xcb_key_symbols_t* symbols) const { xcb_key_symbols_free(symbols); }
};
using KeySymbols = std::unique_ptr<xcb_key_symbols_t, KeySymbolsFree>;

XTestBackend::Status check(xcb_connection_t* c, xcb_void_cookie_t cookie) {
  media::x11::XcbError error(xcb_request_check(c, cookie));
  if (error) return std::unexpected(media::x11::x_error_text(*error));
  if (int code = xcb_connection_has_error(c); code != 0) {
    return std::unexpected(media::x11::connection_error_text(code));
  }
  return {};
}

std::int16_t to_wire(std::int32_t v) {
  return static_cast<std::int16_t>(std::clamp<std::int32_t>(
      v, std::numeric_limits<std::int16_t>::min(), std::numeric_limits<std::int16_t>::max()));
}

}  // namespace

struct XTestBackend::State {
  media::x11::XcbConnection connection;  // declared first: the key symbols refer to it
  KeySymbols symbols;
  xcb_window_t root = 0;
  xcb_keycode_t min_keycode = 0;
  xcb_keycode_t max_keycode = 0;
  // Keysyms bound to a spare key code for as long as their key is held.
  std::map<std::uint32_t, xcb_keycode_t> temporary;
  // What the viewer holds down right now, let go when the injector goes: a viewer that vanishes
  // mid-drag or mid-shortcut must not leave a button or Ctrl stuck on the user's desktop.
  std::set<xcb_keycode_t> held_keys;
  std::set<std::uint8_t> held_buttons;

  xcb_connection_t* c() const { return connection.get(); }

  Status fake(std::uint8_t type, std::uint8_t detail, std::int32_t x = 0, std::int32_t y = 0) {
    return check(c(), xcb_test_fake_input_checked(c(), type, detail, XCB_CURRENT_TIME, root,
                                                  to_wire(x), to_wire(y), 0));
  }

  // The server tells every client about keyboard-map changes (our own included); keep the
  // cached map current so that a new layout is honoured.
  void refresh_keyboard_map() {
    // A round trip first: every notification sent before it has then arrived.
    media::x11::XcbReply<xcb_get_input_focus_reply_t> sync(
        xcb_get_input_focus_reply(c(), xcb_get_input_focus(c()), nullptr));
    std::optional<xcb_mapping_notify_event_t> changed;
    while (xcb_generic_event_t* raw = xcb_poll_for_event(c())) {
      media::x11::XcbReply<xcb_generic_event_t> event(raw);
      if ((event->response_type & 0x7f) == XCB_MAPPING_NOTIFY) {
        auto* notify = reinterpret_cast<xcb_mapping_notify_event_t*>(event.get());
        if (notify->request == XCB_MAPPING_KEYBOARD) changed = *notify;
      }
    }
    if (changed) {
      xcb_refresh_keyboard_mapping(symbols.get(), &*changed);
      settle_keyboard_map();
    }
  }

  // xcb-keysyms ignores a refresh while its last request is unanswered, so the answer is taken
  // at once.
  void settle_keyboard_map() { (void)xcb_key_symbols_get_keysym(symbols.get(), min_keycode, 0); }

  // A key code whose first keysym (without modifiers) is `keysym`.
  std::optional<xcb_keycode_t> find_key(std::uint32_t keysym) {
    for (unsigned code = min_keycode; code <= max_keycode; ++code) {
      auto kc = static_cast<xcb_keycode_t>(code);
      if (xcb_key_symbols_get_keysym(symbols.get(), kc, 0) == keysym) return kc;
    }
    return std::nullopt;
  }

  Status set_mapping(xcb_keycode_t code, std::uint8_t per_code, std::uint32_t keysym) {
    // Bound in the first two columns, so the key gives the keysym with or without Shift.
    std::vector<xcb_keysym_t> row(per_code, XCB_NO_SYMBOL);
    for (std::size_t i = 0; i < row.size() && i < 2; ++i) row[i] = keysym;
    return check(c(), xcb_change_keyboard_mapping_checked(c(), 1, code, per_code, row.data()));
  }

  struct KeyboardMap {
    std::uint8_t per_code = 0;
    std::vector<xcb_keysym_t> keysyms;  // per_code entries for each code from min_keycode
  };

  // The server's current map, read afresh (the cached one may lag behind our own changes).
  std::expected<KeyboardMap, std::string> read_keyboard_map() {
    const int count = max_keycode - min_keycode + 1;
    xcb_generic_error_t* raw_error = nullptr;
    media::x11::XcbReply<xcb_get_keyboard_mapping_reply_t> reply(xcb_get_keyboard_mapping_reply(
        c(), xcb_get_keyboard_mapping(c(), min_keycode, static_cast<std::uint8_t>(count)),
        &raw_error));
    media::x11::XcbError error(raw_error);
    if (!reply || error)
      return std::unexpected(media::x11::round_trip_error_text(c(), error.get()));
    const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(reply.get());
    const int length = xcb_get_keyboard_mapping_keysyms_length(reply.get());
    return KeyboardMap{reply->keysyms_per_keycode,
                       std::vector<xcb_keysym_t>(keysyms, keysyms + std::max(length, 0))};
  }

  // A code with no keysym at all that we are not using already; from the top, where no
  // physical key sits.
  std::optional<xcb_keycode_t> find_spare(const KeyboardMap& map) const {
    if (map.per_code == 0) return std::nullopt;
    const std::size_t codes = map.keysyms.size() / map.per_code;
    for (std::size_t i = codes; i-- > 0;) {
      auto code = static_cast<xcb_keycode_t>(min_keycode + i);
      const bool in_use = std::any_of(temporary.begin(), temporary.end(),
                                      [&](const auto& t) { return t.second == code; });
      auto row = map.keysyms.begin() + static_cast<std::ptrdiff_t>(i * map.per_code);
      if (!in_use && std::all_of(row, row + map.per_code, [](xcb_keysym_t k) { return k == 0; })) {
        return code;
      }
    }
    return std::nullopt;
  }

  std::expected<xcb_keycode_t, std::string> bind_spare(std::uint32_t keysym) {
    auto map = read_keyboard_map();
    if (!map) return std::unexpected(map.error());
    auto spare = find_spare(*map);
    if (!spare) return std::unexpected(std::string("no spare key code to bind the keysym to"));
    if (auto bound = set_mapping(*spare, map->per_code, keysym); !bound) {
      return std::unexpected(bound.error());
    }
    temporary[keysym] = *spare;
    return *spare;
  }

  Status unbind(std::uint32_t keysym) {
    auto it = temporary.find(keysym);
    if (it == temporary.end()) return {};
    const xcb_keycode_t code = it->second;
    temporary.erase(it);
    auto map = read_keyboard_map();
    if (!map) return std::unexpected(map.error());
    return set_mapping(code, map->per_code, XCB_NO_SYMBOL);
  }
};

std::expected<std::unique_ptr<XTestBackend>, std::string> XTestBackend::open(
    media::x11::OpenedDisplay& display) {
  xcb_connection_t* c = display.connection.get();
  const xcb_screen_t* screen = media::x11::screen_of(c, display.screen);
  if (screen == nullptr) return std::unexpected(std::string("the display has no such screen"));
  const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(c, &xcb_test_id);
  if (xtest == nullptr || !xtest->present) {
    return std::unexpected(std::string("the X server has no XTEST extension"));
  }
  xcb_generic_error_t* raw_error = nullptr;
  media::x11::XcbReply<xcb_test_get_version_reply_t> version(
      xcb_test_get_version_reply(c, xcb_test_get_version(c, 2, 2), &raw_error));
  media::x11::XcbError error(raw_error);
  if (!version || error) return std::unexpected(media::x11::round_trip_error_text(c, error.get()));

  KeySymbols symbols(xcb_key_symbols_alloc(c));
  if (!symbols) return std::unexpected(std::string("cannot read the keyboard map"));
  const xcb_setup_t* setup = xcb_get_setup(c);
  auto state = std::make_unique<State>();
  state->root = screen->root;
  state->min_keycode = setup->min_keycode;
  state->max_keycode = setup->max_keycode;
  state->symbols = std::move(symbols);
  state->settle_keyboard_map();
  if (int code = xcb_connection_has_error(c); code != 0) {
    // The key symbols refer to the connection, which stays with the caller.
    state->symbols.reset();
    return std::unexpected(media::x11::connection_error_text(code));
  }
  state->connection = std::move(display.connection);
  return std::unique_ptr<XTestBackend>(new XTestBackend(std::move(state)));
}

XTestBackend::XTestBackend(std::unique_ptr<State> state) : state_(std::move(state)) {}

XTestBackend::~XTestBackend() = default;

int XTestBackend::socket() const { return xcb_get_file_descriptor(state_->c()); }

bool XTestBackend::broken() const { return xcb_connection_has_error(state_->c()) != 0; }

bool XTestBackend::holds_anything() const {
  return !state_->held_buttons.empty() || !state_->held_keys.empty() || !state_->temporary.empty();
}

void XTestBackend::take_over(XTestBackend& lost) {
  state_->held_buttons.merge(lost.state_->held_buttons);
  state_->held_keys.merge(lost.state_->held_keys);
  state_->temporary.merge(lost.state_->temporary);
}

void XTestBackend::release_all() {
  State& s = *state_;
  for (std::uint8_t button : s.held_buttons) (void)s.fake(XCB_BUTTON_RELEASE, button);
  s.held_buttons.clear();
  for (xcb_keycode_t code : s.held_keys) (void)s.fake(XCB_KEY_RELEASE, code);
  s.held_keys.clear();
  while (!s.temporary.empty()) {
    auto [keysym, code] = *s.temporary.begin();
    (void)s.fake(XCB_KEY_RELEASE, code);
    if (!s.unbind(keysym)) s.temporary.erase(keysym);
  }
}

XTestBackend::Status XTestBackend::move_to(std::int32_t x, std::int32_t y) {
  return state_->fake(XCB_MOTION_NOTIFY, 0 /* absolute */, x, y);
}

XTestBackend::Status XTestBackend::button(std::uint8_t button, bool press) {
  // Counted as held before the press goes out: a press given up on (a late answer) may still have
  // been made, and letting go of a button that is up does nothing.
  if (press) state_->held_buttons.insert(button);
  auto sent = state_->fake(press ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, button);
  if (sent && !press) state_->held_buttons.erase(button);
  return sent;
}

XTestBackend::Status XTestBackend::scroll(std::int32_t steps) {
  const std::uint8_t wheel = steps < 0 ? 4 : 5;
  const std::int64_t clicks = steps < 0 ? -std::int64_t{steps} : std::int64_t{steps};
  for (std::int64_t i = 0; i < clicks; ++i) {
    if (auto pressed = button(wheel, true); !pressed) return pressed;
    if (auto released = button(wheel, false); !released) return released;
  }
  return {};
}

XTestBackend::Status XTestBackend::key(std::uint32_t keysym, bool press) {
  State& s = *state_;
  s.refresh_keyboard_map();
  xcb_keycode_t code = 0;
  if (auto held = s.temporary.find(keysym); held != s.temporary.end()) {
    code = held->second;
  } else if (auto found = s.find_key(keysym)) {
    code = *found;
  } else {
    auto bound = s.bind_spare(keysym);
    if (!bound) return std::unexpected(bound.error());
    code = *bound;
  }
  if (press) s.held_keys.insert(code);  // as for buttons
  auto sent = s.fake(press ? XCB_KEY_PRESS : XCB_KEY_RELEASE, code);
  if (sent && !press) s.held_keys.erase(code);
  // A released (or never pressed) key gives its spare code back.
  if (!press || !sent) {
    if (auto restored = s.unbind(keysym); !restored && sent) return restored;
  }
  return sent;
}

}  // namespace quorin_agent::media::input
