// Linked into the ThreadSanitizer build's tests only, beside glib_lock_order.cpp. GObject's and
// GStreamer's reference counts are atomics in code ThreadSanitizer does not see, so when the last
// reference goes on one thread, freeing what another thread used before dropping its own, the
// free reads as a race with that use. The counts are changed with sequentially consistent
// read-modify-writes, so each unreference comes after every earlier one: these definitions tell
// ThreadSanitizer so, for every caller outside the library that defines the function (libraries
// call each other through the dynamic linker; GObject's and GStreamer's calls inside themselves
// do not come here).
#include <glib-object.h>
#include <gst/gst.h>
#include <sanitizer/tsan_interface.h>

#include "sanitizers/next_definition.h"

namespace {

// One read-modify-write of `object`'s count: after the earlier ones, before the later ones.
void count_changed(const void* object) {
  __tsan_release(const_cast<void*>(object));
  __tsan_acquire(const_cast<void*>(object));
}

}  // namespace

extern "C" {

void g_object_unref(gpointer object) {
  QUORIN_NEXT_DEFINITION(g_object_unref);
  count_changed(object);
  real(object);
}

void gst_mini_object_unref(GstMiniObject* object) {
  QUORIN_NEXT_DEFINITION(gst_mini_object_unref);
  count_changed(object);
  real(object);
}

}  // extern "C"
