// A data race on bytes of the program's own that only a library's libc call touches: the main
// thread fills a buffer while a GLib thread copies it with g_memdup2, nothing ordering the two.
// Built with -fsanitize=thread and run with tests/sanitizers/tsan.supp, ThreadSanitizer must
// report it; a suppression that ignores GLib's libc calls wholesale hides it.
#include <glib.h>

#include <cstddef>
#include <vector>

namespace {

constexpr std::size_t kSize = 4096;

gpointer copy_bytes(gpointer data) {
  g_free(g_memdup2(data, kSize));
  return nullptr;
}

}  // namespace

int main() {
  std::vector<unsigned char> bytes(kSize);
  GThread* copier = g_thread_new("copier", copy_bytes, bytes.data());
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i);
  g_thread_join(copier);
  return 0;
}
