// Canary of scripts/sanitize: adds past the largest int, which UndefinedBehaviorSanitizer must
// report and, built not to recover, stop the program for.
#include <climits>
#include <cstdio>

namespace {

// The addend is the number of arguments, so the compiler cannot see the fault.
__attribute__((noinline)) int add_past_max(int addend) {
  const int largest = INT_MAX;
  return largest + addend;
}

}  // namespace

int main(int argc, char**) { std::printf("%d\n", add_past_max(argc)); }
