#include "shell/link_opening.h"

#include <gtest/gtest.h>

namespace quorin_agent::shell {
namespace {

TEST(LinkOpening, PatternAcceptsWebMailAndPhoneAddressesOnly) {
  const std::pair<std::string_view, bool> cases[] = {
      {"https://quorin.example/signup", true},
      {"http://quorin.example", true},
      {"https://ab", true},
      {"https://müller.example", true},
      {"mailto:help@quorin.example", true},
      {"tel:0123456789", true},
      // Something word-like must follow the scheme, and one more character after it.
      {"https://a", false},
      {"https://", false},
      {"https:///x", false},
      {"mailto:?subject=x", false},
      {"tel:+49123", false},
      {"mailto:", false},
      // Other schemes, other case, blanks, no scheme.
      {"HTTPS://quorin.example", false},
      {"ftp://quorin.example", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"data:text/html,x", false},
      {" https://quorin.example", false},
      {"quorin.example", false},
      {"", false},
      // A line break right after the first word character leaves nothing for the final ".+".
      {"https://a\nb", false},
      {std::string_view("https://ab\0c", 12), false},
      {"https://\xff\xfe", false},
  };
  for (const auto& [address, accepted] : cases) {
    EXPECT_EQ(link_opening_accepts(address), accepted) << "address: " << address;
  }
}

TEST(LinkOpening, RefusedAddressIsNotHandedOn) {
  auto opened = open_link("file:///etc/passwd");
  ASSERT_FALSE(opened);
  // The agent never makes Config, Io or Fence errors; the shell's failures are internal ones.
  EXPECT_EQ(opened.error().kind(), AgentError::Kind::Internal);
  EXPECT_EQ(opened.error().display(), "internal: address not allowed: file:///etc/passwd");
}

}  // namespace
}  // namespace quorin_agent::shell
