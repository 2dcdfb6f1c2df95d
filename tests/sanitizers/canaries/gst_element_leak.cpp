// Canary of scripts/sanitize: a GStreamer element made here and never unreferenced. Suppressions
// of what gst_init and the plugin loader keep for the process must leave it reported.
#include <gst/gst.h>

#include <cstdio>

namespace {

__attribute__((noinline)) bool leak_element() {
  GstElement* volatile element = gst_element_factory_make("fakesink", nullptr);
  const bool made = element != nullptr;
  element = nullptr;
  return made;
}

}  // namespace

int main() {
  if (!gst_init_check(nullptr, nullptr, nullptr) || !leak_element()) {
    std::fprintf(stderr, "no fakesink element\n");
    return 2;
  }
}
