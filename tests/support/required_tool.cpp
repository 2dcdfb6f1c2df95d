/*
 * Only the exact value "1" of QUORIN_REQUIRE_TOOLS makes missing tools fail tests.
 */
#include "support/required_tool.h"

#include <cstdlib>
#include <string_view>

namespace quorin_agent::test {

bool tools_required() {
  const char* value = std::getenv("QUORIN_REQUIRE_TOOLS");
  return value != nullptr && std::string_view(value) == "1";
}

}  // namespace quorin_agent::test
