// Canary of scripts/sanitize: two threads write one counter without any ordering.
#include <cstdio>
#include <functional>
#include <thread>

namespace {

__attribute__((noinline)) void bump_unordered(int& counter) { counter = counter + 1; }

}  // namespace

int main() {
  int counter = 0;
  std::thread first(bump_unordered, std::ref(counter));
  std::thread second(bump_unordered, std::ref(counter));
  first.join();
  second.join();
  std::printf("%d\n", counter);
}
