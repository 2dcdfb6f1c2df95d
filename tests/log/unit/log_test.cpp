#include "log/log.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace quorin_agent::log {
namespace {

constexpr std::string_view kManager = "quorin_agent::session::manager";

TEST(LogFilter, TableOfVariableValues) {
  struct Case {
    const char* value;  // nullptr: unset
    Level level;
    std::string_view target;
    bool expected;
  };
  const Case cases[] = {
      // unset: info for everything
      {nullptr, Level::Info, "quorin_agent", true},
      {nullptr, Level::Warn, kManager, true},
      {nullptr, Level::Debug, kManager, false},
      {nullptr, Level::Trace, "quorin_agent", false},
      // empty: a filter without directives logs nothing
      {"", Level::Error, "quorin_agent", false},
      {"", Level::Info, kManager, false},
      // one unparsable directive: info
      {"quorin_agent=verbose", Level::Info, "quorin_agent", true},
      {"quorin_agent=verbose", Level::Debug, "quorin_agent", false},
      {"info,[span]=debug", Level::Info, "x", true},
      {"\xff", Level::Info, "x", true},
      // a module directive alone: only that module, from DEBUG up
      {"quorin_agent::session::manager=debug", Level::Debug, kManager, true},
      {"quorin_agent::session::manager=debug", Level::Error, kManager, true},
      {"quorin_agent::session::manager=debug", Level::Trace, kManager, false},
      {"quorin_agent::session::manager=debug", Level::Info, "quorin_agent", false},
      {"quorin_agent::session::manager=debug", Level::Info, "quorin_agent::heartbeat", false},
      // info plus a module directive: longest target decides
      {"info,quorin_agent::session::manager=debug", Level::Debug, kManager, true},
      {"info,quorin_agent::session::manager=debug", Level::Debug, "quorin_agent", false},
      {"info,quorin_agent::session::manager=debug", Level::Info, "quorin_agent", true},
      {"quorin_agent::session::manager=debug,info", Level::Debug, kManager, true},
      // a narrower directive can also lower a module below the general level
      {"debug,quorin_agent::session=warn", Level::Info, kManager, false},
      {"debug,quorin_agent::session=warn", Level::Debug, "quorin_agent::heartbeat", true},
      // a target named twice: the later directive wins, for every target and for one module
      {"info,debug", Level::Debug, "x", true},
      {"debug,info", Level::Debug, "x", false},
      {"debug,info", Level::Info, "x", true},
      {"info,quorin_agent::session::manager=debug,quorin_agent::session::manager=warn", Level::Info,
       kManager, false},
      {"info,quorin_agent::session::manager=debug,quorin_agent::session::manager=warn", Level::Warn,
       kManager, true},
      {"quorin_agent::session::manager=warn,quorin_agent::session::manager=debug", Level::Debug,
       kManager, true},
      {"quorin_agent::session::manager=debug,quorin_agent::session::manager=off", Level::Error,
       kManager, false},
      // empty segments are skipped; case of the level does not matter
      {",,WARN,", Level::Warn, "x", true},
      {",,WARN,", Level::Info, "x", false},
      {"off", Level::Error, "x", false},
      {"quorin_agent", Level::Trace, "quorin_agent::x", true},
  };
  for (const auto& c : cases) {
    auto filter = Filter::from_env_value(c.value);
    EXPECT_EQ(filter.enabled(c.level, c.target), c.expected)
        << "QUORIN_LOG=" << (c.value ? c.value : "<unset>") << " level " << padded_name(c.level)
        << " target " << c.target;
  }
}

TEST(LogFilter, MostVerboseLevelUnderAPrefix) {
  struct Case {
    const char* value;
    std::optional<Level> expected;
  };
  const Case cases[] = {
      {"info", Level::Info},
      {"trace,gstreamer=warn", Level::Warn},  // the narrower directive shadows the general one
      {"gstreamer=warn,trace", Level::Warn},
      {"warn,gstreamer::webrtcbin=debug", Level::Debug},
      {"trace,gstreamer=warn,gstreamer::nice=info", Level::Info},
      {"error,gstreamer=off", std::nullopt},
      {"gstreamer=off,gstreamer::nice=debug", Level::Debug},
      {"quorin_agent=trace", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto filter = Filter::from_env_value(c.value);
    EXPECT_EQ(filter.most_verbose_under("gstreamer"), c.expected) << "QUORIN_LOG=" << c.value;
  }
}

struct Captured {
  std::vector<std::string> lines;
  Logger logger(bool colour, const char* filter = nullptr) {
    return Logger(Filter::from_env_value(filter), colour,
                  [this](std::string_view line) { lines.emplace_back(line); });
  }
};

TEST(LogLine, PlainShape) {
  Captured out;
  auto logger = out.logger(false);
  const Field fields[] = {text("version", "0.2.6"), num("bwe_bps", 2500000),
                          display("error", "internal: x"), text("q", "a\"b\n")};
  logger.write(Level::Info, "quorin_agent", "quorin-agent v0.2.6", fields);
  logger.write(Level::Warn, "quorin_agent", "plain", {});
  logger.write(Level::Debug, "quorin_agent", "hidden", {});
  ASSERT_EQ(out.lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(
      out.lines[0],
      std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO quorin-agent v0\.2\.6 )"
                 R"(version="0\.2\.6" bwe_bps=2500000 error=internal: x q="a\\"b\\n"\n)")))
      << out.lines[0];
  EXPECT_TRUE(std::regex_match(out.lines[1], std::regex(R"(\S+Z  WARN plain\n)"))) << out.lines[1];
}

TEST(LogLine, ControlCharactersInBareValuesAndMessagesAreEscaped) {
  Captured out;
  auto logger = out.logger(false);
  // An id from a remote peer that tries to end the line and forge another, or to colour the
  // terminal.
  const Field fields[] = {display("room_id", "r1\n2026-01-01T00:00:00.000000Z ERROR forged"),
                          display("reason", "a\tb\r\x1b[31m\x7f"), display("path", "C:\\x")};
  logger.write(Level::Info, "quorin_agent", "line\none", fields);
  ASSERT_EQ(out.lines.size(), 1u);
  const std::string& line = out.lines[0];
  EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
  EXPECT_NE(line.find(R"( INFO line\none room_id=r1\n2026-01-01T00:00:00.000000Z ERROR forged )"
                      R"(reason=a\tb\r\u{1b}[31m\u{7f} path=C:\x)"),
            std::string::npos)
      << line;
}

TEST(LogLine, FloatingValuesInTheirShortestForm) {
  struct Case {
    Field field;
    std::string_view value;
  };
  const Case cases[] = {
      {num("f", 50.0F), "50.0"}, {num("f", 0.1F), "0.1"},  // a float stays a float
      {num("d", 0.1), "0.1"},    {num("d", 1e21), "1e+21"},
      {num("d", -2.5), "-2.5"},  {num("d", std::nan("")), "nan"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.field.value, c.value) << c.field.name;
}

TEST(LogLine, ColouredShape) {
  Captured out;
  auto logger = out.logger(true, "trace");
  const Field fields[] = {text("version", "0.2.6")};
  logger.write(Level::Info, "quorin_agent", "banner", fields);
  logger.write(Level::Trace, "t", "m", {});
  logger.write(Level::Error, "t", "m", {});
  ASSERT_EQ(out.lines.size(), 3u);
  EXPECT_TRUE(std::regex_match(
      out.lines[0], std::regex("\x1b\\[2m\\S+Z\x1b\\[0m \x1b\\[32m INFO\x1b\\[0m banner "
                               "\x1b\\[3mversion\x1b\\[0m\x1b\\[2m=\x1b\\[0m\"0\\.2\\.6\"\n")))
      << out.lines[0];
  EXPECT_NE(out.lines[1].find("\x1b[35mTRACE\x1b[0m"), std::string::npos);
  EXPECT_NE(out.lines[2].find("\x1b[31mERROR\x1b[0m"), std::string::npos);
}

TEST(LogLine, LevelsArePaddedToFive) {
  EXPECT_EQ(padded_name(Level::Trace), "TRACE");
  EXPECT_EQ(padded_name(Level::Debug), "DEBUG");
  EXPECT_EQ(padded_name(Level::Info), " INFO");
  EXPECT_EQ(padded_name(Level::Warn), " WARN");
  EXPECT_EQ(padded_name(Level::Error), "ERROR");
}

TEST(LogLine, TimestampIsUtcWithMicroseconds) {
  Captured out;
  auto logger = out.logger(false);
  using namespace std::chrono;
  // 2026-12-13T07:33:07.000042Z
  auto when =
      sys_days{year{2026} / 12 / 13} + hours{7} + minutes{33} + seconds{7} + microseconds{42};
  EXPECT_EQ(logger.format(Level::Info, "m", {}, when), "2026-12-13T07:33:07.000042Z  INFO m\n");
}

}  // namespace
}  // namespace quorin_agent::log
