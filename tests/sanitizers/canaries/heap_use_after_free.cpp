// Canary of scripts/sanitize: reads a heap object after it was freed.
#include <cstdio>
#include <memory>

namespace {

__attribute__((noinline)) int read_after_free(int value) {
  auto owner = std::make_unique<int>(value);
  int* kept = owner.get();
  owner.reset();
  return *kept;
}

}  // namespace

int main(int argc, char**) { std::printf("%d\n", read_after_free(argc)); }
