// Tests that need a program scripts/setup installs (Chromium, Node.js, clang). Run by hand on a
// machine without it, such a test is skipped and ctest lists it as "Skipped"; scripts/test, which
// has just installed every such program, sets QUORIN_REQUIRE_TOOLS=1, and there a missing one
// fails the test, so that CI never counts a skip as a pass.
#pragma once

#include <gtest/gtest.h>

namespace quorin_agent::test {

// Whether this run requires every tool scripts/setup installs (QUORIN_REQUIRE_TOOLS=1).
bool tools_required();

}  // namespace quorin_agent::test

// In a test body or SetUp: when `present` is false, fails the test if the run requires every
// tool, else skips it; either way the calling function returns. `tool` names what is missing.
#define QUORIN_REQUIRE_TOOL(present, tool)                                       \
  do {                                                                           \
    if (!(present)) {                                                            \
      if (::quorin_agent::test::tools_required()) {                              \
        FAIL() << (tool)                                                         \
               << " is missing, and this run requires every tool scripts/setup " \
                  "installs (QUORIN_REQUIRE_TOOLS=1)";                           \
      }                                                                          \
      GTEST_SKIP() << (tool) << " is missing (scripts/setup installs it)";       \
    }                                                                            \
  } while (false)
