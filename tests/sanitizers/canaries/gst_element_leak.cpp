// Canary of scripts/sanitize: a GStreamer element made here and never unreferenced. Suppressions
// of what gst_init and the plugin loader keep for the process must leave it reported.
#include <gst/gst.h>

#include <cstdio>
#include <thread>

namespace {

__attribute__((noinline)) bool leak_element() {
  GstElement* volatile element = gst_element_factory_make("fakesink", nullptr);
  const bool made = element != nullptr;
  element = nullptr;
  return made;
}

}  // namespace

int main() {
  if (!gst_init_check(nullptr, nullptr, nullptr)) {
    std::fprintf(stderr, "GStreamer did not start\n");
    return 2;
  }
  // Made on a thread that has ended by the time LeakSanitizer looks: copies of the element's
  // address that the making leaves in stack slots would keep it reachable on a live thread (on
  // the main thread about one run in two went unreported).
  bool made = false;
  std::thread([&made] { made = leak_element(); }).join();
  if (!made) {
    std::fprintf(stderr, "no fakesink element\n");
    return 2;
  }
}
