#include <gtest/gtest.h>
#include <poll.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/create_injector.h"
#include "fixtures/x_client.h"
#include "fixtures/xvfb_server.h"
#include "media/input/input.h"
#include "media/x11/xcb_handles.h"
#include "runtime/runtime.h"
#include "support/test_support.h"

namespace quorin_agent::media::input {
namespace {

using namespace std::chrono_literals;

// Polls `done` every 20 ms for at most `bound`.
template <class F>
bool eventually(F done, std::chrono::milliseconds bound = 10s) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

InputMessage parse(const std::string& text) {
  auto m = InputMessage::deserialize(std::string_view(text));
  if (!m) throw std::runtime_error(text + ": " + m.error().message);
  return *m;
}

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    ++n;
  }
  return n;
}

// What a test window saw: KeyPress/KeyRelease/ButtonPress/ButtonRelease with the keysym (keys;
// the server's first keysym of the code when the event is read) or the button, and the modifier
// state.
struct Seen {
  std::uint8_t type = 0;
  std::uint32_t detail = 0;  // keysym for keys, button for buttons
  std::uint16_t state = 0;
  std::int16_t x = 0, y = 0;
  xcb_keycode_t keycode = 0;
  friend bool operator==(const Seen&, const Seen&) = default;
};

constexpr std::uint32_t kShiftL = 0xffe1, kControlL = 0xffe3, kAltL = 0xffe9, kSuperL = 0xffeb,
                        kEscape = 0xff1b;

Seen key(std::uint8_t type, std::uint32_t keysym, std::uint16_t state = 0) {
  return Seen{type, keysym, state, 0, 0, 0};
}

// Keycodes are not compared: only what the keys mean.
std::vector<Seen> without_codes(std::vector<Seen> seen) {
  for (auto& s : seen) s.keycode = 0;
  return seen;
}

// A full-screen window that has the input focus and records key and button events.
class InputInjectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under scripts/with-desktop";
    x_.emplace();
    screen_ = &x_->screen();
    window_ = xcb_generate_id(c());
    const std::uint32_t values[] = {
        1,  // override-redirect: placed exactly where asked
        XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE | XCB_EVENT_MASK_BUTTON_PRESS |
            XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_create_window(c(), XCB_COPY_FROM_PARENT, window_, screen_->root, 0, 0,
                      screen_->width_in_pixels, screen_->height_in_pixels, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                      XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_map_window(c(), window_);
    xcb_flush(c());
    bool mapped = false;
    while (!mapped) {
      auto event = wait_event();
      ASSERT_TRUE(event) << "the test window was not mapped";
      mapped = ((*event)->response_type & 0x7f) == XCB_MAP_NOTIFY;
    }
    xcb_set_input_focus(c(), XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
    sync();
  }

  void TearDown() override {
    if (x_) {
      xcb_destroy_window(c(), window_);
      sync();
    }
  }

  xcb_connection_t* c() const { return x_->connection(); }
  void sync() { x_->sync(); }

  std::optional<media::x11::XcbReply<xcb_generic_event_t>> wait_event() {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto* event = xcb_poll_for_event(c()))
        return media::x11::XcbReply<xcb_generic_event_t>(event);
      pollfd p{xcb_get_file_descriptor(c()), POLLIN, 0};
      ::poll(&p, 1, 100);
    }
    return std::nullopt;
  }

  // The next key or button event (other events are skipped); nothing after 5 s.
  std::optional<Seen> next_input() {
    while (auto event = wait_event()) {
      const std::uint8_t type = (*event)->response_type & 0x7f;
      if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
        auto* k = reinterpret_cast<xcb_key_press_event_t*>(event->get());
        return Seen{type, keysym_of(k->detail), k->state, 0, 0, k->detail};
      }
      if (type == XCB_BUTTON_PRESS || type == XCB_BUTTON_RELEASE) {
        auto* b = reinterpret_cast<xcb_button_press_event_t*>(event->get());
        return Seen{type, b->detail, 0, b->root_x, b->root_y, 0};
      }
    }
    return std::nullopt;
  }

  std::vector<Seen> next_inputs(std::size_t n) {
    std::vector<Seen> seen;
    while (seen.size() < n) {
      auto s = next_input();
      if (!s) break;
      seen.push_back(*s);
    }
    return seen;
  }

  // The server's current first keysym of a key code (not a cached one).
  std::uint32_t keysym_of(xcb_keycode_t code) {
    media::x11::XcbReply<xcb_get_keyboard_mapping_reply_t> reply(
        xcb_get_keyboard_mapping_reply(c(), xcb_get_keyboard_mapping(c(), code, 1), nullptr));
    if (!reply || xcb_get_keyboard_mapping_keysyms_length(reply.get()) == 0) return 0;
    return xcb_get_keyboard_mapping_keysyms(reply.get())[0];
  }

  bool key_down(xcb_keycode_t code) { return x_->key_code_down(code); }
  std::pair<int, int> pointer() { return x_->pointer(); }

  InputInjector injector(std::uint32_t width = 1280, std::uint32_t height = 800) {
    auto made = test::create_injector(rt_, width, height);
    if (!made) throw std::runtime_error(made.error().display());
    return std::move(*made);
  }

  Result<void> send(InputInjector& inj, const std::string& text) {
    return test::block_on(rt_, inj.dispatch(parse(text)));
  }

  // Presses and releases Escape: everything injected before it has been seen when it arrives.
  void expect_nothing_before_sentinel(InputInjector& inj) {
    ASSERT_TRUE(send(inj, R"({"kind":"key","code":"Escape","action":"down"})"));
    ASSERT_TRUE(send(inj, R"({"kind":"key","code":"Escape","action":"up"})"));
    EXPECT_EQ(without_codes(next_inputs(2)),
              (std::vector<Seen>{key(XCB_KEY_PRESS, kEscape), key(XCB_KEY_RELEASE, kEscape)}));
  }

  runtime::Runtime rt_{2};
  std::optional<test::XClient> x_;
  const xcb_screen_t* screen_ = nullptr;
  xcb_window_t window_ = 0;
};

