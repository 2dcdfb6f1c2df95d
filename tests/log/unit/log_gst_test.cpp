// GStreamer's debug log goes through the process-wide log and its filter. Its own executable:
// the process-wide log can be installed only once.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <string>

#include "fixtures/installed_lines.h"
#include "log/log.h"
#include "support/test_support.h"

namespace quorin_agent::log {
namespace {

GST_DEBUG_CATEGORY_STATIC(quorin_loud);
GST_DEBUG_CATEGORY_STATIC(quorin_quiet);
GST_DEBUG_CATEGORY_STATIC(quorin_plain);

TEST(GstLog, RoutedThroughTheFilterPerCategory) {
  test::ScopedEnv no_gst_debug("GST_DEBUG", std::nullopt);
  // quorinplain falls under the general directive, the default filter's "info".
  auto filter = Filter::parse("info,gstreamer::quorinloud=debug,gstreamer::quorinquiet=error");
  ASSERT_TRUE(filter);
  test::InstalledLines* out = test::InstalledLines::install(*filter);
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(gst_init_check(nullptr, nullptr, nullptr));
  route_gstreamer_log();
  GST_DEBUG_CATEGORY_INIT(quorin_loud, "quorinloud", 0, "test");
  GST_DEBUG_CATEGORY_INIT(quorin_quiet, "quorinquiet", 0, "test");
  GST_DEBUG_CATEGORY_INIT(quorin_plain, "quorinplain", 0, "test");

  // The directive for one category at debug must raise GStreamer's own threshold that far.
  EXPECT_GE(gst_debug_category_get_threshold(quorin_loud), GST_LEVEL_DEBUG);

  struct Case {
    GstDebugCategory* category;
    GstDebugLevel level;
    const char* message;
    const char* suffix;  // end of the line; nullptr: filtered out
  };
  const Case cases[] = {
      {quorin_loud, GST_LEVEL_ERROR, "loud error", "ERROR loud error\n"},
      {quorin_loud, GST_LEVEL_WARNING, "loud warning", " WARN loud warning\n"},
      // GStreamer's notes and information are library detail: the agent's debug level.
      {quorin_loud, GST_LEVEL_FIXME, "loud fixme", "DEBUG loud fixme\n"},
      {quorin_loud, GST_LEVEL_INFO, "loud info", "DEBUG loud info\n"},
      {quorin_loud, GST_LEVEL_DEBUG, "loud debug", "DEBUG loud debug\n"},
      {quorin_loud, GST_LEVEL_TRACE, "loud trace", nullptr},
      {quorin_quiet, GST_LEVEL_WARNING, "quiet warning", nullptr},
      {quorin_quiet, GST_LEVEL_ERROR, "quiet error", "ERROR quiet error\n"},
      // At the default filter only GStreamer's warnings and errors are shown.
      {quorin_plain, GST_LEVEL_ERROR, "plain error", "ERROR plain error\n"},
      {quorin_plain, GST_LEVEL_WARNING, "plain warning", " WARN plain warning\n"},
      {quorin_plain, GST_LEVEL_FIXME, "plain fixme", nullptr},
      {quorin_plain, GST_LEVEL_INFO, "plain info", nullptr},
  };
  // Keys in GStreamer's text never reach a line, at whatever level it is let through.
  gst_debug_log(quorin_loud, GST_LEVEL_DEBUG, __FILE__, "test", __LINE__, nullptr, "%s",
                "caps application/x-srtp, srtp-key=(buffer)152f1835f2229b59, srtp-cipher=aes");
  auto keyed = out->take();
  ASSERT_EQ(keyed.size(), 1u);
  EXPECT_TRUE(keyed[0].ends_with(
      "DEBUG caps application/x-srtp, srtp-key=(buffer)[redacted], srtp-cipher=aes\n"))
      << keyed[0];
  // GStreamer's own printing of caps in an event escapes them, the key with them.
  const guint8 key[] = {0x6d, 0x88, 0x89, 0xb9, 0x15, 0x2f};
  GstBuffer* key_buffer = gst_buffer_new_memdup(key, sizeof key);
  GstCaps* caps =
      gst_caps_new_simple("application/x-srtcp", "srtp-key", GST_TYPE_BUFFER, key_buffer, nullptr);
  GstEvent* caps_event = gst_event_new_caps(caps);
  gst_debug_log(quorin_loud, GST_LEVEL_DEBUG, __FILE__, "test", __LINE__, nullptr,
                "have event %" GST_PTR_FORMAT, static_cast<void*>(caps_event));
  gst_event_unref(caps_event);
  gst_caps_unref(caps);
  gst_buffer_unref(key_buffer);
  keyed = out->take();
  ASSERT_EQ(keyed.size(), 1u);
  EXPECT_NE(keyed[0].find(R"(srtp-key\=\(buffer\)[redacted]")"), std::string::npos) << keyed[0];
  EXPECT_EQ(keyed[0].find("6d8889b9"), std::string::npos) << keyed[0];

  for (const auto& c : cases) {
    gst_debug_log(c.category, c.level, __FILE__, "test", __LINE__, nullptr, "%s", c.message);
    auto lines = out->take();
    if (c.suffix == nullptr) {
      EXPECT_TRUE(lines.empty()) << c.message;
      continue;
    }
    ASSERT_EQ(lines.size(), 1u) << c.message;
    EXPECT_TRUE(lines[0].ends_with(c.suffix)) << lines[0];
    EXPECT_EQ(lines[0].find("gstreamer"), std::string::npos) << "the target is never printed";
  }
}

}  // namespace
}  // namespace quorin_agent::log
