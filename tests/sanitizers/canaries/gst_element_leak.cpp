// Canary of scripts/sanitize: a GStreamer element made here and never unreferenced. Suppressions
// of what gst_init and the plugin loader keep for the process must leave it reported.
#include <gst/gst.h>

#include <cstdio>
#include <cstring>

namespace {

__attribute__((noinline)) bool leak_element() {
  GstElement* volatile element = gst_element_factory_make("fakesink", nullptr);
  const bool made = element != nullptr;
  element = nullptr;
  return made;
}

// Making the element leaves copies of its address in stack slots below main's frame, where the
// exit handlers that run LeakSanitizer later put their own frames; a copy that survives there
// makes the element reachable (about one run in two went unreported).
__attribute__((noinline)) void clear_stale_stack() {
  char stale[64 * 1024];
  explicit_bzero(stale, sizeof stale);
}

}  // namespace

int main() {
  if (!gst_init_check(nullptr, nullptr, nullptr) || !leak_element()) {
    std::fprintf(stderr, "no fakesink element\n");
    return 2;
  }
  clear_stale_stack();
}