TEST_F(InputInjectorTest, PointerMovesToScaledPositions) {
  const int w = screen_->width_in_pixels, h = screen_->height_in_pixels;
  struct Case {
    const char* message;
    std::uint32_t width, height;
    std::pair<int, int> expected;
  };
  const Case cases[] = {
      {R"({"kind":"mouse","x":0.5,"y":0.5,"action":"move"})", 1920, 1080, {960, 540}},
      {R"({"kind":"mouse","x":0.25,"y":0.75,"action":"move"})", 640, 400, {160, 300}},
      {R"({"kind":"mouse","x":-0.3,"y":0.1,"action":"move"})", 1000, 500, {0, 50}},
      // The far edge is width, which the server keeps on the screen.
      {R"({"kind":"mouse","x":0.2,"y":1.7,"action":"move"})", 1000, 500, {200, 500}},
      {R"({"kind":"mouse","x":1,"y":1,"action":"move"})", 1280, 800, {w - 1, h - 1}},
  };
  for (const auto& c : cases) {
    auto inj = injector(c.width, c.height);
    ASSERT_TRUE(send(inj, c.message)) << c.message;
    EXPECT_EQ(pointer(), c.expected) << c.message;
  }
}

TEST_F(InputInjectorTest, ButtonsAndWheel) {
  auto inj = injector(1280, 800);
  struct Case {
    const char* button;  // JSON value or nullptr for absent
    std::uint32_t x11_button;
  };
  const Case cases[] = {{"0", 1},     {"1", 2},    {"2", 3}, {"3", 8}, {"4", 9},
                        {nullptr, 1}, {"null", 1}, {"5", 1}, {"7", 1}};
  int n = 0;
  for (const auto& c : cases) {
    // Sixteenths are exact in binary: x / 16 of 1280 is 80 x.
    const int sixteenths = ++n, x = 80 * sixteenths, y = 200;
    const std::string tail = c.button ? std::string(R"(,"button":)") + c.button : "";
    const std::string pos = R"("x":)" + std::to_string(sixteenths / 16.0) + R"(,"y":0.25)";
    ASSERT_TRUE(send(inj, R"({"kind":"mouse",)" + pos + R"(,"action":"down")" + tail + "}"));
    ASSERT_TRUE(send(inj, R"({"kind":"mouse",)" + pos + R"(,"action":"up")" + tail + "}"));
    auto seen = next_inputs(2);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0],
              (Seen{XCB_BUTTON_PRESS, c.x11_button, 0, std::int16_t(x), std::int16_t(y), 0}))
        << (c.button ? c.button : "absent");
    EXPECT_EQ(seen[1],
              (Seen{XCB_BUTTON_RELEASE, c.x11_button, 0, std::int16_t(x), std::int16_t(y), 0}));
  }

  const auto before = pointer();
  ASSERT_TRUE(send(inj, R"({"kind":"mouse","x":0.9,"y":0.9,"action":"wheel","wheel_dy":-3})"));
  ASSERT_TRUE(send(inj, R"({"kind":"mouse","x":0.9,"y":0.9,"action":"wheel","wheel_dy":2})"));
  ASSERT_TRUE(send(inj, R"({"kind":"mouse","x":0.9,"y":0.9,"action":"wheel"})"));
  EXPECT_EQ(pointer(), before);  // the wheel does not move the pointer
  std::vector<std::uint32_t> clicks;
  for (const Seen& s : next_inputs(10)) {
    if (s.type == XCB_BUTTON_PRESS) clicks.push_back(s.detail);
  }
  EXPECT_EQ(clicks, (std::vector<std::uint32_t>{4, 4, 4, 5, 5}));
  expect_nothing_before_sentinel(inj);  // no wheel_dy: no clicks
}

