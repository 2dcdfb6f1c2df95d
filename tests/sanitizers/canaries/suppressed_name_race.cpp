// Canary of scripts/sanitize: two threads of ours race on a queue's state in member functions
// whose names hold names of library functions that ThreadSanitizer suppressions name or once
// named: close and g_queue_pop_tail. Frames of ours are reported by their plain names
// ("close_all"), and an entry matches any part of a name unless anchored, so race_top:close or
// race:g_queue_pop_tail would hide this race; tsan.supp's entries must leave it reported.
// (A function of ours named exactly like an entry would be hidden whatever the anchoring:
// tools/check_tsan_suppressions keeps such names out of our code.)
#include <cstdio>
#include <thread>

namespace {

class Queue {
 public:
  __attribute__((noinline)) void close_all() { open_ = false; }
  __attribute__((noinline)) bool g_queue_pop_tail_ready() const { return open_; }

 private:
  bool open_ = true;
};

}  // namespace

int main() {
  Queue queue;
  std::thread closer([&queue] { queue.close_all(); });
  const bool open = queue.g_queue_pop_tail_ready();  // unordered with the closer's write
  closer.join();
  std::printf("%d\n", open);
}
