// Hand-offs between threads made through a library's own locks and reference counts, which
// ThreadSanitizer cannot see: GLib and GStreamer are not instrumented and lock with futexes.
// The marks tell it the order the library promises, and no more; nothing in other builds.
//
// Data given to a library for its callbacks is marked with `handed_off(data)` when it is given;
// each callback holds a `CallbackScope` while it uses it; the destroy notification frees it with
// `destroy_handed_off`. GLib's signals, GStreamer's bus sync handler, pad probes, promises and
// `gst_element_call_async` hold a reference across each call and notify once the last one is
// dropped, so every call comes after the registration and before the destroy notification. None
// of them orders one call before the next: a signal runs on whichever thread emits it, a bus sync
// handler on whichever thread posts. Two calls are therefore ordered only where their threads
// are (the same thread, or a lock of ours).
//
// An object that travels a chain of hand-offs, each use after the one before (a buffer through a
// pipeline, whose memory GLib then reuses for the next one), is marked with `HandOffScope`.
#pragma once

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace quorin_agent::runtime {

inline void hand_off_release([[maybe_unused]] const void* data) {
#if defined(__SANITIZE_THREAD__)
  if (data != nullptr) __tsan_release(const_cast<void*>(data));
#endif
}

inline void hand_off_acquire([[maybe_unused]] const void* data) {
#if defined(__SANITIZE_THREAD__)
  if (data != nullptr) __tsan_acquire(const_cast<void*>(data));
#endif
}

namespace detail {
// The ends of a callback's calls go to a second synchronisation point, inside the same object,
// that only the destroy notification acquires: a call acquiring the first one never sees another
// call's end.
inline const void* calls_done(const void* data) {
  return data != nullptr ? static_cast<const char*>(data) + 1 : nullptr;
}
}  // namespace detail

// `data`, after marking everything done with it so far as done before its next user.
template <class T>
T* handed_off(T* data) {
  hand_off_release(data);
  return data;
}

// A callback's use of data given with `handed_off`: after the registration, before the destroy
// notification, unordered with the callback's other calls.
class CallbackScope {
 public:
  explicit CallbackScope(const void* data) : data_(data) { hand_off_acquire(data_); }
  CallbackScope(const CallbackScope&) = delete;
  CallbackScope& operator=(const CallbackScope&) = delete;
  ~CallbackScope() { hand_off_release(detail::calls_done(data_)); }

 private:
  const void* data_;
};

// The destroy notification of a `T` given with `handed_off`: frees it after every call.
template <class T>
void destroy_handed_off(void* data) {
  hand_off_acquire(data);
  hand_off_acquire(detail::calls_done(data));
  delete static_cast<T*>(data);
}
// The same in the shape of a signal closure's notification (`Closure` is GLib's GClosure).
template <class T, class Closure>
void destroy_handed_off_closure(void* data, Closure*) {
  destroy_handed_off<T>(data);
}

// One use of an object passed along a chain of hand-offs: after the use before, before the next.
class HandOffScope {
 public:
  explicit HandOffScope(const void* data) : data_(data) { hand_off_acquire(data_); }
  HandOffScope(const HandOffScope&) = delete;
  HandOffScope& operator=(const HandOffScope&) = delete;
  ~HandOffScope() { hand_off_release(data_); }

 private:
  const void* data_;
};

}  // namespace quorin_agent::runtime
