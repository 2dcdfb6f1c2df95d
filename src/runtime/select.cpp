/*
 * Draws the fair coin that select uses to choose which branch starts first.
 */
#include "runtime/select.h"

#include <random>

namespace quorin_agent::runtime::detail {

bool coin_flip() {
  // One engine per thread, seeded once, so no lock is needed.
  thread_local std::mt19937 engine{std::random_device{}()};
  return std::bernoulli_distribution(0.5)(engine);
}

}  // namespace quorin_agent::runtime::detail
