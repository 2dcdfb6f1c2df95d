// Canary of scripts/sanitize: writes one element past a heap array.
#include <cstdio>
#include <memory>

namespace {

// The index is the number of arguments, so the compiler cannot see the fault.
__attribute__((noinline)) int overflow_heap_array(int past_end) {
  auto values = std::make_unique<int[]>(4);
  values[3 + past_end] = 1;
  return values[0];
}

}  // namespace

int main(int argc, char**) { std::printf("%d\n", overflow_heap_array(argc)); }
