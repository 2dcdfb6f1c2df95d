// GLib's log (and so GTK's, WebKit's, libsecret's) goes through the process-wide log and its
// filter. Its own executable: the process-wide log and GLib's writer can be set only once.
#include <glib.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "fixtures/installed_lines.h"
#include "log/log.h"

namespace quorin_agent::log {
namespace {

TEST(GlibLog, RoutedThroughTheFilterWithoutTheTarget) {
  auto filter = Filter::parse("glib::QuorinTest=info,glib::QuorinQuiet=error");
  ASSERT_TRUE(filter);
  test::InstalledLines* out = test::InstalledLines::install(*filter);
  ASSERT_NE(out, nullptr);
  route_glib_log();

  struct Case {
    const char* domain;
    GLogLevelFlags level;
    const char* message;
    const char* line;  // after the timestamp; nullptr: filtered out
  };
  const Case cases[] = {
      {"QuorinTest", G_LOG_LEVEL_WARNING, "a warning", " WARN a warning"},
      {"QuorinTest", G_LOG_LEVEL_MESSAGE, "a message", " INFO a message"},
      {"QuorinTest", G_LOG_LEVEL_INFO, "an info", " INFO an info"},
      {"QuorinTest", G_LOG_LEVEL_CRITICAL, "a critical", "ERROR a critical"},
      {"QuorinTest", G_LOG_LEVEL_DEBUG, "a debug", nullptr},
      {"QuorinQuiet", G_LOG_LEVEL_WARNING, "quiet warning", nullptr},
      {"QuorinQuiet", G_LOG_LEVEL_CRITICAL, "quiet critical", "ERROR quiet critical"},
      // No directive covers another domain.
      {"Elsewhere", G_LOG_LEVEL_WARNING, "elsewhere", nullptr},
      // A private key is redacted, its line breaks written as "\n".
      {"QuorinTest", G_LOG_LEVEL_WARNING, "pem -----BEGIN PRIVATE KEY-----\nMIGHAgEA\n-----END",
       " WARN pem -----BEGIN PRIVATE KEY-----[redacted]-----END"},
  };
  const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z )");
  for (const auto& c : cases) {
    g_log(c.domain, c.level, "%s", c.message);
    auto lines = out->take();
    if (c.line == nullptr) {
      EXPECT_TRUE(lines.empty()) << c.domain << ": " << c.message;
      continue;
    }
    ASSERT_EQ(lines.size(), 1u) << c.domain << ": " << c.message;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(lines[0], m, stamp)) << lines[0];
    EXPECT_EQ(m.position(0), 0);
    EXPECT_EQ(m.suffix().str(), std::string(c.line) + "\n");
  }

  // The structured API arrives the same way.
  g_log_structured("QuorinTest", G_LOG_LEVEL_WARNING, "MESSAGE", "structured %d", 7);
  auto lines = out->take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(" WARN structured 7\n")) << lines[0];
}

}  // namespace
}  // namespace quorin_agent::log
