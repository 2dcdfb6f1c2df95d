// Linked into the ThreadSanitizer build's tests only. A GSource attached to a main context is
// dispatched by the thread that runs the context, after GLib handed it over under the context's
// own lock, which ThreadSanitizer cannot see. webrtcbin queues each of its operations this way
// (an idle source carrying the operation, which its thread runs and then frees), and libnice its
// timers: what the queueing thread wrote (a candidate to add) would race with the dispatching
// thread's use and free. GLib promises that a source's callback runs after the source is
// attached and its callback set, and its destroy notification after the last call. For idle and
// timeout sources, whose callbacks take only their data, these definitions put a function of
// this file in front of the callback and the notification that tells ThreadSanitizer so; other
// sources call their callbacks with arguments of their own kinds and are left as they are. Only
// sources set up through the dynamic linker come here (webrtcbin's, libnice's), not those GLib
// makes itself (g_idle_add, g_main_context_invoke). A source set up here holds this file's record
// as its callback's data, so looking it up by its own data (g_idle_remove_by_data and the like,
// which none of the libraries loaded here calls) would not find it.
#include <glib.h>
#include <sanitizer/tsan_interface.h>

#include "sanitizers/next_definition.h"

// In libtsan, though GCC 12's sanitizer/tsan_interface.h does not declare them.
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();

namespace {

struct SourceCallback {
  GSourceFunc function;
  gpointer data;
  GDestroyNotify notify;
  GSource* source;
};

gboolean run_callback(gpointer record) {
  auto* own = static_cast<SourceCallback*>(record);
  __tsan_acquire(own);          // after the callback was set
  __tsan_acquire(own->source);  // after the source was attached
  const gboolean again = own->function(own->data);
  // Before the notification (GLib holds the callback's record across the call).
  __tsan_release(&own->notify);
  return again;
}

void drop_callback(gpointer record) {
  auto* own = static_cast<SourceCallback*>(record);
  __tsan_acquire(own);
  __tsan_acquire(&own->notify);
  if (own->notify != nullptr) own->notify(own->data);
  delete own;
}

bool takes_only_data(const GSource* source) {
  return source->source_funcs == &g_idle_funcs || source->source_funcs == &g_timeout_funcs;
}

}  // namespace

extern "C" {

void g_source_set_callback(GSource* source, GSourceFunc function, gpointer data,
                           GDestroyNotify notify) {
  QUORIN_NEXT_DEFINITION(g_source_set_callback);
  if (source == nullptr || function == nullptr || !takes_only_data(source)) {
    real(source, function, data, notify);
    return;
  }
  auto* own = new SourceCallback{function, data, notify, source};
  __tsan_release(own);
  real(source, run_callback, own, drop_callback);
}

// The context keeps a list per priority, made by the attach that needs it and freed, under the
// context's own lock, by whichever thread drops the last reference to that priority's last
// source. ThreadSanitizer sees neither that lock nor GLib's reads and writes, only its
// allocations and frees, so the attach's are kept from it. Attach calls no code but GLib's, and
// GLib is seen only through its libc calls, so this hides nothing but GLib's own allocations.
guint g_source_attach(GSource* source, GMainContext* context) {
  QUORIN_NEXT_DEFINITION(g_source_attach);
  if (source != nullptr) __tsan_release(source);
  __tsan_ignore_thread_begin();
  const guint id = real(source, context);
  __tsan_ignore_thread_end();
  return id;
}

}  // extern "C"