TEST_F(InputInjectorTest, WheelClicksPerMessageAreBounded) {
  auto inj = injector();
  ASSERT_TRUE(send(inj, R"({"kind":"mouse","x":0,"y":0,"action":"wheel","wheel_dy":-1500})"));
  std::size_t presses = 0, releases = 0;
  for (const Seen& s : next_inputs(2000)) {
    if (s.detail != 4) break;
    presses += s.type == XCB_BUTTON_PRESS;
    releases += s.type == XCB_BUTTON_RELEASE;
  }
  EXPECT_EQ(presses, 1000u);
  EXPECT_EQ(releases, 1000u);
  expect_nothing_before_sentinel(inj);  // and not one click more
}

TEST_F(InputInjectorTest, KeysWithModifiersInOrder) {
  auto inj = injector();
  constexpr std::uint16_t kShift = XCB_MOD_MASK_SHIFT, kControl = XCB_MOD_MASK_CONTROL;
  ASSERT_TRUE(send(inj, R"({"kind":"key","code":"KeyA","action":"down","modifiers":3})"));
  ASSERT_TRUE(send(inj, R"({"kind":"key","code":"KeyA","action":"up","modifiers":3})"));
  EXPECT_EQ(without_codes(next_inputs(6)),
            (std::vector<Seen>{key(XCB_KEY_PRESS, kControlL), key(XCB_KEY_PRESS, kShiftL, kControl),
                               key(XCB_KEY_PRESS, 'a', kControl | kShift),
                               key(XCB_KEY_RELEASE, 'a', kControl | kShift),
                               key(XCB_KEY_RELEASE, kShiftL, kControl | kShift),
                               key(XCB_KEY_RELEASE, kControlL, kControl)}));

  // Alt and Meta (the Super key); bit 16 and above are ignored.
  ASSERT_TRUE(send(inj, R"({"kind":"key","code":"F5","action":"down","modifiers":28})"));
  ASSERT_TRUE(send(inj, R"({"kind":"key","code":"F5","action":"up","modifiers":28})"));
  auto seen = next_inputs(6);
  ASSERT_EQ(seen.size(), 6u);
  const std::vector<std::pair<std::uint8_t, std::uint32_t>> order = {
      {XCB_KEY_PRESS, kAltL},    {XCB_KEY_PRESS, kSuperL},   {XCB_KEY_PRESS, 0xffc2},
      {XCB_KEY_RELEASE, 0xffc2}, {XCB_KEY_RELEASE, kSuperL}, {XCB_KEY_RELEASE, kAltL}};
  for (std::size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(seen[i].type, order[i].first) << i;
    EXPECT_EQ(seen[i].detail, order[i].second) << i;
  }

  // Each code reaches the key of its meaning.
  const std::pair<const char*, std::uint32_t> codes[] = {
      {"Digit7", '7'},       {"Enter", 0xff0d},     {"NumpadEnter", 0xff0d}, {"Tab", 0xff09},
      {"Backspace", 0xff08}, {"Space", ' '},        {"Delete", 0xffff},      {"Home", 0xff50},
      {"PageDown", 0xff56},  {"ArrowLeft", 0xff51}, {"F12", 0xffc9},         {"Keyz", 'z'}};
  for (const auto& [code, keysym] : codes) {
    ASSERT_TRUE(send(inj, std::string(R"({"kind":"key","action":"down","code":")") + code + "\"}"));
    ASSERT_TRUE(send(inj, std::string(R"({"kind":"key","action":"up","code":")") + code + "\"}"));
    EXPECT_EQ(without_codes(next_inputs(2)),
              (std::vector<Seen>{key(XCB_KEY_PRESS, keysym), key(XCB_KEY_RELEASE, keysym)}))
        << code;
  }
}

