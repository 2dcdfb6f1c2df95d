#include "core/utf8.h"

#include <gtest/gtest.h>

namespace quorin_agent {
namespace {

struct Utf8Case {
  std::string bytes;
  std::optional<std::string> error;
  std::string lossy;
};

TEST(Utf8, DescribesFirstInvalidSequenceAndReplacesEachMaximalSubpart) {
  const std::string r = "\xef\xbf\xbd";
  const Utf8Case cases[] = {
      {"", std::nullopt, ""},
      {"plain", std::nullopt, "plain"},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", std::nullopt,
       "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"a\xff"
       "b",
       "invalid utf-8 sequence of 1 bytes from index 1", "a" + r + "b"},
      {"\xc3", "incomplete utf-8 byte sequence from index 0", r},
      {"ab\xe2\x82", "incomplete utf-8 byte sequence from index 2", "ab" + r},
      {"\xe2\x82x", "invalid utf-8 sequence of 2 bytes from index 0", r + "x"},
      {"\xc0\x80", "invalid utf-8 sequence of 1 bytes from index 0", r + r},          // overlong
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0", r + r + r},  // surrogate
      {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0", r + r + r + r},
      {"\xf0\x9f\x98"
       "A",
       "invalid utf-8 sequence of 3 bytes from index 0", r + "A"},
      {std::string("a\0b", 3), std::nullopt, std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(utf8_error(c.bytes), c.error);
    EXPECT_EQ(is_valid_utf8(c.bytes), !c.error.has_value());
    EXPECT_EQ(utf8_lossy(c.bytes), c.lossy);
  }
}

}  // namespace
}  // namespace quorin_agent
