// Canary of scripts/sanitize: the main thread fills a buffer while a GLib thread copies it with
// g_memdup2, nothing ordering the two. A race between two threads on the program's own bytes,
// one side of which only a library's libc call touches: tests/sanitizers/tsan.supp must leave it
// reported (an entry ignoring GLib's libc calls wholesale would hide it).
#include <glib.h>

#include <cstddef>
#include <vector>

namespace {

constexpr std::size_t kSize = 4096;

gpointer copy_bytes(gpointer data) {
  g_free(g_memdup2(data, kSize));
  return nullptr;
}

__attribute__((noinline)) void fill_unordered(std::vector<unsigned char>& bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i);
}

}  // namespace

int main() {
  std::vector<unsigned char> bytes(kSize);
  GThread* copier = g_thread_new("copier", copy_bytes, bytes.data());
  fill_unordered(bytes);
  g_thread_join(copier);
}