TEST_F(InputInjectorTest, UnsupportedCodeInjectsNothing) {
  auto inj = injector();
  for (const char* code : {"Numpad5", "Quote", "F13"}) {
    auto r = send(inj, std::string(R"({"kind":"key","action":"down","modifiers":15,"code":")") +
                           code + "\"}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), std::string("internal: unsupported key code: ") + code);
  }
  expect_nothing_before_sentinel(inj);
}

TEST_F(InputInjectorTest, CharacterWithoutKeyUsesATemporaryBinding) {
  auto inj = injector();
  // Upper-case A is no key's first symbol on a US map.
  ASSERT_TRUE(send(inj, R"({"kind":"key","code":"DigitA","action":"down"})"));
  auto press = next_input();
  ASSERT_TRUE(press);
  EXPECT_EQ(press->type, XCB_KEY_PRESS);
  EXPECT_EQ(press->detail, std::uint32_t{'A'});  // bound while the key is held
  EXPECT_EQ(press->state, 0);
  ASSERT_TRUE(send(inj, R"({"kind":"key","code":"DigitA","action":"up"})"));
  auto release = next_input();
  ASSERT_TRUE(release);
  EXPECT_EQ(release->type, XCB_KEY_RELEASE);
  EXPECT_EQ(release->keycode, press->keycode);
  EXPECT_EQ(keysym_of(press->keycode), 0u);  // unbound again
  EXPECT_FALSE(key_down(press->keycode));

  // Held when the injector goes: released and unbound all the same.
  ASSERT_TRUE(send(inj, R"({"kind":"key","code":"DigitA","action":"down"})"));
  auto held = next_input();
  ASSERT_TRUE(held);
  { InputInjector gone = std::move(inj); }
  auto let_go = next_input();
  ASSERT_TRUE(let_go);
  EXPECT_EQ(let_go->type, XCB_KEY_RELEASE);
  EXPECT_EQ(let_go->keycode, held->keycode);
  // The binding goes after the release, on the injector's lane.
  EXPECT_TRUE(eventually([&] { return keysym_of(held->keycode) == 0; }));
  EXPECT_FALSE(key_down(held->keycode));
}

TEST_F(InputInjectorTest, WhatIsHeldIsLetGoWhenTheInjectorGoes) {
  auto inj = injector();
  ASSERT_TRUE(send(inj, R"({"kind":"mouse","action":"down","x":0.1,"y":0.1,"button":0})"));
  ASSERT_TRUE(send(inj, R"({"kind":"key","code":"KeyC","action":"down","modifiers":1})"));
  auto seen = next_inputs(3);  // button, Control, c
  ASSERT_EQ(seen.size(), 3u);
  const xcb_keycode_t control = seen[1].keycode;
  const xcb_keycode_t c_key = seen[2].keycode;
  ASSERT_TRUE(key_down(control));
  ASSERT_TRUE(key_down(c_key));

  { InputInjector gone = std::move(inj); }
  auto released = next_inputs(3);
  ASSERT_EQ(released.size(), 3u);
  EXPECT_EQ(released[0].type, XCB_BUTTON_RELEASE);
  EXPECT_EQ(released[0].detail, 1u);
  EXPECT_EQ(released[1].type, XCB_KEY_RELEASE);
  EXPECT_EQ(released[2].type, XCB_KEY_RELEASE);
  EXPECT_FALSE(key_down(control));
  EXPECT_FALSE(key_down(c_key));
  media::x11::XcbReply<xcb_query_pointer_reply_t> pointer(
      xcb_query_pointer_reply(c(), xcb_query_pointer(c(), screen_->root), nullptr));
  ASSERT_TRUE(pointer);
  EXPECT_EQ(pointer->mask & XCB_KEY_BUT_MASK_BUTTON_1, 0);
}

TEST_F(InputInjectorTest, FollowsKeyboardMapChanges) {
  auto inj = injector();
  // Bind a spare code to A after the injector has read the map, as a layout switch would.
  const xcb_setup_t* setup = xcb_get_setup(c());
  const int count = setup->max_keycode - setup->min_keycode + 1;
  media::x11::XcbReply<xcb_get_keyboard_mapping_reply_t> map(xcb_get_keyboard_mapping_reply(
      c(), xcb_get_keyboard_mapping(c(), setup->min_keycode, static_cast<std::uint8_t>(count)),
      nullptr));
  ASSERT_TRUE(map);
  const std::uint8_t per = map->keysyms_per_keycode;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map.get());
  xcb_keycode_t spare = 0;
  for (int i = count - 1; i >= 0 && spare == 0; --i) {
    if (std::all_of(syms + i * per, syms + (i + 1) * per, [](xcb_keysym_t k) { return k == 0; })) {
      spare = static_cast<xcb_keycode_t>(setup->min_keycode + i);
    }
  }
  ASSERT_NE(spare, 0);
  std::vector<xcb_keysym_t> row(per, 0);
  row[0] = 'A';
  row[1] = 'A';
  media::x11::XcbError bound(
      xcb_request_check(c(), xcb_change_keyboard_mapping_checked(c(), 1, spare, per, row.data())));
  ASSERT_FALSE(bound);

  ASSERT_TRUE(send(inj, R"({"kind":"key","code":"DigitA","action":"down"})"));
  ASSERT_TRUE(send(inj, R"({"kind":"key","code":"DigitA","action":"up"})"));
  auto seen = next_inputs(2);
  std::fill(row.begin(), row.end(), 0);
  xcb_request_check(c(), xcb_change_keyboard_mapping_checked(c(), 1, spare, per, row.data()));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].keycode, spare);
  EXPECT_EQ(seen[1].keycode, spare);
}

