#include "commands/monitors.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include "support/test_support.h"

namespace quorin_agent::commands {
namespace {

TEST(Monitors, JsonIsCompactInKeyOrder) {
  EXPECT_EQ(monitors_json({fallback_monitor()}),
            R"([{"index":0,"name":"primary","width":1920,"height":1080,"isPrimary":true}])");
  EXPECT_EQ(monitors_json({MonitorInfo{0, "X11 root", 4294967295u, 1, true}}),
            R"([{"index":0,"name":"X11 root","width":4294967295,"height":1,"isPrimary":true}])");
}

TEST(Monitors, FallbackWhenTheDisplayCannotBeReached) {
  for (std::optional<std::string> display :
       {std::optional<std::string>(), std::optional<std::string>(":4917"),
        std::optional<std::string>("not a display"), std::optional<std::string>("")}) {
    test::ScopedEnv env("DISPLAY", display);
    EXPECT_EQ(monitors_json(list_monitors()), monitors_json({fallback_monitor()}))
        << "DISPLAY=" << display.value_or("<unset>");
  }
}

TEST(Monitors, DefaultScreenOfTheDisplay) {
  int screen_number = 0;
  xcb_connection_t* x = xcb_connect(nullptr, &screen_number);
  ASSERT_EQ(xcb_connection_has_error(x), 0) << "needs an X display";
  auto it = xcb_setup_roots_iterator(xcb_get_setup(x));
  for (int i = 0; i < screen_number; ++i) xcb_screen_next(&it);
  const MonitorInfo expected{0, "X11 root", it.data->width_in_pixels, it.data->height_in_pixels,
                             true};
  xcb_disconnect(x);
  EXPECT_EQ(monitors_json(list_monitors()), monitors_json({expected}));
}

}  // namespace
}  // namespace quorin_agent::commands