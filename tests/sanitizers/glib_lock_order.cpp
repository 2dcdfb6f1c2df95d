// Linked into the ThreadSanitizer build's tests only, beside glib_quark_order.cpp. GLib's GMutex
// and GCond are futexes, which ThreadSanitizer cannot see, so what GStreamer and its plugins hand
// from one thread to another under them (a queue's items, an object's fields under its object
// lock) would arrive in no order it knows of. These definitions take the place of GLib's for
// every caller outside GLib (the libraries call them through the dynamic linker; GLib binds its
// own calls) and tell ThreadSanitizer the order each lock gives: everything before an unlock
// happens before the next lock of the same mutex, and nothing more.
//
// GRecMutex and GRWLock are pthread locks, which ThreadSanitizer does see, but GLib's unlock and
// some of its lock functions end in a tail call, so the pthread call seemed to come from the
// library that called GLib and the lock and the unlock of one lock from different places: a
// library skipped with called_from_lib lost half of each lock's calls, and the rest read as
// misuse. Called through here, every pthread call returns into this file, whichever library
// locks.
#include <glib.h>
#include <sanitizer/tsan_interface.h>

#include "sanitizers/next_definition.h"

namespace {

void locked(const void* lock) { __tsan_acquire(const_cast<void*>(lock)); }
void unlocking(const void* lock) { __tsan_release(const_cast<void*>(lock)); }

}  // namespace

extern "C" {

void g_mutex_lock(GMutex* mutex) {
  QUORIN_NEXT_DEFINITION(g_mutex_lock);
  real(mutex);
  locked(mutex);
}
gboolean g_mutex_trylock(GMutex* mutex) {
  QUORIN_NEXT_DEFINITION(g_mutex_trylock);
  const gboolean taken = real(mutex);
  if (taken) locked(mutex);
  return taken;
}
void g_mutex_unlock(GMutex* mutex) {
  QUORIN_NEXT_DEFINITION(g_mutex_unlock);
  unlocking(mutex);
  real(mutex);
}

void g_cond_wait(GCond* cond, GMutex* mutex) {
  QUORIN_NEXT_DEFINITION(g_cond_wait);
  unlocking(mutex);
  real(cond, mutex);
  locked(mutex);
}
gboolean g_cond_wait_until(GCond* cond, GMutex* mutex, gint64 end_time) {
  QUORIN_NEXT_DEFINITION(g_cond_wait_until);
  unlocking(mutex);
  const gboolean signalled = real(cond, mutex, end_time);
  locked(mutex);
  return signalled;
}

// Passed on as they are: only where they return to matters.
#define QUORIN_PASS_ON(result, function, lock_type) \
  result function(lock_type* lock) {                \
    QUORIN_NEXT_DEFINITION(function);               \
    return real(lock);                              \
  }
QUORIN_PASS_ON(void, g_rec_mutex_lock, GRecMutex)
QUORIN_PASS_ON(gboolean, g_rec_mutex_trylock, GRecMutex)
QUORIN_PASS_ON(void, g_rec_mutex_unlock, GRecMutex)
QUORIN_PASS_ON(void, g_rw_lock_writer_lock, GRWLock)
QUORIN_PASS_ON(gboolean, g_rw_lock_writer_trylock, GRWLock)
QUORIN_PASS_ON(void, g_rw_lock_writer_unlock, GRWLock)
QUORIN_PASS_ON(void, g_rw_lock_reader_lock, GRWLock)
QUORIN_PASS_ON(gboolean, g_rw_lock_reader_trylock, GRWLock)
QUORIN_PASS_ON(void, g_rw_lock_reader_unlock, GRWLock)
#undef QUORIN_PASS_ON

}  // extern "C"