// A private Xvfb that a test freezes (SIGSTOP) as a hung X server would be, an injector on it,
// and the test's own client there. No call may wait for the frozen server: block_on gives up
// after 10 s, where the time limit is 2 s.
class FrozenServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    x_.emplace();
    auto made = test::create_injector(rt_, 640, 480);
    ASSERT_TRUE(made) << made.error().display();
    injector_.emplace(std::move(*made));
  }

  Result<void> send(const std::string& text) {
    return test::block_on(rt_, injector_->dispatch(parse(text)), 10s);
  }
  Result<void> move_to(double x, double y) {
    return send(R"({"kind":"mouse","action":"move","x":)" + std::to_string(x) + R"(,"y":)" +
                std::to_string(y) + "}");
  }

  // The pointer's button mask (XCB_KEY_BUT_MASK_BUTTON_*).
  std::uint16_t buttons_down() {
    media::x11::XcbReply<xcb_query_pointer_reply_t> reply(xcb_query_pointer_reply(
        x_->connection(), xcb_query_pointer(x_->connection(), x_->screen().root), nullptr));
    return reply ? reply->mask : 0;
  }

  static std::string error_of(const Result<void>& result) {
    return result ? "no error" : result.error().display();
  }

  test::XvfbServer server_{"640x480x24"};
  test::ScopedEnv env_{"DISPLAY", server_.display()};
  runtime::Runtime rt_{2};
  std::optional<test::XClient> x_;
  std::optional<InputInjector> injector_;
};

