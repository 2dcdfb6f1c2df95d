// With GST_DEBUG set, GStreamer's own thresholds follow it rather than the agent's filter, and
// the filter still decides which of the messages GStreamer then produces are written. Its own
// executable: GStreamer reads GST_DEBUG once, and the process-wide log can be installed once.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <string>

#include "fixtures/installed_lines.h"
#include "log/log.h"
#include "support/test_support.h"

namespace quorin_agent::log {
namespace {

GST_DEBUG_CATEGORY_STATIC(quorin_unnamed);
GST_DEBUG_CATEGORY_STATIC(quorin_named);
GST_DEBUG_CATEGORY_STATIC(quorin_held);

TEST(GstDebugVariable, ChoosesGStreamerThresholdsUnderTheFilter) {
  // Errors only, but everything for the two named categories.
  test::ScopedEnv gst_debug("GST_DEBUG", "1,quorinnamed:5,quorinheld:5");
  // Alone, this filter would have GStreamer produce debug messages for every category.
  auto filter = Filter::parse("debug,gstreamer::quorinheld=error");
  ASSERT_TRUE(filter);
  test::InstalledLines* out = test::InstalledLines::install(*filter);
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(gst_init_check(nullptr, nullptr, nullptr));
  route_gstreamer_log();
  GST_DEBUG_CATEGORY_INIT(quorin_unnamed, "quorinunnamed", 0, "test");
  GST_DEBUG_CATEGORY_INIT(quorin_named, "quorinnamed", 0, "test");
  GST_DEBUG_CATEGORY_INIT(quorin_held, "quorinheld", 0, "test");

  EXPECT_EQ(gst_debug_get_default_threshold(), GST_LEVEL_ERROR);
  EXPECT_EQ(gst_debug_category_get_threshold(quorin_unnamed), GST_LEVEL_ERROR);
  EXPECT_EQ(gst_debug_category_get_threshold(quorin_named), GST_LEVEL_DEBUG);
  EXPECT_EQ(gst_debug_category_get_threshold(quorin_held), GST_LEVEL_DEBUG);

  struct Case {
    GstDebugCategory* category;
    GstDebugLevel level;
    const char* message;
    const char* suffix;  // end of the line; nullptr: nothing written
  };
  const Case cases[] = {
      {quorin_unnamed, GST_LEVEL_ERROR, "unnamed error", "ERROR unnamed error\n"},
      // GST_DEBUG keeps GStreamer from producing it, though the filter would take it.
      {quorin_unnamed, GST_LEVEL_WARNING, "unnamed warning", nullptr},
      {quorin_unnamed, GST_LEVEL_DEBUG, "unnamed debug", nullptr},
      {quorin_named, GST_LEVEL_WARNING, "named warning", " WARN named warning\n"},
      {quorin_named, GST_LEVEL_DEBUG, "named debug", "DEBUG named debug\n"},
      // GStreamer produces it; the filter leaves it out.
      {quorin_held, GST_LEVEL_WARNING, "held warning", nullptr},
      {quorin_held, GST_LEVEL_ERROR, "held error", "ERROR held error\n"},
  };
  for (const auto& c : cases) {
    // The macro asks the category's threshold first, as GStreamer's own code does.
    GST_CAT_LEVEL_LOG(c.category, c.level, nullptr, "%s", c.message);
    auto lines = out->take();
    if (c.suffix == nullptr) {
      EXPECT_TRUE(lines.empty()) << c.message << ": " << (lines.empty() ? "" : lines[0]);
      continue;
    }
    ASSERT_EQ(lines.size(), 1u) << c.message;
    EXPECT_TRUE(lines[0].ends_with(c.suffix)) << lines[0];
  }
}

}  // namespace
}  // namespace quorin_agent::log
