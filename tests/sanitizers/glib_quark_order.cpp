// Linked into the ThreadSanitizer build's tests only. GLib interns strings into blocks it
// allocates on whichever thread interns first and fills on others (a string copied into the
// block's free end), under a lock of its own that ThreadSanitizer cannot see. When the
// allocation's history is gone, no suppression can name it, and a copy into the block is
// reported against it. These definitions take the place of GLib's for every caller outside
// GLib (GStreamer and its plugins call them through the dynamic linker) and run GLib's under a
// lock ThreadSanitizer sees: the order GLib's own lock gives, and nothing more.
#include <glib.h>

#include <mutex>

#include "sanitizers/next_definition.h"

namespace {

std::mutex intern_lock;

template <class R>
R interned(R (*real)(const gchar*), const gchar* string) {
  const std::lock_guard lock(intern_lock);
  return real(string);
}

}  // namespace

extern "C" {

GQuark g_quark_from_string(const gchar* string) {
  QUORIN_NEXT_DEFINITION(g_quark_from_string);
  return interned(real, string);
}
GQuark g_quark_from_static_string(const gchar* string) {
  QUORIN_NEXT_DEFINITION(g_quark_from_static_string);
  return interned(real, string);
}
const gchar* g_intern_string(const gchar* string) {
  QUORIN_NEXT_DEFINITION(g_intern_string);
  return interned(real, string);
}
const gchar* g_intern_static_string(const gchar* string) {
  QUORIN_NEXT_DEFINITION(g_intern_static_string);
  return interned(real, string);
}

}  // extern "C"