const std::string kRequestTimedOut = "internal: XTEST request timed out after 2000 ms";
const std::string kReconnectTimedOut =
    "internal: input backend reconnect failed: X11 connect timed out after 2000 ms";
const std::string kConnectSkipped =
    "X11 connect skipped: an earlier connect has had no answer from the X server for over 2000 ms";

TEST_F(FrozenServerTest, ADispatchFailsAtTheTimeLimitAndTheNextAfterThawingWorks) {
  ASSERT_TRUE(move_to(0.25, 0.25));
  EXPECT_EQ(x_->pointer(), (std::pair{160, 120}));
  {
    const auto frozen = server_.freeze();
    EXPECT_EQ(error_of(move_to(0.5, 0.5)), kRequestTimedOut);
  }
  // The request cut short took its connection along; the next message connects anew.
  auto moved = move_to(0.75, 0.75);
  EXPECT_TRUE(moved) << error_of(moved);
  EXPECT_EQ(x_->pointer(), (std::pair{480, 360}));
}

TEST_F(FrozenServerTest, WhileTheServerStaysFrozenNoCallWaitsForIt) {
  const std::size_t threads = thread_count();
  {
    const auto frozen = server_.freeze();
    EXPECT_EQ(error_of(move_to(0.5, 0.5)), kRequestTimedOut);
    EXPECT_EQ(error_of(move_to(0.5, 0.5)), kReconnectTimedOut);
    // While that connect waits, no injector of the runtime starts one more.
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(error_of(move_to(0.5, 0.5)),
                "internal: input backend reconnect failed: " + kConnectSkipped);
      auto other = test::create_injector(rt_, 640, 480);
      ASSERT_FALSE(other);
      EXPECT_EQ(other.error().display(),
                "internal: input backend initialisation failed: " + kConnectSkipped);
    }
    EXPECT_EQ(thread_count(), threads);
  }
  // The waiting connect is answered and dropped; input works again.
  EXPECT_TRUE(eventually([&] { return move_to(0.75, 0.75).has_value(); }));
  EXPECT_EQ(x_->pointer(), (std::pair{480, 360}));
}

TEST_F(FrozenServerTest, DestroyingReturnsAtOnceAndLeavesNoThreadBehind) {
  ASSERT_TRUE(send(R"({"kind":"mouse","action":"down","x":0.1,"y":0.1,"button":0})"));
  const std::size_t threads = thread_count();  // the injector's lane among them
  const auto frozen = server_.freeze();
  {
    auto destroying = std::async(std::launch::async, [&] { injector_.reset(); });
    const bool prompt = destroying.wait_for(5s) == std::future_status::ready;
    if (!prompt) server_.thaw();  // or the future would wait for ever
    EXPECT_TRUE(prompt) << "destroying the injector waited for the frozen X server";
  }
  // The release of the held button gives up at the time limit and its thread ends, while the
  // server stays frozen.
  EXPECT_TRUE(eventually([&] { return thread_count() == threads - 1; }));
}

// The injector goes with a broken connection and a button held: a new connection lets go.
TEST_F(FrozenServerTest, WhatIsHeldIsLetGoAfterItsConnectionWasCutShort) {
  ASSERT_TRUE(send(R"({"kind":"mouse","action":"down","x":0.1,"y":0.1,"button":0})"));
  {
    const auto frozen = server_.freeze();
    EXPECT_EQ(error_of(move_to(0.5, 0.5)), kRequestTimedOut);
  }
  ASSERT_NE(buttons_down() & XCB_KEY_BUT_MASK_BUTTON_1, 0);
  injector_.reset();
  EXPECT_TRUE(eventually([&] { return (buttons_down() & XCB_KEY_BUT_MASK_BUTTON_1) == 0; }));
}

TEST(InputInjector, CreateFailsWithoutDisplay) {
  test::ScopedEnv env("DISPLAY", std::nullopt);
  runtime::Runtime rt(2);
  auto made = test::create_injector(rt, 1280, 800);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().display(),
            "internal: input backend initialisation failed: display name could not be parsed (is "
            "DISPLAY set?)");
}

}  // namespace
}  // namespace quorin_agent::media::input
