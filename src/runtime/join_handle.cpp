/*
 * Reports a failed task's exception on stderr and ends the process.
 */
#include "runtime/join_handle.h"

#include <stdexcept>

namespace quorin_agent::runtime::detail {

void abort_task(std::exception_ptr error) {
  try {
    // Rethrown only to reach the message of a std::exception.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "task failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "task failed with an unknown exception\n");
  }
  std::abort();
}

}  // namespace quorin_agent::runtime::detail
