// Names for the agent's own threads, so that a profiler or debugger can tell them apart.
#pragma once

#include <string_view>

namespace quorin_agent::runtime {

// Names the calling thread; Linux keeps the first 15 bytes.
void name_this_thread(std::string_view name);

}  // namespace quorin_agent::runtime
