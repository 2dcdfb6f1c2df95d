// Linked into the ThreadSanitizer build's tests only, beside glib_lock_order.cpp. GObject's,
// GBytes' and GStreamer's reference counts are atomics in code ThreadSanitizer does not see, so
// when the last reference goes on one thread, freeing what another thread used before dropping its
// own, the free reads as a race with that use. Each unreference is a full-barrier read-modify-write
// of the count (g_atomic_int_dec_and_test, g_atomic_int_add, a compare-and-exchange), which reads
// the count every earlier one wrote: it comes after every earlier unreference, the way
// ThreadSanitizer orders read-modify-writes of an atomic it sees. These definitions tell it so,
// just before the real call; two unreferences at the same moment may be told in the other order
// than the count took them. Only callers outside the library that defines the function come here
// (libraries call each other through the dynamic linker; GObject's and GStreamer's calls inside
// themselves do not).
#include <glib-object.h>
#include <gst/gst.h>
#include <sanitizer/tsan_interface.h>

#include "sanitizers/next_definition.h"

namespace {

// One read-modify-write of `object`'s count: after the earlier ones, before the later ones.
void count_changed(void* object) {
  if (object == nullptr) return;
  __tsan_release(object);
  __tsan_acquire(object);
}

}  // namespace

extern "C" {

void g_object_unref(gpointer object) {
  QUORIN_NEXT_DEFINITION(g_object_unref);
  count_changed(object);
  real(object);
}

void g_bytes_unref(GBytes* bytes) {
  QUORIN_NEXT_DEFINITION(g_bytes_unref);
  count_changed(bytes);
  real(bytes);
}

void gst_mini_object_unref(GstMiniObject* object) {
  QUORIN_NEXT_DEFINITION(gst_mini_object_unref);
  count_changed(object);
  real(object);
}

// A sample drops the buffer it held inside GStreamer, where gst_mini_object_unref is not reached
// through the dynamic linker: an appsink handing out its next sample lets the last one's buffer
// go, and with it memory that a thread given the buffer before read and then unreferenced.
void gst_sample_set_buffer(GstSample* sample, GstBuffer* buffer) {
  QUORIN_NEXT_DEFINITION(gst_sample_set_buffer);
  GstBuffer* const held = sample == nullptr ? nullptr : gst_sample_get_buffer(sample);
  if (held != buffer) count_changed(held);
  real(sample, buffer);
}

}  // extern "C"
