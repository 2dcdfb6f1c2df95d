// Canary of scripts/sanitize: a GObject made here and never unreferenced. GLib's slice
// allocator and unwinding through GLib's frames decide whether LeakSanitizer sees it with this
// function in its stack.
#include <glib-object.h>

namespace {

__attribute__((noinline)) void leak_gobject() {
  GObject* volatile object = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
  object = nullptr;
  (void)object;
}

}  // namespace

int main() { leak_gobject(); }
